// The records of an RLBWT tree and what reads and writes them: the leaf and
// node records with their summaries, the packed symbol and PA arrays, the
// size rules, and the fields a tree keeps (detail::TreeFields).  The tree
// itself (rlbwt_tree.hpp) and its source files build on them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "rlbwt/lcs_block.hpp"
#include "rlbwt/byte_array.hpp"
#include "rlbwt/little_endian.hpp"

namespace tarn::rlbwt {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;
inline constexpr std::uint32_t kMaxChildren = 16;
inline constexpr std::uint32_t kLcsMinNone = 0xFFFFFFFFu;
// Entries of a leaf of the small geometry; leaves with more slots belong to
// the large one.
inline constexpr std::uint32_t kSmallLeafLimit = 256;
// Records of a leaf's overflow block.
inline constexpr std::uint32_t kOverflowRecords = 8;

// Width of the symbols of a row's history and of its tree's leaves; the
// code is the width in bytes, 0 for half a byte.
enum class SymbolWidth : std::uint8_t { bits4 = 0, bits8 = 1, bits16 = 2, bits32 = 4 };
inline constexpr SymbolWidth kWidth4 = SymbolWidth::bits4;
inline constexpr SymbolWidth kWidth8 = SymbolWidth::bits8;
inline constexpr SymbolWidth kWidth16 = SymbolWidth::bits16;
inline constexpr SymbolWidth kWidth32 = SymbolWidth::bits32;
inline constexpr SymbolWidth kWidths[] = {kWidth4, kWidth8, kWidth16, kWidth32};

// The width code as a number: bytes per symbol, 0 for half a byte.
constexpr std::uint32_t width_code(SymbolWidth w) noexcept { return static_cast<std::uint32_t>(w); }

// Message of every size product that does not fit 64 bits.
inline constexpr const char* kStorageOverflowMessage = "native RLBWT storage size overflow";


// What a leaf or a node knows about the entries below it: the smallest LCS
// value and how many entries hold it, and the two largest PA values (the
// terminator's implicit value included; duplicates kept, 0 when absent).
struct Summary {
    std::uint32_t lcs_min = kLcsMinNone;
    std::uint32_t lcs_min_count = 0;
    std::uint32_t pa_max = 0;
    std::uint32_t pa_second = 0;

    // One entry's LCS value.
    void add_lcs(std::uint32_t v) noexcept {
        if (v < lcs_min) {
            lcs_min = v;
            lcs_min_count = 1;
        } else if (v == lcs_min) {
            ++lcs_min_count;
        }
    }
    // One PA value: v >= pa_max moves pa_max down to pa_second.
    void add_pa(std::uint32_t v) noexcept {
        if (v >= pa_max) {
            pa_second = pa_max;
            pa_max = v;
        } else if (v > pa_second) {
            pa_second = v;
        }
    }
    // A child's summary, of a disjoint set of entries.
    void add(const Summary& child) noexcept {
        if (child.lcs_min < lcs_min) {
            lcs_min = child.lcs_min;
            lcs_min_count = child.lcs_min_count;
        } else if (child.lcs_min == lcs_min) {
            lcs_min_count += child.lcs_min_count;
        }
        add_pa(child.pa_max);
        add_pa(child.pa_second);
    }
    // The largest PA value other than `excluded` (PA values are distinct).
    std::uint32_t pa_max_except(std::uint32_t excluded) const noexcept {
        return pa_max == excluded ? pa_second : pa_max;
    }
};

// A leaf's two per-slot arrays in one allocation (symbols, then PA values),
// built apart from the leaf and swapped in.
struct LeafArrays {
    std::unique_ptr<std::uint8_t[]> data;
    std::uint16_t symbol_bytes = 0;
    std::uint16_t pa_bytes = 0;
};

// A leaf's record; the narrow fields sit together at the end, where they
// take no padding. A leaf holds at most kMaxLeafSlots slots, so its size,
// capacity and array lengths fit 16 bits.
struct RlbwtLeaf {
    // One allocation for the two per-slot arrays: `symbol_bytes` bytes of
    // symbols (`capacity` symbols at the tree's width), then `pa_bytes` bytes
    // of PA values (`capacity` values at the tree's PA width).
    std::unique_ptr<std::uint8_t[]> arrays;
    LcsBlock lcs;

