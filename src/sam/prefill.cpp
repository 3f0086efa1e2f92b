// Offline prefill of one row.
//
// The automaton for the whole block is built first, without tree work.  The
// answers are then found on the final suffix-link tree: marking the prefix
// states in position order, the longest earlier-occurring suffix of prefix e is
// the deeper of the lowest common ancestors of g = link(state of e) with g's
// preorder predecessor and successor among the marked states, and a maximum
// tree over the preorder gives its most recent end position.  Finally the tree
// arrays are rewritten with every node alone in its splay tree and exact values.
#include <algorithm>
#include <bit>
#include <vector>

#include "sam/sam_row.hpp"

namespace tarn::sam {

namespace {

class Fenwick {
public:
    explicit Fenwick(std::int32_t n) : n_(n), counts_(static_cast<std::size_t>(n) + 1, 0) {
        top_ = n > 0 ? std::bit_floor(static_cast<std::uint32_t>(n)) : 0;
    }
    void add_one(std::int32_t index1) {
        for (std::int32_t i = index1; i <= n_; i += i & -i) ++counts_[i];
    }
    std::int32_t prefix(std::int32_t index1) const {  // count of 1-based indices <= index1
        std::int32_t s = 0;
        for (std::int32_t i = index1; i > 0; i -= i & -i) s += counts_[i];
        return s;
    }
    // 0-based index of the k-th marked entry (k >= 1).
    std::int32_t kth(std::int32_t k) const {
        std::int32_t pos = 0;
        for (std::uint32_t step = top_; step > 0; step >>= 1) {
            const std::int32_t next = pos + static_cast<std::int32_t>(step);
            if (next <= n_ && counts_[next] < k) {
                k -= counts_[next];
                pos = next;
            }
        }
        return pos;
    }

private:
    std::int32_t n_;
    std::uint32_t top_;
    std::vector<std::int32_t> counts_;
};

}  // namespace

void prefill_row(SamRow& row, std::span<const std::int64_t> tokens, std::span<std::int64_t> out) {
    std::fill(out.begin(), out.end(), -1);
    const std::int64_t lq = static_cast<std::int64_t>(tokens.size());
    if (lq == 0) return;
    AutomatonRow& a = row.automaton;

    // 1. The automaton of the whole block, from the empty row.
    std::vector<std::int32_t> prefix_state(static_cast<std::size_t>(lq));
    std::int32_t last = 0, size = 1, ec = 0;
    NoTreeHooks no_tree;
    for (std::int64_t e = 0; e < lq; ++e) {
        row.history[e] = tokens[e];
        const ExtendResult r = extend(a, last, size, ec, tokens[e], no_tree, "suffix automaton state capacity exceeded");
        prefix_state[e] = r.cur;
        last = r.cur;
        size = r.size;
        ec = r.edge_count;
    }
    const std::int32_t n = size;
    const std::int32_t* link = a.suffix_link;

    // 2. Children lists (highest index first) and the Euler tour.
    std::vector<std::int32_t> first_child(n, -1), next_sibling(n, -1);
    for (std::int32_t v = 1; v < n; ++v) {
        next_sibling[v] = first_child[link[v]];
        first_child[link[v]] = v;
    }
    std::vector<std::int32_t> pre(n), end(n), order(n), stack;
    stack.reserve(static_cast<std::size_t>(n));
    std::vector<std::int32_t>& cursor = first_child;  // consumed by the walk
    std::int32_t next_index = 0;
    pre[0] = next_index;
    order[next_index++] = 0;
    stack.push_back(0);
    while (!stack.empty()) {
        const std::int32_t v = stack.back();
        const std::int32_t c = cursor[v];
        if (c != -1) {
            cursor[v] = next_sibling[c];
            pre[c] = next_index;
            order[next_index++] = c;
            stack.push_back(c);
        } else {
            end[v] = next_index;
            stack.pop_back();
        }
    }

    // 3. Binary-lifting ancestors.
    const std::int32_t levels = n < 2 ? 1 : 1 + static_cast<std::int32_t>(std::bit_width(static_cast<std::uint32_t>(n - 1)));
    std::vector<std::int32_t> up(static_cast<std::size_t>(levels) * n);
    for (std::int32_t v = 0; v < n; ++v) up[v] = link[v];
    for (std::int32_t j = 1; j < levels; ++j) {
        const std::int32_t* prev = &up[static_cast<std::size_t>(j - 1) * n];
        std::int32_t* cur = &up[static_cast<std::size_t>(j) * n];
        for (std::int32_t v = 0; v < n; ++v) cur[v] = prev[v] == -1 ? -1 : prev[prev[v]];
    }
    auto is_ancestor = [&](std::int32_t u, std::int32_t w) { return pre[u] <= pre[w] && end[w] <= end[u]; };
    auto lca = [&](std::int32_t g, std::int32_t m) {
        if (is_ancestor(g, m)) return g;
        if (is_ancestor(m, g)) return m;
        std::int32_t t = g;
        for (std::int32_t j = levels - 1; j >= 0; --j) {
            const std::int32_t x = up[static_cast<std::size_t>(j) * n + t];
            if (x != -1 && !is_ancestor(x, m)) t = x;
        }
        return link[t];
    };

    // 4. Maximum tree over preorder indices and the Fenwick tree of marks.
    const std::int32_t leaves = n < 2 ? 1 : static_cast<std::int32_t>(std::bit_ceil(static_cast<std::uint32_t>(n)));
    std::vector<std::int64_t> max_tree(static_cast<std::size_t>(2) * leaves, -1);
    Fenwick marks(n);

    for (std::int64_t e = 0; e < lq; ++e) {
        const std::int32_t s = prefix_state[e];
        const std::int32_t g = link[s];
        std::int32_t anc = 0;
        const std::int32_t c = marks.prefix(pre[g] + 1);
        if (c >= 1) anc = lca(g, order[marks.kth(c)]);
        const std::int32_t c2 = marks.prefix(pre[g]);
        if (c2 < e) {
            const std::int32_t a2 = lca(g, order[marks.kth(c2 + 1)]);
            if (a.length[a2] > a.length[anc]) anc = a2;
        }
        std::int64_t o = -1;
        for (std::int32_t l = pre[anc] + leaves, r = end[anc] + leaves; l < r; l >>= 1, r >>= 1) {
            if (l & 1) o = std::max(o, max_tree[l++]);
            if (r & 1) o = std::max(o, max_tree[--r]);
        }
        if (anc != 0 && o >= 0) out[e] = row.history[o + 1];
        std::int32_t leaf = pre[s] + leaves;
        max_tree[leaf] = std::max(max_tree[leaf], e);
        for (leaf >>= 1; leaf >= 1; leaf >>= 1) max_tree[leaf] = std::max(max_tree[2 * leaf], max_tree[2 * leaf + 1]);
        marks.add_one(pre[s] + 1);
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

}  // namespace tarn::sam
