// Hashed transitions of one row's suffix automaton.
//
// Tokens are arbitrary 64-bit values, so transitions are records in three
// parallel edge arrays, chained per source state through `edge_next`, and an
// open-addressing table of H slots (H a power of two) maps (state, token) to the
// transition's index.  Both automaton backends use this table.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "automaton/corrupted_links.hpp"

namespace tarn::automaton {

// A row's transition records, or its table's slots, are all in use.
inline constexpr const char* kTransitionCapacityExceeded = "transition capacity exceeded";
inline constexpr const char* kHashCapacityExceeded = "transition hash capacity exceeded";

// The splitmix64 mix of (state + golden ratio) XOR token.
inline std::uint64_t hash_mix(std::int32_t state, std::int64_t token) noexcept {
    std::uint64_t x = static_cast<std::uint64_t>(static_cast<std::int64_t>(state)) + 0x9E3779B97F4A7C15ULL;
    x ^= static_cast<std::uint64_t>(token);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return x;
}

// One row's automaton arrays: states, transitions and the transition table.
struct AutomatonRow {
    std::int32_t* head = nullptr;         // [S]
    std::int64_t* edge_token = nullptr;   // [T]
    std::int32_t* edge_target = nullptr;  // [T]
    std::int32_t* edge_next = nullptr;    // [T]
    std::int32_t* hash_state = nullptr;   // [H], -1 marks an empty slot
    std::int64_t* hash_token = nullptr;   // [H]
    std::int32_t* hash_edge = nullptr;    // [H]
    std::int32_t* suffix_link = nullptr;  // [S]
    std::int32_t* length = nullptr;       // [S]
    std::int64_t state_capacity = 0;       // S
    std::int64_t transition_capacity = 0;  // T
    std::int64_t hash_capacity = 0;        // H, a power of two
    std::vector<std::int32_t>* used_slots = nullptr;  // occupied slots of this row

    std::uint64_t hash_slot(std::int32_t state, std::int64_t token) const noexcept {
        return hash_mix(state, token) & static_cast<std::uint64_t>(hash_capacity - 1);
    }

    // Transition index of (state, token), or -1.  A probe never visits more than
    // H slots, so a table with no empty slot still answers.  A slot whose
    // transition index is -1 counts as absent; one outside the records raises
    // "suffix automaton links are corrupted".  O(1) expected time, at most
    // O(H); no space.
    std::int32_t find_transition(std::int32_t state, std::int64_t token) const {
        const std::uint64_t mask = static_cast<std::uint64_t>(hash_capacity - 1);
        std::uint64_t h = hash_slot(state, token);
        for (std::int64_t probes = 0; probes < hash_capacity; ++probes) {
            const std::int32_t s = hash_state[h];
            if (s == -1) return -1;
            if (s == state && hash_token[h] == token) {
                const std::int32_t e = hash_edge[h];
                require_link(e, transition_capacity);
                return e;
            }
            h = (h + 1) & mask;
        }
        return -1;
    }

    // Creates transition number `count` from `state` to `target` on `token`;
    // returns count + 1.  Every refusal comes before anything is written: no
    // record left, every slot occupied, the pair already present, or a table
    // with more occupied slots than the row recorded (slots written over),
    // found after at most H probes.  O(1) expected time; no space beyond the
    // slot list's growth.
    std::int32_t add_transition(std::int32_t count, std::int32_t state, std::int64_t token,
                                std::int32_t target) {
        if (count >= transition_capacity) throw std::runtime_error(kTransitionCapacityExceeded);
        if (static_cast<std::int64_t>(used_slots->size()) >= hash_capacity)
            throw std::runtime_error(kHashCapacityExceeded);
        const std::uint64_t mask = static_cast<std::uint64_t>(hash_capacity - 1);
        std::uint64_t h = hash_slot(state, token);
        for (std::int64_t probes = 0; hash_state[h] != -1; ++probes) {
            if (probes == hash_capacity) throw_links_corrupted();
            if (hash_state[h] == state && hash_token[h] == token)
                throw std::runtime_error("duplicate suffix automaton transition");
            h = (h + 1) & mask;
        }
        const std::int32_t e = count;
        edge_token[e] = token;
        edge_target[e] = target;
        edge_next[e] = head[state];
        head[state] = e;
        hash_state[h] = state;
        hash_token[h] = token;
        hash_edge[h] = e;
        used_slots->push_back(static_cast<std::int32_t>(h));
        return count + 1;
    }

    // Points the transition (state, token) at `target`.  O(1) expected time, no space.
    void redirect_transition(std::int32_t state, std::int64_t token, std::int32_t target) {
        const std::int32_t e = find_transition(state, token);
        if (e == -1) throw std::runtime_error("transition not found");
        edge_target[e] = target;
    }

