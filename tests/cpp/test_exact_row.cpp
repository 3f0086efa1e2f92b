/*
 * Checks the exact matcher of a single row: a suffix automaton with a hashed transition table, and
 * a link-cut tree that holds the last end position of its states. RowStorage owns the arrays and
 * view() lends them out as an ExactRow, so a test drives step_row, prefill_row or reset_row
 * through the view and reads the effects back from the storage. Expected values are traced by hand
 * on short streams or come from brute_answer. Tokens are fed at positions counting up from 0. The
 * last tests write over links and counters and expect a refusal instead of a wrong answer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "automaton/adopted_rows.hpp"
#include "exact/exact_row.hpp"

namespace {

using namespace tarn::exact;
using namespace tarn::automaton;

// One row's arrays, owned, in the fresh form a Python-side creator makes.
struct RowStorage {
    // S sizes the per-state arrays, T the transition records, H the hash slots and L the history.
    std::int64_t S, T, H, L;
    std::vector<std::int64_t> history;
    std::vector<std::int32_t> head, edge_target, edge_next, hash_state, hash_edge, suffix_link, length;
    std::vector<std::int64_t> edge_token, hash_token, value, lazy;
    std::vector<std::int32_t> left, right, parent, stack;
    std::vector<std::uint8_t> lazy_valid;
    // State 0 is the root and exists from the start, so an empty row has size 1, last 0 and no
    // transitions.
    std::int32_t last = 0, size = 1, edge_count = 0;
    // Slots in the order they were taken, holding the slot really used after probing rather than
    // the home slot of the key.
    std::vector<std::int32_t> used_slots;

    // -1 stands for none in links, list heads, targets and end positions. A free hash slot is told
    // by hash_state being -1, not by its token, because 0 is an ordinary token.
    RowStorage(std::int64_t s, std::int64_t t, std::int64_t h, std::int64_t l)
        : S(s), T(t), H(h), L(l), history(l, 0), head(s, -1), edge_target(t, -1), edge_next(t, -1),
          hash_state(h, -1), hash_edge(h, -1), suffix_link(s, -1), length(s, 0), edge_token(t, 0),
          hash_token(h, 0), value(s, -1), lazy(s, -1), left(s, -1), right(s, -1), parent(s, -1), stack(s, 0),
          lazy_valid(s, 0) {}

    // Room for any stream of l tokens: a suffix automaton needs at most 2l - 1 states and 3l - 4
    // transitions once l is 3 or more, and the extra few cover shorter streams. For l = 8 this
    // gives 17 states, 28 transitions and 64 slots.
    static RowStorage for_length(std::int64_t l) {
        // Doubling h until it reaches 2t keeps the capacity a power of two and the table at most
        // half full, so probes stay short.
        std::int64_t t = 3 * l + 4, h = 1;
        while (h < 2 * t) h <<= 1;
        return RowStorage(2 * l + 1, t, h, l);
    }

    // The view owns nothing: it points into the vectors and at the counters of this object, so the
    // storage must stay in place and outlive it. Changes made through the view show at once in the
    // storage, and the other way round. The tree and its payload share the same left and right
    // arrays.
    ExactRow view() {
        ExactRow r;
        r.automaton = {head.data(), edge_token.data(), edge_target.data(), edge_next.data(), hash_state.data(),
                       hash_token.data(), hash_edge.data(), suffix_link.data(), length.data(), S, T, H, &used_slots};
        r.tree.t = {left.data(), right.data(), parent.data(), stack.data(), S};
        r.tree.payload = {left.data(), right.data(), value.data(), lazy.data(), lazy_valid.data()};
        r.history = history.data();
        r.max_length = L;
        r.last = &last;
        r.size = &size;
        r.edge_count = &edge_count;
        return r;
    }

    // Reads a state's last end position. Access comes first because a value assigned to a whole
    // path may still wait in lazy at another node, and value[state] alone would then be out of
    // date.
    std::int64_t query(std::int32_t state) {
        ExactRow r = view();
        r.tree.access(state);
        return value[state];
    }
};

// Answer by definition: the token after the most recent earlier end of the
// longest suffix of h[0..pos] that ended before pos.
std::int64_t brute_answer(const std::vector<std::int64_t>& h, std::size_t pos) {
    // Lengths go from longest to shortest and ends from latest to earliest, so the first hit is
    // the answer. For 4 5 4 5 4 at pos 4, length 4 fails, then length 3 matches at e = 2 and h[3]
    // = 5 is returned. At pos 0 there is no earlier end and the result is -1.
    for (std::size_t len = pos; len >= 1; --len) {
        // The test runs before the decrement, so e goes from pos - 1 down to len - 1 without
        // wrapping below zero, and h[e - k] stays inside the history.
        for (std::size_t e = pos; e-- > len - 1;) {
            bool same = true;
            for (std::size_t k = 0; k < len && same; ++k) same = h[e - k] == h[pos - k];
            if (same) return h[e + 1];
        }
    }
    return -1;
}

TEST(HashSlot, ReferenceValues) {
    struct Case {
        std::int32_t state;
        std::int64_t token;
        std::uint64_t mix;
        std::uint64_t slot16, slot1m;
    };
    // The slot is the low bits of the mix: the first mix ends in hex DCDAF, which gives 15 for 16
    // slots and 904623 for 2^20 slots. Pinning the values catches a change of hash that would
    // disagree with tables filled elsewhere, and the last case covers a negative token.
    const Case cases[] = {
        {0, 0, 0xE220A8397B1DCDAFULL, 15, 904623},
        {0, 1, 0xE4D971771B652C20ULL, 0, 338976},
        {1, 0, 0x910A2DEC89025CC1ULL, 1, 154817},
        {0, -1, 0xDE0A564CBCD060C4ULL, 4, 24772},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hash_mix(c.state, c.token), c.mix);
        AutomatonRow a;
        a.hash_capacity = 16;
        EXPECT_EQ(a.hash_slot(c.state, c.token), c.slot16);
        a.hash_capacity = 1 << 20;
        EXPECT_EQ(a.hash_slot(c.state, c.token), c.slot1m);
    }
}

TEST(Extend, SingleTokenThenRepeat) {
    RowStorage s = RowStorage::for_length(8);
    ExactRow r = s.view();
    // Nothing ended before the first token, so there is no answer. The step makes state 1 for the
    // stream "42", linked to the root.
    EXPECT_EQ(step_row(r, 42, 0), -1);
    EXPECT_EQ(s.size, 2);
    EXPECT_EQ(s.edge_count, 1);
    EXPECT_EQ(s.last, 1);
    EXPECT_EQ(s.length[1], 1);
    EXPECT_EQ(s.suffix_link[1], 0);
    EXPECT_EQ(s.edge_target[r.automaton.find_transition(0, 42)], 1);
    EXPECT_EQ(s.query(1), 0);

    EXPECT_EQ(step_row(r, 42, 1), 42);  // the answer may be the token just appended
    EXPECT_EQ(s.size, 3);
    EXPECT_EQ(s.length[2], 2);
    EXPECT_EQ(s.suffix_link[2], 1);
    EXPECT_EQ(s.edge_target[r.automaton.find_transition(1, 42)], 2);
    // State 1 now stands for the single 42, which ends at 0 and again at 1, so the path assignment
    // of the second step must have moved its value on.
    EXPECT_EQ(s.query(1), 1);
    EXPECT_EQ(s.query(2), 1);
}

TEST(Extend, CloneOnABB) {
    const std::int64_t a = 1, b = 2;
    RowStorage s = RowStorage::for_length(8);
    // Appending the second b walks from state 2 to the root, whose b transition leads to state 2.
    // That state has length 2, not 0 + 1, so it also stands for "ab" and must be split: clone 4
    // takes the suffix "b" with length 1, and states 2 and 3 link to it.
    ExactRow r = s.view();
    step_row(r, a, 0);
    step_row(r, b, 1);
    EXPECT_EQ(step_row(r, b, 2), b);  // "b" occurred ending at 1, followed by b
    EXPECT_EQ(s.size, 5);
    EXPECT_EQ(s.length[3], 3);
    EXPECT_EQ(s.length[4], 1);
    EXPECT_EQ(s.suffix_link[2], 4);
    EXPECT_EQ(s.suffix_link[3], 4);
    EXPECT_EQ(s.suffix_link[4], 0);
    EXPECT_EQ(s.edge_target[r.automaton.find_transition(0, b)], 4);
    EXPECT_EQ(s.edge_target[r.automaton.find_transition(2, b)], 3);
    EXPECT_EQ(s.edge_target[r.automaton.find_transition(4, b)], 3);  // inherited from state 2
    EXPECT_EQ(s.query(4), 2);
    // "ab" ended only at 1. State 2 is no longer on the path from state 3 to the root, which is 3,
    // 4, 0, so the new end 2 must not reach it.
    EXPECT_EQ(s.query(2), 1);
    EXPECT_EQ(s.query(0), 2);
}

TEST(Extend, CloneValueBeforeAssignment) {
    RowStorage s = RowStorage::for_length(8);
    ExactRow r = s.view();
    step_row(r, 1, 0);
    step_row(r, 2, 1);
    // Extend alone (no answer, no assignment): the clone carries the earlier b's end.
    s.history[2] = 2;
    // The hooks keep the tree in step with the automaton's links while extend runs. Reading the
    // clone before the new end is assigned shows the value an answer depends on: the earlier b
    // ended at 1, so the answer is history[2].
    LastEndHooks hooks{r.tree};
    ExtendResult e = extend(r.automaton, s.last, s.size, s.edge_count, 2, hooks, "state capacity exceeded");
    EXPECT_EQ(e.cur, 3);
    EXPECT_EQ(e.size, 5);
    EXPECT_EQ(s.query(4), 1);
}

TEST(Extend, StateCapacityError) {
    {
        RowStorage s(2, 16, 64, 8);  // room for the root and one state
        ExactRow r = s.view();
        step_row(r, 7, 0);
        try {
            step_row(r, 8, 1);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "state capacity exceeded");
        }
        EXPECT_EQ(s.edge_count, 1);  // nothing added before the refusal
        EXPECT_EQ(s.size, 2);
    }
}

// The second token needs transitions to the new state from both state 1 and the root, but after
// the first step only one of the two records is left.
TEST(Extend, TransitionCapacityError) {
    RowStorage s(16, 2, 64, 8);
    ExactRow r = s.view();
    step_row(r, 7, 0);
    EXPECT_EQ(s.edge_count, 1);
    try {
        step_row(r, 8, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "transition capacity exceeded");
    }
    EXPECT_EQ(s.edge_count, 1);  // counters keep their old values
    EXPECT_EQ(s.size, 2);
    EXPECT_EQ(s.last, 1);
}

TEST(TransitionTable, FullTableIsRefusedNotProbedForever) {
    // H <= T: four slots, room for more transitions than slots.
    RowStorage s(64, 64, 4, 32);
    ExactRow r = s.view();
    AutomatonRow& a = r.automaton;
    std::int32_t count = 0;
    // Each call returns the new record count, which the next call takes as its index. Records are
    // numbered from 0, so here token and record index are equal.
    for (std::int64_t tok = 0; tok < 4; ++tok) count = a.add_transition(count, 0, tok, 1);
    EXPECT_EQ(s.used_slots.size(), 4u);
    for (std::int64_t tok = 0; tok < 4; ++tok) EXPECT_EQ(a.find_transition(0, tok), tok);
    // With no free slot to end the probe, the search must stop by itself after going round the
    // table once.
    EXPECT_EQ(a.find_transition(0, 99), -1);  // absent key in a full table
    try {
        a.add_transition(count, 0, 99, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "transition hash capacity exceeded");
    }
    // A new record goes to the front of its state's list, so the head is the last one accepted,
    // index 3.
    EXPECT_EQ(s.head[0], 3);  // the refused transition was not written
    // Stepping a row into a full table fails with the same error.
    RowStorage t(64, 64, 2, 32);
    ExactRow rt = t.view();
    // This takes one of the two slots. The next step needs two transitions, from state 1 and from
    // the root, and only one slot is free.
    step_row(rt, 1, 0);
    EXPECT_THROW(step_row(rt, 2, 1), std::runtime_error);
}

TEST(TransitionTable, CollidingKeysProbeAndWrap) {
    RowStorage s(64, 64, 16, 32);
    AutomatonRow a = s.view().automaton;
    // Find two tokens of state 0 whose home slot is the last slot.
    std::vector<std::int64_t> tokens;
    // Token 0 is the first one found, as the reference values put it in slot 15 of 16. The second
    // token has the same home slot and so must move on to slot 0.
    for (std::int64_t tok = 0; tokens.size() < 2; ++tok)
        if (a.hash_slot(0, tok) == 15) tokens.push_back(tok);
    std::int32_t count = a.add_transition(0, 0, tokens[0], 1);
    count = a.add_transition(count, 0, tokens[1], 2);
    EXPECT_EQ(s.used_slots[0], 15);
    EXPECT_EQ(s.used_slots[1], 0);  // wrapped around
    EXPECT_EQ(a.find_transition(0, tokens[0]), 0);
    EXPECT_EQ(a.find_transition(0, tokens[1]), 1);
    try {
        // The key alone decides what a duplicate is: another target for the same state and token
        // is still refused. Changing a target is the work of redirect_transition, which in turn
        // refuses a key that is absent.
        a.add_transition(count, 0, tokens[1], 3);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "duplicate suffix automaton transition");
    }
    EXPECT_THROW(a.redirect_transition(5, 5, 1), std::runtime_error);
}

TEST(LinkCutTree, AccessOnLoneNodeClearsOnlyRight) {
    RowStorage s(4, 4, 4, 4);
    s.right[2] = 3;  // a stale right child is dropped by access
    ExactRow r = s.view();
    r.tree.access(2);
    EXPECT_EQ(s.left[2], -1);
    EXPECT_EQ(s.right[2], -1);
    EXPECT_EQ(s.parent[2], -1);
}

TEST(LinkCutTree, CutThenLinkMovesSubtree) {
    // Chain 0 <- 1 <- 2, and a separate 3 under 0; move 2 under 3.
    RowStorage s(4, 4, 4, 4);
    ExactRow r = s.view();
    r.tree.link(1, 0);
    r.tree.link(2, 1);
    r.tree.link(3, 0);
    r.tree.access(2);
    // After access(2) the node stands at the top of a splay tree holding just its path to the
    // root, so one assignment at that node covers 0, 1 and 2.
    r.tree.payload.assign_node(2, 5);  // path 0,1,2 gets 5
    r.tree.cut(2);
    r.tree.link(2, 3);
    r.tree.access(3);
    r.tree.payload.assign_node(3, 9);  // path 0,3 gets 9
    // The 5 had to be handed down to nodes 1 and 2 before the cut and the second assignment. If it
    // had stayed pending, node 2 would lose it or take the 9 meant for the path 0, 3.
    EXPECT_EQ(s.query(2), 5);
    EXPECT_EQ(s.query(1), 5);
    EXPECT_EQ(s.query(0), 9);
    r.tree.access(2);
    r.tree.payload.assign_node(2, 11);  // path now 0,3,2
    EXPECT_EQ(s.query(3), 11);
    EXPECT_EQ(s.query(1), 5);
}

TEST(ResetRow, ClearsUsedStatesAndSlots) {
    RowStorage s = RowStorage::for_length(32);
    ExactRow r = s.view();
    for (int i = 0; i < 32; ++i) step_row(r, i % 3, i);
    reset_row(r);
    EXPECT_EQ(s.size, 1);
    EXPECT_EQ(s.last, 0);
    EXPECT_EQ(s.edge_count, 0);
    EXPECT_TRUE(s.used_slots.empty());
    for (std::int32_t h : s.hash_state) EXPECT_EQ(h, -1);
    // All S states are looked at, not just those that were in use, so anything left past the old
    // size would show.
    for (std::int64_t k = 0; k < s.S; ++k) {
        EXPECT_EQ(s.head[k], -1);
        EXPECT_EQ(s.parent[k], -1);
        EXPECT_EQ(s.lazy_valid[k], 0);
    }
    EXPECT_EQ(step_row(r, 5, 0), -1);
    EXPECT_EQ(s.size, 2);
}

TEST(StepAndPrefill, AgreeWithDefinitionOnRandomStreams) {
    std::mt19937_64 rng(12345);
    for (int trial = 0; trial < 300; ++trial) {
        const std::int64_t n = 1 + static_cast<std::int64_t>(rng() % 60);
        const std::uint64_t alphabet = std::vector<std::uint64_t>{1, 2, 3, 16}[rng() % 4];
        std::vector<std::int64_t> h(n);
        // Tokens start at -1, so negative keys are hashed too. An alphabet of one gives a single
        // long run, while 16 gives mostly fresh tokens.
        for (auto& x : h) x = static_cast<std::int64_t>(rng() % alphabet) - 1;
        RowStorage stepped = RowStorage::for_length(n), filled = RowStorage::for_length(n);
        ExactRow rs = stepped.view(), rf = filled.view();
        std::vector<std::int64_t> out(n);
        prefill_row(rf, h, out);
        for (std::int64_t pos = 0; pos < n; ++pos) {
            const std::int64_t want = brute_answer(h, pos);
            ASSERT_EQ(step_row(rs, h[pos], pos), want) << "trial " << trial << " pos " << pos;
            ASSERT_EQ(out[pos], want) << "trial " << trial << " pos " << pos;
        }
        // Equal arrays mean that both ways of building number their states, records and slots
        // alike, so a prefilled row can be carried on by steps.
        EXPECT_EQ(stepped.suffix_link, filled.suffix_link);
        EXPECT_EQ(stepped.head, filled.head);
        EXPECT_EQ(stepped.hash_state, filled.hash_state);
        EXPECT_EQ(stepped.edge_target, filled.edge_target);
        // The stepped row is read through access, the filled one directly: prefill must leave
        // every value written out with nothing pending.
        for (std::int32_t v = 0; v < filled.size; ++v) EXPECT_EQ(stepped.query(v), filled.value[v]);
    }
}

}  // namespace

namespace {

// After any failed append, a reset gives back a row that is clean everywhere,
// so that later appends never meet stale transitions or tree links.
TEST(ResetRow, CleansUpAfterAFailedAppend) {
    std::mt19937_64 rng(99);
    int failures = 0;
    for (int trial = 0; trial < 400; ++trial) {
        // Each append adds at least one state, so at most 14 states run out long before 64 tokens.
        // Whether states or transitions end first varies with the draw. The smallest sizes, 3
        // states and 2 transitions, are just enough for the two appends made after the reset.
        const std::int64_t S = 3 + static_cast<std::int64_t>(rng() % 12);
        const std::int64_t T = 2 + static_cast<std::int64_t>(rng() % 14);
        RowStorage s(S, T, 64, 64);
        ExactRow r = s.view();
        const std::uint64_t alphabet = 2 + rng() % 3;
        try {
            for (std::int64_t pos = 0; pos < 64; ++pos) step_row(r, static_cast<std::int64_t>(rng() % alphabet), pos);
            continue;
        } catch (const std::runtime_error&) {
            ++failures;
        }
        // A failed append leaves the counters at their old values, though records or links past
        // them may already be written. Reset has to clear those as well, which is why the loop
        // below covers all S states.
        reset_row(r);
        for (std::int64_t k = 0; k < S; ++k) {
            ASSERT_EQ(s.head[k], -1) << "trial " << trial << " state " << k;
            ASSERT_EQ(s.left[k], -1);
            ASSERT_EQ(s.right[k], -1);
            ASSERT_EQ(s.parent[k], -1);
            ASSERT_EQ(s.lazy_valid[k], 0);
        }
        for (std::int32_t h : s.hash_state) ASSERT_EQ(h, -1);
        EXPECT_EQ(step_row(r, 1, 0), -1);
        EXPECT_EQ(step_row(r, 1, 1), 1);
    }
    EXPECT_GT(failures, 100);
}

TEST(Prefill, FailedBuildLeavesAnEmptyCleanRow) {
    RowStorage s(6, 64, 64, 16);
    ExactRow r = s.view();
    std::vector<std::int64_t> tokens{1, 2, 2, 3, 1, 2, 3, 3}, out(8);
    // The first four tokens use up all six states: the root, one for each token and a clone made
    // by the second 2. The fifth token has no state left. Unlike a step that runs out of room,
    // prefill empties the row itself, so no reset is called here.
    EXPECT_THROW(prefill_row(r, tokens, out), std::runtime_error);
    EXPECT_EQ(s.size, 1);
    EXPECT_EQ(s.edge_count, 0);
    EXPECT_TRUE(s.used_slots.empty());
    for (std::int64_t k = 0; k < s.S; ++k) EXPECT_EQ(s.head[k], -1);
    std::vector<std::int64_t> shorter{1, 2, 2}, out3(3);
    prefill_row(r, shorter, out3);
    EXPECT_EQ(out3, (std::vector<std::int64_t>{-1, -1, 2}));
}

}  // namespace

namespace {

// Links written over from outside are refused with one error, never followed
// out of the row or round for ever, and the row is emptied so that it can be
// used again.
TEST(CorruptedLinks, AreRefusedAndTheRowIsEmptied) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> history;
        std::int64_t token;
        std::function<void(RowStorage&)> corrupt;
        const char* message = kLinksCorrupted;
    };
    const std::vector<std::int64_t> h = {1, 2, 1, 2, 3, 1, 2, 1, 2};
    // Applies f to each state in use, so that the damage is met whichever state the next step
    // visits first.
    auto states = [](RowStorage& s, auto f) {
        for (std::int32_t k = 0; k < s.size; ++k) f(k);
    };
    // The token of each case steers the step to the damaged array. 9 never occurred, so the walk
    // follows suffix links all the way up. Appending 2 to 1 2, or 3 to 1 3 2, forces a clone,
    // which copies a transition list. In the second of these a record that is its own successor is
    // copied twice, and so the duplicate check reports it rather than the link check.
    const std::vector<Case> cases = {
        {"suffix link outside the states", h, 9,
         [&](RowStorage& s) { s.suffix_link[s.last] = static_cast<std::int32_t>(s.S + 5); }},
        {"suffix link to itself", h, 9,
         [&](RowStorage& s) { states(s, [&](std::int32_t k) { if (k > 0) s.suffix_link[k] = k; }); }},
        {"transition index outside the records", h, 1,
         [&](RowStorage& s) { for (std::int32_t slot : s.used_slots) s.hash_edge[slot] = static_cast<std::int32_t>(s.T + 3); }},
        {"transition target outside the states", h, 1,
         [&](RowStorage& s) { for (std::int32_t e = 0; e < s.edge_count; ++e) s.edge_target[e] = static_cast<std::int32_t>(s.S + 1); }},
        {"transition list outside the records", {1, 2}, 2,
         [&](RowStorage& s) { states(s, [&](std::int32_t k) { s.head[k] = static_cast<std::int32_t>(s.T + 7); }); }},
        {"transition list that repeats a record", {1, 3, 2}, 3,
         [&](RowStorage& s) { for (std::int32_t e = 0; e < s.edge_count; ++e) s.edge_next[e] = e; },
         "duplicate suffix automaton transition"},
        {"tree parent outside the states", h, 1,
         [&](RowStorage& s) { states(s, [&](std::int32_t k) { s.parent[k] = static_cast<std::int32_t>(s.S + 2); }); }},
        {"tree parent to itself", h, 1,
         [&](RowStorage& s) { states(s, [&](std::int32_t k) { s.parent[k] = k; }); }},
        {"splay cycle of two nodes", h, 1,
         [&](RowStorage& s) {
             // Nodes 0 and 1 are each other's parent and left child, so neither looks like the top
             // of its splay tree. A climb without a bound would go 0, 1, 0, 1 for ever.
             s.parent[0] = 1, s.left[1] = 0, s.parent[1] = 0, s.left[0] = 1;
         }},
        {"splay child outside the states", h, 1,
         [&](RowStorage& s) { states(s, [&](std::int32_t k) { s.left[k] = static_cast<std::int32_t>(s.S + 4); }); }},
        {"end position after the history", h, 1,
         [&](RowStorage& s) {
             // Both value and lazy are set, since a pending lazy would otherwise replace the bad
             // value before it is read. The answer is the token after this end, so an unchecked
             // position would be read far outside the history.
             states(s, [&](std::int32_t k) { s.value[k] = 1'000'000'000, s.lazy[k] = 1'000'000'000; });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowStorage s = RowStorage::for_length(16);
        ExactRow r = s.view();
        for (std::size_t pos = 0; pos < c.history.size(); ++pos) step_row(r, c.history[pos], static_cast<std::int64_t>(pos));
        c.corrupt(s);
        try {
            step_row(r, c.token, static_cast<std::int64_t>(c.history.size()));
            // Records the failure without leaving the function, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // These errors empty the row at once, whereas a step that runs out of capacity leaves the
        // old counters and waits for reset_row.
        EXPECT_EQ(s.size, 1);
        EXPECT_EQ(s.last, 0);
        EXPECT_EQ(s.edge_count, 0);
        EXPECT_TRUE(s.used_slots.empty());
        const std::vector<std::int64_t> again = {4, 5, 4, 5, 4};
        for (std::size_t pos = 0; pos < again.size(); ++pos)
            EXPECT_EQ(step_row(r, again[pos], static_cast<std::int64_t>(pos)), brute_answer(again, pos));
    }
}

// The checks an operation makes of rows it does not own, on one row whose
// counters are written over between operations as a Python caller could.
TEST(AdoptedRows, CountersAndPositionsAreCheckedBeforeAnyRowChanges) {
    const std::vector<std::int64_t> tokens = {3, 1, 3, 1, 2, 3};
    auto all = [](std::int64_t) { return true; };
    auto no_room = [](std::int64_t, RowCounters, std::int64_t) {};
    struct Case {
        const char* name;
        std::function<void(RowStorage&)> tamper;
        bool forget;          // a failed operation since the last note
        std::int64_t expect;  // tokens the check expects the row to hold
        const char* message;  // nullptr: the check passes
    };
    // The messages also fix the order of the checks: range comes first, as the counters serve as
    // indices, then agreement with the slots and states in use, then the position. In the last
    // case all counters look plausible, but state 1 has length 1, so the row cannot hold the 6
    // tokens expected.
    const Case cases[] = {
        {"untouched, noted", [](RowStorage&) {}, false, 6, nullptr},
        {"untouched, nothing noted", [](RowStorage&) {}, true, 6, nullptr},
        {"any position allowed", [](RowStorage&) {}, true, AdoptedRows::kAnyPosition, nullptr},
        {"position behind", [](RowStorage&) {}, false, 5, message::kPositionMismatch},
        {"position ahead, nothing noted", [](RowStorage&) {}, true, 7, message::kPositionMismatch},
        {"last beyond the states", [](RowStorage& s) { s.last = static_cast<std::int32_t>(s.S); }, false, 6,
         message::kCountersOutOfRange},
        {"size zero", [](RowStorage& s) { s.size = 0; }, false, 6, message::kCountersOutOfRange},
        {"edge count beyond the transitions", [](RowStorage& s) { s.edge_count = static_cast<std::int32_t>(s.T + 1); },
         false, 6, message::kCountersOutOfRange},
        {"edge count unlike the slots in use", [](RowStorage& s) { --s.edge_count; }, false, 6,
         message::kCountersMismatch},
        {"last past the states in use", [](RowStorage& s) { s.last = s.size; }, false, 6,
         message::kCountersMismatch},
        {"size short of the states in use", [](RowStorage& s) { --s.size; }, false, 6, message::kCountersMismatch},
        {"size past the states in use", [](RowStorage& s) { ++s.size; }, false, 6, message::kCountersMismatch},
        {"last moved to another state, nothing noted", [](RowStorage& s) { s.last = 1; }, true, 6,
         message::kPositionMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowStorage s = RowStorage::for_length(16);
        ExactRow r = s.view();
        RowLedger ledger;
        // The arrays carry the addresses of the same counters that the view uses, so a tampered
        // counter in s is seen by the checks and by step_row alike.
        const RowArrays arrays{s.head.data(),      s.edge_token.data(), s.edge_target.data(), s.edge_next.data(),
                               s.hash_state.data(), s.hash_token.data(), s.hash_edge.data(),  s.suffix_link.data(),
                               s.length.data(),    s.left.data(),       s.right.data(),       s.parent.data(),
                               s.stack.data(),     &s.last,             &s.size,              &s.edge_count};
        AdoptedRows rows(arrays, {1, s.L, s.S, s.T, s.H}, ledger);
        rows.take_ledger();
        ASSERT_TRUE(AdoptedRows::counters_in_range(arrays, {1, s.L, s.S, s.T, s.H}));
        // view() pointed the row at the storage's own slot list. It must use the ledger's list
        // instead, or the slots taken by step_row would be unknown to the check that compares them
        // with edge_count.
        r.automaton.used_slots = &ledger.used_slots[0];
        for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
            // Every operation follows this order: check the tokens held before, change the row,
            // then note the count after it. Here pos tokens are expected and pos + 1 noted.
            rows.check_rows(all, [&](std::int64_t) { return static_cast<std::int64_t>(pos); }, no_room);
            step_row(r, tokens[pos], static_cast<std::int64_t>(pos));
            rows.note_rows(true, all, [&](std::int64_t) { return static_cast<std::int64_t>(pos + 1); });
        }
        // Passing false drops what was noted, so the next check has to work out the token count
        // from the row itself.
        if (c.forget) rows.note_rows(false, all, [](std::int64_t) { return std::int64_t{0}; });
        c.tamper(s);
        // Stays -1 unless the room callback runs, which shows below that a refused row never gets
        // that far.
        std::int64_t held = -1;
        auto check = [&] {
            rows.check_rows(all, [&](std::int64_t) { return c.expect; },
                            [&](std::int64_t, RowCounters, std::int64_t tokens_held) { held = tokens_held; });
        };
        if (c.message == nullptr) {
            check();
            EXPECT_EQ(held, 6);
            continue;
        }
        try {
            check();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(held, -1);
    }
}

}  // namespace
