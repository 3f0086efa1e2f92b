// Test support for the RLBWT tree: plain models of the entry sequence and a
// checker that compares every entry, histogram and summary of a tree with
// the model, computed independently of the tree's own maintenance.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "rlbwt/rlbwt_tree.hpp"
#include "rlbwt/tree_internal.hpp"

namespace rlbwt_test {

using namespace tarn::rlbwt;

// The entries of a tree, in entry order.
struct Entries {
    std::vector<std::uint32_t> symbol;  // 0 for the terminator
    std::vector<std::uint32_t> pa;      // prefix length (the terminator's is n)
    std::vector<std::uint32_t> lcs;
    std::size_t terminator = 0;

    Entries() : symbol{0}, pa{0}, lcs{0} {}
    std::size_t size() const { return pa.size(); }
};

// One insertion as the append step passes it to the tree.
struct Insertion {
    std::uint64_t p;
    std::uint32_t symbol;
    std::uint32_t endpoint;
    std::uint32_t lcs_new;
    bool has_successor;
    std::uint32_t lcs_successor;
};

// Applies an insertion to the model entries.
inline void apply(Entries& e, const Insertion& ins) {
    const std::size_t p = static_cast<std::size_t>(ins.p);
    e.symbol[e.terminator] = ins.symbol;
    e.symbol.insert(e.symbol.begin() + static_cast<std::ptrdiff_t>(p), 0);
    e.pa.insert(e.pa.begin() + static_cast<std::ptrdiff_t>(p), ins.endpoint);
    e.lcs.insert(e.lcs.begin() + static_cast<std::ptrdiff_t>(p), ins.lcs_new);
    if (ins.has_successor) e.lcs[p + 1] = ins.lcs_successor;
    e.terminator = p;
}

// The prefixes of a real history sorted co-lexicographically, with symbols,
// PA and LCS values computed by brute force.
struct HistoryModel {
    std::vector<std::uint32_t> s;
    std::vector<std::uint32_t> order{0};  // prefix lengths in entry order
    Entries entries;

    // -1, 0, 1: co-lexicographic comparison of prefixes of lengths a and b.
    int compare(std::uint32_t a, std::uint32_t b) const {
        while (a > 0 && b > 0) {
            if (s[a - 1] != s[b - 1]) return s[a - 1] < s[b - 1] ? -1 : 1;
            --a;
            --b;
        }
        if (a == 0 && b == 0) return 0;
        return a == 0 ? -1 : 1;
    }

    std::uint32_t common_suffix(std::uint32_t a, std::uint32_t b) const {
        std::uint32_t k = 0;
        while (a > k && b > k && s[a - 1 - k] == s[b - 1 - k]) ++k;
        return k;
    }

    // Appends symbol c and returns the insertion the tree must receive.
    Insertion append(std::uint32_t c) {
        const std::uint32_t n = static_cast<std::uint32_t>(s.size());
        s.push_back(c);
        const std::uint32_t u = n + 1;
        const auto it = std::partition_point(order.begin(), order.end(),
                                             [&](std::uint32_t k) { return compare(k, u) < 0; });
        const std::size_t p = static_cast<std::size_t>(it - order.begin());
        Insertion ins;
        ins.p = p;
        ins.symbol = c;
        ins.endpoint = u;
        ins.lcs_new = p > 0 ? common_suffix(order[p - 1], u) : 0;
        ins.has_successor = p < order.size();
        ins.lcs_successor = ins.has_successor ? common_suffix(u, order[p]) : 0;
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(p), u);
        apply(entries, ins);
        return ins;
    }

    // 1 + number of history symbols (before c was appended) below c.
    std::uint64_t smaller_symbols(std::uint32_t c, std::size_t n) const {
        std::uint64_t count = 1;
        for (std::size_t i = 0; i < n; ++i) count += s[i] < c ? 1 : 0;
        return count;
    }
};

// Drives one insertion through the tree as the append step does: PA
// promotion, prepare, symbol widening, commit.
inline void drive(RlbwtTree& tree, const Insertion& ins) {
    const std::uint32_t v = bit_length(ins.endpoint);
    if (v > tree.pa_width()) tree.promote_pa(v);
    PreparedInsertion prepared = tree.prepare(ins.p, ins.symbol, ins.lcs_new, ins.has_successor, ins.lcs_successor);
    const SymbolWidth code = width_code_for_symbol(ins.symbol);
    if (code > tree.symbol_width()) tree.widen_symbols(code, &prepared);
    tree.commit(std::move(prepared));
}

struct Expected {
    std::map<std::uint32_t, std::uint32_t> counts;
    std::uint32_t lcs_min = kLcsMinNone;
    std::uint32_t lcs_min_count = 0;
    std::uint32_t pa_max = 0;
    std::uint32_t pa_second = 0;
    std::vector<std::uint32_t> pas;  // every PA value, largest first
};

