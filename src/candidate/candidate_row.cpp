#include "candidate/candidate_row.hpp"

#include <stdexcept>

namespace tarn::candidate {

namespace {

constexpr const char* kStateCapacity = "state capacity exceeded";
constexpr const char* kTransitionCapacity = "transition capacity exceeded";
constexpr const char* kHashCapacity = "transition hash capacity exceeded";

struct OccurrenceHooks {
    sam::LinkCutTree<OccurrencePayload>& tree;

    void link(std::int32_t x, std::int32_t y) noexcept { tree.link(x, y); }
    void cut(std::int32_t x) noexcept { tree.cut(x); }

    // The clone has q's end positions, exact once q has been accessed, and no
    // splay children yet, so nothing pending.
    void clone_payload(std::int32_t q, std::int32_t clone) noexcept {
        tree.access(q);
        OccurrencePayload& p = tree.payload;
        const std::int32_t n = p.occurrence_size[q];
        std::copy_n(p.occurrences_of(q), n, p.occurrences_of(clone));
        p.occurrence_size[clone] = n;
        p.frequency[clone] = p.frequency[q];
        p.lazy_size[clone] = 0;
        p.lazy_delta[clone] = 0;
    }
};

// Walks the suffix chain from the new state, longest suffix first, and writes
// the earlier end positions of at most K states that have any, each position
// once, with its longest match.
std::int32_t collect_candidates(CandidateRow& row, std::int32_t cur, const CandidateSlots& out) {
    const sam::AutomatonRow& a = row.automaton;
    OccurrencePayload& p = row.tree.payload;
    std::int64_t written = 0;
    std::int64_t contributing = 0;
    for (std::int32_t d = cur; d != -1 && contributing < row.suffix_k; d = a.suffix_link[d]) {
        if (a.length[d] <= 0) continue;  // the root: the empty suffix
        row.tree.access(d);
        const std::int32_t n = p.occurrence_size[d];
        if (n == 0) continue;
        ++contributing;
        const std::int64_t* occ = p.occurrences_of(d);
        const std::int64_t take = std::min<std::int64_t>(n, p.capacity);
        for (std::int64_t k = 0; k < take; ++k) {
            const std::int64_t u = occ[k];
            if (std::find(out.source, out.source + written, u) != out.source + written) continue;
            out.source[written] = u;
            out.length[written] = a.length[d];
            out.state[written] = d;
            out.frequency[written] = p.frequency[d];
            ++written;
        }
    }
    return static_cast<std::int32_t>(written);
}

}  // namespace

void check_append(const CandidateRow& row, std::int64_t token) {
    const sam::AutomatonRow& a = row.automaton;
    const std::int64_t S = a.state_capacity, T = a.transition_capacity, H = a.hash_capacity;
    const std::int32_t last = *row.last;
    const std::int64_t size = *row.size, ec = *row.edge_count;
    const std::int64_t used = static_cast<std::int64_t>(a.used_slots->size());

    // After the append a well-formed row holds m tokens, and the automaton of
    // m tokens has at most 2m states and 3m transitions (transitions are never
    // removed, so that bounds every one ever added).
    const std::int64_t m = static_cast<std::int64_t>(a.length[last]) + 1;
    if (2 * m <= S && 3 * m <= T && used + (3 * m - ec) <= H) return;

    // Otherwise count exactly what extend will ask for, in the order in which
    // it would run out.  Each added transition needs a record and a slot; the
    // insertion checks the record first.
    if (size >= S) throw std::runtime_error(kStateCapacity);
    const std::int64_t record_room = T - ec, slot_room = H - used;
    const std::int64_t room = std::min(record_room, slot_room);
    const char* full = record_room <= slot_room ? kTransitionCapacity : kHashCapacity;
    std::int64_t added = 0;
    std::int32_t p = last, e = -1;
    while (p != -1 && (e = a.find_transition(p, token)) == -1) {
        if (added >= room) throw std::runtime_error(full);
        ++added;
        p = a.suffix_link[p];
    }
    if (p == -1) return;
    const std::int32_t q = a.edge_target[e];
    if (a.length[p] + 1 == a.length[q]) return;
    if (size + 1 >= S) throw std::runtime_error(kStateCapacity);
    // The clone copies q's transitions, including the one to the new state
    // that the walk gave q when q lies on it.
    std::int64_t copies = 0;
    std::int32_t s = last;
    for (std::int64_t k = 0; k < added; ++k, s = a.suffix_link[s])
        if (s == q) {
            copies = 1;
            break;
        }
    for (std::int32_t t = a.head[q]; t != -1 && copies <= room; t = a.edge_next[t]) ++copies;
    if (added + copies > room) throw std::runtime_error(full);
}

void check_first_append(const CandidateRow& row) {
    // One new state and one transition from the root into a table that is
    // empty after the reset.
    if (row.automaton.state_capacity < 2) throw std::runtime_error(kStateCapacity);
    if (row.automaton.transition_capacity < 1) throw std::runtime_error(kTransitionCapacity);
}

std::int32_t advance_row(CandidateRow& row, std::int64_t token, std::int64_t pos, bool emit,
                         const CandidateSlots& out) {
    check_append(row, token);
    const std::int32_t size_before = *row.size;
    try {
        row.history[pos] = token;
        OccurrenceHooks hooks{row.tree};
        const sam::ExtendResult r =
            sam::extend(row.automaton, *row.last, *row.size, *row.edge_count, token, hooks, kStateCapacity);
        const std::int32_t count = emit ? collect_candidates(row, r.cur, out) : 0;
        // cur's splay tree now holds exactly the root path; one pending update
        // gives pos to all of it.
        row.tree.access(r.cur);
        row.tree.payload.push_occurrences(r.cur, &pos, 1, 1);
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

void reset_row(CandidateRow& row) noexcept {
    sam::AutomatonRow& a = row.automaton;
    sam::SplayArrays& t = row.tree.t;
    OccurrencePayload& p = row.tree.payload;
    const std::int32_t n = *row.size;
    for (std::int32_t s = 0; s < n; ++s) {
        a.head[s] = -1;
        a.suffix_link[s] = -1;
        a.length[s] = 0;
        t.left[s] = -1;
        t.right[s] = -1;
        t.parent[s] = -1;
        p.occurrence_size[s] = 0;
        p.frequency[s] = 0;
        p.lazy_size[s] = 0;
        p.lazy_delta[s] = 0;
    }
    a.clear_slots();
    *row.last = 0;
    *row.size = 1;
    *row.edge_count = 0;
}

}  // namespace tarn::candidate
