// Offline prefill of one row.
//
// The automaton for the whole block is built first, without tree work.  The
// answers are then found on the final suffix-link tree: marking the prefix
// states in position order, the longest earlier-occurring suffix of prefix e is
// the deeper of the lowest common ancestors of g = link(state of e) with the
// marked states nearest to g in preorder on either side, and a maximum
// tree over the preorder gives its most recent end position.  Finally the tree
// arrays are rewritten with every node alone in its splay tree and exact values.
#include <algorithm>
#include <bit>
#include <vector>

#include "exact/exact_row.hpp"

namespace tarn::exact {

namespace {

// A set of indices in [0, n) as a tree of 64-bit words (each bit of a level
// tells whether the matching word below is non-zero), answering the nearest
// member at or below / at or above an index in a few word operations.
class MarkSet {
public:
    explicit MarkSet(std::int32_t n) {
        std::int64_t bits = std::max<std::int32_t>(n, 1);
        do {
            const std::int64_t words = (bits + 63) / 64;
            offset_.push_back(static_cast<std::int64_t>(words_.size()));
            count_.push_back(words);
            words_.resize(words_.size() + static_cast<std::size_t>(words), 0);
            bits = words;
        } while (bits > 1);
    }
    void insert(std::int64_t i) {
        for (std::size_t l = 0; l < offset_.size(); ++l) {
            words_[offset_[l] + (i >> 6)] |= std::uint64_t{1} << (i & 63);
            i >>= 6;
        }
    }
    // Greatest member <= i, or -1.
    std::int64_t at_or_below(std::int64_t i) const {
        std::size_t l = 0;
        for (;;) {
            if (i < 0 || l == offset_.size()) return -1;
            const std::uint64_t w = words_[offset_[l] + (i >> 6)] & (~std::uint64_t{0} >> (63 - (i & 63)));
            if (w != 0) {
                i = (i & ~std::int64_t{63}) | (63 - std::countl_zero(w));
                break;
            }
            i = (i >> 6) - 1;
            ++l;
        }
        while (l-- > 0) i = (i << 6) | (63 - std::countl_zero(words_[offset_[l] + i]));
        return i;
    }
    // Smallest member >= i, or -1.
    std::int64_t at_or_above(std::int64_t i) const {
        std::size_t l = 0;
        for (;;) {
            if (l == offset_.size() || (i >> 6) >= count_[l]) return -1;
            const std::uint64_t w = words_[offset_[l] + (i >> 6)] & (~std::uint64_t{0} << (i & 63));
            if (w != 0) {
                i = (i & ~std::int64_t{63}) | std::countr_zero(w);
                break;
            }
            i = (i >> 6) + 1;
            ++l;
        }
        while (l-- > 0) i = (i << 6) | std::countr_zero(words_[offset_[l] + i]);
        return i;
    }

private:
    std::vector<std::uint64_t> words_;
    std::vector<std::int64_t> offset_, count_;  // per level: first word, number of words
};

}  // namespace

void prefill_row(ExactRow& row, std::span<const std::int64_t> tokens, std::span<std::int64_t> out) {
    std::fill(out.begin(), out.end(), -1);
    const std::int64_t lq = static_cast<std::int64_t>(tokens.size());
    if (lq == 0) return;
    AutomatonRow& a = row.automaton;

    // 1. The automaton of the whole block, from the empty row.  Whatever the
    // row held before is cleared first, so that no stale transition can be
    // found.
    reset_row(row);
    std::vector<std::int32_t> prefix_state(static_cast<std::size_t>(lq));
    std::int32_t last = 0, size = 1, ec = 0;
    NoTreeHooks no_tree;
    try {
        for (std::int64_t e = 0; e < lq; ++e) {
            row.history[e] = tokens[e];
            const ExtendResult r =
                extend(a, last, size, ec, tokens[e], no_tree, kPrefillStateCapacityExceeded);
            prefix_state[e] = r.cur;
            last = r.cur;
            size = r.size;
            ec = r.edge_count;
        }
    } catch (...) {
        // A row whose build failed goes back to the empty form, which is what
        // the unchanged position says it holds.
        *row.size = size;
        reset_row(row);
        throw;
    }
    const std::int32_t n = size;
    const std::int32_t* link = a.suffix_link;

    // 2. Children lists (highest index first) and the Euler tour.
    std::vector<std::int32_t> first_child(n, -1), next_sibling(n, -1);
    for (std::int32_t v = 1; v < n; ++v) {
        next_sibling[v] = first_child[link[v]];
        first_child[link[v]] = v;
    }
    // Preorder range [pre, end) of each state's subtree, side by side so that an
    // ancestor test touches one cache line.
    struct Range {
        std::int32_t pre, end;
    };
    std::vector<Range> range(n);
    std::vector<std::int32_t> order(n), stack;
    std::int32_t height = 0;  // depth of the deepest state
    stack.reserve(static_cast<std::size_t>(n));
    std::vector<std::int32_t>& cursor = first_child;  // consumed by the walk
    std::int32_t next_index = 0;
    range[0].pre = next_index;
    order[next_index++] = 0;
    stack.push_back(0);
    while (!stack.empty()) {
        const std::int32_t v = stack.back();
        const std::int32_t c = cursor[v];
        if (c != -1) {
            cursor[v] = next_sibling[c];
            range[c].pre = next_index;
            order[next_index++] = c;
            stack.push_back(c);
            height = std::max(height, static_cast<std::int32_t>(stack.size()) - 1);
        } else {
            range[v].end = next_index;
            stack.pop_back();
        }
    }

    // 3. Binary-lifting ancestors: the 2^j-th ancestor of v at up[v * levels + j]
    // (one node's entries together, since a descent reads them for one node
    // until it jumps).  Jumps of up to 2^levels - 1 cover the tree's height, which
    // is far below the state count on most streams.  A suffix link may point to a
    // clone made after the state, so the table is filled in preorder, parents
    // first, rather than in index order.
    const std::int32_t levels = std::max(1, static_cast<std::int32_t>(std::bit_width(static_cast<std::uint32_t>(height))));
    std::vector<std::int32_t> up(static_cast<std::size_t>(levels) * n);
    for (std::int32_t t = 0; t < n; ++t) {
        const std::int32_t v = order[t];
        std::int32_t* row_v = &up[static_cast<std::size_t>(v) * levels];
        row_v[0] = link[v];
        for (std::int32_t j = 1; j < levels; ++j) {
            const std::int32_t a = row_v[j - 1];
            row_v[j] = a == -1 ? -1 : up[static_cast<std::size_t>(a) * levels + j - 1];
        }
    }
    auto is_ancestor = [&](std::int32_t u, std::int32_t w) {
        return range[u].pre <= range[w].pre && range[w].end <= range[u].end;
    };
    auto lca = [&](std::int32_t g, std::int32_t m) {
        if (is_ancestor(g, m)) return g;
        if (is_ancestor(m, g)) return m;
        std::int32_t t = g;
        for (std::int32_t j = levels - 1; j >= 0; --j) {
            const std::int32_t x = up[static_cast<std::size_t>(t) * levels + j];
            if (x != -1 && !is_ancestor(x, m)) t = x;
        }
        return link[t];
    };

    // 4. Maximum tree over preorder indices and the set of marked indices.
    const std::int32_t leaves = n < 2 ? 1 : static_cast<std::int32_t>(std::bit_ceil(static_cast<std::uint32_t>(n)));
    std::vector<std::int64_t> max_tree(static_cast<std::size_t>(2) * leaves, -1);
    MarkSet marks(n);

    for (std::int64_t e = 0; e < lq; ++e) {
        const std::int32_t s = prefix_state[e];
        const std::int32_t g = link[s];
        std::int32_t anc = 0;
        // The marked prefix states nearest to g in preorder, on either side.
        const std::int32_t pg = range[g].pre;
        const std::int64_t below = marks.at_or_below(pg);
        if (below >= 0) anc = lca(g, order[below]);
        const std::int64_t above = marks.at_or_above(pg);
        if (above >= 0) {
            const std::int32_t a2 = lca(g, order[above]);
            if (a.length[a2] > a.length[anc]) anc = a2;
        }
        std::int64_t o = -1;
        for (std::int32_t l = range[anc].pre + leaves, r = range[anc].end + leaves; l < r; l >>= 1, r >>= 1) {
            if (l & 1) o = std::max(o, max_tree[l++]);
            if (r & 1) o = std::max(o, max_tree[--r]);
        }
        if (anc != 0 && o >= 0) out[e] = row.history[o + 1];
        const std::int32_t ps = range[s].pre;
        std::int32_t leaf = ps + leaves;
        max_tree[leaf] = std::max(max_tree[leaf], e);
        for (leaf >>= 1; leaf >= 1; leaf >>= 1) max_tree[leaf] = std::max(max_tree[2 * leaf], max_tree[2 * leaf + 1]);
        marks.insert(ps);
    }

    // 5. Each state's greatest end position: its own prefix position, raised by
    // its descendants in order of decreasing length.
    std::vector<std::int64_t> best(n, -1);
    for (std::int64_t e = 0; e < lq; ++e) best[prefix_state[e]] = e;
    std::vector<std::int32_t> bucket(static_cast<std::size_t>(lq) + 2, 0), by_length(n);
    for (std::int32_t v = 0; v < n; ++v) ++bucket[a.length[v] + 1];
    for (std::size_t i = 1; i < bucket.size(); ++i) bucket[i] += bucket[i - 1];
    for (std::int32_t v = 0; v < n; ++v) by_length[bucket[a.length[v]]++] = v;
    for (std::int32_t i = n - 1; i >= 1; --i) {
        const std::int32_t v = by_length[i];
        best[link[v]] = std::max(best[link[v]], best[v]);
    }

    // 6. Every node alone in its splay tree, path-parent = suffix link.
    auto& t = row.tree;
    for (std::int32_t v = 0; v < n; ++v) {
        t.t.left[v] = -1;
        t.t.right[v] = -1;
        t.t.parent[v] = link[v];
        t.payload.value[v] = best[v];
        t.payload.lazy_valid[v] = 0;
    }
    *row.last = prefix_state[lq - 1];
    *row.size = n;
    *row.edge_count = ec;
}

}  // namespace tarn::exact