    // The histogram, in one of two forms held in the same array:
    // small (wide == 0, symbols 0..255 only): a head, then one count byte
    // per present symbol, in symbol order, 0 meaning 256 or more. The head
    // is a mask byte (bit w set when word w of the 256-bit presence bitmap
    // has a bit set); then, in a leaf of more than kSmallLeafLimit slots
    // (the only leaves that can count above 256), the overflow block:
    // kOverflowRecords little-endian u32 records symbol | (count - 256) << 8,
    // overflow_count of them in use; then the nonzero bitmap words in order
    // (little-endian u64, bit c mod 64 set when symbol c occurs). A
    // small-form leaf in the tree always holds its head.
    // wide (wide == 1): records {symbol, count}, sorted by symbol; the count
    // is a u8 (0 meaning 256) in a leaf of at most kSmallLeafLimit slots, a
    // u16 in a larger one.
    ByteArray histogram;

    Summary summary;
    std::uint32_t parent = kNone;  // the next and previous leaves are found through it
    std::uint16_t size = 0;
    std::uint16_t capacity = 0;
    std::uint16_t symbol_bytes = 0;
    std::uint16_t pa_bytes = 0;
    std::uint8_t parent_slot = 0;
    std::uint8_t overflow_count = 0;
    std::uint8_t wide = 0;

