// A batch of automaton rows in arrays the module does not own (a Python-side
// state's), and the checks that every operation makes of them before any row
// changes: the rows' counters lie in range and describe their automata, each
// automaton holds the tokens the operation expects, and a token has room.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "automaton/extend_room.hpp"
#include "automaton/link_cut_tree.hpp"
#include "automaton/transition_table.hpp"

namespace tarn::automaton {

namespace message {
// A row's position disagrees with the tokens its automaton holds (a position
// lowered or raised from Python, or counters written over).
inline constexpr const char* kPositionMismatch = "position does not match the row's history";
// A row's counters lie outside the state's capacities.
inline constexpr const char* kCountersOutOfRange = "row counters are outside the state's capacities";
// A row's counters do not describe what its arrays hold (counters written
// over): `last` past the states in use, `edge_count` unlike the number of
// transitions in the table, or `size` not where the states in use end.
inline constexpr const char* kCountersMismatch = "row counters do not match the row's automaton";
}  // namespace message

// The batch's extents: rows, tokens a row may hold, and per row the state,
// transition and hash-slot capacities.
struct RowExtents {
    std::int64_t rows = 0;
    std::int64_t max_length = 0;
    std::int64_t states = 0;
    std::int64_t transitions = 0;
    std::int64_t hash_slots = 0;

    // Every extent positive, and every capacity one that 32-bit state,
    // transition and slot indices address; `position` tokens held in
    // [0, max_length].
    bool valid(std::int64_t position) const noexcept {
        constexpr std::int64_t kIndexLimit = 0x7FFFFFFF;
        return rows > 0 && max_length > 0 && position >= 0 && position <= max_length && states > 0 &&
               transitions > 0 && hash_slots > 0 && states <= kIndexLimit && transitions <= kIndexLimit &&
               hash_slots <= kIndexLimit;
    }
};

// Row 0's start in each array the rows share; row i's lies i strides on.
struct RowArrays {
    std::int32_t* head;
    std::int64_t* edge_token;
    std::int32_t* edge_target;
    std::int32_t* edge_next;
    std::int32_t* hash_state;
    std::int64_t* hash_token;
    std::int32_t* hash_edge;
    std::int32_t* suffix_link;
    std::int32_t* length;
    std::int32_t* lct_left;
    std::int32_t* lct_right;
    std::int32_t* lct_parent;
    std::int32_t* lct_stack;
    std::int32_t* last;        // [rows]
    std::int32_t* size;        // [rows]
    std::int32_t* edge_count;  // [rows]
};

// What the module knows of the rows, shared by every object over the same
// arrays: each row's hash slots in use, and what the module left in the row
// when an operation on it last succeeded (its counters and the tokens its
// automaton holds; -1: not known, as after adoption or a failed operation).
struct RowLedger {
    struct Mark {
        std::int32_t last = 0, size = 0, edge_count = 0;
        std::int64_t tokens = -1;
    };
    std::vector<std::vector<std::int32_t>> used_slots;
    std::vector<Mark> marks;
};

class AdoptedRows {
public:
    static constexpr std::int64_t kAnyPosition = -1;

    AdoptedRows() = default;
    // The rows in `arrays` of the given extents, noted in `ledger`.  O(1).
    AdoptedRows(const RowArrays& arrays, const RowExtents& extents, RowLedger& ledger) noexcept
        : a_(arrays), e_(extents), ledger_(&ledger) {}

    const RowExtents& extents() const noexcept { return e_; }

    // Whether every row's counters in `arrays` lie in range; needs no
    // ledger, so that adoption can check before it claims one.  O(rows).
    static bool counters_in_range(const RowArrays& arrays, const RowExtents& extents) noexcept;
    // Fills the ledger from the arrays: each row's hash slots in use, and
    // nothing known of what the rows hold.  O(rows x hash slots).
    void take_ledger();

