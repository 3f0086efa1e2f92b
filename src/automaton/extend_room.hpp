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

// The cheap bound that check_extend_room tries first: true when extending a
// row with counters `c`, whose longest string has `length` tokens and whose
// table has `used` slots in use, cannot run out of states, transitions or
// slots whatever the token.  It is reckoned from the counters the append
// will use: its new states go to indices size and size + 1, its transitions
// to records edge_count onwards and to free slots, and after the append the
// automaton of m = length + 1 tokens has at most 3m transitions (they are
// never removed, so that bounds every one ever added): at most 3m -
// edge_count new ones when edge_count counts the row's transitions.
inline bool extend_fits_at_once(std::int64_t S, std::int64_t T, std::int64_t H, RowCounters c,
                                std::int64_t length, std::int64_t used) noexcept {
    const std::int64_t most_new = 3 * (length + 1) - c.edge_count;
    return c.size + 2 <= S && most_new >= 0 && c.edge_count + most_new <= T && used + most_new <= H;
}

// Raises the capacity error ("<state_message>", "transition capacity exceeded"
// or "transition hash capacity exceeded") that extending the automaton by
// `token` would raise first, without writing anything.  An automaton that
// stays well inside S, T and H whatever the token is passed at once;
// otherwise the extension is simulated read-only.  Time: O(1) when the
// bound holds, else O(suffix walk); space: O(1).
void check_extend_room(const AutomatonRow& a, RowCounters c, std::int64_t token, const char* state_message);

// The same for the first token of a row that is emptied first.  O(1) time and space.
void check_first_extend_room(const AutomatonRow& a, const char* state_message);

// The same for a whole block of tokens loaded into an emptied row.  A block
// within the bounds of an automaton of its length passes at once; otherwise the
// block is built in scratch tables of the row's own capacities, which fail
// exactly where the row's build would.  Time: O(1) when the bound holds,
// else O(count) expected; space: O(count) of scratch then.
void check_block_room(const AutomatonRow& a, const std::int64_t* tokens, std::int64_t count,
                      const char* state_message);

}  // namespace tarn::automaton
