#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "draft/draft_rows.hpp"
#include "draft/occurrence_index.hpp"
#include "draft/row_block.hpp"

namespace {

using namespace tarn::draft;
using Tokens = std::vector<std::int64_t>;

// Brute force: the longest suffix of h that also ends earlier, its length,
// its earlier ends (most recent first, at most R) and how many there are.
struct Sources {
    std::int64_t length = 0;
    Tokens ends;
    std::int64_t frequency = 0;
};

Sources brute_sources(const Tokens& h, std::int64_t R) {
    const auto p = static_cast<std::int64_t>(h.size());
    auto common = [&](std::int64_t e) {  // common suffix of h[..e] and h[..p-1]
        std::int64_t m = 0;
        while (m <= e && h[e - m] == h[p - 1 - m]) ++m;
        return m;
    };
    Sources s;
    for (std::int64_t e = p - 2; e >= 0; --e) s.length = std::max(s.length, common(e));
    if (s.length == 0) return s;
    for (std::int64_t e = p - 2; e >= 0; --e)
        if (common(e) >= s.length) {
            ++s.frequency;
            if (static_cast<std::int64_t>(s.ends.size()) < R) s.ends.push_back(e);
        }
    return s;
}

// Streams of several shapes: uniform over small and large alphabets, long
// runs, periodic, and copies of earlier stretches with mutations.
Tokens make_stream(int shape, std::mt19937_64& rng, std::int64_t n) {
    Tokens h;
    auto pick = [&](std::int64_t a) { return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(a)); };
    while (static_cast<std::int64_t>(h.size()) < n) {
        switch (shape) {
        case 0: h.push_back(pick(3)); break;
        case 1: h.push_back(pick(50) - 25); break;
        case 2: h.push_back(pick(8) < 7 ? 7 : pick(2)); break;
        case 3: h.push_back(static_cast<std::int64_t>(h.size() % 5) * (h.size() % 17 == 0 ? -1 : 1)); break;
        default:
            if (h.size() > 8 && pick(4) != 0) {
                const std::int64_t from = pick(static_cast<std::int64_t>(h.size()) - 4);
                const std::int64_t len = 1 + pick(12);
                for (std::int64_t i = 0; i < len; ++i) h.push_back(pick(10) == 0 ? pick(30) : h[from + i]);
            } else {
                h.push_back(pick(30) + (pick(5) == 0 ? (std::int64_t{1} << 62) : 0));
            }
        }
    }
    h.resize(n);
    return h;
}

class IndexAgainstBruteForce : public ::testing::TestWithParam<std::tuple<int, int>> {};

// Tokens appended in ragged blocks, each reserved first, so the storage
// grows many times; after every block the sources equal brute force.
TEST_P(IndexAgainstBruteForce, SourcesFollowTheHistory) {
    const auto [shape, R] = GetParam();
    std::mt19937_64 rng(1000 * shape + R);
    const Tokens h = make_stream(shape, rng, 300);
    OccurrenceIndex index(R);
    std::int64_t fed = 0;
    while (fed < 300) {
        const std::int64_t take = std::min<std::int64_t>(300 - fed, 1 + static_cast<std::int64_t>(rng() % 7));
        index.reserve(take);
        for (std::int64_t i = 0; i < take; ++i) index.append(h[fed + i], i + 1 == take);
        fed += take;
        const Tokens prefix(h.begin(), h.begin() + fed);
        const Sources want = brute_sources(prefix, R);
        ASSERT_EQ(index.match_length(), want.length) << fed;
        ASSERT_EQ(Tokens(index.sources().begin(), index.sources().end()), want.ends) << fed;
        ASSERT_EQ(index.match_frequency(), want.frequency) << fed;
        ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), index.history().begin(), index.history().end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, IndexAgainstBruteForce,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3, 4), ::testing::Values(1, 3, 16)));

// Rows long enough for their blocks to be mapped (past 2 MiB), in ragged
// blocks, against brute force now and then.
TEST(OccurrenceIndex, LongRowsFollowTheHistory) {
    for (int shape : {1, 4}) {
        std::mt19937_64 rng(500 + shape);
        const std::int64_t n = 24000;
        const Tokens h = make_stream(shape, rng, n);
        OccurrenceIndex index(16);
        std::int64_t fed = 0, next_check = 1000;
        while (fed < n) {
            const std::int64_t take = std::min<std::int64_t>(n - fed, 1 + static_cast<std::int64_t>(rng() % 9));
            index.reserve(take);
            for (std::int64_t i = 0; i < take; ++i) index.append(h[fed + i], i + 1 == take);
            fed += take;
            if (fed < next_check && fed < n) continue;
            next_check += 5000;
            const Sources want = brute_sources(Tokens(h.begin(), h.begin() + fed), 16);
            ASSERT_EQ(index.match_length(), want.length) << fed;
            ASSERT_EQ(Tokens(index.sources().begin(), index.sources().end()), want.ends) << fed;
            ASSERT_EQ(index.match_frequency(), want.frequency) << fed;
        }
        EXPECT_GT(index.bytes_held(), 2 * RowBlock::kHugePage);
    }
}

