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

#include "automaton/corrupted_links.hpp"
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
//
// Links read from the arrays are trusted only after a range check (see
// corrupted_links.hpp): suffix links and transition targets must name one of
// the `size` states, transition indices one of the records, and each walk
// visits at most `size` states; otherwise "suffix automaton links are
// corrupted" is raised.
// `Row` is an AutomatonRow or a PackedAutomatonRow.
// Time: amortised O(1) transitions and states touched per token (the suffix
// walk and redirections are amortised over the history), plus the tree
// hooks' work; space: O(1).
template <class Row, class TreeHooks>
ExtendResult extend(Row& a, std::int32_t last, std::int32_t size, std::int32_t edge_count,
                    std::int64_t token, TreeHooks& tree, const char* state_capacity_message) {
    if (!is_node(last, size) || size > a.state_capacity || edge_count < 0 || edge_count > a.transition_capacity)
        [[unlikely]]
        throw_links_corrupted();
    const std::int32_t cur = size;
    if (cur >= a.state_capacity) throw std::runtime_error(state_capacity_message);
    // Lengths are widened: a length written over must not overflow.
    auto length_of = [&](std::int32_t s) { return static_cast<std::int64_t>(a.length[s]); };
    a.length[cur] = static_cast<std::int32_t>(length_of(last) + 1);
    std::int32_t ec = edge_count;
    std::int32_t p = last;
    std::int32_t e = -1;
    // Each state of the walk gets a transition to cur, so a walk that comes
    // back to a state finds that transition and stops there; the step count
    // bounds it all the same.
    for (std::int32_t steps = 0; p != -1 && (e = a.find_transition(p, token)) == -1; ++steps) {
        ec = a.add_transition(ec, p, token, cur);
        p = a.suffix_link[p];
        if (!is_link(p, size) || steps >= size) [[unlikely]]
            throw_links_corrupted();
    }
    if (p == -1) {
        a.suffix_link[cur] = 0;
        tree.link(cur, 0);
        return {cur, cur + 1, ec};
    }
    const std::int32_t q = a.target(e);
    require_node(q, size);
    if (length_of(p) + 1 == length_of(q)) {
        a.suffix_link[cur] = q;
        tree.link(cur, q);
        return {cur, cur + 1, ec};
    }
    const std::int32_t clone = cur + 1;
    if (clone >= a.state_capacity) throw std::runtime_error(state_capacity_message);
    const std::int32_t g = a.suffix_link[q];
    require_node(g, size);
    a.length[clone] = static_cast<std::int32_t>(length_of(p) + 1);
    a.suffix_link[clone] = g;
    tree.clone_payload(q, clone);
    // q's list holds only records made before its copies.
    const std::int32_t listed = ec;
    std::int32_t copied = 0;
    for (std::int32_t t = a.head[q]; t != -1; t = a.next(t)) {
        if (!is_node(t, listed) || copied++ >= listed) [[unlikely]]
            throw_links_corrupted();
        ec = a.add_transition(ec, clone, a.token(t), a.target(t));
    }
    // Redirected transitions point to the clone, so this walk too stops when
    // it comes back to a state.
    for (std::int32_t steps = 0; p != -1; ++steps) {
        const std::int32_t f = a.find_transition(p, token);
        if (f == -1 || a.target(f) != q) break;
        a.set_target(f, clone);
        p = a.suffix_link[p];
        if (!is_link(p, size) || steps >= size) [[unlikely]]
            throw_links_corrupted();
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
