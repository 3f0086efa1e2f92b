#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "candidate/candidate_row.hpp"

namespace {

using namespace tarn::candidate;
using tarn::automaton::AutomatonRow;

// One row's arrays, owned, in the fresh form a Python-side creator makes.
struct Storage {
    std::int64_t S, T, H, L, K, R;
    std::vector<std::int64_t> history, edge_token, hash_token, occurrences, frequency, lazy_prefix, lazy_delta;
    std::vector<std::int32_t> head, edge_target, edge_next, hash_state, hash_edge, suffix_link, length;
    std::vector<std::int32_t> left, right, parent, stack, occurrence_size, lazy_size;
    std::int32_t last = 0, size = 1, edge_count = 0;
    std::vector<std::int32_t> used_slots;

    Storage(std::int64_t s, std::int64_t t, std::int64_t h, std::int64_t l, std::int64_t k, std::int64_t r)
        : S(s), T(t), H(h), L(l), K(k), R(r), history(l, 0), edge_token(t, 0), hash_token(h, 0),
          occurrences(s * r, 0), frequency(s, 0), lazy_prefix(s * r, 0), lazy_delta(s, 0), head(s, -1),
          edge_target(t, -1), edge_next(t, -1), hash_state(h, -1), hash_edge(h, -1), suffix_link(s, -1),
          length(s, 0), left(s, -1), right(s, -1), parent(s, -1), stack(s, 0), occurrence_size(s, 0),
          lazy_size(s, 0) {}

    // Sized like the Python-side builder: no capacity error within L tokens.
    static Storage for_length(std::int64_t l, std::int64_t k, std::int64_t r) {
        std::int64_t t = 3 * l + 4, h = 1;
        while (h < 2 * t) h <<= 1;
        return Storage(2 * l + 1, t, h, l, k, r);
    }

    CandidateRow view() {
        CandidateRow row;
        row.automaton = {head.data(), edge_token.data(), edge_target.data(), edge_next.data(), hash_state.data(),
                         hash_token.data(), hash_edge.data(), suffix_link.data(), length.data(), S, T, H,
                         &used_slots};
        row.tree.t = {left.data(), right.data(), parent.data(), stack.data(), S};
        row.tree.payload = {left.data(), right.data(), occurrences.data(), occurrence_size.data(), frequency.data(),
                            lazy_prefix.data(), lazy_size.data(), lazy_delta.data(), R};
        row.history = history.data();
        row.suffix_k = K;
        row.last = &last;
        row.size = &size;
        row.edge_count = &edge_count;
        return row;
    }

    // The exact occurrence list and frequency of a state (accessing it hands
    // every pending update above it down to it).
    std::pair<std::vector<std::int64_t>, std::int64_t> settled(std::int32_t s) {
        CandidateRow row = view();
        row.tree.access(s);
        const std::int64_t* occ = occurrences.data() + s * R;
        return {std::vector<std::int64_t>(occ, occ + occurrence_size[s]), frequency[s]};
    }

