// LCS blocks: the per-leaf storage of common-suffix lengths in the RLBWT tree.
//
// A leaf stores the LCS values of its entries in one LcsBlock. Each time a
// block is written as a whole, encode_lcs picks the smallest of seven
// encodings:
//
//   0  4-bit plain    value i in nibble i (low nibble of byte i/2 when i is
//                     even, high nibble when odd); (capacity + 1) / 2 bytes
//   1  8-bit plain    byte i = value i; capacity bytes
//   2  16-bit plain   little-endian u16 per value; 2k bytes
//   3  32-bit plain   little-endian u32 per value; 4k bytes
//   4  byte offset    byte i = value i - base, base = smallest value; k bytes
//   5  4-bit deltas   one nibble per zigzag delta, checkpoint every 16 values
//   6  8-bit deltas   one byte per zigzag delta, checkpoint every 16 values
//
// In encodings 5 and 6 the entries whose index is a multiple of 16 are
// checkpoints, held at the head of `data`: value 16g is stored at bytes
// g*w .. g*w+w-1 (little-endian, w = 2 or 4 is the tree's checkpoint width),
// and the deltas start at byte `delta_offset`, just after the last
// checkpoint. Every other entry i stores the zigzag code of
// value[i] - value[i-1] as delta number i - i/16 - 1; delta j of encoding 5
// is the low nibble of delta byte j/2 when j is even and the high nibble
// when odd, delta j of encoding 6 is delta byte j. One array holds both, so
// that a leaf's record keeps one array handle for its LCS values.
//
// Encodings 0 and 1 are sized for the leaf's capacity rather than its size,
// so one value can be inserted in place while the leaf is below capacity.
//
// The block does not know its own value count (the leaf's size) nor the
// checkpoint width (the tree's); both are passed in by the caller.
//
// Only encode_lcs allocates. Decoding, point reads, the in-place edits and
// swap never allocate and never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rlbwt/byte_array.hpp"

namespace tarn::rlbwt {

struct LcsBlock {
    ByteArray data;                 // encoded values; checkpoints, then deltas
    std::int32_t base = 0;          // smallest value (encoding 4), else 0
    std::uint16_t delta_offset = 0; // bytes of checkpoints (encodings 5 and 6), else 0
    std::uint8_t encoding = 1;      // 0..6; an empty block is 8-bit plain

    // The checkpoints and the deltas of encodings 5 and 6 (for the other
    // encodings there are no checkpoints and `deltas` is the whole array).
    const std::uint8_t* checkpoints() const noexcept { return data.data(); }
    std::size_t checkpoint_bytes() const noexcept { return delta_offset; }
    const std::uint8_t* deltas() const noexcept { return data.data() + delta_offset; }
    std::size_t delta_bytes() const noexcept { return data.size() - delta_offset; }