    // A transition's fields, as extend() reads and writes them.  O(1) time,
    // no space.
    std::int64_t token(std::int32_t e) const noexcept { return edge_token[e]; }
    std::int32_t target(std::int32_t e) const noexcept { return edge_target[e]; }
    std::int32_t next(std::int32_t e) const noexcept { return edge_next[e]; }
    void set_target(std::int32_t e, std::int32_t t) noexcept { edge_target[e] = t; }

    // Empties every occupied slot of the row's table.  O(slots in use), no space.
    void clear_slots() noexcept {
        for (std::int32_t h : *used_slots) hash_state[h] = -1;
        used_slots->clear();
    }
};

// The transitions of a row that owns its storage (the drafter's rows): one
// 16-byte record per transition, and a table of 8-byte slots naming the
// state and the record, whose token the probe compares.  A probe reads the
// record only for a slot of its own state; the table keeps no list of the
// slots in use (its transitions are the records in use, and emptying it
// reads every slot).
struct TransitionRecord {
    std::int64_t token;
    std::int32_t target;
    std::int32_t next;  // the state's next transition, or -1
};
struct TransitionSlot {
    std::int32_t state;  // -1 marks an empty slot
    std::int32_t edge;
};

struct PackedAutomatonRow {
    std::int32_t* head = nullptr;          // [S]
    TransitionRecord* edges = nullptr;     // [T]
    TransitionSlot* slots = nullptr;       // [H]
    std::int32_t* suffix_link = nullptr;   // [S]
    std::int32_t* length = nullptr;        // [S]
    std::int64_t state_capacity = 0;       // S
    std::int64_t transition_capacity = 0;  // T
    std::int64_t hash_capacity = 0;        // H, a power of two

    // Transition index of (state, token), or -1, as AutomatonRow's.
    // O(1) expected time, no space.
    std::int32_t find_transition(std::int32_t state, std::int64_t token) const {
        const std::uint64_t mask = static_cast<std::uint64_t>(hash_capacity - 1);
        std::uint64_t h = hash_mix(state, token) & mask;
        for (std::int64_t probes = 0; probes < hash_capacity; ++probes) {
            const TransitionSlot s = slots[h];
            if (s.state == -1) return -1;
            if (s.state == state) {
                require_link(s.edge, transition_capacity);
                if (s.edge != -1 && edges[s.edge].token == token) return s.edge;
            }
            h = (h + 1) & mask;
        }
        return -1;
    }

    // Creates transition number `count`, as AutomatonRow's: the refusals come
    // before anything is written; the slots in use are the `count` records.
    // O(1) expected time, no space.
    std::int32_t add_transition(std::int32_t count, std::int32_t state, std::int64_t token,
                                std::int32_t target) {
        if (count >= transition_capacity) throw std::runtime_error(kTransitionCapacityExceeded);
        if (count >= hash_capacity) throw std::runtime_error(kHashCapacityExceeded);
        const std::uint64_t mask = static_cast<std::uint64_t>(hash_capacity - 1);
        std::uint64_t h = hash_mix(state, token) & mask;
        for (std::int64_t probes = 0; slots[h].state != -1; ++probes) {
            if (probes == hash_capacity) throw_links_corrupted();
            const TransitionSlot s = slots[h];
            if (s.state == state) {
                require_link(s.edge, transition_capacity);
                if (s.edge != -1 && edges[s.edge].token == token)
                    throw std::runtime_error("duplicate suffix automaton transition");
            }
            h = (h + 1) & mask;
        }
        edges[count] = {token, target, head[state]};
        head[state] = count;
        slots[h] = {state, count};
        return count + 1;
    }

    // A transition's fields.  O(1) time, no space.
    std::int64_t token(std::int32_t e) const noexcept { return edges[e].token; }
    std::int32_t target(std::int32_t e) const noexcept { return edges[e].target; }
    std::int32_t next(std::int32_t e) const noexcept { return edges[e].next; }
    void set_target(std::int32_t e, std::int32_t t) noexcept { edges[e].target = t; }

    // Empties every slot.  O(H) time, no space.
    void clear_slots() noexcept {
        for (std::int64_t h = 0; h < hash_capacity; ++h) slots[h].state = -1;
    }
};

// Slots of a table that hold a transition, in increasing order.  O(H) time,
// O(slots in use) space.
inline void collect_used_slots(const std::int32_t* hash_state, std::int64_t hash_capacity,
                               std::vector<std::int32_t>& out) {
    out.clear();
    for (std::int64_t j = 0; j < hash_capacity; ++j)
        if (hash_state[j] != -1) out.push_back(static_cast<std::int32_t>(j));
}

}  // namespace tarn::automaton
