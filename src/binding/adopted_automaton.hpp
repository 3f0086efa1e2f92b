// What both adopted automaton states share: the adopted arrays (the thirteen
// automaton and tree arrays come first in both layouts, then each backend's
// own, then lct_stack and the three counters), the scalars read at
// adoption, the positions array, the hash slots in use per row, the owner
// reference for the position write-back, and the batch frame.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "automaton/link_cut_tree.hpp"
#include "automaton/transition_table.hpp"
#include "binding/adopted_arrays.hpp"
#include "binding/batch_frame.hpp"
#include "binding/instance_guard.hpp"
#include "stub_docstrings.hpp"

namespace tarn {

namespace py = pybind11;

// Indices of the arrays both layouts begin with.
enum SharedArray : int {
    kHistory, kHead, kEdgeToken, kEdgeTarget, kEdgeNext, kHashState, kHashToken, kHashEdge,
    kSuffixLink, kLength, kLctLeft, kLctRight, kLctParent, kSharedArrayCount
};

// The thirteen arrays both layouts begin with, in this order.
inline constexpr std::array<AdoptedArraySpec, kSharedArrayCount> kSharedLayout = {{
    {"history", Elem::int64, 2, {Dim::n, Dim::L}},       {"head", Elem::int32, 2, {Dim::n, Dim::S}},
    {"edge_token", Elem::int64, 2, {Dim::n, Dim::T}},    {"edge_target", Elem::int32, 2, {Dim::n, Dim::T}},
    {"edge_next", Elem::int32, 2, {Dim::n, Dim::T}},     {"hash_state", Elem::int32, 2, {Dim::n, Dim::H}},
    {"hash_token", Elem::int64, 2, {Dim::n, Dim::H}},    {"hash_edge", Elem::int32, 2, {Dim::n, Dim::H}},
    {"suffix_link", Elem::int32, 2, {Dim::n, Dim::S}},   {"length", Elem::int32, 2, {Dim::n, Dim::S}},
    {"lct_left", Elem::int32, 2, {Dim::n, Dim::S}},      {"lct_right", Elem::int32, 2, {Dim::n, Dim::S}},
    {"lct_parent", Elem::int32, 2, {Dim::n, Dim::S}},
}};

// The arrays every layout ends with: the splay stack and the three counters.
inline constexpr std::array<AdoptedArraySpec, 4> kCounterLayout = {{
    {"lct_stack", Elem::int32, 2, {Dim::n, Dim::S}},
    {"last", Elem::int32, 1, {Dim::n}},
    {"size", Elem::int32, 1, {Dim::n}},
    {"edge_count", Elem::int32, 1, {Dim::n}},
}};

// A backend's whole layout: the shared arrays, its own, then the counters.
template <std::size_t N>
constexpr std::array<AdoptedArraySpec, kSharedArrayCount + N + 4> automaton_layout(
    const std::array<AdoptedArraySpec, N>& own) {
    std::array<AdoptedArraySpec, kSharedArrayCount + N + 4> out{};
    std::size_t k = 0;
    for (const AdoptedArraySpec& a : kSharedLayout) out[k++] = a;
    for (const AdoptedArraySpec& a : own) out[k++] = a;
    for (const AdoptedArraySpec& a : kCounterLayout) out[k++] = a;
    return out;
}

// The backend-specific part of an adopted automaton state's description.
struct AutomatonStateKind {
    std::span<const AdoptedArraySpec> layout;  // the shared arrays first, the counters last
    const char* layout_error;                  // "incompatible ... layout"
    const char* counters_error;                // "incompatible ... counters"
};

class AdoptedAutomaton {
public:
    // Adopts the layout's arrays from `owner`, whose weak reference the caller
    // made before it checked the ABI, so that the scalars can be read next.
    AdoptedAutomaton(py::handle owner, py::object owner_ref, const AutomatonStateKind& kind);

    // Reads S, T, H from the adopted arrays, runs the scalar checks given by
    // the caller, then checks the shapes and every row's counters.
    void take_capacities();
    void check_shapes(const Extents& extents) const;
    void check_counters_at_adoption() const;
    // Claims the storage with the positions array (`adopted`, when the state
    // has one, else a private one filled with the position read at
    // adoption); builds used_slots unless another object adopted the same
    // arrays and shares them.
    void finish_adoption(std::optional<py::array> adopted);

