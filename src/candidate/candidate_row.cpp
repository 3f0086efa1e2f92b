#include "candidate/candidate_row.hpp"

#include <stdexcept>
#include <type_traits>

#include "automaton/extend_room.hpp"

namespace tarn::candidate {

namespace {


template <class Payload>
struct OccurrenceHooks {
    automaton::LinkCutTree<Payload>& tree;

    void link(std::int32_t x, std::int32_t y) { tree.link(x, y); }
    void cut(std::int32_t x) { tree.cut(x); }

    // The clone has q's end positions, exact once q has been accessed, and no
    // splay children yet, so nothing pending.
    void clone_payload(std::int32_t q, std::int32_t clone) {
        tree.access(q);
        tree.payload.clone_from(q, clone);
    }
};

// Walks the suffix chain from the new state, longest suffix first, and writes
// the earlier end positions of at most K states that have any, each position
// once, with its longest match.  The walk visits at most `size` states.
template <class Payload>
std::int32_t collect_candidates(BasicCandidateRow<Payload>& row, std::int32_t cur, std::int32_t size,
                                const CandidateSlots& out) {
    const auto& a = row.automaton;
    Payload& p = row.tree.payload;
    std::int64_t written = 0;
    std::int64_t contributing = 0;
    std::int32_t visited = 0;
    for (std::int32_t d = cur; d != -1 && contributing < row.suffix_k; d = a.suffix_link[d]) {
        if (!automaton::is_node(d, size) || visited++ == size) [[unlikely]]
            automaton::throw_links_corrupted();
        if (a.length[d] <= 0) continue;  // the root: the empty suffix
        row.tree.access(d);
        const std::int32_t n = p.occurrence_count(d);
        if (n == 0) continue;
        ++contributing;
        const auto* occ = p.occurrences_of(d);
        const std::int64_t take = std::min<std::int64_t>(n, p.capacity);
        for (std::int64_t k = 0; k < take; ++k) {
            const std::int64_t u = occ[k];
            if (std::find(out.source, out.source + written, u) != out.source + written) continue;
            out.source[written] = u;
            out.length[written] = a.length[d];
            out.state[written] = d;
            out.frequency[written] = p.frequency_of(d);
            ++written;
        }
    }
    return static_cast<std::int32_t>(written);
}

}  // namespace

// A packed row is checked against the worst case of one more token: two
// states, and transitions up to the automaton's bound S + n - 2 (and 3n).
static void check_packed_room(const automaton::PackedAutomatonRow& a, std::int64_t states, std::int64_t transitions) {
    if (states + 2 > a.state_capacity) throw std::runtime_error(automaton::kStateCapacityExceeded);
    if (transitions > a.transition_capacity) throw std::runtime_error(automaton::kTransitionCapacityExceeded);
    if (transitions >= a.hash_capacity) throw std::runtime_error(automaton::kHashCapacityExceeded);
}

template <class Payload>
void check_append(const BasicCandidateRow<Payload>& row, std::int64_t token) {
    if constexpr (std::is_same_v<typename Payload::Automaton, automaton::PackedAutomatonRow>) {
        const std::int64_t n = row.automaton.length[*row.last] + std::int64_t{1};
        check_packed_room(row.automaton, *row.size, std::min(3 * n + 3, *row.size + 2 + n));
    } else {
        automaton::check_extend_room(row.automaton, {*row.last, *row.size, *row.edge_count}, token,
                                     automaton::kStateCapacityExceeded);
    }
}

template <class Payload>
void check_first_append(const BasicCandidateRow<Payload>& row) {
    if constexpr (std::is_same_v<typename Payload::Automaton, automaton::PackedAutomatonRow>)
        check_packed_room(row.automaton, 1, 3);
    else
        automaton::check_first_extend_room(row.automaton, automaton::kStateCapacityExceeded);
}

template <class Payload>
std::int32_t advance_row(BasicCandidateRow<Payload>& row, std::int64_t token, std::int64_t pos, bool emit,
                         const CandidateSlots& out, bool room_checked) {
    if (!room_checked) check_append(row, token);
    const std::int32_t size_before = *row.size;
    try {
        row.history[pos] = token;
        OccurrenceHooks<Payload> hooks{row.tree};
        const automaton::ExtendResult r =
            automaton::extend(row.automaton, *row.last, *row.size, *row.edge_count, token, hooks,
                              automaton::kStateCapacityExceeded);
        const std::int32_t count = emit ? collect_candidates(row, r.cur, r.size, out) : 0;
        // cur's splay tree now holds exactly the root path; one pending update
        // gives pos to all of it.
        row.tree.access(r.cur);
        const auto end = static_cast<typename Payload::Position>(pos);
        row.tree.payload.push_occurrences(r.cur, &end, 1, 1);
        *row.last = r.cur;
        *row.size = r.size;
        *row.edge_count = r.edge_count;
        return count;
    } catch (...) {
        // Broken invariants stopped the append half-way.  Besides the states in
        // use it may have written the new state and its clone, which must be
        // clean again before they are handed out, so those are cleared too.
        *row.size = static_cast<std::int32_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(size_before) + 2, row.automaton.state_capacity));
        reset_row(row);
        throw;
    }
}

template <class Payload>
void reset_row(BasicCandidateRow<Payload>& row) noexcept {
    auto& a = row.automaton;
    automaton::SplayArrays& t = row.tree.t;
    Payload& p = row.tree.payload;
    const std::int32_t n = *row.size;
    for (std::int32_t s = 0; s < n; ++s) {
        a.head[s] = -1;
        a.suffix_link[s] = -1;
        a.length[s] = 0;
        t.left[s] = -1;
        t.right[s] = -1;
        t.parent[s] = -1;
        p.clear(s);
    }
    a.clear_slots();
    *row.last = 0;
    *row.size = 1;
    *row.edge_count = 0;
}

// The rows of the module's candidate state and the drafter's rows.
template void check_append(const CandidateRow&, std::int64_t);
template void check_first_append(const CandidateRow&);
template std::int32_t advance_row(CandidateRow&, std::int64_t, std::int64_t, bool, const CandidateSlots&, bool);
template void reset_row(CandidateRow&) noexcept;
using PackedRow = BasicCandidateRow<PackedOccurrencePayload>;
template void check_append(const PackedRow&, std::int64_t);
template void check_first_append(const PackedRow&);
template std::int32_t advance_row(PackedRow&, std::int64_t, std::int64_t, bool, const CandidateSlots&, bool);
template void reset_row(PackedRow&) noexcept;

}  // namespace tarn::candidate
