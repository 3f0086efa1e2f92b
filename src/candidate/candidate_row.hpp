// One row of the candidate backend: the token history, the hashed suffix
// automaton, and a link-cut tree over its suffix links whose nodes carry each
// state's most recent end positions (at most R of them) and its occurrence
// count.  Appending a token adds its position to every state on a root path
// with one lazy update, and can report the row's candidates: earlier end
// positions of the longest suffixes of the history.
//
// The payload is a parameter: the rows of the module's candidate state use
// its separate int64 arrays (OccurrencePayload); rows that own their storage
// and hold fewer than 2^30 tokens use 32-bit positions and counts packed per
// node (PackedOccurrencePayload).
#pragma once

#include <algorithm>
#include <cstdint>

#include "automaton/corrupted_links.hpp"
#include "automaton/link_cut_tree.hpp"
#include "automaton/suffix_automaton.hpp"
#include "automaton/transition_table.hpp"

namespace tarn::candidate {

// Puts the m positions of `front` (most recent first) in front of a bounded
// list of `size` entries, keeping at most `capacity`; returns the new size.
// The oldest entries fall off the end.
template <class Position>
std::int32_t prepend_bounded(Position* list, std::int32_t size, const Position* front, std::int64_t m,
                             std::int64_t capacity) noexcept {
    const std::int64_t n = std::min<std::int64_t>(size + m, capacity);
    for (std::int64_t i = n - 1; i >= m; --i) list[i] = list[i - m];
    for (std::int64_t i = 0; i < m; ++i) list[i] = front[i];
    return static_cast<std::int32_t>(n);
}

// Occurrence payload of the link-cut tree.  A pending update recorded on a node
// has already been applied to the node itself and is still owed to its splay
// children.
template <class PositionType>
struct BasicOccurrencePayload {
    using Position = PositionType;
    using Automaton = automaton::AutomatonRow;  // the module's arrays
    std::int32_t* left = nullptr;             // the tree's splay children
    std::int32_t* right = nullptr;
    Position* occurrences = nullptr;          // [S][R], most recent first
    std::int32_t* occurrence_size = nullptr;  // [S]
    std::int64_t* frequency = nullptr;        // [S]
    Position* lazy_prefix = nullptr;          // [S][R], most recent first
    std::int32_t* lazy_size = nullptr;        // [S]
    std::int64_t* lazy_delta = nullptr;       // [S]
    std::int64_t capacity = 0;                // R

    Position* occurrences_of(std::int32_t node) const noexcept {
        return occurrences + static_cast<std::int64_t>(node) * capacity;
    }
    Position* lazy_prefix_of(std::int32_t node) const noexcept {
        return lazy_prefix + static_cast<std::int64_t>(node) * capacity;
    }

    // Applies `count` positions (0 <= count, most recent first) and a
    // frequency increment to `node`, and records them as owed to its splay
    // children.  Counts add with wrap-around, so that counts written over
    // cannot overflow.
    void push_occurrences(std::int32_t node, const Position* positions, std::int64_t count,
                          std::int64_t delta) noexcept {
        if (node == -1) return;
        const std::int64_t m = std::min(count, capacity);
        occurrence_size[node] = prepend_bounded(occurrences_of(node), occurrence_size[node], positions, m, capacity);
        frequency[node] = wrapping_add(frequency[node], delta);
        lazy_size[node] = prepend_bounded(lazy_prefix_of(node), lazy_size[node], positions, m, capacity);
        lazy_delta[node] = wrapping_add(lazy_delta[node], delta);
    }

    static std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    }

    // A node's list size, checked to lie in [0, R] before it bounds a copy.
    std::int32_t list_size(const std::int32_t* sizes, std::int32_t node) const {
        const std::int32_t n = sizes[node];
        if (n < 0 || n > capacity) [[unlikely]]
            automaton::throw_links_corrupted();
        return n;
    }

    // Hands the pending update of c to its splay children.  The children write
    // only their own rows of `lazy_prefix`, so c's row can be read in place.
    void push_down(std::int32_t c) {
        if (lazy_size[c] == 0 && lazy_delta[c] == 0) return;
        list_size(lazy_size, c);
        const Position* pending = lazy_prefix_of(c);
        push_occurrences(left[c], pending, lazy_size[c], lazy_delta[c]);
        push_occurrences(right[c], pending, lazy_size[c], lazy_delta[c]);
        lazy_size[c] = 0;
        lazy_delta[c] = 0;
    }

    // ---- what the row's code reads and writes, the same for every payload
    std::int32_t occurrence_count(std::int32_t node) const { return list_size(occurrence_size, node); }
    std::int64_t frequency_of(std::int32_t node) const noexcept { return frequency[node]; }
    // Gives `clone` the end positions and count of q, which must be exact,
    // and nothing pending.
    void clone_from(std::int32_t q, std::int32_t clone) {
        const std::int32_t n = occurrence_count(q);
        std::copy_n(occurrences_of(q), n, occurrences_of(clone));
        occurrence_size[clone] = n;
        frequency[clone] = frequency[q];
        lazy_size[clone] = 0;
        lazy_delta[clone] = 0;
    }
    void clear(std::int32_t node) noexcept {
        occurrence_size[node] = 0;
        frequency[node] = 0;
        lazy_size[node] = 0;
        lazy_delta[node] = 0;
    }
};