inline Expected expected_over(const Entries& e, std::size_t lo, std::size_t hi) {
    Expected x;
    std::vector<std::uint32_t> pas;
    for (std::size_t i = lo; i < hi; ++i) {
        if (i != e.terminator) ++x.counts[e.symbol[i]];
        if (e.lcs[i] < x.lcs_min) {
            x.lcs_min = e.lcs[i];
            x.lcs_min_count = 1;
        } else if (e.lcs[i] == x.lcs_min) {
            ++x.lcs_min_count;
        }
        pas.push_back(e.pa[i]);
    }
    std::sort(pas.rbegin(), pas.rend());
    if (!pas.empty()) x.pa_max = pas[0];
    if (pas.size() > 1) x.pa_second = pas[1];
    x.pas = pas;
    return x;
}

inline std::uint32_t record_symbol_bytes_of(const RlbwtTree& tree) { return record_symbol_bytes(tree.symbol_width()); }

struct Checker {
    const RlbwtTree& tree;
    const Entries& e;
    std::vector<std::uint32_t> inorder_leaves;
    int leaf_depth = -1;

    // Checks the subtree; returns its entry count. `start` is its first
    // entry's position.
    std::size_t check_leaf(std::uint32_t index, std::size_t start, int depth) {
        const RlbwtLeaf& leaf = tree.leaves()[index];
        if (leaf_depth < 0) leaf_depth = depth;
        EXPECT_EQ(depth, leaf_depth) << "leaves at different depths";
        EXPECT_GE(leaf.size, 1u);
        EXPECT_LE(leaf.size, leaf.capacity);
        EXPECT_LE(leaf.capacity, tree.leaf_limit());
        EXPECT_EQ(leaf.symbol_bytes, symbol_array_bytes(leaf.capacity, tree.symbol_width()));
        EXPECT_EQ(leaf.pa_bytes, pa_array_bytes(leaf.capacity, tree.pa_width()));
        EXPECT_EQ(leaf.wide != 0, tree.symbol_width() >= kWidth16);
        EXPECT_EQ(tree.leaf_start(index), start);
        std::vector<std::uint32_t> lcs(leaf.size);
        decode_lcs(leaf.lcs, leaf.size, tree.checkpoint_width(), lcs.data());
        for (std::uint32_t i = 0; i < leaf.size; ++i) {
            const std::size_t pos = start + i;
            if (pos >= e.size()) {
                ADD_FAILURE() << "tree holds more entries than the model";
                return leaf.size;
            }
            EXPECT_EQ(tree.entry_symbol(index, i), e.symbol[pos]) << "symbol at " << pos;
            EXPECT_EQ(tree.entry_endpoint(index, i), e.pa[pos]) << "PA at " << pos;
            EXPECT_EQ(lcs[i], e.lcs[pos]) << "LCS at " << pos;
            if (pos == e.terminator) {
                EXPECT_EQ(tree.terminator_leaf(), index);
                EXPECT_EQ(tree.terminator_offset(), i);
                EXPECT_EQ(pa_get(leaf.pa_bits(), tree.pa_width(), i), 0u) << "terminator PA slot";
            }
        }
        if ((leaf.size & 7u) == 1 || leaf.size < 4) {
            for (std::uint32_t i = 0; i < leaf.size; ++i) EXPECT_EQ(tree.entry_lcs(index, i), lcs[i]);
        }
        const Expected x = expected_over(e, start, start + leaf.size);
        const std::uint32_t sb = record_symbol_bytes_of(tree);
        EXPECT_EQ(leaf_record_count(leaf, sb), x.counts.size()) << "records of leaf " << index;
        for (const auto& [c, n] : x.counts) EXPECT_EQ(symbol_count(leaf, c, sb), n) << "count of " << c;
        EXPECT_EQ(leaf.summary.lcs_min, x.lcs_min);
        EXPECT_EQ(leaf.summary.lcs_min_count, x.lcs_min_count);
        EXPECT_EQ(leaf.summary.pa_max, x.pa_max);
        EXPECT_EQ(leaf.summary.pa_second, x.pa_second);
        if (const std::uint32_t k = tree.recent_kept(); k != 0) {
            const std::vector<std::uint32_t> want(x.pas.begin(), x.pas.begin() + std::min<std::size_t>(k, x.pas.size()));
            const std::span<const std::uint32_t> kept = tree.leaf_recent(index);
            EXPECT_EQ(std::vector<std::uint32_t>(kept.begin(), kept.end()), want) << "largest PA values of leaf " << index;
        }
        inorder_leaves.push_back(index);
        return leaf.size;
    }