    // Exchanges every field with `other`; used to install a prepared block.
    void swap(LcsBlock& other) noexcept;
};

void swap(LcsBlock& a, LcsBlock& b) noexcept;

// Encoding codes.
inline constexpr std::uint8_t kLcsNibblePlain = 0;
inline constexpr std::uint8_t kLcsBytePlain = 1;
inline constexpr std::uint8_t kLcsU16Plain = 2;
inline constexpr std::uint8_t kLcsU32Plain = 3;
inline constexpr std::uint8_t kLcsByteOffset = 4;
inline constexpr std::uint8_t kLcsNibbleDeltas = 5;
inline constexpr std::uint8_t kLcsByteDeltas = 6;

// Entries per checkpoint group in encodings 5 and 6 (one checkpoint followed
// by 15 deltas).
inline constexpr std::uint32_t kLcsCheckpointInterval = 16;

// Zigzag code of a difference: 2d for d >= 0, 2|d| - 1 for d < 0. Differences
// of two u32 values span 33 bits, so the code is 64-bit.
constexpr std::uint64_t lcs_zigzag_encode(std::int64_t difference) noexcept {
    return difference >= 0
               ? static_cast<std::uint64_t>(difference) * 2u
               : (static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(difference)) * 2u - 1u;
}

// Inverse of lcs_zigzag_encode for stored codes: (z >> 1) XOR -(z AND 1).
// The result is a two's-complement difference; adding it to a u32 value with
// wrap-around gives the next value.
constexpr std::int32_t lcs_zigzag_decode(std::uint32_t code) noexcept {
    return static_cast<std::int32_t>((code >> 1) ^ (0u - (code & 1u)));
}

// Chooses the smallest encoding for values[0..count) in a leaf of `capacity`
// slots and rewrites the whole block. `checkpoint_width` is 2 or 4; with
// width 2 every value must be at most 65535. Requires count <= capacity.
// May throw std::bad_alloc; the block is then left unchanged (every
// allocation is made before the first write).
void encode_lcs(const std::uint32_t* values, std::uint32_t count, std::uint32_t capacity,
                std::uint32_t checkpoint_width, LcsBlock& block);

// Decodes all `count` values of the block into out[0..count) in one pass.
void decode_lcs(const LcsBlock& block, std::uint32_t count, std::uint32_t checkpoint_width,
                std::uint32_t* out) noexcept;

// Value `index` of the block, without decoding the rest. For the delta
// encodings it reads checkpoint index/16 and adds the (at most 15) deltas of
// that group before `index`, summed a word at a time: one 8-byte load for
// nibble deltas, two for byte deltas, never past the end of `data`.
std::uint32_t lcs_at(const LcsBlock& block, std::uint32_t index,
                     std::uint32_t checkpoint_width) noexcept;

// The smallest of values from..to-1 of the block, 0xFFFFFFFF when the range
// is empty (from >= to). Plain encodings are read in place; the delta
// encodings read a few values point by point and beyond them decode values
// 0..to-1 into `scratch`, which must hold `to` values.
std::uint32_t lcs_min_range(const LcsBlock& block, std::uint32_t from, std::uint32_t to,
                            std::uint32_t checkpoint_width, std::uint32_t* scratch) noexcept;

// The last index below `end`, and the first index in [begin, count), whose
// value is below `bound`; kLcsNoIndex when there is none. The delta
// encodings read as lcs_min_range does, up to `end` (`count`).
inline constexpr std::uint32_t kLcsNoIndex = 0xFFFFFFFFu;
std::uint32_t lcs_last_below(const LcsBlock& block, std::uint32_t end, std::uint64_t bound,
                             std::uint32_t checkpoint_width, std::uint32_t* scratch) noexcept;
std::uint32_t lcs_first_below(const LcsBlock& block, std::uint32_t begin, std::uint32_t count, std::uint64_t bound,
                              std::uint32_t checkpoint_width, std::uint32_t* scratch) noexcept;

// Plain encodings (0 to 3) only. Moves entries index..count-1 up by one and
// writes `value` at `index`. `count` is the number of values before the
// insertion; `value` must fit the encoding (<= 15 for encoding 0, <= 255 for
// encoding 1, <= 65535 for encoding 2). Encodings 0 and 1 need `count` below
// the capacity the block was encoded with; encodings 2 and 3, which hold
// exactly `count` values, need room for one more in their data's reserved
// capacity (the block then holds count + 1).
void lcs_insert_in_place(LcsBlock& block, std::uint32_t count, std::uint32_t index,
                         std::uint32_t value) noexcept;

// The delta encodings (5 and 6) take one more value in place at their end
// (index == count, count > 0) when lcs_delta_append_fits says so and their
// data has room for the two sizes lcs_delta_room gives for count + 1 values.
bool lcs_delta_append_fits(const LcsBlock& block, std::uint32_t count, std::uint32_t value,
                           std::uint32_t checkpoint_width) noexcept;
void lcs_delta_room(std::uint8_t encoding, std::uint32_t count, std::uint32_t checkpoint_width,
                    std::size_t& data_bytes, std::size_t& checkpoint_bytes) noexcept;

// Length of a 4-bit (encoding 0) or 8-bit (encoding 1) plain block of a
// leaf of `capacity` slots.
constexpr std::size_t lcs_plain_bytes(std::uint8_t encoding, std::uint32_t capacity) noexcept {
    return encoding == kLcsNibblePlain ? (std::size_t{capacity} + 1) / 2 : std::size_t{capacity};
}

// Plain encodings (0 to 3) only. Overwrites value `index` with `value`,
// which must fit the encoding.
void lcs_set_in_place(LcsBlock& block, std::uint32_t index, std::uint32_t value) noexcept;

}  // namespace tarn::rlbwt
