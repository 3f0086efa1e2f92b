// Helpers shared by the RLBWT tree's source files (tree, insertion,
// promotions). Not part of the tree's interface.
#pragma once

#include <cstdint>

#include "rlbwt/rlbwt_tree.hpp"

namespace tarn::rlbwt {

// Most entries a leaf can hold in the middle of a split (leaf_limit + 1).
inline constexpr std::uint32_t kMaxLeafEntries = 2049;

// An impossible internal state: writes the message to standard error and
// ends the process at once.
[[noreturn]] void fatal(const char* message) noexcept;

// Folds v into a top-two pair: v >= max moves max down to second.
inline void fold_pa(std::uint32_t& pa_max, std::uint32_t& pa_second, std::uint32_t v) noexcept {
    if (v >= pa_max) {
        pa_second = pa_max;
        pa_max = v;
    } else if (v > pa_second) {
        pa_second = v;
    }
}

// Folds v into a (minimum, count) pair.
inline void fold_lcs(std::uint32_t& lcs_min, std::uint32_t& lcs_min_count, std::uint32_t v) noexcept {
    if (v < lcs_min) {
        lcs_min = v;
        lcs_min_count = 1;
    } else if (v == lcs_min) {
        ++lcs_min_count;
    }
}

// Bit-parallel population count (pairs, nibbles, bytes, then a multiply that
// sums the bytes into the top byte).
inline std::uint32_t popcount64(std::uint64_t x) noexcept {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<std::uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// Histogram records {symbol: little-endian, symbol_bytes wide; count: u32
// little-endian}.
inline std::uint32_t record_symbol(const std::uint8_t* r, std::uint32_t symbol_bytes) noexcept {
    std::uint32_t v = r[0];
    if (symbol_bytes >= 2) v |= static_cast<std::uint32_t>(r[1]) << 8;
    if (symbol_bytes == 4) v |= (static_cast<std::uint32_t>(r[2]) << 16) | (static_cast<std::uint32_t>(r[3]) << 24);
    return v;
}

inline std::uint32_t record_count(const std::uint8_t* r, std::uint32_t symbol_bytes) noexcept {
    const std::uint8_t* q = r + symbol_bytes;
    return static_cast<std::uint32_t>(q[0]) | (static_cast<std::uint32_t>(q[1]) << 8) |
           (static_cast<std::uint32_t>(q[2]) << 16) | (static_cast<std::uint32_t>(q[3]) << 24);
}

inline void write_record(std::uint8_t* r, std::uint32_t symbol_bytes, std::uint32_t symbol,
                         std::uint32_t count) noexcept {
    for (std::uint32_t b = 0; b < symbol_bytes; ++b) r[b] = static_cast<std::uint8_t>(symbol >> (8 * b));
    std::uint8_t* q = r + symbol_bytes;
    for (std::uint32_t b = 0; b < 4; ++b) q[b] = static_cast<std::uint8_t>(count >> (8 * b));
}

// The records of a small-form histogram, in increasing symbol order, into
// symbols[] and counts[] (room for 256 each); returns how many.
std::uint32_t small_histogram_records(const RlbwtLeaf& leaf, std::uint32_t* symbols,
                                      std::uint32_t* counts) noexcept;

// Number of non-terminator entries among the first r of a leaf whose symbol
// is c, by scanning its symbol array.
// The same among entries [from, to) of a leaf.
std::uint32_t count_symbol_range(const RlbwtTree& tree, std::uint32_t leaf, std::uint32_t c, std::uint32_t from,
                                 std::uint32_t to) noexcept;
std::uint32_t count_symbol_prefix(const RlbwtTree& tree, std::uint32_t leaf, std::uint32_t c,
                                  std::uint32_t r) noexcept;

// recompute_node without the histogram merge: sizes, child links, lcs_min
// and the PA pair. For a node whose subtree gained or lost no counted symbol
// through a shape change (its counts are already exact).
void refresh_node_shape(RlbwtTree& tree, std::uint32_t node) noexcept;

}  // namespace tarn::rlbwt