// Blocks of every size start zeroed and writable over what was asked; those
// of at least a huge page start on a huge-page boundary; a moved block
// leaves its source empty.
TEST(RowBlock, ZeroedWritableAndAligned) {
    const std::size_t huge = RowBlock::kHugePage;
    for (std::size_t bytes : {std::size_t{1}, std::size_t{4096}, huge / 2, huge - huge / 16, huge - 64, huge,
                              huge + 1, 3 * huge - 4096, 5 * huge + 12345}) {
        RowBlock block(bytes);
        ASSERT_NE(block.data(), nullptr) << bytes;
        ASSERT_GE(block.size(), bytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % 64, 0u) << bytes;
        if (bytes >= huge) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % huge, 0u) << bytes;
        }
        EXPECT_TRUE(std::all_of(block.data(), block.data() + bytes, [](std::byte b) { return b == std::byte{0}; }));
        std::fill_n(block.data(), bytes, std::byte{0x5a});
        EXPECT_EQ(block.data()[bytes - 1], std::byte{0x5a});
        RowBlock moved = std::move(block);
        EXPECT_EQ(block.data(), nullptr);
        EXPECT_EQ(block.size(), 0u);
        EXPECT_EQ(moved.data()[0], std::byte{0x5a});
        block = std::move(moved);
        EXPECT_EQ(block.data()[bytes - 1], std::byte{0x5a});
    }
    EXPECT_EQ(RowBlock(0).data(), nullptr);
}

TEST(OccurrenceIndex, MemoryFollowsTheTokensHeld) {
    std::mt19937_64 rng(3);
    const Tokens h = make_stream(1, rng, 4096);
    OccurrenceIndex index(4);
    const std::size_t empty = index.bytes_held();
    std::size_t at_256 = 0;
    for (std::int64_t i = 0; i < 4096; ++i) {
        index.reserve(1);
        index.append(h[i], true);
        if (i + 1 == 256) at_256 = index.bytes_held();
    }
    const std::size_t at_4096 = index.bytes_held();
    // Sixteen times the tokens: between eight and thirty-two times the bytes.
    EXPECT_GT(at_4096, 8 * at_256);
    EXPECT_LT(at_4096, 32 * at_256);
    index.clear();
    EXPECT_EQ(index.bytes_held(), empty);
    EXPECT_EQ(index.size(), 0);
}

TEST(OccurrenceIndex, MovedIndexKeepsWorking) {
    std::mt19937_64 rng(4);
    const Tokens h = make_stream(4, rng, 200);
    OccurrenceIndex a(5);
    a.reserve(100);
    for (std::int64_t i = 0; i < 100; ++i) a.append(h[i], true);
    OccurrenceIndex b = std::move(a);
    b.reserve(100);
    for (std::int64_t i = 100; i < 200; ++i) b.append(h[i], true);
    const Sources want = brute_sources(h, 5);
    EXPECT_EQ(Tokens(b.sources().begin(), b.sources().end()), want.ends);
    EXPECT_EQ(a.size(), 0);
}

TEST(OccurrenceIndex, RefusesBeyondItsAddressableLength) {
    OccurrenceIndex index(2);
    EXPECT_THROW(index.reserve(OccurrenceIndex::kMaxTokens + 1), std::length_error);
    EXPECT_THROW(index.reserve(-1), std::length_error);
    EXPECT_EQ(index.size(), 0);
}

// Trees: parents first, siblings differ, depth within k, size within the
// budget, and every root-to-node path is read from the history.
TEST(DraftRows, TreesAreWellFormed) {
    for (int shape = 0; shape < 5; ++shape) {
        std::mt19937_64 rng(77 + shape);
        const Tokens h = make_stream(shape, rng, 400);
        DrafterOptions options;
        DraftRows rows(1, options);
        rows.start(0, h.data(), 400);
        for (std::int64_t k : {1, 3, 8}) {
            for (std::int64_t nodes : {1, 4, 16}) {
                rows.check_draft(k, nodes);
                Tokens tokens(nodes), parents(nodes);
                const std::int64_t size = rows.draft_tree_row(0, k, nodes, tokens.data(), parents.data());
                ASSERT_LE(size, nodes);
                std::vector<Tokens> path(size);
                std::set<std::pair<std::int64_t, std::int64_t>> seen;
                for (std::int64_t j = 0; j < size; ++j) {
                    ASSERT_LT(parents[j], j);
                    ASSERT_TRUE(seen.insert({parents[j], tokens[j]}).second);
                    path[j] = parents[j] < 0 ? Tokens{} : path[parents[j]];
                    path[j].push_back(tokens[j]);
                    ASSERT_LE(static_cast<std::int64_t>(path[j].size()), k);
                    bool found = false;
                    for (std::int64_t e = 0; e + static_cast<std::int64_t>(path[j].size()) < 400 && !found; ++e)
                        found = std::equal(path[j].begin(), path[j].end(), h.begin() + e + 1);
                    ASSERT_TRUE(found);
                }
            }
        }
    }
}

