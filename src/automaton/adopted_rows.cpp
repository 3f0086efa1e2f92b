/*
 * Checks automaton rows that live in borrowed arrays and hands out views of single rows. Row i's
 * part of an array starts i strides after row 0's, the stride being the state, transition or
 * hash-slot capacity. take_ledger must run before describes_row, row or check_first_room, which
 * all index the ledger's slot lists by row.
 */
#include "automaton/adopted_rows.hpp"

namespace tarn::automaton {

bool AdoptedRows::counters_in_range(const RowArrays& a, const RowExtents& e) noexcept {
    for (std::int64_t i = 0; i < e.rows; ++i)
        if (!in_range({a.last[i], a.size[i], a.edge_count[i]}, e)) return false;
    return true;
}

void AdoptedRows::take_ledger() {
    const auto n = static_cast<std::size_t>(e_.rows);
    ledger_->used_slots.resize(n);
    // Default marks hold -1 tokens, so the next check_rows reads each selected row in full.
    ledger_->marks.assign(n, {});
    for (std::size_t i = 0; i < n; ++i)
        collect_used_slots(a_.hash_state + static_cast<std::int64_t>(i) * e_.hash_slots, e_.hash_slots,
                           ledger_->used_slots[i]);
}

bool AdoptedRows::describes_row(std::int64_t i, RowCounters c) const noexcept {
    if (c.last >= c.size) return false;
    if (static_cast<std::size_t>(c.edge_count) != ledger_->used_slots[static_cast<std::size_t>(i)].size())
        return false;
    // The counters must already have passed in_range: size is then at least 1, which keeps the
    // index size - 1 inside the row.
    const std::int32_t* length = a_.length + i * e_.states;
    if (c.size > 1 && length[c.size - 1] <= 0) return false;
    if (c.size < e_.states && length[c.size] > 0) {
        const std::int64_t at = i * e_.states + c.size;
        if (a_.lct_left[at] != -1 || a_.lct_parent[at] != -1) return false;
    }
    return true;
}

void AdoptedRows::check_first_room(std::int64_t i) const { check_first_extend_room(row(i), kStateCapacityExceeded); }

AutomatonRow AdoptedRows::row(std::int64_t i) const {
    const std::int64_t S = e_.states, T = e_.transitions, H = e_.hash_slots;
    AutomatonRow r;
    r.head = a_.head + i * S;
    r.edge_token = a_.edge_token + i * T;
    r.edge_target = a_.edge_target + i * T;
    r.edge_next = a_.edge_next + i * T;
    r.hash_state = a_.hash_state + i * H;
    r.hash_token = a_.hash_token + i * H;
    r.hash_edge = a_.hash_edge + i * H;
    r.suffix_link = a_.suffix_link + i * S;
    r.length = a_.length + i * S;
    r.state_capacity = S;
    r.transition_capacity = T;
    r.hash_capacity = H;
    // Points into the ledger, so slots added through the view count in later describes_row calls.
    r.used_slots = &ledger_->used_slots[static_cast<std::size_t>(i)];
    return r;
}

SplayArrays AdoptedRows::splay_row(std::int64_t i) const noexcept {
    const std::int64_t S = e_.states;
    return {a_.lct_left + i * S, a_.lct_right + i * S, a_.lct_parent + i * S, a_.lct_stack + i * S, S};
}

}  // namespace tarn::automaton
