// Helpers shared by the RLBWT tree's source files (tree, insertion,
// promotions). Not part of the tree's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rlbwt/tree_records.hpp"
#include "rlbwt/test_seams.hpp"

namespace tarn::rlbwt {

using detail::TreeFields;


// An impossible internal state: writes the message to standard error and
// ends the process at once.
[[noreturn]] void fatal(const char* message) noexcept;

// Bit-parallel population count (pairs, nibbles, bytes, then a multiply that
// sums the bytes into the top byte).
inline std::uint32_t popcount64(std::uint64_t x) noexcept {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<std::uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// The head of a small-form histogram: a mask byte (bit w set when word w of
// the 256-bit presence bitmap has a bit set), then, in a leaf of more than
// kSmallLeafLimit slots (a leaf's capacity stays on its side of that limit
// for the leaf's life), the overflow block, then the nonzero words of the
// bitmap in order, 8 bytes each, little-endian. The count bytes follow.
inline constexpr std::uint32_t kOverflowBytes = kOverflowRecords * 4;
inline std::uint32_t small_fixed_head_bytes(std::uint32_t capacity) noexcept {
    return capacity > kSmallLeafLimit ? 1 + kOverflowBytes : 1;
}
inline std::uint32_t small_fixed_head_bytes(const RlbwtLeaf& leaf) noexcept {
    return small_fixed_head_bytes(leaf.capacity);
}
// Set bits of a 4-bit word mask.
constexpr std::uint32_t mask_words(std::uint32_t m) noexcept {
    return (m & 1u) + ((m >> 1) & 1u) + ((m >> 2) & 1u) + ((m >> 3) & 1u);
}
// Bit of the bitmap word that holds symbol c (< 256) in a word mask.
constexpr std::uint32_t word_bit(std::uint32_t c) noexcept { return 1u << (c >> 6); }
inline std::uint32_t small_word_mask(const RlbwtLeaf& leaf) noexcept { return leaf.histogram[0]; }
inline std::uint32_t small_head_bytes(const RlbwtLeaf& leaf) noexcept {
    return small_fixed_head_bytes(leaf) + 8 * mask_words(small_word_mask(leaf));
}
// Word w (0..3) of a small-form leaf's presence bitmap.
inline std::uint64_t present_word(const RlbwtLeaf& leaf, std::uint32_t w) noexcept {
    const std::uint32_t m = small_word_mask(leaf);
    if (((m >> w) & 1u) == 0) return 0;
    return load_u64(leaf.histogram.data() + small_fixed_head_bytes(leaf) + 8 * mask_words(m & ((1u << w) - 1u)));
}
// Overflow record k of a small-form leaf.
inline std::uint32_t overflow_record(const RlbwtLeaf& leaf, std::uint32_t k) noexcept {
    const std::uint8_t* r = leaf.histogram.data() + 1 + 4 * k;
    return static_cast<std::uint32_t>(r[0]) | (static_cast<std::uint32_t>(r[1]) << 8) |
           (static_cast<std::uint32_t>(r[2]) << 16) | (static_cast<std::uint32_t>(r[3]) << 24);
}
// Count byte i (in symbol order) of a small-form leaf.
inline std::uint8_t small_count_byte(const RlbwtLeaf& leaf, std::uint32_t i) noexcept {
    return leaf.histogram[small_head_bytes(leaf) + i];
}

// Histogram records {symbol: little-endian, symbol_bytes wide; count:
// little-endian, count_bytes wide}. The wide form of a leaf of more than
// kSmallLeafLimit slots, which never holds more than kMaxLeafEntries
// entries, has 16-bit counts; that of a smaller leaf, which never holds more
// than kSmallLeafLimit entries, 8-bit ones, 0 meaning 256. A node has
// 16-bit counts until one of them would pass kNarrowNodeCountLimit, and
// 32-bit ones from the insertion that would take it there (its records are
// re-encoded then, in the prepare). The new sibling of a split node counts
// as wide as the node, a new root as wide as the old one. A node whose
// children are leaves never gets there: at most kMaxChildren + 1 leaves (in
// the middle of a split) of kMaxLeafEntries entries are below it.
inline constexpr std::uint32_t kNodeCountBytes = 4;
inline constexpr std::uint32_t kLargeLeafCountBytes = 2;
inline constexpr std::uint32_t kSmallLeafCountBytes = 1;
inline constexpr std::uint32_t kNarrowNodeCountBytes = 2;
inline constexpr std::uint32_t kNarrowNodeCountLimit = 0xFFFFu;
static_assert((kMaxChildren + 1) * kMaxLeafEntries <= kNarrowNodeCountLimit, "a leaf parent's counts fit 16 bits");

// Count bytes of a node's records.
inline std::uint32_t node_count_bytes(const RlbwtNode& node) noexcept {
    return node.wide_counts ? kNodeCountBytes : kNarrowNodeCountBytes;
}
// Bytes of one of a node's records.
inline std::uint32_t node_record_bytes(const RlbwtNode& node, std::uint32_t symbol_bytes) noexcept {
    return symbol_bytes + node_count_bytes(node);
}

// Count bytes of a wide-form leaf record, by the leaf's side of
// kSmallLeafLimit.
inline std::uint32_t leaf_count_bytes(std::uint32_t capacity) noexcept {
    return capacity > kSmallLeafLimit ? kLargeLeafCountBytes : kSmallLeafCountBytes;
}
inline std::uint32_t leaf_count_bytes(const RlbwtLeaf& leaf) noexcept { return leaf_count_bytes(leaf.capacity); }

// Bytes of one wide-form record of a leaf.
inline std::uint32_t leaf_record_bytes(const RlbwtLeaf& leaf, std::uint32_t symbol_bytes) noexcept {
    return symbol_bytes + leaf_count_bytes(leaf);
}

inline std::uint32_t record_symbol(const std::uint8_t* r, std::uint32_t symbol_bytes) noexcept {
    std::uint32_t v = r[0];
    if (symbol_bytes >= 2) v |= static_cast<std::uint32_t>(r[1]) << 8;
    if (symbol_bytes == 4) v |= (static_cast<std::uint32_t>(r[2]) << 16) | (static_cast<std::uint32_t>(r[3]) << 24);
    return v;
}

inline std::uint32_t record_count(const std::uint8_t* r, std::uint32_t symbol_bytes,
                                  std::uint32_t count_bytes = kNodeCountBytes) noexcept {
    const std::uint8_t* q = r + symbol_bytes;
    if (count_bytes == 1) return q[0] == 0 ? 256u : q[0];
    std::uint32_t v = static_cast<std::uint32_t>(q[0]) | (static_cast<std::uint32_t>(q[1]) << 8);
    if (count_bytes == 4) v |= (static_cast<std::uint32_t>(q[2]) << 16) | (static_cast<std::uint32_t>(q[3]) << 24);
    return v;
}

inline void write_record(std::uint8_t* r, std::uint32_t symbol_bytes, std::uint32_t symbol, std::uint32_t count,
                         std::uint32_t count_bytes = kNodeCountBytes) noexcept {
    for (std::uint32_t b = 0; b < symbol_bytes; ++b) r[b] = static_cast<std::uint8_t>(symbol >> (8 * b));
    std::uint8_t* q = r + symbol_bytes;
    for (std::uint32_t b = 0; b < count_bytes; ++b) q[b] = static_cast<std::uint8_t>(count >> (8 * b));
}

// Copies `records` records from {from_symbol_bytes, from_count_bytes} to
// {to_symbol_bytes, to_count_bytes} encodings (the counts must fit).
inline void recode_records(const std::uint8_t* from, std::uint32_t from_symbol_bytes, std::uint32_t from_count_bytes,
                           std::uint64_t records, std::uint8_t* to, std::uint32_t to_symbol_bytes,
                           std::uint32_t to_count_bytes) noexcept {
    const std::uint32_t from_rw = from_symbol_bytes + from_count_bytes;
    const std::uint32_t to_rw = to_symbol_bytes + to_count_bytes;
    for (std::uint64_t i = 0; i < records; ++i) {
        const std::uint8_t* r = from + i * from_rw;
        write_record(to + i * to_rw, to_symbol_bytes, record_symbol(r, from_symbol_bytes),
                     record_count(r, from_symbol_bytes, from_count_bytes), to_count_bytes);
    }
}

// The records of a small-form histogram, in increasing symbol order, into
// symbols[] and counts[] (room for 256 each); returns how many.
std::uint32_t small_histogram_records(const RlbwtLeaf& leaf, std::uint32_t* symbols,
                                      std::uint32_t* counts) noexcept;

// Number of non-terminator entries among the first r of a leaf whose symbol
// is c, by scanning its symbol array.
// The same among entries [from, to) of a leaf.
std::uint32_t count_symbol_range(const TreeFields& tree, std::uint32_t leaf, std::uint32_t c, std::uint32_t from,
                                 std::uint32_t to) noexcept;
std::uint32_t count_symbol_prefix(const TreeFields& tree, std::uint32_t leaf, std::uint32_t c,
                                  std::uint32_t r) noexcept;

// A leaf's two arrays in one zeroed allocation of the given lengths (each
// at most 65,535 bytes). May throw.
LeafArrays zeroed_leaf_arrays(std::uint64_t symbol_bytes, std::uint64_t pa_bytes);

// Zeroed symbol and PA arrays for `capacity` slots at symbol width `code`
// and `pa_width` bits. May throw.
LeafArrays make_leaf_arrays(std::uint32_t capacity, SymbolWidth code, std::uint32_t pa_width);

// A new leaf of `capacity` slots at symbol width `code` and `pa_width` bits,
// zeroed, empty, with an empty 8-bit-plain LCS block and the histogram form
// of the code. May throw.
std::unique_ptr<RlbwtLeaf> make_leaf(std::uint32_t capacity, SymbolWidth code, std::uint32_t pa_width);

// The tree's operations on its fields (rlbwt_tree.cpp), for the other
// source files of the tree.
EntryLocation locate(const TreeFields& tree, std::uint64_t p) noexcept;
std::uint64_t leaf_start(const TreeFields& tree, std::uint32_t leaf) noexcept;
// The distinct symbols of the tree and the largest count of one of them,
// gathered from the root's children (the root keeps no histogram).
// O(S log S) time and O(S) space over the children's records; may throw
// std::bad_alloc.
struct RootCounts {
    std::uint64_t distinct = 0;
    std::uint64_t largest = 0;
};
RootCounts root_counts(const TreeFields& tree);

using detail::entry_endpoint;

// Histogram increments. `symbol_bytes` is the record symbol width
// (record_symbol_bytes of the width code); the small leaf form ignores it.
// The lookups (symbol_count) are in tree_records.hpp.
// The increments never allocate: callers reserve the room first (an absent
// symbol needs one more byte or record).
void add_symbol(RlbwtLeaf& leaf, std::uint32_t c, std::uint32_t symbol_bytes) noexcept;
void add_symbol(ByteArray& counts, std::uint32_t c, std::uint32_t symbol_bytes) noexcept;
void add_symbol(RlbwtNode& node, std::uint32_t c, std::uint32_t symbol_bytes) noexcept;

// Most records a node's tail run holds before it is merged into the main run.
inline constexpr std::uint32_t kMaxTailRecords = 256;

// Number of histogram records of a leaf (present symbols).
std::uint32_t leaf_record_count(const RlbwtLeaf& leaf, std::uint32_t symbol_bytes) noexcept;

// Summary maintenance; none of them allocates beyond reserved room.
void recompute_leaf(TreeFields& tree, std::uint32_t leaf) noexcept;
void recompute_leaf_lcs_min(TreeFields& tree, std::uint32_t leaf) noexcept;
// The leaf's kept largest PA values from its entries (none kept: nothing),
// within reserved room.  O(leaf x K).
void recompute_leaf_recent(TreeFields& tree, std::uint32_t leaf) noexcept;
// A value above every value of the leaf, before the leaf's size grows by one.
void push_leaf_recent(TreeFields& tree, std::uint32_t leaf, std::uint32_t v) noexcept;
// The node's kept largest PA values from its children's (none kept:
// nothing), within reserved room.  O(children x K).
void recompute_node_recent(TreeFields& tree, std::uint32_t node) noexcept;
// The new terminator's value v, above every other, into the kept values of
// each ancestor of `leaf` that lacks it, after their sizes grew.  O(depth x K).
void push_ancestors_recent(TreeFields& tree, std::uint32_t leaf, std::uint32_t v) noexcept;
void recompute_node(TreeFields& tree, std::uint32_t node) noexcept;
// lcs_min / pa_max / pa_second of every ancestor of the given leaf, up to
// the root.
void refresh_ancestors(TreeFields& tree, std::uint32_t leaf) noexcept;
// The same after one insertion into the leaf, whose summary was `before`:
// each ancestor is updated from its child's change, and read again from its
// children only when the change does not tell.  O(depth) time in the common
// case, O(depth x children) at worst.
void refresh_ancestors(TreeFields& tree, std::uint32_t leaf, Summary before) noexcept;

// recompute_node without the histogram merge: sizes, child links, lcs_min
// and the PA pair. For a node whose subtree gained or lost no counted symbol
// through a shape change (its counts are already exact).
void refresh_node_shape(TreeFields& tree, std::uint32_t node) noexcept;

}  // namespace tarn::rlbwt
