// Online extension of a row's suffix automaton by one token.
//
// The link-cut work that keeps the suffix-link tree is interleaved with the
// automaton update; the tree hooks decide what it does:
//   link(x, y)          make y the tree parent of x
//   cut(x)              detach x from its tree parent
//   clone_payload(q, c) give the fresh clone c the payload of q (q's payload
//                       must be exact when it is read)
// The offline build of a prefill passes hooks that do nothing.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "automaton/transition_table.hpp"

namespace tarn::automaton {

struct ExtendResult {
    std::int32_t cur;         // the state of the whole new history
    std::int32_t size;        // new number of states
    std::int32_t edge_count;  // new number of transitions
};

struct NoTreeHooks {
    void link(std::int32_t, std::int32_t) noexcept {}
    void cut(std::int32_t) noexcept {}
    void clone_payload(std::int32_t, std::int32_t) noexcept {}
};

// Extends the automaton whose whole history is state `last`, with `size` states
// and `edge_count` transitions, by `token`.  The counters are returned, not
// stored.  On an error the writes made so far stay and the row must be reset.
template <class TreeHooks>
ExtendResult extend(AutomatonRow& a, std::int32_t last, std::int32_t size, std::int32_t edge_count,
                    std::int64_t token, TreeHooks& tree, const char* state_capacity_message) {
    const std::int32_t cur = size;
    if (cur >= a.state_capacity) throw std::runtime_error(state_capacity_message);
    a.length[cur] = a.length[last] + 1;
    std::int32_t ec = edge_count;
    std::int32_t p = last;
    std::int32_t e = -1;
    while (p != -1 && (e = a.find_transition(p, token)) == -1) {
        ec = a.add_transition(ec, p, token, cur);
        p = a.suffix_link[p];
    }
    if (p == -1) {
        a.suffix_link[cur] = 0;
        tree.link(cur, 0);
        return {cur, cur + 1, ec};
    }
    const std::int32_t q = a.edge_target[e];
    if (a.length[p] + 1 == a.length[q]) {
        a.suffix_link[cur] = q;
        tree.link(cur, q);
        return {cur, cur + 1, ec};
    }
    const std::int32_t clone = cur + 1;
    if (clone >= a.state_capacity) throw std::runtime_error(state_capacity_message);
    a.length[clone] = a.length[p] + 1;
    const std::int32_t g = a.suffix_link[q];
    a.suffix_link[clone] = g;
    tree.clone_payload(q, clone);
    for (std::int32_t t = a.head[q]; t != -1; t = a.edge_next[t])
        ec = a.add_transition(ec, clone, a.edge_token[t], a.edge_target[t]);
    while (p != -1) {
        const std::int32_t f = a.find_transition(p, token);
        if (f == -1 || a.edge_target[f] != q) break;
        a.redirect_transition(p, token, clone);
        p = a.suffix_link[p];
    }
    tree.link(clone, g);
    tree.cut(q);
    a.suffix_link[q] = clone;
    tree.link(q, clone);
    a.suffix_link[cur] = clone;
    tree.link(cur, clone);
    return {cur, cur + 2, ec};
}

}  // namespace tarn::automaton