    std::size_t check_node(std::uint32_t index, std::size_t start, int depth) {
        const RlbwtNode& node = tree.nodes()[index];
        EXPECT_GE(node.child_count, 2u);
        EXPECT_LE(node.child_count, kMaxChildren);
        std::size_t total = 0;
        for (std::uint32_t i = 0; i < node.child_count; ++i) {
            const std::uint32_t child = node.children[i];
            std::size_t size;
            if (node.leaf_children) {
                EXPECT_EQ(tree.leaves()[child].parent, index);
                EXPECT_EQ(tree.leaves()[child].parent_slot, i);
                size = check_leaf(child, start + total, depth + 1);
            } else {
                EXPECT_EQ(tree.nodes()[child].parent, index);
                EXPECT_EQ(tree.nodes()[child].parent_slot, i);
                size = check_node(child, start + total, depth + 1);
            }
            EXPECT_EQ(node.child_sizes[i], size);
            // A position at a child boundary locates the child's first entry.
            const EntryLocation at = tree.locate(start + total);
            EXPECT_EQ(tree.leaf_start(at.leaf), start + total);
            EXPECT_EQ(at.offset, 0u);
            total += size;
        }
        EXPECT_EQ(node.size, total);
        const Expected x = expected_over(e, start, start + total);
        const std::uint32_t sb = record_symbol_bytes_of(tree);
        EXPECT_EQ(node.summary.lcs_min, x.lcs_min);
        EXPECT_EQ(node.summary.lcs_min_count, x.lcs_min_count);
        EXPECT_EQ(node.summary.pa_max, x.pa_max);
        EXPECT_EQ(node.summary.pa_second, x.pa_second);
        if (index == tree.root()) {
            // The root's counts would be the whole row's: it keeps none.
            EXPECT_TRUE(node.counts.empty()) << "the root holds records";
            return total;
        }
        // Counts of 16 bits only while none passes the limit (65,535 unless a
        // test lowered it).
        if (!node.wide_counts) {
            for (const auto& [c, n] : x.counts) EXPECT_LE(n, narrow_node_count_limit()) << "16-bit count of " << c;
        }
        const std::uint32_t rw = sb + (node.wide_counts ? 4u : 2u);
        EXPECT_EQ(node.counts.size() % rw, 0u);
        EXPECT_EQ(node.counts.size() / rw, x.counts.size()) << "records of node " << index;
        for (const auto& [c, n] : x.counts) EXPECT_EQ(symbol_count(node, c, sb), n) << "count of " << c;
        return total;
    }
};

// Compares the whole tree with the model entries; `rng` picks rank probes.
inline void check_tree(const RlbwtTree& tree, const Entries& e, std::mt19937_64& rng) {
    SCOPED_TRACE(testing::Message() << "entry_count " << tree.entry_count());
    ASSERT_EQ(tree.entry_count(), e.size());
    EXPECT_FALSE(tree.insertion_pending());
    EXPECT_GE(tree.pa_width(), bit_length(e.size() - 1));
    Checker checker{tree, e, {}, -1};
    std::size_t total;
    if (tree.root_is_leaf()) {
        EXPECT_EQ(tree.leaves()[tree.root()].parent, kNone);
        total = checker.check_leaf(tree.root(), 0, 0);
    } else {
        EXPECT_EQ(tree.nodes()[tree.root()].parent, kNone);
        total = checker.check_node(tree.root(), 0, 0);
    }
    if (::testing::Test::HasFailure()) {
        // One failing step is enough to see; avoid a flood.
        ASSERT_EQ(total, e.size());
        FAIL() << "tree differs from the model";
    }
    ASSERT_EQ(total, e.size());
    // next_leaf walks the leaves in entry order.
    const auto& order = checker.inorder_leaves;
    ASSERT_EQ(order.size(), tree.leaves().size());
    EXPECT_EQ(tree.first_leaf(), order.front());
    EXPECT_EQ(tree.last_leaf(), order.back());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(tree.next_leaf(order[i]), i + 1 == order.size() ? kNone : order[i + 1]) << "after leaf " << i;
    }
    EXPECT_EQ(tree.terminator_position(), e.terminator);
    // The position just past the last entry goes to the end of the last leaf.
    const EntryLocation end = tree.locate(e.size());
    EXPECT_EQ(end.leaf, tree.last_leaf());
    EXPECT_EQ(end.offset, tree.leaves()[tree.last_leaf()].size);
    // Rank at random positions (and at the terminator) for present and
    // absent symbols.
    std::uniform_int_distribution<std::size_t> pos_dist(0, e.size());
    for (int probe = 0; probe < 12; ++probe) {
        const std::size_t p = probe == 0 ? e.terminator : pos_dist(rng);
        const std::uint32_t c =
            probe % 4 == 3 ? 0u : probe % 4 == 2 ? e.symbol[pos_dist(rng) % e.size()] + 1 : e.symbol[pos_dist(rng) % e.size()];
        std::uint64_t expected = 0, total = 0;
        for (std::size_t i = 0; i < e.size(); ++i) {
            const bool counted = i != e.terminator && e.symbol[i] == c;
            expected += counted && i < p ? 1 : 0;
            total += counted ? 1 : 0;
        }
        EXPECT_EQ(tree.rank(c, p), expected) << "rank(" << c << ", " << p << ")";
        EXPECT_EQ(tree.rank(c, p, total), expected) << "rank(" << c << ", " << p << ") given its total " << total;
    }
    EXPECT_EQ(tree.distinct_symbols(), expected_over(e, 0, e.size()).counts.size());
}

}  // namespace rlbwt_test