TEST(DraftRows, ChecksComeBeforeChanges) {
    DrafterOptions options;
    options.max_length = 10;
    DraftRows rows(2, options);
    const Tokens prompt{1, 2, 1, 2};
    rows.start(0, prompt.data(), 4);
    const Tokens long_prompt(11, 1);
    EXPECT_THROW(rows.check_start(2, long_prompt.data(), 1), std::out_of_range);
    EXPECT_THROW(rows.check_start(0, long_prompt.data(), 11), std::invalid_argument);
    const Tokens negative{1, -1};
    EXPECT_THROW(rows.check_start(1, negative.data(), 2), std::invalid_argument);
    const Tokens block(16, 3);
    const auto rows_of = [&](std::int64_t r) { return block.data() + r * 8; };
    const std::int64_t into_free[2] = {1, 1};
    EXPECT_THROW(rows.check_accept(rows_of, into_free, 1), std::invalid_argument);
    const std::int64_t too_many[2] = {7, 0};
    EXPECT_THROW(rows.check_accept(rows_of, too_many, 8), std::invalid_argument);
    const std::int64_t beyond[2] = {3, 0};
    EXPECT_THROW(rows.check_accept(rows_of, beyond, 2), std::invalid_argument);
    const std::int64_t one[2] = {2, 0};
    EXPECT_THROW(rows.check_accept([&](std::int64_t) { return negative.data(); }, one, 2), std::invalid_argument);
    EXPECT_THROW(rows.check_draft(0, 0), std::invalid_argument);
    EXPECT_EQ(rows.length(0), 4);
    EXPECT_FALSE(rows.busy(1));
    EXPECT_THROW(DraftRows(0, options), std::invalid_argument);
    options.recent = 64;
    EXPECT_THROW(DraftRows(1, options), std::invalid_argument);
    options.recent = 16;
    options.max_length = OccurrenceIndex::kMaxTokens + 1;
    EXPECT_THROW(DraftRows(1, options), std::invalid_argument);
}

TEST(DraftRows, DraftsStayWithinTheRowsRoomAndHistory) {
    DrafterOptions options;
    options.max_length = 8;
    DraftRows rows(3, options);
    const Tokens prompt{1, 2, 3, 1, 2, 3};
    rows.start(0, prompt.data(), 6);  // room for 2
    rows.start(1, prompt.data(), 2);  // a history of 2
    EXPECT_EQ(rows.draft_width(1 << 30), 8);
    EXPECT_EQ(rows.tree_width(3, 1 << 30), 17 * 3);
    EXPECT_EQ(rows.draft_limit(0, 100), 2);
    EXPECT_EQ(rows.draft_limit(1, 100), 1);
    EXPECT_EQ(rows.draft_limit(2, 100), 0);  // free
    rows.check_draft(1 << 30, 1 << 30);
    std::int64_t out[8];
    EXPECT_EQ(rows.draft_row(0, 1 << 30, out), 2);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
}

}  // namespace

namespace {

// Rows reserved one token at a time, the tightest room the index keeps, over
// streams whose automata have the most transitions for their states (binary
// random, the Fibonacci word, runs of one token around a rare one, every
// shape above): no append runs out of room, and the automaton stays within
// the bounds the room is reserved by, S + n - 2 and 3n transitions.
TEST(OccurrenceIndex, RoomOfOneTokenAtATimeHoldsEveryAutomaton) {
    std::vector<Tokens> streams;
    std::mt19937_64 rng(4242);
    Tokens binary, fibonacci{0}, prev{1}, runs;
    for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<std::int64_t>(rng() % 2));
    while (fibonacci.size() < 3000) {
        Tokens next = fibonacci;
        next.insert(next.end(), prev.begin(), prev.end());
        prev = fibonacci;
        fibonacci = next;
    }
    for (int i = 0; i < 3000; ++i) runs.push_back(i % 97 == 0 ? i : 0);
    streams = {binary, fibonacci, runs};
    for (int shape = 0; shape < 5; ++shape) streams.push_back(make_stream(shape, rng, 3000));
    for (const Tokens& h : streams) {
        for (std::int32_t R : {1, 16}) {
            OccurrenceIndex index(R);
            for (std::size_t i = 0; i < 3000 && i < h.size(); ++i) {
                index.reserve(1);
                index.append(h[i], true);
                const auto n = static_cast<std::int64_t>(i + 1);
                ASSERT_LE(index.transitions(), std::max<std::int64_t>(index.states() + n - 2, 0));
                ASSERT_LE(index.transitions(), 3 * n);
            }
            const Sources want = brute_sources(Tokens(h.begin(), h.begin() + 3000), R);
            EXPECT_EQ(Tokens(index.sources().begin(), index.sources().end()), want.ends);
        }
    }
}

