// One row of the exact backend: the token history, the hashed suffix automaton
// and the link-cut tree whose values are each state's most recent end position.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "automaton/link_cut_tree.hpp"
#include "automaton/suffix_automaton.hpp"
#include "automaton/transition_table.hpp"

namespace tarn::exact {

// The exact backend's rows are built on the shared automaton core.
using automaton::AutomatonRow;
using automaton::ExtendResult;
using automaton::LinkCutTree;
using automaton::NoTreeHooks;
using automaton::SplayArrays;
using automaton::extend;

// Most recent end position per node, with a pending path assignment.
struct LastEndPayload {
    std::int32_t* left = nullptr;
    std::int32_t* right = nullptr;
    std::int64_t* value = nullptr;
    std::int64_t* lazy = nullptr;
    std::uint8_t* lazy_valid = nullptr;

    void assign_node(std::int32_t x, std::int64_t v) noexcept {
        if (x == -1) return;
        value[x] = v;
        lazy[x] = v;
        lazy_valid[x] = 1;
    }
    void push_down(std::int32_t x) noexcept {
        if (lazy_valid[x] == 1) {
            assign_node(left[x], lazy[x]);
            assign_node(right[x], lazy[x]);
            lazy_valid[x] = 0;
        }
    }
};

// How the automaton's extension keeps the tree: its links follow the suffix
// links, and a clone starts with the end of the state it was cloned from.
struct LastEndHooks {
    LinkCutTree<LastEndPayload>& tree;
    void link(std::int32_t x, std::int32_t y) { tree.link(x, y); }
    void cut(std::int32_t x) { tree.cut(x); }
    void clone_payload(std::int32_t q, std::int32_t clone) {
        tree.access(q);
        tree.payload.value[clone] = tree.payload.value[q];
    }
};

struct ExactRow {
    AutomatonRow automaton;
    LinkCutTree<LastEndPayload> tree;
    std::int64_t* history = nullptr;  // [L]
    std::int64_t max_length = 0;      // L
    std::int32_t* last = nullptr;
    std::int32_t* size = nullptr;
    std::int32_t* edge_count = nullptr;
};

// Appends `token` at position `pos` (0 <= pos < L) and returns the token that
// followed the most recent earlier occurrence of the longest repeated suffix,
// or -1.  A capacity error is raised before anything is written; an error
// found part-way (links written over) empties the row before it propagates.
// `room_checked` says the caller has already made sure the row has room for
// the token (an operation checks every row before it changes any).
// Time: amortised O(log n) for the row's n tokens; space: O(1) beyond the row.
std::int64_t step_row(ExactRow& row, std::int64_t token, std::int64_t pos, bool room_checked = false);

// Returns the row to the empty automaton, clearing only the states and hash
// slots in use.
// Time: O(states and hash slots in use); space: O(1).
void reset_row(ExactRow& row);

// A prefill's block does not fit in the row's states.
inline constexpr const char* kPrefillStateCapacityExceeded = "suffix automaton state capacity exceeded";

// Loads tokens into an empty row at positions 0 .. n-1 and writes the answers
// that stepping them one by one would give.  The automaton arrays end up
// identical to stepping; every tree node is left alone in its splay tree.
// Time: O(n log n) for the n tokens; space: O(n) of scratch.
void prefill_row(ExactRow& row, std::span<const std::int64_t> tokens, std::span<std::int64_t> out);

}  // namespace tarn::exact
