#include "binding/adopted_automaton.hpp"

#include <algorithm>
#include <stdexcept>

#include "automaton/extend_room.hpp"

#include "binding/owner_ref.hpp"

namespace tarn {

AdoptedAutomaton::AdoptedAutomaton(py::handle owner, py::object ref, const AutomatonStateKind& k)
    : kind(k), owner_ref(std::move(ref)), arrays(owner, k.layout) {}

void AdoptedAutomaton::take_capacities() {
    S = extent(arrays[kHead], 1);
    T = extent(arrays[kEdgeToken], 1);
    H = extent(arrays[kHashState], 1);
}

void AdoptedAutomaton::check_shapes(const Extents& extents) const {
    if (!arrays.shapes_match(extents)) throw std::invalid_argument(kind.layout_error);
}

void AdoptedAutomaton::check_counters_at_adoption() const {
    const auto* lasts = arrays.data<std::int32_t>(last_index());
    const auto* sizes = arrays.data<std::int32_t>(size_index());
    const auto* edges = arrays.data<std::int32_t>(edge_count_index());
    for (std::int64_t i = 0; i < n; ++i)
        if (!counters_in_range(lasts[i], sizes[i], edges[i])) throw std::invalid_argument(kind.counters_error);
}

void AdoptedAutomaton::finish_adoption(std::optional<py::array> adopted) {
    bool fresh = false;
    py::array given;
    if (adopted) {
        given = *adopted;
    } else {
        given = py::array_t<std::int64_t>(n);
        std::fill_n(base<std::int64_t>(given), n, position_at_adoption);
    }
    shared = arrays.claim(given, adopted.has_value(), fresh);
    // Every adoption takes the position it read and the hash slots the
    // arrays say are in use.  When another object works on the same arrays,
    // its running operation ends first.
    auto take = [&] {
        shared->position = position_at_adoption;
        if (fresh && !adopted) shared->private_positions = given;
        if (!adopted) std::fill_n(base<std::int64_t>(shared->private_positions), n, position_at_adoption);
        shared->used_slots.resize(static_cast<std::size_t>(n));
        // Nothing is known of what the rows hold until an operation on them succeeds.
        shared->marks.assign(static_cast<std::size_t>(n), {});
        const auto* slots = arrays.data<std::int32_t>(kHashState);
        for (std::int64_t i = 0; i < n; ++i) automaton::collect_used_slots(slots + i * H, H, shared->used_slots[i]);
    };
    if (fresh) {
        take();
    } else {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(shared->state_lock);
        take();
    }
    positions = adopted ? given : shared->private_positions;
}

void AdoptedAutomaton::check_masked_step(const std::vector<std::uint8_t>& active,
                                         const std::vector<std::uint8_t>& reset,
                                         const std::int64_t* tokens, const char* negative_message,
                                         const char* capacity_message, std::vector<std::int64_t>& starts) {
    const std::int64_t* current = positions_data();
    bool any_active = false;
    for (std::int64_t i = 0; i < n; ++i) {
        if (!active[i]) continue;
        any_active = true;
        const std::int64_t start = reset[i] ? 0 : current[i];
        if (start < 0) throw std::runtime_error(negative_message);
        if (start >= L) throw std::runtime_error(capacity_message);
    }
    check_rows([&](std::int64_t i) { return active[i] != 0; },
               [&](std::int64_t i) { return reset[i] ? kAnyPosition : current[i]; },
               [&](std::int64_t i, automaton::RowCounters c, std::int64_t held) {
                   if (reset[i])
                       automaton::check_first_extend_room(automaton_row(i), automaton::kStateCapacityExceeded);
                   else
                       check_room(i, c, held, tokens[i]);
               });
    if (any_active) arrays.require_writable_as_checked();
    // The positions array is written back whatever the masks say.
    if (!positions.writeable()) throw_not_writeable();
    std::copy(current, current + n, starts.begin());
}

automaton::AutomatonRow AdoptedAutomaton::automaton_row(std::int64_t i) {
    automaton::AutomatonRow a;
    a.head = arrays.data<std::int32_t>(kHead) + i * S;
    a.edge_token = arrays.data<std::int64_t>(kEdgeToken) + i * T;
    a.edge_target = arrays.data<std::int32_t>(kEdgeTarget) + i * T;
    a.edge_next = arrays.data<std::int32_t>(kEdgeNext) + i * T;
    a.hash_state = arrays.data<std::int32_t>(kHashState) + i * H;
    a.hash_token = arrays.data<std::int64_t>(kHashToken) + i * H;
    a.hash_edge = arrays.data<std::int32_t>(kHashEdge) + i * H;
    a.suffix_link = arrays.data<std::int32_t>(kSuffixLink) + i * S;
    a.length = arrays.data<std::int32_t>(kLength) + i * S;
    a.state_capacity = S;
    a.transition_capacity = T;
    a.hash_capacity = H;
    a.used_slots = &shared->used_slots[static_cast<std::size_t>(i)];
    return a;
}

automaton::SplayArrays AdoptedAutomaton::splay_row(std::int64_t i) {
    return {arrays.data<std::int32_t>(kLctLeft) + i * S, arrays.data<std::int32_t>(kLctRight) + i * S,
            arrays.data<std::int32_t>(kLctParent) + i * S, arrays.data<std::int32_t>(lct_stack_index()) + i * S, S};
}

void AdoptedAutomaton::fill_positions(std::int64_t value) {
    auto* p = writable_ptr<std::int64_t>(positions);
    std::fill(p, p + n, value);
}

void AdoptedAutomaton::write_back_position() const { tarn::write_back_position(owner_ref, shared->position); }

}  // namespace tarn
