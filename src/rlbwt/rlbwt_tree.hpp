// The RLBWT tree of one row: a B-tree of all prefixes of the row's history in
// co-lexicographic order.
//
// For a history s[0..n) the tree holds n + 1 entries, one per prefix
// s[0..k), k = 0..n, sorted by comparing the prefixes from their last symbol
// backwards (a prefix that is a suffix of the other sorts first, so the empty
// prefix is always entry 0). Each entry carries
//   - its symbol: s[k], the symbol that followed the prefix; the entry of the
//     whole history (the terminator) has none and its slot holds 0;
//   - its PA value: k, the prefix length; the terminator's slot holds 0 and
//     its value reads as entry_count - 1 (the implicit PA);
//   - its LCS value: the common-suffix length with the entry before it.
//
// Entries live in leaves, in entry order from the first leaf on (next_leaf
// walks them); internal nodes have 2 to 16 children. Leaves and nodes keep
// summaries (symbol histograms, smallest LCS value, two largest PA values)
// that are exact after every completed insertion; the root keeps no
// histogram, since its counts are the whole row's, which the row keeps.
//
// Leaves and nodes are plain records in two vectors, owned by the tree and
// addressed by 32-bit indices; kNone (0xFFFFFFFF) means none. Nothing is
// ever removed.
//
// A tree may also keep, per leaf, its K largest PA values (keep_recent),
// which a search for the most recent ends reads instead of the leaf.
//
// Insertion is two-phase (insertion.cpp): prepare makes every allocation,
// may throw, and returns a PreparedInsertion; commit consumes it, allocates
// nothing and cannot fail. Between the two only the width promotions
// (promotions.cpp) may run.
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

// The largest PA values a tree keeps per leaf: leaf i's min(k, size)
// largest (the terminator's implicit one included), largest first, at
// values[i * k, i * k + min(k, size)).
struct LeafRecent {
    std::vector<std::uint32_t> values;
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
    std::unique_ptr<LeafRecent> recent;  // none unless the tree keeps them
    std::uint64_t entry_capacity = 0;  // max_length + 1
    std::uint64_t entry_count = 0;     // n + 1
    std::uint32_t root = 0;
    std::uint32_t first_leaf = 0;
    std::uint32_t last_leaf = 0;
    std::uint32_t terminator_leaf = 0;
    std::uint32_t terminator_offset = 0;
    std::uint32_t pa_width_limit = 1;  // bit length of max_length
    std::uint32_t pa_width = 1;
    // Leaf geometry.
    std::uint32_t leaf_limit = 0;
    std::uint32_t split_left = 0;
    std::uint32_t split_right = 0;
    std::uint32_t split_capacity = 0;
    std::uint32_t growth_step = 0;
    std::uint32_t checkpoint_width = 2;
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

// An insertion made ready by RlbwtTree::prepare: every allocation its
// commit needs, and the arguments it was made for. Move-only; commit
// consumes it. Dropping it discards what was prepared and leaves the tree as
// it was. At most one exists per tree at a time.
class PreparedInsertion {
public:
    PreparedInsertion(PreparedInsertion&& other) noexcept
        : tree_(std::exchange(other.tree_, nullptr)), pending_(std::move(other.pending_)) {}
    PreparedInsertion& operator=(PreparedInsertion&&) = delete;
    PreparedInsertion(const PreparedInsertion&) = delete;
    PreparedInsertion& operator=(const PreparedInsertion&) = delete;
    ~PreparedInsertion() {
        if (tree_ != nullptr) tree_->insertion_pending = false;
    }

