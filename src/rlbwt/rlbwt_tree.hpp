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
// A tree may also keep, per leaf and per node, the K largest PA values below
// it (keep_recent), which a search for the most recent ends reads instead of
// what lies below.
//
// Insertion is two-phase (insertion.cpp): prepare makes every allocation,
// may throw, and returns a PreparedInsertion; commit consumes it, allocates
// nothing and cannot fail. Between the two only the width promotions
// (promotions.cpp) may run.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "rlbwt/tree_records.hpp"

namespace tarn::rlbwt {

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
    // Largest PA values kept per leaf and per node (0: none are kept).
    std::uint32_t recent_kept() const noexcept { return f_.recent ? f_.recent->k : 0; }
    // The largest PA values of a leaf, largest first: min(K, size) of them.
    // O(1), no space; empty unless the tree keeps them.
    std::span<const std::uint32_t> leaf_recent(std::uint32_t leaf) const noexcept {
        if (!f_.recent) return {};
        const std::uint32_t k = f_.recent->k;
        return {f_.recent->values.data() + std::size_t{leaf} * k, std::min<std::size_t>(k, f_.leaves[leaf].size)};
    }
    // The largest PA values below a node, largest first: min(K, size) of
    // them.  O(1), no space; empty unless the tree keeps them.
    std::span<const std::uint32_t> node_recent(std::uint32_t node) const noexcept {
        if (!f_.recent) return {};
        const std::uint32_t k = f_.recent->k;
        return {f_.recent->node_values.data() + std::size_t{node} * k, std::min<std::size_t>(k, f_.nodes[node].size)};
    }
    // From now on keeps each leaf's and node's `k` (1..64) largest PA values, for a tree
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
    // Position of the terminator entry. O(1).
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