    // Every cheap check of an adopted state at the start of an operation:
    // the arrays are the ones adopted, each of the selected rows' counters
    // lies in range and its automaton holds exactly `position_of(i)` tokens
    // (not compared when that is kAnyPosition).  `selected(i)` chooses the
    // rows the operation touches.
    static constexpr std::int64_t kAnyPosition = -1;
    template <class Selected, class PositionOf>
    void check_rows(Selected&& selected, PositionOf&& position_of) const {
        arrays.check_unchanged();
        const auto* lasts = arrays.data<std::int32_t>(last_index());
        const auto* sizes = arrays.data<std::int32_t>(size_index());
        const auto* edges = arrays.data<std::int32_t>(edge_count_index());
        const auto* lengths = arrays.data<std::int32_t>(kLength);
        for (std::int64_t i = 0; i < n; ++i) {
            if (!selected(i)) continue;
            if (!counters_in_range(lasts[i], sizes[i], edges[i])) throw std::runtime_error(message::kCountersOutOfRange);
            const std::int64_t expected = position_of(i);
            if (expected != kAnyPosition && lengths[i * S + lasts[i]] != expected)
                throw std::runtime_error(message::kPositionMismatch);
        }
    }

    // Every check of a masked step, over all rows before any row changes: each
    // active row's start position (0 when it is reset) lies in [0, L)
    // (`negative_message`, `capacity_message`; the first failing row
    // decides); the active rows' counters and histories; room for each
    // active row's token ("state capacity exceeded" and the table's
    // messages); writable arrays.  Leaves the current positions in `starts`.
    void check_masked_step(const std::vector<std::uint8_t>& active, const std::vector<std::uint8_t>& reset,
                           const std::int64_t* tokens, const char* negative_message,
                           const char* capacity_message, std::vector<std::int64_t>& starts);

    automaton::AutomatonRow automaton_row(std::int64_t i);
    automaton::SplayArrays splay_row(std::int64_t i);
    std::int32_t* last(std::int64_t i) { return arrays.data<std::int32_t>(last_index()) + i; }
    std::int32_t* size(std::int64_t i) { return arrays.data<std::int32_t>(size_index()) + i; }
    std::int32_t* edge_count(std::int64_t i) { return arrays.data<std::int32_t>(edge_count_index()) + i; }

    // Every element of the positions array = value.
    void fill_positions(std::int64_t value);
    const std::int64_t* positions_data() const { return base<std::int64_t>(positions); }
    // `position` written back to the Python-side state, when it still lives.
    void write_back_position() const;
    std::int64_t& position() const { return shared->position; }

    // Indices of the last four arrays of every layout.
    int lct_stack_index() const { return static_cast<int>(kind.layout.size()) - 4; }
    int last_index() const { return static_cast<int>(kind.layout.size()) - 3; }
    int size_index() const { return static_cast<int>(kind.layout.size()) - 2; }
    int edge_count_index() const { return static_cast<int>(kind.layout.size()) - 1; }

    AutomatonStateKind kind;
    py::object owner_ref;
    AdoptedArrays arrays;
    std::int64_t n = 0, L = 0, S = 0, T = 0, H = 0;
    std::int64_t position_at_adoption = 0;
    bool ragged = false;
    py::array positions;
    // The position, the hash slots in use and state_lock, shared with every
    // other object over the same arrays.
    std::shared_ptr<SharedAdoption> shared;

private:
    bool counters_in_range(std::int32_t last, std::int32_t size, std::int32_t edges) const noexcept {
        return last >= 0 && last < S && size >= 1 && size <= S && edges >= 0 && edges <= T;
    }
};

// What both adopted backends are besides their operations: the adopted
// state, the frame, and the three properties.
class AdoptedBackend {
public:
    std::int64_t position() const { return state_.position(); }
    py::array_t<std::int64_t> positions() const {
        return py::reinterpret_borrow<py::array_t<std::int64_t>>(state_.positions);
    }
    std::uint64_t worker_count() const { return frame_.worker_count(); }

    // Binds the three properties on a backend's class.
    template <const char* ClassName, class C>
    static void bind_properties(py::class_<C>& cls) {
        cls.def_property_readonly("position", guarded<ClassName, C>(&AdoptedBackend::position),
                                  stub_doc(ClassName, "position"))
            .def_property_readonly("positions", guarded<ClassName, C>(&AdoptedBackend::positions),
                                   stub_doc(ClassName, "positions"))
            .def_property_readonly("worker_count", guarded<ClassName, C>(&AdoptedBackend::worker_count),
                                   stub_doc(ClassName, "worker_count"));
    }

protected:
    AdoptedBackend(py::handle owner, py::object owner_ref, const AutomatonStateKind& kind)
        : state_(owner, std::move(owner_ref), kind) {}

    AdoptedAutomaton state_;
    BatchFrame frame_{LockOrder::state_lock_outside};
};

}  // namespace tarn