    // How the LCS change was prepared: in place at commit, or as a new block.
    bool lcs_in_place() const noexcept { return pending_.lcs_in_place; }
    bool lcs_prepared() const noexcept { return pending_.lcs_prepared; }

private:
    friend class RlbwtTree;
    PreparedInsertion(detail::TreeFields& tree, detail::Pending&& pending) noexcept
        : tree_(&tree), pending_(std::move(pending)) {
        tree.insertion_pending = true;
    }
    detail::TreeFields* tree_;
    detail::Pending pending_;
};

// New symbol arrays and histograms for every leaf, node and prepared object
// at one width, built before any of them is installed.
struct SymbolWidening {
    SymbolWidth code = kWidth4;
    std::vector<LeafArrays> leaf_symbols;     // per leaf, the PA values copied
    std::vector<ByteArray> leaf_wide_counts;  // per leaf; empty when code is 8-bit
    ByteArray prepared_wide_counts;
    ByteArray prepared_split_wide_counts;
    std::vector<ByteArray> node_counts;   // per node; empty when the record width stays
    std::vector<ByteArray> spare_counts;  // per spare node; as above
};

// The tree of one row. It owns its leaves and nodes; every change goes
// through prepare/commit and the two promotions, which keep the summaries
// exact after each completed insertion. Below, E is the entry count, d the
// depth (O(log E)), B the leaf limit (256 or 2048), F the 16 children of a
// node and S the distinct symbols of the row.
class RlbwtTree {
public:
    // An unusable tree; assign a constructed one before use.
    RlbwtTree() = default;
    // An empty tree for `capacity` = max_length + 1 entries: the geometry,
    // 1-bit PA, 4-bit symbols, one leaf holding the terminator of the empty
    // history. O(B) time and space; may throw std::bad_alloc.
    explicit RlbwtTree(std::uint64_t capacity) : RlbwtTree(capacity, leaf_geometry_for(capacity)) {}
    RlbwtTree(std::uint64_t capacity, LeafGeometry geometry);

    // Reads, each O(1) time and no space unless said otherwise.
    std::uint64_t entry_count() const noexcept { return f_.entry_count; }
    std::uint64_t entry_capacity() const noexcept { return f_.entry_capacity; }
    std::uint32_t pa_width() const noexcept { return f_.pa_width; }
    std::uint32_t pa_width_limit() const noexcept { return f_.pa_width_limit; }
    SymbolWidth symbol_width() const noexcept { return f_.symbol_width; }
    std::uint32_t checkpoint_width() const noexcept { return f_.checkpoint_width; }
    std::uint32_t leaf_limit() const noexcept { return f_.leaf_limit; }
    std::uint32_t split_left() const noexcept { return f_.split_left; }
    std::uint32_t split_right() const noexcept { return f_.split_right; }
    std::uint32_t split_capacity() const noexcept { return f_.split_capacity; }
    std::uint32_t growth_step() const noexcept { return f_.growth_step; }
    const std::vector<RlbwtLeaf>& leaves() const noexcept { return f_.leaves; }
    const std::vector<RlbwtNode>& nodes() const noexcept { return f_.nodes; }
    const LcsBlock& pending_lcs() const noexcept { return f_.pending_lcs; }
    // Per leaf, its largest PA values kept (0: none are kept).
    std::uint32_t recent_per_leaf() const noexcept { return f_.recent ? f_.recent->k : 0; }
    // The largest PA values of a leaf, largest first: min(K, size) of them.
    // O(1), no space; empty unless the tree keeps them.
    std::span<const std::uint32_t> leaf_recent(std::uint32_t leaf) const noexcept {
        if (!f_.recent) return {};
        const std::uint32_t k = f_.recent->k;
        return {f_.recent->values.data() + std::size_t{leaf} * k, std::min<std::size_t>(k, f_.leaves[leaf].size)};
    }
    // From now on keeps each leaf's `k` (1..64) largest PA values, for a tree
    // that has had no insertion. May throw std::bad_alloc, leaving the tree
    // as it was. O(k) time and space.
    void keep_recent(std::uint32_t k);
    std::uint32_t root() const noexcept { return f_.root; }
    bool root_is_leaf() const noexcept { return f_.root_is_leaf; }
    std::uint32_t first_leaf() const noexcept { return f_.first_leaf; }
    std::uint32_t last_leaf() const noexcept { return f_.last_leaf; }
    std::uint32_t terminator_leaf() const noexcept { return f_.terminator_leaf; }
    std::uint32_t terminator_offset() const noexcept { return f_.terminator_offset; }
    // The bytes the tree holds, by kind, all by capacity: the leaf and node
    // records; the leaves' symbol arrays; their PA arrays and kept largest
    // values; the LCS blocks
    // (the scratch block included); the leaf and node histograms. Overflow
    // error on wrap-around. O(leaves + nodes), no space.
    struct Bytes {
        std::uint64_t arenas = 0, bwt = 0, pa = 0, lcs = 0, histograms = 0;
    };
    Bytes bytes() const;
    // True while a PreparedInsertion of this tree exists.
    bool insertion_pending() const noexcept { return f_.insertion_pending; }