    std::uint8_t* symbols() noexcept { return arrays.get(); }
    const std::uint8_t* symbols() const noexcept { return arrays.get(); }
    std::uint8_t* pa_bits() noexcept { return arrays.get() + symbol_bytes; }
    const std::uint8_t* pa_bits() const noexcept { return arrays.get() + symbol_bytes; }
    // Exchanges the two arrays with `other` (which then holds the old ones).
    void swap_arrays(LeafArrays& other) noexcept {
        arrays.swap(other.data);
        std::swap(symbol_bytes, other.symbol_bytes);
        std::swap(pa_bytes, other.pa_bytes);
    }
    // The same with another leaf, with the capacity the arrays are for.
    void swap_arrays(RlbwtLeaf& other) noexcept {
        arrays.swap(other.arrays);
        std::swap(capacity, other.capacity);
        std::swap(symbol_bytes, other.symbol_bytes);
        std::swap(pa_bytes, other.pa_bytes);
    }
};

// Most slots a leaf has (the large geometry's leaf limit).
inline constexpr std::uint32_t kMaxLeafSlots = 2048;

// A node's histogram is two sorted runs of records {symbol, count} in one
// array, with no symbol in both (counts of 16 bits until one of them would
// pass 65,535, of 32 bits from then on): the main run, then a short tail of
// the last `tail_records` records.  A symbol new to the node goes into the tail
// (or at the end of the main run when it is above every symbol there), and
// the tail is merged into the main run once it passes about the square root
// of the node's records (at most kMaxTailRecords), so that a symbol new to a
// large node moves a tail's worth of records, not the whole histogram.
struct RlbwtNode {
    std::uint32_t children[kMaxChildren] = {};
    std::uint32_t child_sizes[kMaxChildren] = {};
    ByteArray counts;  // the main run, then the tail
    std::uint32_t parent = kNone;
    std::uint32_t parent_slot = 0;
    std::uint32_t child_count = 0;
    std::uint32_t size = 0;
    Summary summary;
    std::uint8_t leaf_children = 0;
    std::uint8_t wide_counts = 0;    // records with 32-bit counts (in the record's padding)
    std::uint32_t tail_records = 0;  // records of the tail run (in the record's padding)
};

struct EntryLocation {
    std::uint32_t leaf;
    std::uint32_t offset;
};
// ---------------------------------------------------------------------------
// Packing helpers.

// Bytes of a histogram record's symbol for a width code: 1 for 4 and 8 bits.
constexpr std::uint32_t record_symbol_bytes(SymbolWidth code) noexcept {
    return code <= kWidth8 ? 1u : width_code(code);
}

// The narrowest width code that holds symbol v.
constexpr SymbolWidth width_code_for_symbol(std::uint32_t v) noexcept {
    return v >= 65536u ? kWidth32 : v >= 256u ? kWidth16 : v > 15u ? kWidth8 : kWidth4;
}

// Bit length of v, at least 1.
constexpr std::uint32_t bit_length(std::uint64_t v) noexcept {
    std::uint32_t n = 1;
    while (n < 64 && (v >> n) != 0) ++n;
    return n;
}

// Bytes of a symbol array of `capacity` slots at width `code`.
std::uint64_t symbol_array_bytes(std::uint64_t capacity, SymbolWidth code);

// Bytes of a PA array of `capacity` values at `width` bits:
// floor(capacity * width / 8) + 8, plus 1 when the bit count is not whole bytes.
std::uint64_t pa_array_bytes(std::uint64_t capacity, std::uint32_t width);

// Symbol slot i of a symbol array at width `code`.
inline std::uint32_t symbol_get(const std::uint8_t* a, SymbolWidth code, std::uint32_t i) noexcept {
    switch (code) {
        case kWidth4:
            return (a[i >> 1] >> ((i & 1u) << 2)) & 0x0Fu;
        case kWidth8:
            return a[i];
        case kWidth16: {
            std::uint16_t v;
            std::memcpy(&v, a + 2 * static_cast<std::size_t>(i), 2);
            return v;
        }
        default: {
            std::uint32_t v;
            std::memcpy(&v, a + 4 * static_cast<std::size_t>(i), 4);
            return v;
        }
    }
}

inline void symbol_set(std::uint8_t* a, SymbolWidth code, std::uint32_t i, std::uint32_t v) noexcept {
    switch (code) {
        case kWidth4: {
            const std::uint32_t shift = (i & 1u) << 2;
            a[i >> 1] = static_cast<std::uint8_t>((a[i >> 1] & ~(0x0Fu << shift)) | ((v & 0x0Fu) << shift));
            break;
        }
        case kWidth8:
            a[i] = static_cast<std::uint8_t>(v);
            break;
        case kWidth16: {
            const std::uint16_t w = static_cast<std::uint16_t>(v);
            std::memcpy(a + 2 * static_cast<std::size_t>(i), &w, 2);
            break;
        }
        default:
            std::memcpy(a + 4 * static_cast<std::size_t>(i), &v, 4);
            break;
    }
}

// PA slot i of a PA array at `width` bits: one unaligned 64-bit load.
inline std::uint32_t pa_get(const std::uint8_t* bits, std::uint32_t width, std::uint32_t i) noexcept {
    const std::uint64_t bit = static_cast<std::uint64_t>(i) * width;
    const std::uint64_t word = load_u64(bits + (bit >> 3));
    return static_cast<std::uint32_t>((word >> (bit & 7u)) & ((std::uint64_t{1} << width) - 1u));
}

inline void pa_set(std::uint8_t* bits, std::uint32_t width, std::uint32_t i, std::uint32_t v) noexcept {
    const std::uint64_t bit = static_cast<std::uint64_t>(i) * width;
    const std::uint32_t shift = static_cast<std::uint32_t>(bit & 7u);
    const std::uint64_t mask = ((std::uint64_t{1} << width) - 1u) << shift;
    std::uint8_t* p = bits + (bit >> 3);
    const std::uint64_t word = load_u64(p);
    store_u64(p, (word & ~mask) | ((static_cast<std::uint64_t>(v) << shift) & mask));
}

// ---------------------------------------------------------------------------
// Checked a * b for storage sizes; throws std::overflow_error with
// kStorageOverflowMessage when the product does not fit 64 bits.
std::uint64_t checked_size(std::uint64_t a, std::uint64_t b);
// Checked a + b, the same way.
std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b);

// Leaf geometry: leaves of up to 256 entries (split 128/129 into leaves of
// 136 slots, grown 32 slots at a time), or of up to 2048 (1024/1025, 1088
// slots, 256 at a time).
enum class LeafGeometry : std::uint8_t { small, large };

// A tree whose PA values need at most 20 bits (max_length below 2^20) has
// small leaves, every other tree large ones.
inline constexpr std::uint32_t kSmallGeometryPaWidthLimit = 20;

constexpr LeafGeometry leaf_geometry_for(std::uint64_t capacity) noexcept {
    return bit_length(capacity > 0 ? capacity - 1 : 0) <= kSmallGeometryPaWidthLimit ? LeafGeometry::small
                                                                                      : LeafGeometry::large;
}

class RlbwtTree;
class PreparedInsertion;
struct SymbolWidening;