// A started row gives back what the worst case of its prompt reserved and
// keeps room for its response, a quarter of the prompt: the response's
// accepts do not enlarge it.
TEST(DraftRows, StartedRowsHoldWhatTheirPromptNeeds) {
    std::mt19937_64 rng(99);
    const Tokens h = make_stream(4, rng, 25000);
    DrafterOptions options;
    DraftRows rows(1, options);
    rows.start(0, h.data(), 20000);
    OccurrenceIndex worst(16);
    worst.reserve(25000);  // the worst case of prompt and response
    const std::size_t held = rows.bytes_held();
    EXPECT_LT(held, worst.bytes_held());
    for (std::int64_t at = 20000; at < 25000; at += 8) {
        const std::int64_t count[1] = {8};
        rows.reserve_accept(count);
        rows.accept_row(0, h.data() + at, 8);
    }
    EXPECT_EQ(rows.length(0), 25000);
    EXPECT_EQ(rows.bytes_held(), held);
}

}  // namespace

// The odds' kinds: each bucket of each feature its own kind, within range;
// a kind learns alone, toward its own acceptance rate, from its prior.
TEST(AcceptanceOdds, KindsSeparateTheirFeaturesAndLearnAlone) {
    std::set<int> kinds;
    const std::int64_t lengths[] = {0, 1, 2, 8, 32};  // one per match-length bucket
    const std::int64_t depths[] = {1, 2, 4};
    const double shares[] = {0.1, 0.3, 0.6, 0.9};
    const std::int64_t supports[] = {1, 2, 4};
    const std::int64_t contexts[] = {1, 2, 4, 8};
    for (bool hit : {false, true}) {
        for (std::int64_t L : lengths)
            for (std::int64_t d : depths) kinds.insert(AcceptanceOdds::after(AcceptanceOdds::sticky_kind(L, d), hit));
        for (double s : shares)
            for (std::int64_t n : supports)
                for (std::int64_t c : contexts)
                    kinds.insert(AcceptanceOdds::after(AcceptanceOdds::vote_kind(s, n, c), hit));
    }
    ASSERT_EQ(static_cast<int>(kinds.size()), AcceptanceOdds::kKinds);
    EXPECT_EQ(*kinds.begin(), 0);
    EXPECT_EQ(*kinds.rbegin(), AcceptanceOdds::kKinds - 1);
    // Values inside a bucket share its kind; larger ones stay in the last.
    EXPECT_EQ(AcceptanceOdds::sticky_kind(7, 3), AcceptanceOdds::sticky_kind(2, 2));
    EXPECT_EQ(AcceptanceOdds::sticky_kind(1000, 50), AcceptanceOdds::sticky_kind(32, 4));
    EXPECT_EQ(AcceptanceOdds::vote_kind(1.0, 16, 500), AcceptanceOdds::vote_kind(0.75, 4, 8));
    EXPECT_NE(AcceptanceOdds::vote_kind(1.0, 1, 8), AcceptanceOdds::vote_kind(1.0, 16, 8));

    AcceptanceOdds odds;
    for (int k = 0; k < AcceptanceOdds::kKinds; ++k) {
        const double prior = AcceptanceOdds::prior(k);
        EXPECT_GT(prior, 0.0);
        EXPECT_LT(prior, 1.0);
        EXPECT_DOUBLE_EQ(odds.chance(k), prior);
    }
    const int alone = AcceptanceOdds::vote_kind(1.0, 1, 8), many = AcceptanceOdds::vote_kind(1.0, 16, 8);
    std::mt19937 rng(3);
    for (int i = 0; i < 4000; ++i) odds.record(alone, rng() % 4 == 0);  // a quarter accepted
    EXPECT_NEAR(odds.chance(alone), 0.25, 0.05);
    for (int k = 0; k < AcceptanceOdds::kKinds; ++k) {
        if (k != alone) {
            EXPECT_DOUBLE_EQ(odds.chance(k), AcceptanceOdds::prior(k));
        }
    }
    for (int i = 0; i < 4000; ++i) odds.record(many, rng() % 10 != 0);  // nine tenths accepted
    EXPECT_NEAR(odds.chance(many), 0.9, 0.05);
    EXPECT_NEAR(odds.chance(alone), 0.25, 0.05);
    odds.reset();
    EXPECT_DOUBLE_EQ(odds.chance(alone), AcceptanceOdds::prior(alone));
}
