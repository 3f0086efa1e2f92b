// The layouts of the two Python-side states that the automaton backends adopt:
// for every array its attribute name, dtype, extents and the value each of its
// elements holds in a fresh (empty) state.  This is the one place the layouts
// are written: adoption, the shape checks and the row views read them here, and
// the companion package's tarn_step._native_layout exports them to the Python
// builders of fresh states and to the tests.
//
// Plain C++, so that what the layouts say can be read without Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

#include "binding/element_types.hpp"

namespace tarn {

// The symbolic extents of an adopted state: rows, tokens per row, states,
// transitions, hash slots, occurrences per list.
enum class Dim : std::uint8_t { n, L, S, T, H, R, count };

struct AdoptedArrayField {
    const char* name;
    Elem type;
    std::uint8_t ndim;
    Dim dims[3];
    // What every element holds in a fresh state, every row empty (-1 for
    // "none", 1 for `size`: the root is a state).
    std::int8_t fresh;
};

namespace layout_detail {

using enum Dim;
using enum Elem;

// The thirteen arrays both layouts begin with.
inline constexpr std::array<AdoptedArrayField, 13> kAutomaton = {{
    {"history", int64, 2, {n, L}, 0},
    {"head", int32, 2, {n, S}, -1},
    {"edge_token", int64, 2, {n, T}, 0},
    {"edge_target", int32, 2, {n, T}, -1},
    {"edge_next", int32, 2, {n, T}, -1},
    {"hash_state", int32, 2, {n, H}, -1},
    {"hash_token", int64, 2, {n, H}, 0},
    {"hash_edge", int32, 2, {n, H}, -1},
    {"suffix_link", int32, 2, {n, S}, -1},
    {"length", int32, 2, {n, S}, 0},
    {"lct_left", int32, 2, {n, S}, -1},
    {"lct_right", int32, 2, {n, S}, -1},
    {"lct_parent", int32, 2, {n, S}, -1},
}};

// The arrays both layouts end with: the splay stack and the three counters.
inline constexpr std::array<AdoptedArrayField, 4> kCounters = {{
    {"lct_stack", int32, 2, {n, S}, 0},
    {"last", int32, 1, {n}, 0},
    {"size", int32, 1, {n}, 1},
    {"edge_count", int32, 1, {n}, 0},
}};

// A backend's whole layout: the automaton arrays, its own, then the counters.
template <std::size_t N>
constexpr std::array<AdoptedArrayField, kAutomaton.size() + N + kCounters.size()> joined(
    const std::array<AdoptedArrayField, N>& own) {
    std::array<AdoptedArrayField, kAutomaton.size() + N + kCounters.size()> out{};
    std::size_t k = 0;
    for (const AdoptedArrayField& a : kAutomaton) out[k++] = a;
    for (const AdoptedArrayField& a : own) out[k++] = a;
    for (const AdoptedArrayField& a : kCounters) out[k++] = a;
    return out;
}

}  // namespace layout_detail

// The arrays of a _StatefulInferenceState (NativeState), in adoption order.
inline constexpr auto kInferenceStateLayout = layout_detail::joined<3>({{
    {"lct_value", Elem::int64, 2, {Dim::n, Dim::S}, -1},
    {"lct_lazy", Elem::int64, 2, {Dim::n, Dim::S}, -1},
    {"lct_lazy_valid", Elem::uint8, 2, {Dim::n, Dim::S}, 0},
}});

// The arrays of a CandidateState (NativeCandidateState), in adoption order.
inline constexpr auto kCandidateStateLayout = layout_detail::joined<6>({{
    {"occurrences", Elem::int64, 3, {Dim::n, Dim::S, Dim::R}, 0},
    {"occurrence_size", Elem::int32, 2, {Dim::n, Dim::S}, 0},
    {"frequency", Elem::int64, 2, {Dim::n, Dim::S}, 0},
    {"lazy_prefix", Elem::int64, 3, {Dim::n, Dim::S, Dim::R}, 0},
    {"lazy_size", Elem::int32, 2, {Dim::n, Dim::S}, 0},
    {"lazy_delta", Elem::int64, 2, {Dim::n, Dim::S}, 0},
}});

// The index of array `name` in a layout; a name the layout lacks does not
// compile where the index is a constant.
constexpr int layout_index(std::span<const AdoptedArrayField> layout, std::string_view name) {
    for (std::size_t k = 0; k < layout.size(); ++k)
        if (std::string_view(layout[k].name) == name) return static_cast<int>(k);
    throw std::logic_error("no such adopted array");
}

// Indices that hold in both layouts (the automaton arrays come first in each).
enum SharedArray : int {
    kHistory, kHead, kEdgeToken, kEdgeTarget, kEdgeNext, kHashState, kHashToken, kHashEdge,
    kSuffixLink, kLength, kLctLeft, kLctRight, kLctParent, kSharedArrayCount
};
static_assert(kSharedArrayCount == static_cast<int>(layout_detail::kAutomaton.size()));
static_assert(layout_index(kInferenceStateLayout, "lct_parent") == kLctParent &&
              layout_index(kCandidateStateLayout, "lct_parent") == kLctParent);

// Both layouts end with the splay stack and the three counters, in this order.
constexpr bool ends_with_counters(std::span<const AdoptedArrayField> layout) {
    const std::size_t k = layout.size() - layout_detail::kCounters.size();
    for (std::size_t j = 0; j < layout_detail::kCounters.size(); ++j)
        if (std::string_view(layout[k + j].name) != layout_detail::kCounters[j].name) return false;
    return true;
}
static_assert(ends_with_counters(kInferenceStateLayout) && ends_with_counters(kCandidateStateLayout));

// The symbol of an extent ("n", "L", "S", "T", "H", "R").
constexpr const char* dim_name(Dim d) {
    constexpr const char* kNames[] = {"n", "L", "S", "T", "H", "R"};
    return kNames[static_cast<std::size_t>(d)];
}

}  // namespace tarn