// The occurrence payload of rows that own their storage and hold fewer than
// 2^30 tokens: 32-bit positions and counts, a node's four counters in one
// record, so that a splay step reads one record per node where the separate
// arrays take four cache lines, and one list per node.  A node's pending
// positions are always the first lazy_size of its own list (both take the
// same positions in front, the pending ones at most as many, and handing
// them down empties them), so they are read there and not kept apart: R
// positions a node where the separate arrays keep 2R.
struct PackedOccurrencePayload {
    using Position = std::int32_t;
    using Automaton = automaton::PackedAutomatonRow;  // 16-byte records, 8-byte slots
    struct Counters {
        std::int32_t occurrence_size = 0;
        std::int32_t lazy_size = 0;   // the pending positions: the first lazy_size of the list
        std::int32_t frequency = 0;   // wraps around like the wide counts
        std::int32_t lazy_delta = 0;
    };
    std::int32_t* left = nullptr;  // the tree's splay children
    std::int32_t* right = nullptr;
    Counters* counters = nullptr;  // [S]
    Position* lists = nullptr;     // [S][R]: the end positions, most recent first
    std::int64_t capacity = 0;     // R

    Position* occurrences_of(std::int32_t node) const noexcept {
        return lists + static_cast<std::int64_t>(node) * capacity;
    }

    static std::int32_t wrapping_add(std::int32_t a, std::int64_t b) noexcept {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
    }

    void push_occurrences(std::int32_t node, const Position* positions, std::int64_t count,
                          std::int64_t delta) noexcept {
        if (node == -1) return;
        const std::int64_t m = std::min(count, capacity);
        Counters& c = counters[node];
        c.occurrence_size = prepend_bounded(occurrences_of(node), c.occurrence_size, positions, m, capacity);
        c.frequency = wrapping_add(c.frequency, delta);
        c.lazy_size = static_cast<std::int32_t>(std::min<std::int64_t>(c.lazy_size + m, capacity));
        c.lazy_delta = wrapping_add(c.lazy_delta, delta);
    }

    // The children write only their own lists, so c's is read in place.
    void push_down(std::int32_t c) noexcept {
        Counters& k = counters[c];
        if (k.lazy_size == 0 && k.lazy_delta == 0) return;
        const Position* pending = occurrences_of(c);
        push_occurrences(left[c], pending, k.lazy_size, k.lazy_delta);
        push_occurrences(right[c], pending, k.lazy_size, k.lazy_delta);
        k.lazy_size = 0;
        k.lazy_delta = 0;
    }

    std::int32_t occurrence_count(std::int32_t node) const noexcept { return counters[node].occurrence_size; }
    std::int64_t frequency_of(std::int32_t node) const noexcept { return counters[node].frequency; }
    void clone_from(std::int32_t q, std::int32_t clone) noexcept {
        const Counters& from = counters[q];
        std::copy_n(occurrences_of(q), from.occurrence_size, occurrences_of(clone));
        counters[clone] = {from.occurrence_size, 0, from.frequency, 0};
    }
    void clear(std::int32_t node) noexcept { counters[node] = {}; }
};

using OccurrencePayload = BasicOccurrencePayload<std::int64_t>;

template <class Payload>
struct BasicCandidateRow {
    typename Payload::Automaton automaton;
    automaton::LinkCutTree<Payload> tree;
    std::int64_t* history = nullptr;  // [L]
    std::int64_t suffix_k = 0;        // K: states that may contribute to one answer
    std::int32_t* last = nullptr;
    std::int32_t* size = nullptr;
    std::int32_t* edge_count = nullptr;
};

using CandidateRow = BasicCandidateRow<OccurrencePayload>;

// Where one answer goes: K*R consecutive slots in each of the four outputs.
struct CandidateSlots {
    std::int64_t* source = nullptr;
    std::int64_t* length = nullptr;
    std::int64_t* state = nullptr;
    std::int64_t* frequency = nullptr;
};

// Raises the capacity error ("state capacity exceeded", "transition capacity
// exceeded" or "transition hash capacity exceeded") that appending `token`
// would raise first, without writing anything.  A row whose automaton would
// stay well inside S, T and H whatever the token is passed at once; otherwise
// the append is simulated read-only.
// Time: O(1) for a row well inside its capacities, else O(suffix path); space: O(1).
template <class Payload>
void check_append(const BasicCandidateRow<Payload>& row, std::int64_t token);

// The same for the first token of a row that is emptied first.  Time, space: O(1).
template <class Payload>
void check_first_append(const BasicCandidateRow<Payload>& row);

// Appends `token` at position `pos` (0 <= pos < L, guaranteed by the caller)
// and, when `emit` is set, writes the candidates into slots 0 .. count-1 of
// `out` and returns count; without `emit` nothing is written and 0 returned.
//
// On failure the row is never left half-updated: a capacity error is raised
// before anything is written, and an error found part-way (a row whose
// invariants were broken by its creator) empties the row before it propagates.
// `room_checked` says the caller has already checked the row's room for the
// token (an operation checks every row before it changes any).
// Time: amortised O(R log n) for the row's n tokens, plus O(K x R) to emit;
// space: O(1) beyond the row.
template <class Payload>
std::int32_t advance_row(BasicCandidateRow<Payload>& row, std::int64_t token, std::int64_t pos, bool emit,
                         const CandidateSlots& out, bool room_checked = false);

// Returns the row to the empty automaton, touching only the states and hash
// slots in use.  The history, transition records, occurrence lists and pending
// lists keep stale contents that the counters mark as free.
// Time: O(states and hash slots in use); space: O(1).
template <class Payload>
void reset_row(BasicCandidateRow<Payload>& row) noexcept;

}  // namespace tarn::candidate
