// What both adopted automaton states share: the adopted arrays (laid out in
// adopted_layouts.hpp), the scalars read at adoption, the positions array, the hash slots in use per row, the owner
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

#include "automaton/extend_room.hpp"
#include "automaton/link_cut_tree.hpp"
#include "automaton/transition_table.hpp"
#include "binding/adopted_arrays.hpp"
#include "binding/batch_frame.hpp"
#include "binding/instance_guard.hpp"
#include "stub_docstrings.hpp"

namespace tarn {

namespace py = pybind11;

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
    // lies in range and describes the row (see counters_describe_row), and
    // its automaton holds exactly `position_of(i)` tokens (not compared when
    // that is kAnyPosition).  `selected(i)` chooses the rows the operation
    // touches.  A row whose counters are still those the module left in it
    // (note_rows) passed these checks then, so only its token count is
    // compared, with what the module noted: its arrays are not read.
    static constexpr std::int64_t kAnyPosition = -1;
    template <class Selected, class PositionOf>
    void check_rows(Selected&& selected, PositionOf&& position_of) {
        check_rows(selected, position_of, [](std::int64_t, automaton::RowCounters, std::int64_t) {});
    }

    // The same, calling room(i, counters, tokens) for every selected row
    // once its counters passed, in the same pass, with the tokens its
    // automaton holds.
    template <class Selected, class PositionOf, class Room>
    void check_rows(Selected&& selected, PositionOf&& position_of, Room&& room) {
        if (!kOperationChecks) return;
        arrays.check_unchanged();
        const auto* lasts = arrays.data<std::int32_t>(last_index());
        const auto* sizes = arrays.data<std::int32_t>(size_index());
        const auto* edges = arrays.data<std::int32_t>(edge_count_index());
        const auto* lengths = arrays.data<std::int32_t>(kLength);
        const SharedAdoption::RowMark* marks = shared->marks.data();
        for (std::int64_t i = 0; i < n; ++i) {
            if (!selected(i)) continue;
            const automaton::RowCounters c{lasts[i], sizes[i], edges[i]};
            const SharedAdoption::RowMark& m = marks[i];
            std::int64_t tokens = m.tokens;
            if (tokens < 0 || m.last != c.last || m.size != c.size || m.edge_count != c.edge_count) {
                if (!counters_in_range(c.last, c.size, c.edge_count))
                    throw std::runtime_error(message::kCountersOutOfRange);
                if (!counters_describe_row(i, c.last, c.size, c.edge_count))
                    throw std::runtime_error(message::kCountersMismatch);
                tokens = lengths[i * S + c.last];
            }
            const std::int64_t expected = position_of(i);
            if (expected != kAnyPosition && tokens != expected) throw std::runtime_error(message::kPositionMismatch);
            room(i, c, tokens);
        }
    }

    // After an operation: on success, notes what every row `selected(i)`
    // now holds (its counters, and `tokens_of(i)` tokens); after a failure,
    // forgets what was noted of every row.
    template <class Selected, class TokensOf>
    void note_rows(bool succeeded, Selected&& selected, TokensOf&& tokens_of) {
        if (!kOperationChecks) return;
        SharedAdoption::RowMark* marks = shared->marks.data();
        if (!succeeded) {
            for (std::int64_t i = 0; i < n; ++i) marks[i].tokens = -1;
            return;
        }
        const auto* lasts = arrays.data<std::int32_t>(last_index());
        const auto* sizes = arrays.data<std::int32_t>(size_index());
        const auto* edges = arrays.data<std::int32_t>(edge_count_index());
        for (std::int64_t i = 0; i < n; ++i)
            if (selected(i)) marks[i] = {lasts[i], sizes[i], edges[i], tokens_of(i)};
    }

    // Room for `token` in row i, whose counters passed check_rows and whose
    // automaton holds `tokens` tokens: the cheap bound first, the exact count
    // only where it fails.  The row's transitions hold exactly its hash slots
    // in use, as check_rows found.
    void check_room(std::int64_t i, automaton::RowCounters c, std::int64_t tokens, std::int64_t token) {
        if (!automaton::extend_fits_at_once(S, T, H, c, tokens, c.edge_count))
            automaton::check_extend_room(automaton_row(i), c, token, automaton::kStateCapacityExceeded);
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

    // Counters in range that describe row i: `last` is a state in use; every
    // transition holds exactly one hash slot, so `edge_count` equals the
    // slots the module knows to be in use; and the states in use end at
    // `size`: the last of them, unless it is the root, has a length (every
    // other state's strings are non-empty), and the first state past them
    // is not one with a length and a place in the link-cut tree (a clean
    // state has no tree links).  A few reads of lines the step touches anyway.
    bool counters_describe_row(std::int64_t i, std::int32_t last, std::int32_t size,
                               std::int32_t edges) const noexcept {
        if (last >= size) return false;
        if (static_cast<std::size_t>(edges) != shared->used_slots[static_cast<std::size_t>(i)].size()) return false;
        const std::int32_t* length = arrays.data<std::int32_t>(kLength) + i * S;
        if (size > 1 && length[size - 1] <= 0) return false;
        if (size < S && length[size] > 0) {
            const std::int32_t* left = arrays.data<std::int32_t>(kLctLeft) + i * S;
            const std::int32_t* parent = arrays.data<std::int32_t>(kLctParent) + i * S;
            if (left[size] != -1 || parent[size] != -1) return false;
        }
        return true;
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