    // Every array the automaton and the payload live in, for equality checks.
    auto automaton_arrays() const {
        return std::tie(head, edge_token, edge_target, edge_next, hash_state, hash_token, hash_edge, suffix_link,
                        length, last, size, edge_count, used_slots);
    }
    bool same_bytes(const Storage& o) const {
        return automaton_arrays() == o.automaton_arrays() && history == o.history && left == o.left &&
               right == o.right && parent == o.parent && occurrences == o.occurrences &&
               occurrence_size == o.occurrence_size && frequency == o.frequency && lazy_prefix == o.lazy_prefix &&
               lazy_size == o.lazy_size && lazy_delta == o.lazy_delta;
    }
};

struct Answer {
    std::vector<std::int64_t> source, length, state, frequency;
    std::int32_t count = 0;
};

// Appends one token with fresh pre-filled outputs.
Answer append(Storage& s, std::int64_t token, std::int64_t pos, bool emit = true) {
    const std::size_t kr = static_cast<std::size_t>(s.K * s.R);
    Answer a{std::vector<std::int64_t>(kr, -1), std::vector<std::int64_t>(kr, 0), std::vector<std::int64_t>(kr, -1),
             std::vector<std::int64_t>(kr, 0)};
    CandidateRow row = s.view();
    a.count = advance_row(row, token, pos, emit, {a.source.data(), a.length.data(), a.state.data(), a.frequency.data()});
    return a;
}

// Candidates by definition.  match[e] is the length of the common suffix of
// h[0..e] and h[0..pos].  A suffix of length l ended earlier at every e with
// match[e] >= l; suffixes with the same set of earlier ends form one state,
// whose length is the longest of them.  Walking l downwards, each change of
// the set starts the next state of the suffix chain.
struct Expected {
    std::vector<std::int64_t> source, length, frequency;
};

Expected brute_candidates(const std::vector<std::int64_t>& h, std::int64_t pos, std::int64_t K, std::int64_t R) {
    std::vector<std::int64_t> match(static_cast<std::size_t>(pos), 0);
    for (std::int64_t e = 0; e < pos; ++e)
        while (match[e] <= e && h[e - match[e]] == h[pos - match[e]]) ++match[e];
    Expected out;
    std::int64_t contributing = 0;
    std::vector<std::int64_t> previous;  // earlier ends of the previous state
    for (std::int64_t l = pos; l >= 1 && contributing < K; --l) {
        std::vector<std::int64_t> ends;  // most recent first
        for (std::int64_t e = pos - 1; e >= 0; --e)
            if (match[e] >= l) ends.push_back(e);
        if (ends.empty() || ends == previous) continue;
        previous = ends;
        ++contributing;
        for (std::int64_t k = 0; k < std::min<std::int64_t>(R, ends.size()); ++k) {
            if (std::find(out.source.begin(), out.source.end(), ends[k]) != out.source.end()) continue;
            out.source.push_back(ends[k]);
            out.length.push_back(l);
            out.frequency.push_back(static_cast<std::int64_t>(ends.size()));
        }
    }
    return out;
}

std::string error_of(Storage& s, std::int64_t token, std::int64_t pos) {
    try {
        append(s, token, pos);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(PushOccurrences, PrependsBoundedAndRecordsPending) {
    Storage s(4, 4, 4, 4, 1, 3);
    CandidateRow row = s.view();
    OccurrencePayload& p = row.tree.payload;
    const std::int64_t first[] = {7, 4};
    p.push_occurrences(1, first, 2, 2);
    EXPECT_EQ(std::vector<std::int64_t>(s.occurrences.begin() + 3, s.occurrences.begin() + 5),
              (std::vector<std::int64_t>{7, 4}));
    const std::int64_t second[] = {12, 10};
    p.push_occurrences(1, second, 2, 5);
    // The oldest entry falls off; the same happens to the pending list.
    EXPECT_EQ(std::vector<std::int64_t>(s.occurrences.begin() + 3, s.occurrences.begin() + 6),
              (std::vector<std::int64_t>{12, 10, 7}));
    EXPECT_EQ(s.occurrence_size[1], 3);
    EXPECT_EQ(s.frequency[1], 7);
    EXPECT_EQ(std::vector<std::int64_t>(s.lazy_prefix.begin() + 3, s.lazy_prefix.begin() + 6),
              (std::vector<std::int64_t>{12, 10, 7}));
    EXPECT_EQ(s.lazy_size[1], 3);
    EXPECT_EQ(s.lazy_delta[1], 7);
    // More positions than R: only the R most recent are kept.
    const std::int64_t many[] = {30, 29, 28, 27, 26};
    p.push_occurrences(2, many, 5, 5);
    EXPECT_EQ(s.occurrence_size[2], 3);
    EXPECT_EQ(std::vector<std::int64_t>(s.occurrences.begin() + 6, s.occurrences.begin() + 9),
              (std::vector<std::int64_t>{30, 29, 28}));
    p.push_occurrences(-1, many, 5, 5);  // no node: nothing
}

TEST(PushOccurrences, PushDownHandsPendingToBothChildren) {
    Storage s(4, 4, 4, 4, 1, 2);
    s.left[0] = 1;
    s.right[0] = 2;
    s.parent[1] = s.parent[2] = 0;
    CandidateRow row = s.view();
    OccurrencePayload& p = row.tree.payload;
    const std::int64_t older[] = {3};
    p.push_occurrences(1, older, 1, 1);  // the left child already has its own entry
    s.lazy_size[1] = 0;
    s.lazy_delta[1] = 0;
    const std::int64_t pending[] = {9, 8};
    p.push_occurrences(0, pending, 2, 2);
    p.push_down(0);
    EXPECT_EQ(s.lazy_size[0], 0);
    EXPECT_EQ(s.lazy_delta[0], 0);
    EXPECT_EQ(s.occurrence_size[1], 2);
    EXPECT_EQ(s.occurrences[2], 9);
    EXPECT_EQ(s.occurrences[3], 8);  // 3 was the oldest and fell off
    EXPECT_EQ(s.frequency[1], 3);
    EXPECT_EQ(s.occurrences[4], 9);
    EXPECT_EQ(s.frequency[2], 2);
    EXPECT_EQ(s.lazy_delta[2], 2);
    // With nothing pending, push_down changes nothing.
    const std::vector<std::int64_t> before = s.occurrences;
    p.push_down(0);
    EXPECT_EQ(s.occurrences, before);
    // A frequency-only pending update (no positions) still travels.
    s.lazy_delta[0] = 4;
    p.push_down(0);
    EXPECT_EQ(s.frequency[1], 7);
    EXPECT_EQ(s.lazy_delta[0], 0);
}

TEST(AdvanceRow, Examples) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> tokens;
        std::int64_t K, R;
        Expected want;
        std::vector<std::int64_t> states;
        std::int32_t size_after;
    };
    const Case cases[] = {
        {"5555 K3 R3", {5, 5, 5, 5}, 3, 3, {{2, 1, 0}, {3, 2, 1}, {1, 2, 3}}, {3, 2, 1}, 5},
        {"5555 K2 R2", {5, 5, 5, 5}, 2, 2, {{2, 1}, {3, 2}, {1, 2}}, {3, 2}, 5},
        {"122 clone", {1, 2, 2}, 2, 2, {{1}, {1}, {1}}, {4}, 5},
        {"121", {1, 2, 1}, 2, 2, {{0}, {1}, {1}}, {1}, 4},
        {"first token", {9}, 2, 2, {}, {}, 2},
    };
    for (const Case& c : cases) {
        Storage s = Storage::for_length(8, c.K, c.R);
        Answer a;
        for (std::size_t pos = 0; pos < c.tokens.size(); ++pos) a = append(s, c.tokens[pos], pos);
        const std::size_t n = c.want.source.size();
        ASSERT_EQ(a.count, static_cast<std::int32_t>(n)) << c.name;
        EXPECT_EQ(std::vector<std::int64_t>(a.source.begin(), a.source.begin() + n), c.want.source) << c.name;
        EXPECT_EQ(std::vector<std::int64_t>(a.length.begin(), a.length.begin() + n), c.want.length) << c.name;
        EXPECT_EQ(std::vector<std::int64_t>(a.state.begin(), a.state.begin() + n), c.states) << c.name;
        EXPECT_EQ(std::vector<std::int64_t>(a.frequency.begin(), a.frequency.begin() + n), c.want.frequency)
            << c.name;
        for (std::size_t k = n; k < a.source.size(); ++k) {  // untouched pre-filled slots
            EXPECT_EQ(a.source[k], -1) << c.name;
            EXPECT_EQ(a.state[k], -1) << c.name;
            EXPECT_EQ(a.length[k], 0) << c.name;
            EXPECT_EQ(a.frequency[k], 0) << c.name;
        }
        EXPECT_EQ(s.size, c.size_after) << c.name;
    }
}

TEST(AdvanceRow, AgreesWithDefinitionOnRandomStreams) {
    std::mt19937_64 rng(2024);
    const std::int64_t huge[] = {INT64_MIN, INT64_MAX, -1, 0, 1, INT64_MIN + 1, -(1LL << 40)};
    const std::pair<std::int64_t, std::int64_t> kr[] = {{1, 1}, {1, 4}, {2, 2}, {3, 3}, {4, 1}, {5, 8}};
    for (int trial = 0; trial < 240; ++trial) {
        const std::int64_t n = 1 + static_cast<std::int64_t>(rng() % 70);
        const int kind = trial % 5;
        std::vector<std::int64_t> h(n);
        for (auto& x : h) {
            if (kind == 4)
                x = huge[rng() % 7];
            else
                x = static_cast<std::int64_t>(rng() % std::vector<std::uint64_t>{1, 2, 3, 16}[kind]);
        }
        const auto [K, R] = kr[trial % 6];
        Storage s = Storage::for_length(n, K, R);
        std::vector<std::int32_t> prefix_state;
        for (std::int64_t pos = 0; pos < n; ++pos) {
            const Answer a = append(s, h[pos], pos);
            prefix_state.push_back(s.last);
            const Expected want = brute_candidates(h, pos, K, R);
            ASSERT_EQ(a.count, static_cast<std::int32_t>(want.source.size())) << "trial " << trial << " pos " << pos;
            for (std::size_t k = 0; k < want.source.size(); ++k) {
                ASSERT_EQ(a.source[k], want.source[k]) << "trial " << trial << " pos " << pos;
                ASSERT_EQ(a.length[k], want.length[k]) << "trial " << trial << " pos " << pos;
                ASSERT_EQ(a.frequency[k], want.frequency[k]) << "trial " << trial << " pos " << pos;
                ASSERT_EQ(s.length[a.state[k]], want.length[k]);  // the state holds that suffix
            }
        }
        // Every state's settled list: the R most recent positions whose prefix
        // state has it on its suffix-link path.
        for (std::int32_t v = 0; v < s.size; ++v) {
            std::vector<std::int64_t> ends;
            for (std::int64_t e = n - 1; e >= 0; --e) {
                for (std::int32_t u = prefix_state[e]; u != -1; u = s.suffix_link[u])
                    if (u == v) {
                        ends.push_back(e);
                        break;
                    }
            }
            const auto [list, freq] = s.settled(v);
            EXPECT_EQ(freq, static_cast<std::int64_t>(ends.size())) << "trial " << trial << " state " << v;
            ends.resize(std::min<std::size_t>(ends.size(), R));
            EXPECT_EQ(list, ends) << "trial " << trial << " state " << v;
        }
    }
}

TEST(AdvanceRow, EmitFlagOnlyDecidesTheOutputs) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 40; ++trial) {
        const std::int64_t n = 40;
        Storage with = Storage::for_length(n, 3, 2), without = Storage::for_length(n, 3, 2);
        for (std::int64_t pos = 0; pos < n; ++pos) {
            const std::int64_t tok = static_cast<std::int64_t>(rng() % 3);
            append(with, tok, pos, true);
            const Answer a = append(without, tok, pos, false);
            EXPECT_EQ(a.count, 0);
            EXPECT_TRUE(std::all_of(a.source.begin(), a.source.end(), [](std::int64_t x) { return x == -1; }));
            EXPECT_TRUE(std::all_of(a.length.begin(), a.length.end(), [](std::int64_t x) { return x == 0; }));
        }
        EXPECT_TRUE(with.automaton_arrays() == without.automaton_arrays());
        for (std::int32_t v = 0; v < with.size; ++v) EXPECT_EQ(with.settled(v), without.settled(v));
    }
}