    // Leaf and offset of entry position p (0 <= p <= E); position E gives
    // the last leaf at an offset equal to its size. O(d F).
    EntryLocation locate(std::uint64_t p) const noexcept;
    // Position of the leaf's first entry. O(d F).
    std::uint64_t leaf_start(std::uint32_t leaf) const noexcept;
    // The leaf after `leaf` in entry order, kNone after the last. O(d), and
    // O(1) on average over a walk of every leaf from first_leaf().
    std::uint32_t next_leaf(std::uint32_t leaf) const noexcept;
    // Position of the terminator entry. O(d F).
    std::uint64_t terminator_position() const noexcept;
    // Number of non-terminator entries at positions below p whose symbol is
    // c. O(d F log S + B).
    std::uint64_t rank(std::uint32_t c, std::uint64_t p) const noexcept;
    // The same when the caller knows `total`, the count of c in the whole
    // tree (the row keeps it): the root's count, which the root does not keep.
    std::uint64_t rank(std::uint32_t c, std::uint64_t p, std::uint64_t total) const noexcept;
    // Symbol of the entry at (leaf, offset); 0 for the terminator. O(1).
    std::uint32_t entry_symbol(std::uint32_t leaf, std::uint32_t offset) const noexcept {
        return symbol_get(f_.leaves[leaf].symbols(), f_.symbol_width, offset);
    }
    // PA value of the entry at (leaf, offset); E - 1 for the terminator. O(1).
    std::uint32_t entry_endpoint(std::uint32_t leaf, std::uint32_t offset) const noexcept {
        return detail::entry_endpoint(f_, leaf, offset);
    }
    // LCS value of the entry at (leaf, offset). O(1), O(16) for delta blocks.
    std::uint32_t entry_lcs(std::uint32_t leaf, std::uint32_t offset) const noexcept {
        return lcs_at(f_.leaves[leaf].lcs, offset, f_.checkpoint_width);
    }
    // Distinct symbols in the tree, gathered from the root's children (the
    // root keeps no histogram: its counts are the row's, which the row
    // keeps). O(F S log S) time, O(F S) space; may throw std::bad_alloc.
    std::uint64_t distinct_symbols() const;

    // Checks p and makes every allocation that inserting a new terminator
    // entry at position p will need: `symbol` goes into the old terminator
    // entry, `lcs_new` is the new entry's LCS value, `lcs_successor` the new
    // LCS value of the entry after it (when has_successor). Throws
    // std::runtime_error "unified insertion position is out of range",
    // std::overflow_error or std::bad_alloc; the tree is unchanged either
    // way. O(d F + B) time; O(B + d S) space when a leaf grows or splits,
    // none in the common case.
    PreparedInsertion prepare(std::uint64_t p, std::uint32_t symbol, std::uint32_t lcs_new, bool has_successor,
                              std::uint32_t lcs_successor);
    // Applies a prepared insertion of this tree; its endpoint is E. At most
    // the promotions of the same append may run between prepare and commit
    // (a symbol wider than the tree's must have been widened to by then).
    // Never fails, allocates nothing. O(d F + B) time, O(d S) when a split
    // merges histograms.
    void commit(PreparedInsertion&& prepared) noexcept;

    // Raises the PA width to `v` bits (v > pa_width): runtime errors "PA
    // endpoint exceeds configured capacity" and "PA promotion requires no
    // pending insertion", or a size or allocation failure while building;
    // the tree is unchanged on every failure. O(E) time and space.
    void promote_pa(std::uint32_t v);
    // Builds the widening of every leaf's symbols and histograms (and every
    // node's records, and those of `prepared` when given) to `code` >
    // symbol_width. May throw std::bad_alloc or std::overflow_error; the tree
    // is untouched. O(E + leaves x S) time and space.
    SymbolWidening build_symbol_widening(SymbolWidth code, const PreparedInsertion* prepared) const;
    // Installs a built widening and sets symbol_width. Never fails. O(leaves + nodes).
    void switch_symbol_widening(SymbolWidening& widening, PreparedInsertion* prepared) noexcept;
    // Both steps.
    void widen_symbols(SymbolWidth code, PreparedInsertion* prepared);

private:
    detail::TreeFields f_;
};

}  // namespace tarn::rlbwt
