/*
 * Takes over the arrays of a Python-side automaton state and vets each masked step on them.
 * Adoption runs in three stages: the constructor collects the arrays, extents() measures them, and
 * adopt() validates them before claim() ties this object to the SharedAdoption of those arrays.
 * Objects over the same arrays thus share one position, ledger and lock. The remaining methods
 * work on the positions array and the shared position, so they need a completed adopt().
 */
#include "binding/adopted_automaton.hpp"

#include <algorithm>
#include <stdexcept>

#include "automaton/extend_room.hpp"

#include "binding/owner_ref.hpp"

namespace tarn {

AdoptedAutomaton::AdoptedAutomaton(py::handle owner, py::object ref, const AutomatonStateKind& k)
    : kind_(k), owner_ref_(std::move(ref)), arrays_(owner, k.layout) {}

// The last three capacities are each read from one array only; adopt() then holds every other
// array to them through shapes_match.
automaton::RowExtents AdoptedAutomaton::extents(py::handle state) const {
    const auto rows = state.attr("batch_size").cast<std::int64_t>();
    const auto max_length = state.attr("max_length").cast<std::int64_t>();
    return {rows, max_length, extent(arrays_[kHead], 1), extent(arrays_[kEdgeToken], 1),
            extent(arrays_[kHashState], 1)};
}

void AdoptedAutomaton::adopt(const automaton::RowExtents& e, std::int64_t extra, std::int64_t position,
                             const std::function<Positions()>& positions) {
    // The braces follow the order of Dim: n, L, S, T, H, R.
    if (!arrays_.shapes_match({e.rows, e.max_length, e.states, e.transitions, e.hash_slots, extra}))
        throw std::invalid_argument(kind_.layout_error);
    // A power of two shares no bit with its predecessor: 8 & 7 is 0 and passes, 12 & 11 is 8 and
    // is refused.
    if ((e.hash_slots & (e.hash_slots - 1)) != 0) throw std::invalid_argument("hash capacity must be a power of two");
    // The last four indices depend on the layout's length: lct_stack is 16 among the 20 inference
    // arrays and 19 among the 23 candidate arrays.
    const automaton::RowArrays a{
        arrays_.data<std::int32_t>(kHead),        arrays_.data<std::int64_t>(kEdgeToken),
        arrays_.data<std::int32_t>(kEdgeTarget),  arrays_.data<std::int32_t>(kEdgeNext),
        arrays_.data<std::int32_t>(kHashState),   arrays_.data<std::int64_t>(kHashToken),
        arrays_.data<std::int32_t>(kHashEdge),    arrays_.data<std::int32_t>(kSuffixLink),
        arrays_.data<std::int32_t>(kLength),      arrays_.data<std::int32_t>(kLctLeft),
        arrays_.data<std::int32_t>(kLctRight),    arrays_.data<std::int32_t>(kLctParent),
        arrays_.data<std::int32_t>(lct_stack_index()), arrays_.data<std::int32_t>(last_index()),
        arrays_.data<std::int32_t>(size_index()), arrays_.data<std::int32_t>(edge_count_index())};
    if (!automaton::AdoptedRows::counters_in_range(a, e))
        throw std::invalid_argument(kind_.counters_error);
    Positions taken = positions();
    ragged_ = taken.ragged;
    claim(a, e, position, std::move(taken.adopted));
}

void AdoptedAutomaton::claim(const automaton::RowArrays& a, const automaton::RowExtents& e, std::int64_t position,
                             std::optional<py::array> adopted) {
    const std::int64_t n = e.rows;
    bool fresh = false;
    py::array given;
    if (adopted) {
        given = *adopted;
    } else {
        given = py::array_t<std::int64_t>(n);
        std::fill_n(base<std::int64_t>(given), n, position);
    }
    shared_ = arrays_.claim(given, adopted.has_value(), fresh);
    // Every adoption takes the position it read and the hash slots the
    // arrays say are in use.  When another object works on the same arrays,
    // its running operation ends first.
    auto take = [&] {
        shared_->position = position;
        if (fresh && !adopted) shared_->private_positions = given;
        // Refilled even when the array came from an earlier object, so every sharer sees the
        // position just read.
        if (!adopted) std::fill_n(base<std::int64_t>(shared_->private_positions), n, position);
        // Nothing is known of what the rows hold until an operation on them succeeds.
        rows_ = automaton::AdoptedRows(a, e, shared_->ledger);
        rows_.take_ledger();
    };
    if (fresh) {
        take();
    } else {
        // The GIL is released before waiting, since a thread holding state_lock may need it to
        // finish. take() assigns no Python reference on this path, because fresh is false.
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(shared_->state_lock);
        take();
    }
    // Without adopted positions, a later object drops its own `given` and uses the shared array.
    positions_ = adopted ? given : shared_->private_positions;
}

void AdoptedAutomaton::check_masked_step(const std::vector<std::uint8_t>& active,
                                         const std::vector<std::uint8_t>& reset,
                                         const std::int64_t* tokens, const char* negative_message,
                                         const char* capacity_message, std::vector<std::int64_t>& starts) {
    const std::int64_t* current = positions_data();
    const std::int64_t n = rows();
    bool any_active = false;
    for (std::int64_t i = 0; i < n; ++i) {
        if (!active[i]) continue;
        any_active = true;
        // A reset row passes whatever its stored position. With max_length 8, a stored 8 raises
        // unless the row is reset, while 7 passes.
        const std::int64_t start = reset[i] ? 0 : current[i];
        if (start < 0) throw std::runtime_error(negative_message);
        if (start >= max_length()) throw std::runtime_error(capacity_message);
    }
    check_rows([&](std::int64_t i) { return active[i] != 0; },
               [&](std::int64_t i) { return reset[i] ? kAnyPosition : current[i]; },
               [&](std::int64_t i, automaton::RowCounters c, std::int64_t held) {
                   if (reset[i])
                       rows_.check_first_room(i);
                   else
                       rows_.check_room(i, c, held, tokens[i]);
               });
    // Relies on the check_unchanged pass that check_rows has just made.
    if (any_active) arrays_.require_writable_as_checked();
    // The positions array is written back whatever the masks say.
    if (!positions_.writeable()) throw_not_writeable();
    // `starts` must already hold rows() elements. Reset rows keep their stored position here, not
    // 0.
    std::copy(current, current + n, starts.begin());
}

// Leaves the shared scalar position as it is.
void AdoptedAutomaton::fill_positions(std::int64_t value) {
    auto* p = writable_ptr<std::int64_t>(positions_);
    std::fill(p, p + rows(), value);
}

// The tarn:: qualifier is needed because this member hides the free function of the same name.
void AdoptedAutomaton::write_back_position() const { tarn::write_back_position(owner_ref_, shared_->position); }

}  // namespace tarn
