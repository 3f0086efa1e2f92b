// What both adopted automaton states share: the adopted arrays (laid out in
// adopted_layouts.hpp), the rows over them, the positions array, the owner
// reference for the position write-back, and the batch frame.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "automaton/adopted_rows.hpp"
#include "binding/adopted_arrays.hpp"
#include "binding/batch_frame.hpp"
#include "binding/instance_guard.hpp"
#include "stub_docstrings.hpp"

namespace tarn {

namespace py = pybind11;

// The backend-specific part of an adopted automaton state's description.
struct AutomatonStateKind {
    std::span<const AdoptedArrayField> layout;  // the shared arrays first, the counters last
    const char* layout_error;                  // "incompatible ... layout"
    const char* counters_error;                // "incompatible ... counters"
};

// An adopted automaton state: the adopted arrays, the position and positions
// array, and the rows (automaton::AdoptedRows) over them.
class AdoptedAutomaton {
public:
    static constexpr std::int64_t kAnyPosition = automaton::AdoptedRows::kAnyPosition;

    // Adopts the layout's arrays from `owner`, whose weak reference the caller
    // made before it checked the ABI, so that the scalars can be read next.
    AdoptedAutomaton(py::handle owner, py::object owner_ref, const AutomatonStateKind& kind);

    // The extents of the adopted state: its batch_size and max_length, and
    // the state, transition and hash-slot capacities read from the arrays'
    // shapes.
    automaton::RowExtents extents(py::handle state) const;

    // Completes the adoption, once the caller has checked the extents and
    // scalars it read, in this order: checks every array's shape (`extra`:
    // the extent of the last dimension of the backend's own arrays), that
    // the hash capacity is a power of two and every row's counters; then
    // takes the state's mode and positions array from `positions()` (the
    // backend's own checks of them, which come after the layout's); then
    // claims the storage with the positions array (when the state has one,
    // else a private one filled with `position`) and builds the hash slots
    // in use unless another object adopted the same arrays and shares them.
    // The state's mode and its own positions array, if any, as the
    // backend's adoption reads and checks them.
    struct Positions {
        bool ragged = false;
        std::optional<py::array> adopted;
    };
    void adopt(const automaton::RowExtents& extents, std::int64_t extra, std::int64_t position,
               const std::function<Positions()>& positions);

    // Every cheap check of an adopted state at the start of an operation:
    // the arrays are the ones adopted, then the rows' checks
    // (automaton::AdoptedRows::check_rows).
    template <class Selected, class PositionOf>
    void check_rows(Selected&& selected, PositionOf&& position_of) {
        check_rows(selected, position_of, [](std::int64_t, automaton::RowCounters, std::int64_t) {});
    }
    template <class Selected, class PositionOf, class Room>
    void check_rows(Selected&& selected, PositionOf&& position_of, Room&& room) {
        if (!kOperationChecks) return;
        arrays_.check_unchanged();
        rows_.check_rows(selected, position_of, room);
    }
    template <class Selected, class TokensOf>
    void note_rows(bool succeeded, Selected&& selected, TokensOf&& tokens_of) {
        if (!kOperationChecks) return;
        rows_.note_rows(succeeded, selected, tokens_of);
    }
    void check_room(std::int64_t i, automaton::RowCounters c, std::int64_t tokens, std::int64_t token) const {
        rows_.check_room(i, c, tokens, token);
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

    automaton::AutomatonRow automaton_row(std::int64_t i) const { return rows_.row(i); }
    automaton::SplayArrays splay_row(std::int64_t i) const { return rows_.splay_row(i); }
    std::int32_t* last(std::int64_t i) const { return rows_.last(i); }
    std::int32_t* size(std::int64_t i) const { return rows_.size(i); }
    std::int32_t* edge_count(std::int64_t i) const { return rows_.edge_count(i); }

    std::int64_t rows() const noexcept { return rows_.extents().rows; }
    std::int64_t max_length() const noexcept { return rows_.extents().max_length; }
    std::int64_t states() const noexcept { return rows_.extents().states; }
    bool ragged() const noexcept { return ragged_; }
    AdoptedArrays& arrays() noexcept { return arrays_; }
    const AdoptedArrays& arrays() const noexcept { return arrays_; }
    SharedAdoption& shared() const noexcept { return *shared_; }
    const py::array& positions() const noexcept { return positions_; }

    // Every element of the positions array = value.
    void fill_positions(std::int64_t value);
    const std::int64_t* positions_data() const { return base<std::int64_t>(positions_); }
    // `position` written back to the Python-side state, when it still lives.
    void write_back_position() const;
    std::int64_t& position() const { return shared_->position; }

private:
    void claim(const automaton::RowArrays& a, const automaton::RowExtents& e, std::int64_t position,
               std::optional<py::array> adopted);

    // Indices of the last four arrays of every layout.
    int lct_stack_index() const { return static_cast<int>(kind_.layout.size()) - 4; }
    int last_index() const { return static_cast<int>(kind_.layout.size()) - 3; }
    int size_index() const { return static_cast<int>(kind_.layout.size()) - 2; }
    int edge_count_index() const { return static_cast<int>(kind_.layout.size()) - 1; }

    AutomatonStateKind kind_;
    py::object owner_ref_;
    AdoptedArrays arrays_;
    automaton::AdoptedRows rows_;
    bool ragged_ = false;
    py::array positions_;
    // The position, the rows' ledger and state_lock, shared with every
    // other object over the same arrays.
    std::shared_ptr<SharedAdoption> shared_;
};

// What both adopted backends are besides their operations: the adopted
// state, the frame, and the three properties.
class AdoptedBackend {
public:
    std::int64_t position() const { return state_.position(); }
    py::array_t<std::int64_t> positions() const {
        return py::reinterpret_borrow<py::array_t<std::int64_t>>(state_.positions());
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
    // Once the state is adopted: the frame runs its rows under its lock.
    void adopted() {
        frame_.set_rows(state_.rows());
        frame_.share_state_lock(state_.shared().state_lock);
    }

    AdoptedAutomaton state_;
    BatchFrame frame_{LockOrder::state_lock_outside};
};

}  // namespace tarn