// A row too small for its stream: the append that does not fit is refused with
// the error the automaton update itself would raise first, and nothing is
// written.  The expected message comes from running the plain update on a copy.
TEST(CheckAppend, RefusesBeforeWritingWithTheUpdatesOwnError) {
    std::mt19937_64 rng(99);
    int refused[3] = {0, 0, 0};
    for (int trial = 0; trial < 600; ++trial) {
        const std::int64_t S = 2 + static_cast<std::int64_t>(rng() % 12);
        const std::int64_t T = 1 + static_cast<std::int64_t>(rng() % 16);
        const std::int64_t H = std::int64_t{1} << (rng() % 5);
        const std::uint64_t alphabet = 1 + rng() % 4;
        Storage s(S, T, H, 40, 2, 2);
        for (std::int64_t pos = 0; pos < 40; ++pos) {
            const std::int64_t tok = static_cast<std::int64_t>(rng() % alphabet);
            Storage plain = s;
            std::string plain_error;
            try {
                CandidateRow row = plain.view();
                struct {
                    void link(std::int32_t, std::int32_t) {}
                    void cut(std::int32_t) {}
                    void clone_payload(std::int32_t, std::int32_t) {}
                } hooks;
                tarn::automaton::extend(row.automaton, plain.last, plain.size, plain.edge_count, tok, hooks,
                                  "state capacity exceeded");
            } catch (const std::runtime_error& e) {
                plain_error = e.what();
            }
            const Storage before = s;
            const std::string error = error_of(s, tok, pos);
            ASSERT_EQ(error, plain_error) << "trial " << trial << " pos " << pos;
            if (error.empty()) continue;
            EXPECT_TRUE(s.same_bytes(before)) << "trial " << trial << " pos " << pos;
            refused[error == "state capacity exceeded" ? 0 : error == "transition capacity exceeded" ? 1 : 2]++;
            break;
        }
    }
    // All three kinds of refusal were met.
    EXPECT_GT(refused[0], 0);
    EXPECT_GT(refused[1], 0);
    EXPECT_GT(refused[2], 0);
}