    // The checks of an operation, over the rows `selected(i)`: each row's
    // counters lie in range and describe the row (see describes_row), and
    // its automaton holds exactly `position_of(i)` tokens (not compared when
    // that is kAnyPosition); then room(i, counters, tokens) in the same pass.
    // A row whose counters are still those the ledger noted passed these
    // checks then, so only its token count is compared: its arrays are not
    // read.  O(selected rows), a few reads each.
    template <class Selected, class PositionOf, class Room>
    void check_rows(Selected&& selected, PositionOf&& position_of, Room&& room) const {
        // Local copies, so that what room() does cannot make them be read again.
        const RowLedger::Mark* marks = ledger_->marks.data();
        const std::int32_t* lasts = a_.last;
        const std::int32_t* sizes = a_.size;
        const std::int32_t* edges = a_.edge_count;
        const std::int32_t* lengths = a_.length;
        const std::int64_t rows = e_.rows, states = e_.states;
        for (std::int64_t i = 0; i < rows; ++i) {
            if (!selected(i)) continue;
            const RowCounters c{lasts[i], sizes[i], edges[i]};
            const RowLedger::Mark& m = marks[i];
            std::int64_t tokens = m.tokens;
            if (tokens < 0 || m.last != c.last || m.size != c.size || m.edge_count != c.edge_count) {
                if (!in_range(c, e_)) throw std::runtime_error(message::kCountersOutOfRange);
                if (!describes_row(i, c)) throw std::runtime_error(message::kCountersMismatch);
                tokens = lengths[i * states + c.last];
            }
            const std::int64_t expected = position_of(i);
            if (expected != kAnyPosition && tokens != expected) throw std::runtime_error(message::kPositionMismatch);
            room(i, c, tokens);
        }
    }

    // After an operation: on success, notes what every row `selected(i)` now
    // holds (its counters, and `tokens_of(i)` tokens); after a failure,
    // forgets what was noted of every row.  O(rows).
    template <class Selected, class TokensOf>
    void note_rows(bool succeeded, Selected&& selected, TokensOf&& tokens_of) {
        RowLedger::Mark* marks = ledger_->marks.data();
        const std::int64_t rows = e_.rows;
        if (!succeeded) {
            for (std::int64_t i = 0; i < rows; ++i) marks[i].tokens = -1;
            return;
        }
        const std::int32_t* lasts = a_.last;
        const std::int32_t* sizes = a_.size;
        const std::int32_t* edges = a_.edge_count;
        for (std::int64_t i = 0; i < rows; ++i)
            if (selected(i)) marks[i] = {lasts[i], sizes[i], edges[i], tokens_of(i)};
    }

    // Room for `token` in row i, whose counters `c` passed check_rows and
    // whose automaton holds `tokens` tokens: the cheap bound first, the exact
    // count only where it fails.  O(1), else O(suffix path).
    void check_room(std::int64_t i, RowCounters c, std::int64_t tokens, std::int64_t token) const {
        if (!extend_fits_at_once(e_.states, e_.transitions, e_.hash_slots, c, tokens, c.edge_count))
            check_extend_room(row(i), c, token, kStateCapacityExceeded);
    }
    // Room for a reset row's first token.  O(1).
    void check_first_room(std::int64_t i) const;

    // Row i's automaton, link-cut tree arrays and counters.  O(1).
    AutomatonRow row(std::int64_t i) const;
    SplayArrays splay_row(std::int64_t i) const noexcept;
    std::int32_t* last(std::int64_t i) const noexcept { return a_.last + i; }
    std::int32_t* size(std::int64_t i) const noexcept { return a_.size + i; }
    std::int32_t* edge_count(std::int64_t i) const noexcept { return a_.edge_count + i; }

private:
    static bool in_range(RowCounters c, const RowExtents& e) noexcept {
        return c.last >= 0 && c.last < e.states && c.size >= 1 && c.size <= e.states && c.edge_count >= 0 &&
               c.edge_count <= e.transitions;
    }
    // Counters in range that describe row i: `last` is a state in use; every
    // transition holds exactly one hash slot, so `edge_count` equals the
    // slots the ledger knows to be in use; and the states in use end at
    // `size`: the last of them, unless it is the root, has a length (every
    // other state's strings are non-empty), and the first state past them
    // is not one with a length and a place in the link-cut tree (a clean
    // state has no tree links).  A few reads of lines the step touches anyway.
    bool describes_row(std::int64_t i, RowCounters c) const noexcept;

    RowArrays a_{};
    RowExtents e_{};
    RowLedger* ledger_ = nullptr;
};

}  // namespace tarn::automaton
