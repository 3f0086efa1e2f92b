#include "exact/exact_row.hpp"

#include <algorithm>

#include "automaton/extend_room.hpp"

namespace tarn::exact {

std::int64_t step_row(ExactRow& row, std::int64_t token, std::int64_t pos, bool room_checked) {
    if (!room_checked)
        automaton::check_extend_room(row.automaton, {*row.last, *row.size, *row.edge_count}, token,
                                     automaton::kStateCapacityExceeded);
    try {
        row.history[pos] = token;
        LastEndHooks hooks{row.tree};
        const ExtendResult r =
            extend(row.automaton, *row.last, *row.size, *row.edge_count, token, hooks,
                   automaton::kStateCapacityExceeded);
        // A link to the root means only the empty suffix occurred before.
        const std::int32_t link = row.automaton.suffix_link[r.cur];
        std::int64_t source = -1;
        if (link != 0) {
            row.tree.access(link);
            source = row.tree.payload.value[link];
            // An earlier end position: its successor is at most pos.
            if (source >= pos) [[unlikely]]
                automaton::throw_links_corrupted();
        }
        const std::int64_t answer = source >= 0 ? row.history[source + 1] : -1;
        row.tree.access(r.cur);
        row.tree.payload.assign_node(r.cur, pos);
        *row.last = r.cur;
        *row.size = r.size;
        *row.edge_count = r.edge_count;
        return answer;
    } catch (...) {
        // Broken invariants stopped the append half-way (capacity was checked
        // above, before anything was written); the row is emptied (reset_row also
        // clears the two states the append may have written past the
        // counter), so that nothing half-written is ever read.
        reset_row(row);
        throw;
    }
}

void reset_row(ExactRow& row) {
    AutomatonRow& a = row.automaton;
    // An append that failed may have written the two states past the counter
    // (its new state and a clone), so those are cleared too.
    const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(*row.size + 2, a.state_capacity));
    for (std::int32_t k = 0; k < n; ++k) {
        a.head[k] = -1;
        a.suffix_link[k] = -1;
        a.length[k] = 0;
        row.tree.t.left[k] = -1;
        row.tree.t.right[k] = -1;
        row.tree.t.parent[k] = -1;
        row.tree.payload.value[k] = -1;
        row.tree.payload.lazy_valid[k] = 0;
    }
    a.clear_slots();
    *row.last = 0;
    *row.size = 1;
    *row.edge_count = 0;
}

}  // namespace tarn::exact