TEST(CheckAppend, FirstAppendAfterReset) {
    struct Case {
        std::int64_t S, T;
        const char* error;
    };
    const Case cases[] = {{1, 4, "state capacity exceeded"}, {2, 0, "transition capacity exceeded"}, {2, 1, ""}};
    for (const Case& c : cases) {
        Storage s(c.S, c.T, 1, 4, 1, 1);
        std::string error;
        try {
            check_first_append(s.view());
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
}

// Plants a slot that claims (state, token) but holds no transition, in the
// first free slot of the pair's probe sequence.  The lookup treats it as
// absent; inserting the pair then meets it as a duplicate.
void plant_broken_slot(Storage& s, std::int32_t state, std::int64_t token) {
    AutomatonRow a = s.view().automaton;
    std::uint64_t h = a.hash_slot(state, token);
    while (s.hash_state[h] != -1) h = (h + 1) & static_cast<std::uint64_t>(s.H - 1);
    s.hash_state[h] = state;
    s.hash_token[h] = token;
    s.hash_edge[h] = -1;
    s.used_slots.push_back(static_cast<std::int32_t>(h));
}

void expect_empty_and_clean(const Storage& s) {
    EXPECT_EQ(s.size, 1);
    EXPECT_EQ(s.last, 0);
    EXPECT_EQ(s.edge_count, 0);
    EXPECT_TRUE(s.used_slots.empty());
    for (std::int32_t x : s.hash_state) EXPECT_EQ(x, -1);
    for (std::int64_t v = 0; v < s.S; ++v) {
        EXPECT_EQ(s.head[v], -1) << v;
        EXPECT_EQ(s.left[v], -1) << v;
        EXPECT_EQ(s.right[v], -1) << v;
        EXPECT_EQ(s.parent[v], -1) << v;
        EXPECT_EQ(s.occurrence_size[v], 0) << v;
        EXPECT_EQ(s.frequency[v], 0) << v;
        EXPECT_EQ(s.lazy_size[v], 0) << v;
        EXPECT_EQ(s.lazy_delta[v], 0) << v;
    }
}

// After an error in the middle of an append the row is empty and clean, and a
// stream replayed into it gives the same answers as a fresh row.
void expect_usable_after_failure(Storage& s, const std::vector<std::int64_t>& h) {
    expect_empty_and_clean(s);
    Storage fresh = Storage::for_length(s.L, s.K, s.R);
    for (std::size_t pos = 0; pos < h.size(); ++pos) {
        const Answer a = append(s, h[pos], pos), b = append(fresh, h[pos], pos);
        EXPECT_EQ(a.source, b.source);
        EXPECT_EQ(a.state, b.state);
        EXPECT_EQ(a.frequency, b.frequency);
    }
}

TEST(AdvanceRow, BrokenSlotDuringTheWalkEmptiesTheRow) {
    Storage s = Storage::for_length(16, 2, 2);
    const std::vector<std::int64_t> h = {1, 2, 3, 1, 2};
    for (std::size_t pos = 0; pos < h.size(); ++pos) append(s, h[pos], pos);
    plant_broken_slot(s, s.last, 9);
    EXPECT_EQ(error_of(s, 9, 5), "duplicate suffix automaton transition");
    expect_usable_after_failure(s, {4, 4, 5, 4, 4, 4});
}

TEST(AdvanceRow, BrokenSlotWhileCopyingACloneEmptiesTheClone) {
    // Find a stream whose last token clones a state with at least two
    // transitions, then break the clone's second copied transition.
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 1000; ++trial) {
        std::vector<std::int64_t> h(12);
        for (auto& x : h) x = static_cast<std::int64_t>(rng() % 3);
        Storage probe = Storage::for_length(16, 2, 2);
        for (std::size_t pos = 0; pos + 1 < h.size(); ++pos) append(probe, h[pos], pos);
        Storage s = probe;
        const std::int32_t size_before = probe.size;
        append(probe, h.back(), h.size() - 1);
        if (probe.size != size_before + 2) continue;
        const std::int32_t clone = size_before + 1;
        std::vector<std::int64_t> copied;
        for (std::int32_t e = probe.head[clone]; e != -1; e = probe.edge_next[e]) copied.push_back(probe.edge_token[e]);
        if (copied.size() < 2) continue;
        plant_broken_slot(s, clone, copied.front());  // inserted last, after the clone got its payload
        EXPECT_EQ(error_of(s, h.back(), h.size() - 1), "duplicate suffix automaton transition");
        expect_usable_after_failure(s, h);
        return;
    }
    FAIL() << "no clone with two transitions found";
}

TEST(ResetRow, FullRowBecomesFresh) {
    Storage s = Storage::for_length(20, 2, 3);
    for (std::int64_t pos = 0; pos < s.L; ++pos) append(s, pos % 2 ? 7 : pos % 5, pos);
    s.size = static_cast<std::int32_t>(s.S);  // counters may claim the whole capacity
    CandidateRow row = s.view();
    reset_row(row);
    expect_empty_and_clean(s);
    const Answer first = append(s, 3, 0);
    EXPECT_EQ(first.count, 0);
    EXPECT_EQ(s.size, 2);
    EXPECT_EQ(s.edge_count, 1);
    const Answer second = append(s, 3, 1);
    EXPECT_EQ(second.count, 1);
    EXPECT_EQ(second.source[0], 0);
}

}  // namespace