namespace detail {

// The largest PA values a tree keeps per leaf and per node: leaf i's
// min(k, size) largest (the terminator's implicit one included), largest
// first, at values[i * k, i * k + min(k, size)); node j's, of every entry
// below it, the same way in node_values.
struct KeptRecent {
    std::vector<std::uint32_t> values;
    std::vector<std::uint32_t> node_values;
    std::uint32_t k = 0;
};

// The fields of a tree. Only the tree's own source files (rlbwt_tree.cpp,
// insertion.cpp, promotions.cpp) change them, through the tree's operations.
// The 64-bit fields come first, so that the record has no padding and the
// kept values' pointer takes no more room than a tree always had.
struct TreeFields {
    std::vector<RlbwtLeaf> leaves;
    std::vector<RlbwtNode> nodes;
    LcsBlock pending_lcs;  // scratch block of the insertion leaf's new values
    std::unique_ptr<KeptRecent> recent;  // none unless the tree keeps them
    std::uint64_t entry_capacity = 0;  // max_length + 1
    std::uint64_t entry_count = 0;     // n + 1
    std::uint32_t root = 0;
    std::uint32_t first_leaf = 0;
    std::uint32_t last_leaf = 0;
    std::uint32_t terminator_leaf = 0;
    std::uint32_t terminator_offset = 0;
    // The terminator's position, which the last commit inserted it at (a
    // tree holds below 2^32 entries).
    std::uint32_t terminator_position = 0;
    std::uint32_t pa_width_limit = 1;  // bit length of max_length
    std::uint32_t pa_width = 1;
    // Leaf geometry.
    std::uint32_t leaf_limit = 0;
    std::uint32_t split_left = 0;
    std::uint32_t split_right = 0;
    std::uint32_t split_capacity = 0;
    std::uint32_t growth_step = 0;
    std::uint8_t checkpoint_width = 2;  // 2 or 4
    SymbolWidth symbol_width = kWidth4;
    bool root_is_leaf = true;
    bool insertion_pending = false;  // a PreparedInsertion of this tree is alive
};
static_assert(sizeof(void*) != 8 || sizeof(TreeFields) == 152, "a tree's record takes the room it always took");

// PA value of the entry at (leaf, offset); entry_count - 1 for the terminator.
inline std::uint32_t entry_endpoint(const TreeFields& tree, std::uint32_t leaf, std::uint32_t offset) noexcept {
    if (leaf == tree.terminator_leaf && offset == tree.terminator_offset) {
        return static_cast<std::uint32_t>(tree.entry_count - 1);
    }
    return pa_get(tree.leaves[leaf].pa_bits(), tree.pa_width, offset);
}

// What a prepare made for its commit.
struct Pending {
    std::uint64_t p = 0;
    EntryLocation at{0, 0};  // the insertion point of p, which nothing moves before the commit
    std::uint32_t symbol = 0;
    std::uint32_t lcs_new = 0;
    std::uint32_t lcs_successor = 0;
    bool has_successor = false;
    bool lcs_prepared = false;  // pending_lcs holds the leaf's new values
    bool lcs_in_place = false;  // the two LCS values change in place
    std::unique_ptr<RlbwtLeaf> prepared_leaf;        // grown arrays, or the left half of a split
    std::unique_ptr<RlbwtLeaf> prepared_split_leaf;  // the right half of a split
    std::vector<std::unique_ptr<RlbwtNode>> spare_nodes;  // one per node a split creates, taken from the back
};

}  // namespace detail

// Most entries a leaf can hold in the middle of a split (leaf_limit + 1).
inline constexpr std::uint32_t kMaxLeafEntries = 2049;

// Histogram lookups: how often symbol c occurs in a leaf, in a node's
// counts, in a node.  `symbol_bytes` is the record symbol width
// (record_symbol_bytes of the width code); the small leaf form ignores it.
// O(log records) time, no space.
std::uint32_t symbol_count(const RlbwtLeaf& leaf, std::uint32_t c, std::uint32_t symbol_bytes) noexcept;
std::uint32_t symbol_count(const ByteArray& counts, std::uint32_t c, std::uint32_t symbol_bytes) noexcept;
std::uint32_t symbol_count(const RlbwtNode& node, std::uint32_t c, std::uint32_t symbol_bytes) noexcept;

}  // namespace tarn::rlbwt
