#include "rlbwt/lcs_block.hpp"

#include "rlbwt/little_endian.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

namespace tarn::rlbwt {

namespace {

// --- little-endian helpers -------------------------------------------------

inline void store_le16(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint32_t load_checkpoint(const std::uint8_t* checkpoints, std::uint32_t group,
                                     std::uint32_t width) noexcept {
    return width == 2 ? load_le16(checkpoints + 2 * static_cast<std::size_t>(group))
                      : load_le32(checkpoints + 4 * static_cast<std::size_t>(group));
}

// Nibble j of a packed nibble array: low nibble of byte j/2 for even j, high
// nibble for odd j.
inline std::uint32_t nibble_at(const std::uint8_t* data, std::uint32_t j) noexcept {
    return (data[j >> 1] >> ((j & 1u) << 2)) & 0x0Fu;
}

// Up to eight bytes at p, little-endian, reading no further than
// p + available; missing bytes read as zero.
inline std::uint64_t load_le64_within(const std::uint8_t* p, std::size_t available) noexcept {
    if (available >= 8) return load_u64(p);
    std::uint64_t v = 0;
    for (std::size_t b = 0; b < available; ++b) v |= static_cast<std::uint64_t>(p[b]) << (8 * b);
    return v;
}

// Nibble codes from delta number `first` on (at least 15 of them when that
// many exist), delta `first` in the lowest nibble. Delta `first` must exist.
inline std::uint64_t nibble_run(const std::uint8_t* data, std::size_t size,
                                std::uint32_t first) noexcept {
    const std::size_t byte = first >> 1;
    return load_le64_within(data + byte, size - byte) >> ((first & 1u) << 2);
}

// Zigzag codes summed a word at a time. A code z decodes to z/2 when even
// and to -(z/2 + 1) when odd, so a run of codes sums to
//   (sum over even codes of z/2) - (sum over odd codes of z/2 + 1).
// The split below gives both parts per lane (zero codes contribute nothing);
// the lanes are then added horizontally with one multiplication each.

// Nibble codes: per nibble, z/2 of an even code (at most 7) in `even`, and
// z/2 + 1 of an odd code (at most 8) in `odd`.
inline void split_nibble_codes(std::uint64_t x, std::uint64_t& even, std::uint64_t& odd) noexcept {
    const std::uint64_t low = x & 0x1111111111111111ull;
    const std::uint64_t odd_mask = low * 0xFu;
    const std::uint64_t halves = (x >> 1) & 0x7777777777777777ull;
    even = halves & ~odd_mask;
    odd = (halves & odd_mask) + low;
}

// Sum of 16 nibbles of at most 8 each (at most 128).
inline std::uint32_t nibble_sum(std::uint64_t y) noexcept {
    y = (y & 0x0F0F0F0F0F0F0F0Full) + ((y >> 4) & 0x0F0F0F0F0F0F0F0Full);
    return static_cast<std::uint32_t>((y * 0x0101010101010101ull) >> 56);
}

// Byte codes: per byte, z/2 of an even code (at most 127) in `even`, and
// z/2 + 1 of an odd code (at most 128) in `odd`.
inline void split_byte_codes(std::uint64_t x, std::uint64_t& even, std::uint64_t& odd) noexcept {
    const std::uint64_t low = x & 0x0101010101010101ull;
    const std::uint64_t odd_mask = low * 0xFFu;
    const std::uint64_t halves = (x >> 1) & 0x7F7F7F7F7F7F7F7Full;
    even = halves & ~odd_mask;
    odd = (halves & odd_mask) + low;
}

// Pairs of bytes added into four 16-bit lanes.
inline std::uint64_t byte_pairs(std::uint64_t y) noexcept {
    return (y & 0x00FF00FF00FF00FFull) + ((y >> 8) & 0x00FF00FF00FF00FFull);
}

// Sum of four 16-bit lanes (the total must stay below 65536).
inline std::uint32_t lane_sum(std::uint64_t lanes) noexcept {
    return static_cast<std::uint32_t>((lanes * 0x0001000100010001ull) >> 48);
}

inline std::uint32_t ceil_groups(std::uint32_t count) noexcept {
    return count / kLcsCheckpointInterval + (count % kLcsCheckpointInterval != 0 ? 1u : 0u);
}

// Number of entries of a block of `count` values that carry a delta.
inline std::uint32_t delta_count(std::uint32_t count) noexcept {
    return count - ceil_groups(count);
}

// --- choice ----------------------------------------------------------------

struct Choice {
    std::uint8_t encoding;
    std::uint32_t data_bytes;        // bytes of the values (of the deltas in encodings 5 and 6)
    std::uint32_t checkpoint_bytes;  // bytes of the checkpoints before them
    std::uint32_t smallest;          // smallest value (the base of encoding 4)
};

Choice choose_encoding(const std::uint32_t* values, std::uint32_t count, std::uint32_t capacity,
                       std::uint32_t width) noexcept {
    std::uint32_t largest = 0;
    std::uint32_t smallest = 0;
    std::uint64_t largest_code = 0;  // largest zigzag code over the delta entries
    if (count > 0) {
        largest = smallest = values[0];
        for (std::uint32_t i = 1; i < count; ++i) {
            const std::uint32_t v = values[i];
            if (v > largest) largest = v;
            if (v < smallest) smallest = v;
            if (i % kLcsCheckpointInterval != 0) {
                const std::int64_t diff =
                    static_cast<std::int64_t>(v) - static_cast<std::int64_t>(values[i - 1]);
                const std::uint64_t code = lcs_zigzag_encode(diff);
                if (code > largest_code) largest_code = code;
            }
        }
    }
    const bool nibble_deltas = largest_code < 16;
    const bool byte_deltas = largest_code < 256;
    const std::uint32_t deltas = delta_count(count);

    // Sizes are compared in 64 bits: 4 * count may not fit in 32.
    const std::uint32_t plain_width = largest < 256 ? 1u : (largest < 65536 ? 2u : 4u);
    Choice choice{};
    choice.smallest = smallest;
    choice.checkpoint_bytes = 0;
    std::uint64_t size = static_cast<std::uint64_t>(count) * plain_width;
    switch (plain_width) {
        case 1:
            choice.encoding = kLcsBytePlain;
            choice.data_bytes = static_cast<std::uint32_t>(lcs_plain_bytes(kLcsBytePlain, capacity));
            break;
        case 2:
            choice.encoding = kLcsU16Plain;
            choice.data_bytes = static_cast<std::uint32_t>(size);
            break;
        default:
            choice.encoding = kLcsU32Plain;
            choice.data_bytes = static_cast<std::uint32_t>(size);
            break;
    }

    if (largest < 16 && (count + 1u) / 2u < size) {
        choice.encoding = kLcsNibblePlain;
        choice.data_bytes = static_cast<std::uint32_t>(lcs_plain_bytes(kLcsNibblePlain, capacity));
        size = (count + 1u) / 2u;
    }

    if (plain_width >= 2) {
        const std::uint64_t checkpoint_bytes = static_cast<std::uint64_t>(ceil_groups(count)) * width;
        if (largest - smallest < 256 && count < size) {
            choice.encoding = kLcsByteOffset;
            choice.data_bytes = count;
            size = count;
        }
        const std::uint64_t nibble_bytes = (static_cast<std::uint64_t>(deltas) + 1u) / 2u;
        if (nibble_deltas && checkpoint_bytes + nibble_bytes < size) {
            choice.encoding = kLcsNibbleDeltas;
            choice.data_bytes = static_cast<std::uint32_t>(nibble_bytes);
            choice.checkpoint_bytes = static_cast<std::uint32_t>(checkpoint_bytes);
        } else if (byte_deltas && checkpoint_bytes + deltas < size) {
            choice.encoding = kLcsByteDeltas;
            choice.data_bytes = deltas;
            choice.checkpoint_bytes = static_cast<std::uint32_t>(checkpoint_bytes);
        }
    }
    return choice;
}

// Shifts nibbles [index, count) of an encoding-0 array up by one nibble and
// writes `value` at `index`. Works from the highest byte down: each byte
// takes its own low nibble as its new high nibble and the previous byte's
// high nibble as its new low nibble; the byte holding nibble `index` keeps
// the nibble below `index`.
void insert_nibble(std::uint8_t* data, std::uint32_t count, std::uint32_t index,
                   std::uint32_t value) noexcept {
    const std::uint32_t first = index >> 1;  // byte holding nibble `index`
    std::uint32_t b = count >> 1;            // byte that receives nibble `count`
    // Eight bytes at a time: bytes b-7..b shift up by 4 bits and take the high
    // nibble of byte b-8 (not yet rewritten) as the new low nibble of byte b-7.
    while (b >= first + 8) {
        std::uint8_t* p = data + (b - 7);
        const std::uint64_t word = load_u64(p);
        store_u64(p, (word << 4) | (static_cast<std::uint64_t>(p[-1]) >> 4));
        b -= 8;
    }
    for (; b > first; --b) {
        data[b] = static_cast<std::uint8_t>((data[b] << 4) | (data[b - 1] >> 4));
    }
    std::uint8_t& head = data[first];
    if ((index & 1u) == 0) {
        // The old nibble `index` (low) becomes the high nibble.
        head = static_cast<std::uint8_t>((head << 4) | value);
    } else {
        // Nibble index-1 stays; the old high nibble already moved up.
        head = static_cast<std::uint8_t>((head & 0x0Fu) | (value << 4));
    }
}

}  // namespace

void LcsBlock::swap(LcsBlock& other) noexcept {
    data.swap(other.data);
    std::swap(base, other.base);
    std::swap(delta_offset, other.delta_offset);
    std::swap(encoding, other.encoding);
}

void swap(LcsBlock& a, LcsBlock& b) noexcept { a.swap(b); }

void encode_lcs(const std::uint32_t* values, std::uint32_t count, std::uint32_t capacity,
                std::uint32_t checkpoint_width, LcsBlock& block) {
    assert(count <= capacity);
    assert(checkpoint_width == 2 || checkpoint_width == 4);
    const Choice choice = choose_encoding(values, count, capacity, checkpoint_width);

    // Allocation phase: nothing observable changes until every buffer exists.
    // The data is held at the room its encoding needs (the 16- and 32-bit
    // plain forms room for the leaf's capacity, so that their values change
    // in place), refitted when it has less or half as much again (the nibble
    // form: when it differs), so that a
    // block passing from leaf to leaf through the scratch block never keeps
    // the room of a wider encoding it had before.
    const std::size_t data_bytes = std::size_t{choice.checkpoint_bytes} + choice.data_bytes;
    const std::size_t data_room = choice.encoding == kLcsU16Plain   ? 2 * std::size_t{capacity}
                                  : choice.encoding == kLcsU32Plain ? 4 * std::size_t{capacity}
                                                                    : data_bytes;
    ByteArray fresh_data;
    const std::size_t held = block.data.capacity();
    const bool refit = choice.encoding == kLcsNibblePlain ? held != data_room
                                                          : held < data_room || held > data_room + data_room / 2;
    if (refit) fresh_data.reserve(data_room);

    // Write phase: no allocation, no failure.
    if (refit) block.data.swap(fresh_data);
    block.data.resize(data_bytes);
    block.base = choice.encoding == kLcsByteOffset ? static_cast<std::int32_t>(choice.smallest) : 0;
    block.delta_offset = static_cast<std::uint16_t>(choice.checkpoint_bytes);
    block.encoding = choice.encoding;

    std::uint8_t* out = block.data.data() + choice.checkpoint_bytes;
    switch (choice.encoding) {
        case kLcsNibblePlain:
            std::memset(out, 0, choice.data_bytes);
            for (std::uint32_t i = 0; i < count; ++i) {
                out[i >> 1] |= static_cast<std::uint8_t>(values[i] << ((i & 1u) << 2));
            }
            break;
        case kLcsBytePlain:
            if (choice.data_bytes > count) std::memset(out + count, 0, choice.data_bytes - count);
            for (std::uint32_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(values[i]);
            break;
        case kLcsU16Plain:
            for (std::uint32_t i = 0; i < count; ++i) store_le16(out + 2 * std::size_t{i}, values[i]);
            break;
        case kLcsU32Plain:
            for (std::uint32_t i = 0; i < count; ++i) store_le32(out + 4 * std::size_t{i}, values[i]);
            break;
        case kLcsByteOffset:
            for (std::uint32_t i = 0; i < count; ++i) {
                out[i] = static_cast<std::uint8_t>(values[i] - choice.smallest);
            }
            break;
        case kLcsNibbleDeltas:
        case kLcsByteDeltas: {
            const bool nibbles = choice.encoding == kLcsNibbleDeltas;
            if (choice.data_bytes > 0) std::memset(out, 0, choice.data_bytes);
            std::uint8_t* cp = block.data.data();
            std::uint32_t j = 0;  // running delta number
            for (std::uint32_t i = 0; i < count; ++i) {
                if (i % kLcsCheckpointInterval == 0) {
                    const std::uint32_t g = i / kLcsCheckpointInterval;
                    if (checkpoint_width == 2) {
                        assert(values[i] <= 0xFFFFu);
                        store_le16(cp + 2 * std::size_t{g}, values[i]);
                    } else {
                        store_le32(cp + 4 * std::size_t{g}, values[i]);
                    }
                    continue;
                }
                const auto code = static_cast<std::uint32_t>(lcs_zigzag_encode(
                    static_cast<std::int64_t>(values[i]) - static_cast<std::int64_t>(values[i - 1])));
                if (nibbles) {
                    out[j >> 1] |= static_cast<std::uint8_t>(code << ((j & 1u) << 2));
                } else {
                    out[j] = static_cast<std::uint8_t>(code);
                }
                ++j;
            }
            break;
        }
        default:
            assert(false && "unknown LCS encoding");
            break;
    }
}

void decode_lcs(const LcsBlock& block, std::uint32_t count, std::uint32_t checkpoint_width,
                std::uint32_t* out) noexcept {
    const std::uint8_t* in = block.data.data();
    switch (block.encoding) {
        case kLcsNibblePlain: {
            std::uint32_t i = 0;
            for (; i + 1 < count; i += 2) {
                const std::uint8_t b = in[i >> 1];
                out[i] = b & 0x0Fu;
                out[i + 1] = static_cast<std::uint32_t>(b >> 4);
            }
            if (i < count) out[i] = in[i >> 1] & 0x0Fu;
            break;
        }
        case kLcsBytePlain:
            for (std::uint32_t i = 0; i < count; ++i) out[i] = in[i];
            break;
        case kLcsU16Plain:
            for (std::uint32_t i = 0; i < count; ++i) out[i] = load_le16(in + 2 * std::size_t{i});
            break;
        case kLcsU32Plain:
            for (std::uint32_t i = 0; i < count; ++i) out[i] = load_le32(in + 4 * std::size_t{i});
            break;
        case kLcsByteOffset: {
            const auto base = static_cast<std::uint32_t>(block.base);
            for (std::uint32_t i = 0; i < count; ++i) out[i] = base + in[i];
            break;
        }
        case kLcsNibbleDeltas:
        case kLcsByteDeltas: {
            const bool nibbles = block.encoding == kLcsNibbleDeltas;
            const std::uint8_t* cp = block.checkpoints();
            in = block.deltas();
            std::uint32_t j = 0;  // running delta number
            for (std::uint32_t start = 0, g = 0; start < count;
                 start += kLcsCheckpointInterval, ++g) {
                const std::uint32_t end =
                    count - start > kLcsCheckpointInterval ? start + kLcsCheckpointInterval : count;
                std::uint32_t v = load_checkpoint(cp, g, checkpoint_width);
                out[start] = v;
                if (start + 1 == end) break;  // a last group holding only its checkpoint
                if (nibbles) {
                    // The group's deltas, lowest nibble first.
                    std::uint64_t run = nibble_run(in, block.delta_bytes(), j);
                    for (std::uint32_t i = start + 1; i < end; ++i, ++j, run >>= 4) {
                        v += static_cast<std::uint32_t>(
                            lcs_zigzag_decode(static_cast<std::uint32_t>(run & 0x0Fu)));
                        out[i] = v;
                    }
                } else {
                    for (std::uint32_t i = start + 1; i < end; ++i, ++j) {
                        v += static_cast<std::uint32_t>(lcs_zigzag_decode(in[j]));
                        out[i] = v;
                    }
                }
            }
            break;
        }
        default:
            assert(false && "unknown LCS encoding");
            for (std::uint32_t i = 0; i < count; ++i) out[i] = 0;
            break;
    }
}

namespace {

// Point read of the delta encodings, kept out of line so that the plain
// encodings' reads in lcs_at stay a few instructions without a stack frame.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
std::uint32_t delta_lcs_at(const LcsBlock& block, std::uint32_t index,
                           std::uint32_t checkpoint_width) noexcept {
    const std::uint8_t* in = block.deltas();
    const std::uint32_t g = index / kLcsCheckpointInterval;
    const std::uint32_t r = index % kLcsCheckpointInterval;
    const std::uint32_t v = load_checkpoint(block.checkpoints(), g, checkpoint_width);
    if (r == 0) return v;
    // Deltas first..first+r-1 of the group, summed in one word (two for byte
    // deltas) with the codes outside that range masked off.
    const std::uint32_t first = (kLcsCheckpointInterval - 1) * g;
    const std::size_t size = block.delta_bytes();
    if (block.encoding == kLcsNibbleDeltas) {
        // r is 1..15: the mask keeps 4..60 bits.
        std::uint64_t even;
        std::uint64_t odd;
        split_nibble_codes(nibble_run(in, size, first) & ((std::uint64_t{1} << (4 * r)) - 1u), even,
                           odd);
        return v + nibble_sum(even) - nibble_sum(odd);
    }
    const std::size_t available = size - first;
    std::uint64_t low_word;
    std::uint64_t high_word;
    if (available >= 16) {
        low_word = load_u64(in + first);
        high_word = load_u64(in + first + 8);
    } else {
        low_word = load_le64_within(in + first, available);
        high_word = available > 8 ? load_le64_within(in + first + 8, available - 8) : 0;
    }
    // Masks without branches: r is 1..15, so the low word keeps min(r, 8)
    // bytes (a shift of 0..56) and the high word r - 8 bytes when positive
    // (a shift of 0..56 giving an empty mask at 0).
    const std::uint32_t low_bytes = r < 8 ? r : 8;
    const std::uint32_t high_bytes = r > 8 ? r - 8 : 0;
    low_word &= ~std::uint64_t{0} >> (64 - 8 * low_bytes);
    high_word &= (std::uint64_t{1} << (8 * high_bytes)) - 1u;
    std::uint64_t low_even;
    std::uint64_t low_odd;
    std::uint64_t high_even;
    std::uint64_t high_odd;
    split_byte_codes(low_word, low_even, low_odd);
    split_byte_codes(high_word, high_even, high_odd);
    // Each lane gathers at most four parts of at most 128: 512 per lane.
    return v + lane_sum(byte_pairs(low_even) + byte_pairs(high_even)) -
           lane_sum(byte_pairs(low_odd) + byte_pairs(high_odd));
}

}  // namespace

std::uint32_t lcs_at(const LcsBlock& block, std::uint32_t index,
                     std::uint32_t checkpoint_width) noexcept {
    const std::uint8_t* in = block.data.data();
    switch (block.encoding) {
        case kLcsNibblePlain:
            return nibble_at(in, index);
        case kLcsBytePlain:
            return in[index];
        case kLcsU16Plain:
            return load_le16(in + 2 * std::size_t{index});
        case kLcsU32Plain:
            return load_le32(in + 4 * std::size_t{index});
        case kLcsByteOffset:
            return static_cast<std::uint32_t>(block.base) + in[index];
        case kLcsNibbleDeltas:
        case kLcsByteDeltas:
            return delta_lcs_at(block, index, checkpoint_width);
        default:
            assert(false && "unknown LCS encoding");
            return 0;
    }
}

namespace {

// Calls f(read) with a reader of the block's values 0..upto-1 typed for its
// encoding: plain encodings are read in place, the delta encodings point by
// point for the first kPointReads reads and then from `scratch`, into which
// they are decoded.
constexpr std::uint32_t kPointReads = 8;
template <class F>
auto with_reader(const LcsBlock& block, std::uint32_t upto, std::uint32_t checkpoint_width,
                 std::uint32_t* scratch, F&& f) {
    const std::uint8_t* in = block.data.data();
    switch (block.encoding) {
        case kLcsNibblePlain:
            return f([in](std::uint32_t i) { return nibble_at(in, i); });
        case kLcsBytePlain:
            return f([in](std::uint32_t i) { return std::uint32_t{in[i]}; });
        case kLcsU16Plain:
            return f([in](std::uint32_t i) { return load_le16(in + 2 * std::size_t{i}); });
        case kLcsU32Plain:
            return f([in](std::uint32_t i) { return load_le32(in + 4 * std::size_t{i}); });
        case kLcsByteOffset: {
            const auto base = static_cast<std::uint32_t>(block.base);
            return f([in, base](std::uint32_t i) { return base + in[i]; });
        }
        default: {
            // A few point reads (each sums at most 15 deltas), then the
            // values up to `upto` decoded at once.
            std::uint32_t reads = 0;
            bool decoded = false;
            return f([&](std::uint32_t i) {
                if (!decoded && ++reads > kPointReads) {
                    decode_lcs(block, upto, checkpoint_width, scratch);
                    decoded = true;
                }
                return decoded ? scratch[i] : delta_lcs_at(block, i, checkpoint_width);
            });
        }
    }
}

}  // namespace

std::uint32_t lcs_min_range(const LcsBlock& block, std::uint32_t from, std::uint32_t to,
                            std::uint32_t checkpoint_width, std::uint32_t* scratch) noexcept {
    if (from >= to) return 0xFFFFFFFFu;
    return with_reader(block, to, checkpoint_width, scratch, [&](auto read) {
        std::uint32_t m = 0xFFFFFFFFu;
        for (std::uint32_t i = from; i < to; ++i) m = std::min(m, read(i));
        return m;
    });
}

std::uint32_t lcs_last_below(const LcsBlock& block, std::uint32_t end, std::uint64_t bound,
                             std::uint32_t checkpoint_width, std::uint32_t* scratch) noexcept {
    if (end == 0) return kLcsNoIndex;
    return with_reader(block, end, checkpoint_width, scratch, [&](auto read) {
        for (std::uint32_t i = end; i-- > 0;)
            if (read(i) < bound) return i;
        return kLcsNoIndex;
    });
}

std::uint32_t lcs_first_below(const LcsBlock& block, std::uint32_t begin, std::uint32_t count, std::uint64_t bound,
                              std::uint32_t checkpoint_width, std::uint32_t* scratch) noexcept {
    if (begin >= count) return kLcsNoIndex;
    return with_reader(block, count, checkpoint_width, scratch, [&](auto read) {
        for (std::uint32_t i = begin; i < count; ++i)
            if (read(i) < bound) return i;
        return kLcsNoIndex;
    });
}

void lcs_delta_room(std::uint8_t encoding, std::uint32_t count, std::uint32_t checkpoint_width,
                    std::size_t& data_bytes, std::size_t& checkpoint_bytes) noexcept {
    const std::size_t groups = (std::size_t{count} + kLcsCheckpointInterval - 1) / kLcsCheckpointInterval;
    const std::size_t deltas = count - groups;
    data_bytes = encoding == kLcsNibbleDeltas ? (deltas + 1) / 2 : deltas;
    checkpoint_bytes = groups * checkpoint_width;
}

bool lcs_delta_append_fits(const LcsBlock& block, std::uint32_t count, std::uint32_t value,
                           std::uint32_t checkpoint_width) noexcept {
    if (block.encoding != kLcsNibbleDeltas && block.encoding != kLcsByteDeltas) return false;
    if (count % kLcsCheckpointInterval == 0) return checkpoint_width == 4 || value <= 0xFFFFu;
    const std::uint64_t code = lcs_zigzag_encode(static_cast<std::int64_t>(value) -
                                                 static_cast<std::int64_t>(lcs_at(block, count - 1, checkpoint_width)));
    return code <= (block.encoding == kLcsNibbleDeltas ? 15u : 255u);
}

namespace {

// Encodings 5 and 6: `value` becomes value number `count`, inside the room
// reserved for it (lcs_delta_append_fits holds).
void delta_append(LcsBlock& block, std::uint32_t count, std::uint32_t value) noexcept {
    const std::uint32_t width = static_cast<std::uint32_t>(
        block.checkpoint_bytes() / ((count + kLcsCheckpointInterval - 1) / kLcsCheckpointInterval));
    std::size_t delta_bytes = 0, checkpoint_bytes = 0;
    lcs_delta_room(block.encoding, count + 1, width, delta_bytes, checkpoint_bytes);
    assert(block.data.capacity() >= delta_bytes + checkpoint_bytes);
    if (count % kLcsCheckpointInterval == 0) {
        // A new checkpoint at the end of the checkpoints: the deltas move up.
        const std::size_t old_bytes = block.data.size();
        block.data.resize(old_bytes + width);
        std::uint8_t* cp = block.data.data() + block.delta_offset;
        std::memmove(cp + width, cp, old_bytes - block.delta_offset);
        if (width == 2) {
            store_le16(cp, value);
        } else {
            store_le32(cp, value);
        }
        block.delta_offset = static_cast<std::uint16_t>(block.delta_offset + width);
        return;
    }
    const std::uint32_t previous = lcs_at(block, count - 1, width);
    const auto code = static_cast<std::uint32_t>(
        lcs_zigzag_encode(static_cast<std::int64_t>(value) - static_cast<std::int64_t>(previous)));
    const std::uint32_t j = count - count / kLcsCheckpointInterval - 1;  // its delta number
    const std::size_t old_bytes = block.data.size();
    const std::size_t new_bytes = block.delta_offset + delta_bytes;
    block.data.resize(new_bytes);
    if (new_bytes > old_bytes) block.data[new_bytes - 1] = 0;
    std::uint8_t* deltas = block.data.data() + block.delta_offset;
    if (block.encoding == kLcsNibbleDeltas) {
        deltas[j >> 1] = static_cast<std::uint8_t>(deltas[j >> 1] | (code << ((j & 1u) << 2)));
    } else {
        deltas[j] = static_cast<std::uint8_t>(code);
    }
}

}  // namespace

void lcs_insert_in_place(LcsBlock& block, std::uint32_t count, std::uint32_t index,
                         std::uint32_t value) noexcept {
    assert(index <= count);
    std::uint8_t* data = block.data.data();
    if (block.encoding == kLcsNibbleDeltas || block.encoding == kLcsByteDeltas) {
        assert(index == count && count > 0);
        delta_append(block, count, value);
    } else if (block.encoding == kLcsNibblePlain) {
        assert(value <= 15);
        assert(count / 2 < block.data.size());
        insert_nibble(data, count, index, value);
    } else if (block.encoding == kLcsBytePlain) {
        assert(value <= 255);
        assert(count < block.data.size());
        std::memmove(data + index + 1, data + index, count - index);
        data[index] = static_cast<std::uint8_t>(value);
    } else {
        // 16- and 32-bit plain blocks hold `count` values and grow by one
        // inside the room reserved for them.
        const std::size_t w = block.encoding == kLcsU16Plain ? 2 : 4;
        assert(block.encoding == kLcsU16Plain || block.encoding == kLcsU32Plain);
        assert(block.data.size() == w * count && block.data.capacity() >= w * (count + 1));
        block.data.resize(w * (count + 1));
        data = block.data.data();
        std::memmove(data + w * (index + 1), data + w * index, w * (count - index));
        if (w == 2) {
            assert(value <= 0xFFFFu);
            store_le16(data + 2 * std::size_t{index}, value);
        } else {
            store_le32(data + 4 * std::size_t{index}, value);
        }
    }
}

void lcs_set_in_place(LcsBlock& block, std::uint32_t index, std::uint32_t value) noexcept {
    std::uint8_t* data = block.data.data();
    if (block.encoding == kLcsNibblePlain) {
        assert(value <= 15);
        assert(index / 2 < block.data.size());
        std::uint8_t& b = data[index >> 1];
        b = (index & 1u) != 0 ? static_cast<std::uint8_t>((b & 0x0Fu) | (value << 4))
                              : static_cast<std::uint8_t>((b & 0xF0u) | value);
    } else if (block.encoding == kLcsBytePlain) {
        assert(value <= 255);
        assert(index < block.data.size());
        data[index] = static_cast<std::uint8_t>(value);
    } else if (block.encoding == kLcsU16Plain) {
        assert(value <= 0xFFFFu);
        store_le16(data + 2 * std::size_t{index}, value);
    } else {
        assert(block.encoding == kLcsU32Plain);
        store_le32(data + 4 * std::size_t{index}, value);
    }
}

}  // namespace tarn::rlbwt
