// Room checks for one extension of a row's automaton, made before anything is
// written, so that an operation can refuse a row that would run out of states,
// transitions or hash slots before it changes any row.
#pragma once

#include <cstdint>

#include "automaton/transition_table.hpp"

namespace tarn::automaton {

// A row's automaton has no state left for a step's new state or clone.
inline constexpr const char* kStateCapacityExceeded = "state capacity exceeded";

// The counters of the automaton that a row holds.
struct RowCounters {
    std::int32_t last;
    std::int32_t size;
    std::int32_t edge_count;
};

// Raises the capacity error ("<state_message>", "transition capacity exceeded"
// or "transition hash capacity exceeded") that extending the automaton by
// `token` would raise first, without writing anything.  An automaton that
// stays well inside S, T and H whatever the token is passed at once;
// otherwise the extension is simulated read-only.
void check_extend_room(const AutomatonRow& a, RowCounters c, std::int64_t token, const char* state_message);

// The same for the first token of a row that is emptied first.
void check_first_extend_room(const AutomatonRow& a, const char* state_message);

// The same for a whole block of tokens loaded into an emptied row.  A block
// within the bounds of an automaton of its length passes at once; otherwise the
// block is built in scratch tables of the row's own capacities, which fail
// exactly where the row's build would.
void check_block_room(const AutomatonRow& a, const std::int64_t* tokens, std::int64_t count,
                      const char* state_message);

}  // namespace tarn::automaton
