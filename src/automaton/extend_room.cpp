#include "automaton/extend_room.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "automaton/corrupted_links.hpp"
#include "automaton/suffix_automaton.hpp"

namespace tarn::automaton {

void check_extend_room(const AutomatonRow& a, RowCounters c, std::int64_t token, const char* state_message) {
    const std::int64_t S = a.state_capacity, T = a.transition_capacity, H = a.hash_capacity;
    const std::int64_t size = c.size, ec = c.edge_count;
    const std::int64_t used = static_cast<std::int64_t>(a.used_slots->size());

    if (!is_node(c.last, c.size) || c.size > S) throw_links_corrupted();
    if (extend_fits_at_once(S, T, H, c, a.length[c.last], used)) return;

    // Otherwise count exactly what extend will ask for, in the order in which
    // it would run out.  Each added transition needs a record and a slot; the
    // insertion checks the record first.  The suffix walk visits each state at
    // most once, so a walk longer than the states in use means broken links.
    if (size >= S) throw std::runtime_error(state_message);
    const std::int64_t record_room = T - ec, slot_room = H - used;
    const std::int64_t room = std::min(record_room, slot_room);
    const char* full = record_room <= slot_room ? kTransitionCapacityExceeded : kHashCapacityExceeded;
    std::int64_t added = 0;
    std::int32_t p = c.last, e = -1;
    while (p != -1 && (e = a.find_transition(p, token)) == -1) {
        if (added >= room) throw std::runtime_error(full);
        ++added;
        p = a.suffix_link[p];
        if (added > size || !is_link(p, size)) throw_links_corrupted();
    }
    if (p == -1) return;
    const std::int32_t q = a.edge_target[e];
    require_node(q, size);
    if (static_cast<std::int64_t>(a.length[p]) + 1 == a.length[q]) return;
    if (size + 1 >= S) throw std::runtime_error(state_message);
    // The clone copies q's transitions, including the one to the new state
    // that the walk gave q when q lies on it.
    std::int64_t copies = 0;
    std::int32_t s = c.last;
    for (std::int64_t k = 0; k < added; ++k, s = a.suffix_link[s])
        if (s == q) {
            copies = 1;
            break;
        }
    for (std::int32_t t = a.head[q]; t != -1 && copies <= room; t = a.edge_next[t]) {
        if (!is_node(t, ec)) throw_links_corrupted();
        ++copies;
    }
    if (added + copies > room) throw std::runtime_error(full);
}

void check_first_extend_room(const AutomatonRow& a, const char* state_message) {
    // One new state and one transition from the root into a table that is
    // empty after the reset.
    if (a.state_capacity < 2) throw std::runtime_error(state_message);
    if (a.transition_capacity < 1) throw std::runtime_error(kTransitionCapacityExceeded);
}

void check_block_room(const AutomatonRow& a, const std::int64_t* tokens, std::int64_t count,
                      const char* state_message) {
    const std::int64_t S = a.state_capacity, T = a.transition_capacity, H = a.hash_capacity;
    if (count == 0) return;
    if (2 * count <= S && 3 * count <= T && 3 * count <= H) return;
    // Scratch tables of the row's own capacities, empty as the row is when its
    // build begins; the build runs into the same limit at the same token.
    std::vector<std::int32_t> head(static_cast<std::size_t>(S), -1), suffix_link(static_cast<std::size_t>(S), -1),
        length(static_cast<std::size_t>(S), 0);
    std::vector<std::int64_t> edge_token(static_cast<std::size_t>(T));
    std::vector<std::int32_t> edge_target(static_cast<std::size_t>(T)), edge_next(static_cast<std::size_t>(T));
    std::vector<std::int32_t> hash_state(static_cast<std::size_t>(H), -1), hash_edge(static_cast<std::size_t>(H));
    std::vector<std::int64_t> hash_token(static_cast<std::size_t>(H));
    std::vector<std::int32_t> used;
    AutomatonRow scratch{head.data(),       edge_token.data(), edge_target.data(), edge_next.data(),
                         hash_state.data(), hash_token.data(), hash_edge.data(),   suffix_link.data(),
                         length.data(),     S,                 T,                  H,
                         &used};
    NoTreeHooks no_tree;
    std::int32_t last = 0, size = 1, ec = 0;
    for (std::int64_t e = 0; e < count; ++e) {
        const ExtendResult r = extend(scratch, last, size, ec, tokens[e], no_tree, state_message);
        last = r.cur;
        size = r.size;
        ec = r.edge_count;
    }
}

}  // namespace tarn::automaton
