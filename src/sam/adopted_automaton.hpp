// Row views over the adopted arrays that both automaton backends share.  Both
// Python-side states begin with the same thirteen arrays, in this order.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "module/array_checks.hpp"
#include "sam/link_cut_tree.hpp"
#include "sam/transition_table.hpp"

namespace tarn::sam {

// Turns whole-batch arrays into raw pointers for one row. Each array stores its rows back to back,
// so row i begins at i times the row capacity. The enumerators index the caller's array list, so
// their order must match the order of adoption. The returned views own nothing and are usable only
// while the arrays live.
enum SharedArray : int {
    kHistory, kHead, kEdgeToken, kEdgeTarget, kEdgeNext, kHashState, kHashToken, kHashEdge,
    kSuffixLink, kLength, kLctLeft, kLctRight, kLctParent, kSharedArrayCount
};

// Entries per row in the state, transition and hash arrays. They also serve as strides: with S =
// 8, row 2 starts at element 16.
struct Capacities {
    std::int64_t S, T, H;
};

inline AutomatonRow automaton_row(const py::array* arrays, std::int64_t i, Capacities c,
                                  std::vector<std::int32_t>* used_slots) {
    AutomatonRow a;
    a.head = base<std::int32_t>(arrays[kHead]) + i * c.S;
    a.edge_token = base<std::int64_t>(arrays[kEdgeToken]) + i * c.T;
    a.edge_target = base<std::int32_t>(arrays[kEdgeTarget]) + i * c.T;
    a.edge_next = base<std::int32_t>(arrays[kEdgeNext]) + i * c.T;
    a.hash_state = base<std::int32_t>(arrays[kHashState]) + i * c.H;
    a.hash_token = base<std::int64_t>(arrays[kHashToken]) + i * c.H;
    a.hash_edge = base<std::int32_t>(arrays[kHashEdge]) + i * c.H;
    a.suffix_link = base<std::int32_t>(arrays[kSuffixLink]) + i * c.S;
    a.length = base<std::int32_t>(arrays[kLength]) + i * c.S;
    a.state_capacity = c.S;
    a.transition_capacity = c.T;
    a.hash_capacity = c.H;
    a.used_slots = used_slots;
    return a;
}

// The stack has its own parameter because it is not one of the shared arrays, so its index may
// differ between callers.
inline SplayArrays splay_row(const py::array* arrays, const py::array& lct_stack, std::int64_t i, std::int64_t S) {
    return {base<std::int32_t>(arrays[kLctLeft]) + i * S, base<std::int32_t>(arrays[kLctRight]) + i * S,
            base<std::int32_t>(arrays[kLctParent]) + i * S, base<std::int32_t>(lct_stack) + i * S};
}

}  // namespace tarn::sam
