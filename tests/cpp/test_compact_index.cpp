// The compact index's occurrence lists against brute force: the R largest
// PA values of any entry range (the search over the tree's summaries), the
// earlier ends of the history's suffix of every length, and the sources of
// every append, on random, adversarial and copy-heavy streams, over trees of
// both leaf geometries; and compact rows drafting as candidate rows do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "draft/compact_index.hpp"
#include "draft/draft_rows.hpp"
#include "rlbwt/append_step.hpp"
#include "rlbwt/repeat_search.hpp"

namespace {

using Tokens = std::vector<std::int64_t>;

// ---- the reference: earlier ends of the suffix of length L, by comparison

// Ends e < p - 1 with h[e - L + 1 .. e] == h[p - L .. p - 1], most recent
// first, at most R; *frequency counts them all.
Tokens brute_ends(const Tokens& h, std::int64_t L, std::int64_t R, std::int64_t* frequency) {
    const auto p = static_cast<std::int64_t>(h.size());
    Tokens out;
    *frequency = 0;
    if (L <= 0) return out;
    for (std::int64_t e = p - 2; e >= L - 1; --e) {
        if (!std::equal(h.end() - L, h.end(), h.begin() + (e - L + 1))) continue;
        ++*frequency;
        if (static_cast<std::int64_t>(out.size()) < R) out.push_back(e);
    }
    return out;
}

// The longest L whose suffix ends earlier too.
std::int64_t brute_lrs(const Tokens& h) {
    const auto p = static_cast<std::int64_t>(h.size());
    std::int64_t best = 0;
    for (std::int64_t e = p - 2; e >= 0; --e) {
        std::int64_t m = 0;
        while (m <= e && h[e - m] == h[p - 1 - m]) ++m;
        best = std::max(best, m);
    }
    return best;
}

// Streams: uniform over 2 and 40 symbols; mostly one token with rare others
// (one token's occurrences fill whole leaves); a short block repeated with
// rare mutations (long matches occurring many times); copies of earlier
// stretches with mutations and huge tokens; a run, then new tokens.
Tokens make_stream(int shape, std::mt19937_64& rng, std::int64_t n) {
    Tokens h;
    auto pick = [&](std::int64_t a) { return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(a)); };
    const std::int64_t block = 3 + pick(20);
    while (static_cast<std::int64_t>(h.size()) < n) {
        const auto size = static_cast<std::int64_t>(h.size());
        switch (shape) {
            case 0: h.push_back(pick(2)); break;
            case 1: h.push_back(pick(40)); break;
            case 2: h.push_back(pick(16) ? 7 : pick(5)); break;
            case 3: h.push_back(size >= block && pick(50) ? h[size - block] : pick(6)); break;
            case 4:
                if (size > 8 && pick(4)) {
                    const std::int64_t from = pick(size - 4), len = 1 + pick(24);
                    for (std::int64_t i = 0; i < len; ++i) h.push_back(pick(12) ? h[from + i] : pick(30));
                } else {
                    h.push_back(pick(30) + (pick(5) ? 0 : (std::int64_t{1} << 62)));
                }
                break;
            default: h.push_back(size < n / 2 ? 5 : size); break;
        }
    }
    h.resize(static_cast<std::size_t>(n));
    return h;
}

constexpr int kShapes = 6;

// ---- the search over the tree's summaries

// The R largest PA values (above 0, other than `excluded`) of entry ranges,
// against sorting the range: ranges of every size, many covering whole
// leaves and subtrees, over trees of small and large leaves, which keep
// none, a few or many of their largest values.
TEST(CompactIndex, TopEndpointsOfAnyRangeAreTheLargest) {
    using namespace tarn::rlbwt;
    for (const std::int64_t max_length : {std::int64_t{6000}, std::int64_t{1} << 30})
    for (const std::uint32_t kept : {0u, 3u, 16u}) {
        SCOPED_TRACE(kept);
        for (int shape : {1, 2, 4}) {
            std::mt19937_64 rng(31 * shape + (max_length > 6000));
            const std::int64_t n = max_length > 6000 ? 12000 : 5000;
            const Tokens h = make_stream(shape, rng, n);
            RlbwtConfig config;
            config.max_length = max_length;
            RlbwtRow row;
            RlbwtTree fresh(static_cast<std::uint64_t>(max_length) + 1);
            if (kept != 0) fresh.keep_recent(kept);
            construct_row(row, std::move(fresh), false, kHistoryPageSymbols);
            for (std::int64_t i = 0; i < n; ++i) append_token(config, row, RowFingerprints{}, i, h[i]);
            const RlbwtTree& tree = row.tree;
            std::vector<std::uint32_t> pa;
            for (std::uint32_t leaf = tree.first_leaf(); leaf != kNone; leaf = tree.next_leaf(leaf))
                for (std::uint32_t o = 0; o < tree.leaves()[leaf].size; ++o) pa.push_back(tree.entry_endpoint(leaf, o));
            ASSERT_EQ(pa.size(), static_cast<std::size_t>(n + 1));
            ASSERT_GT(tree.leaves().size(), 2u);
            for (int trial = 0; trial < 400; ++trial) {
                std::uint64_t lo = rng() % (n + 1), hi = rng() % (n + 2);
                if (trial % 4 == 0) lo = 0, hi = n + 1;  // everything
                if (lo > hi) std::swap(lo, hi);
                const auto count = static_cast<std::uint32_t>(1 + rng() % 40);
                const std::uint32_t excluded =
                    trial % 3 == 0 ? static_cast<std::uint32_t>(n) : pa[rng() % pa.size()];
                std::vector<std::uint32_t> want;
                for (std::uint64_t i = lo; i < hi; ++i)
                    if (pa[i] != excluded && pa[i] > 0) want.push_back(pa[i]);
                std::sort(want.begin(), want.end(), std::greater<>());
                if (want.size() > count) want.resize(count);
                std::vector<std::uint32_t> got(count);
                got.resize(top_endpoints(tree, lo, hi, excluded, got.data(), count));
                ASSERT_EQ(got, want) << "range [" << lo << ", " << hi << ") count " << count;
            }
        }
    }
}

// Every node keeps the K largest PA values of the entries below it, the
// terminator's implicit one included, largest first: checked against its
// leaves at many steps while leaves and nodes split and the root grows.
TEST(CompactIndex, EveryNodeKeepsTheLargestValuesBelowIt) {
    using namespace tarn::rlbwt;
    for (const std::uint32_t kept : {1u, 5u, 16u}) {
        SCOPED_TRACE(kept);
        std::mt19937_64 rng(kept);
        const std::int64_t n = 40000;
        const Tokens h = make_stream(kept == 5 ? 4 : 1, rng, n);
        RlbwtConfig config;
        config.max_length = n;
        RlbwtRow row;
        RlbwtTree fresh(static_cast<std::uint64_t>(n) + 1);
        fresh.keep_recent(kept);
        construct_row(row, std::move(fresh), false, kHistoryPageSymbols);
        int checks = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            append_token(config, row, RowFingerprints{}, i, h[i], false);
            if (i % 997 != 0 && i + 1 != n) continue;
            const RlbwtTree& tree = row.tree;
            if (tree.root_is_leaf()) continue;
            // The values below each node, gathered from its leaves.
            std::function<void(std::uint32_t, bool, std::vector<std::uint32_t>&)> gather =
                [&](std::uint32_t id, bool leaf, std::vector<std::uint32_t>& into) {
                    if (leaf) {
                        for (std::uint32_t o = 0; o < tree.leaves()[id].size; ++o) into.push_back(tree.entry_endpoint(id, o));
                        return;
                    }
                    const RlbwtNode& node = tree.nodes()[id];
                    for (std::uint32_t c = 0; c < node.child_count; ++c) gather(node.children[c], node.leaf_children != 0, into);
                };
            for (std::uint32_t id = 0; id < tree.nodes().size(); ++id) {
                std::vector<std::uint32_t> below;
                gather(id, false, below);
                ASSERT_EQ(below.size(), tree.nodes()[id].size);
                std::sort(below.begin(), below.end(), std::greater<>());
                below.resize(std::min<std::size_t>(below.size(), kept));
                const std::span<const std::uint32_t> got = tree.node_recent(id);
                ASSERT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), below) << "step " << i << " node " << id;
                ++checks;
            }
        }
        ASSERT_GT(row.tree.nodes().size(), 16u);  // nodes have split
        ASSERT_GT(checks, 100);
    }
}

// The interval around the terminator, found from its leaf, is the one the
// searches from the root find, for every length, at every step, in trees of
// small and large leaves.
TEST(CompactIndex, TheTerminatorsIntervalIsTheOneFoundFromTheRoot) {
    using namespace tarn::rlbwt;
    for (const std::int64_t max_length : {std::int64_t{6000}, std::int64_t{1} << 30}) {
        for (int shape : {1, 2, 4}) {
            std::mt19937_64 rng(17 * shape + (max_length > 6000));
            const std::int64_t n = 5000;
            const Tokens h = make_stream(shape, rng, n);
            RlbwtConfig config;
            config.max_length = max_length;
            RlbwtRow row;
            construct_row(row, RlbwtTree(static_cast<std::uint64_t>(max_length) + 1), false, kHistoryPageSymbols);
            for (std::int64_t i = 0; i < n; ++i) {
                append_token(config, row, RowFingerprints{}, i, h[i], false);
                if (i % 7 != 0 && i + 1 != n) continue;
                const RlbwtTree& tree = row.tree;
                const std::uint64_t t = tree.terminator_position();
                for (std::uint64_t L = 1; L <= row.last_lrs_length + 2; ++L) {
                    const EntryInterval got = terminator_interval(tree, t, L);
                    ASSERT_EQ(got.lo, interval_start(tree, t, L)) << "step " << i << " length " << L;
                    ASSERT_EQ(got.hi, interval_end(tree, t + 1, L)) << "step " << i << " length " << L;
                }
            }
        }
    }
}

// ---- the index

class CompactAgainstBruteForce : public ::testing::TestWithParam<std::tuple<int, int, bool>> {};

// Every append's sources (the R most recent ends of the longest repeated
// suffix, its length and frequency) equal brute force, and now and then the
// ends of the suffix of every length up to one past the longest.
TEST_P(CompactAgainstBruteForce, SourcesAndEndsFollowTheHistory) {
    const auto [shape, R, large] = GetParam();
    std::mt19937_64 rng(100 * shape + R + large);
    const std::int64_t n = 700;
    const Tokens h = make_stream(shape, rng, n);
    // Small leaves fill at 256 entries; large ones hold the whole row.
    tarn::draft::CompactIndex index(large ? tarn::draft::OccurrenceIndex::kMaxTokens : 1000, R);
    Tokens seen;
    for (std::int64_t i = 0; i < n; ++i) {
        const bool emit = i % 7 != 3;
        index.append(h[i], emit);
        seen.push_back(h[i]);
        if (!emit) continue;
        std::int64_t frequency = 0;
        const std::int64_t L = brute_lrs(seen);
        const Tokens want = brute_ends(seen, L, R, &frequency);
        ASSERT_EQ(index.match_length(), want.empty() ? 0 : L) << i;
        ASSERT_EQ(Tokens(index.sources().begin(), index.sources().end()), want) << i;
        ASSERT_EQ(index.match_frequency(), want.empty() ? 0 : frequency) << i;
        if (i % 50 != 0) continue;
        for (std::int64_t length = 0; length <= L + 1; ++length) {
            std::int64_t f = 0, got_f = -1;
            const Tokens w = brute_ends(seen, length, R, &f);
            Tokens got(static_cast<std::size_t>(R));
            got.resize(static_cast<std::size_t>(index.recent_ends(length, got.data(), R, &got_f)));
            ASSERT_EQ(got, w) << i << " length " << length;
            ASSERT_EQ(got_f, f) << i << " length " << length;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CompactAgainstBruteForce,
                         ::testing::Combine(::testing::Range(0, kShapes), ::testing::Values(1, 3, 16),
                                            ::testing::Bool()));

// Longer rows of many leaves, against brute force now and then, for short
// lengths too, whose ends span whole leaves.
TEST(CompactIndex, LongRowsFollowTheHistory) {
    for (int shape = 0; shape < kShapes; ++shape) {
        std::mt19937_64 rng(900 + shape);
        const std::int64_t n = 9000;
        const Tokens h = make_stream(shape, rng, n);
        tarn::draft::CompactIndex index(shape % 2 ? std::int64_t{1} << 21 : 20000, 16);
        for (std::int64_t i = 0; i < n; ++i) {
            index.append(h[i], true);
            if (i % 1500 != 1499) continue;
            const Tokens seen(h.begin(), h.begin() + i + 1);
            std::int64_t frequency = 0;
            const std::int64_t L = brute_lrs(seen);
            const Tokens want = brute_ends(seen, L, 16, &frequency);
            ASSERT_EQ(Tokens(index.sources().begin(), index.sources().end()), want) << shape << " " << i;
            ASSERT_EQ(index.match_frequency(), want.empty() ? 0 : frequency);
            for (std::int64_t length : {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, L / 2, L}) {
                std::int64_t f = 0, got_f = -1;
                const Tokens w = brute_ends(seen, length, 16, &f);
                Tokens got(16);
                got.resize(static_cast<std::size_t>(index.recent_ends(length, got.data(), 16, &got_f)));
                ASSERT_EQ(got, w) << shape << " " << i << " length " << length;
                ASSERT_EQ(got_f, f);
            }
        }
    }
}

// ---- compact rows draft as candidate rows do

// A speculative loop over each stream: every row is started with a prompt,
// then drafts (paths, or trees on odd steps) and accepts what a verifier
// that knows the stream accepts (the longest correct prefix of the draft, or
// of the tree's best path, and the next token).  Compact and candidate rows
// give the same drafts, trees, match lengths and frequencies at every step.
TEST(CompactIndex, CompactRowsDraftAsCandidateRows) {
    using namespace tarn::draft;
    for (int shape = 0; shape < kShapes; ++shape) {
        for (std::int64_t R : {1, 4, 16}) {
            std::mt19937_64 rng(7000 + 10 * shape + R);
            const std::int64_t n = 3000, prompt = 400, batch = 3;
            std::vector<Tokens> streams;
            for (std::int64_t b = 0; b < batch; ++b) streams.push_back(make_stream(b ? 4 : shape, rng, n));
            DrafterOptions candidate_options, compact_options;
            candidate_options.recent = compact_options.recent = R;
            compact_options.backend = Backend::compact;
            DraftRows cand(batch, candidate_options), comp(batch, compact_options);
            std::vector<std::int64_t> at(batch, prompt);
            for (std::int64_t b = 0; b < batch; ++b) {
                cand.start(b, streams[b].data(), prompt);
                comp.start(b, streams[b].data(), prompt);
            }
            for (int step = 0; step < 600; ++step) {
                const std::int64_t k = 1 + step % 8, nodes = step % 2 ? 8 + step % 9 : 0;
                cand.check_draft(k, nodes);
                comp.check_draft(k, nodes);
                for (std::int64_t b = 0; b < batch; ++b) {
                    const Tokens& s = streams[b];
                    if (at[b] >= n - 10) continue;
                    ASSERT_EQ(comp.match_length(b), cand.match_length(b));
                    ASSERT_EQ(comp.match_frequency(b), cand.match_frequency(b));
                    const std::int64_t width = std::max<std::int64_t>(nodes, k);
                    Tokens t1(width), p1(width), t2(width), p2(width);
                    std::int64_t m1, m2;
                    if (nodes) {
                        m1 = cand.draft_tree_row(b, k, nodes, t1.data(), p1.data());
                        m2 = comp.draft_tree_row(b, k, nodes, t2.data(), p2.data());
                    } else {
                        m1 = cand.draft_row(b, k, t1.data());
                        m2 = comp.draft_row(b, k, t2.data());
                    }
                    t1.resize(m1), p1.resize(nodes ? m1 : 0), t2.resize(m2), p2.resize(nodes ? m2 : 0);
                    ASSERT_EQ(t2, t1) << "shape " << shape << " R " << R << " step " << step;
                    ASSERT_EQ(p2, p1);
                    // Accepted: the longest correct path through the draft,
                    // then the stream's next token.
                    std::int64_t good = 0, node = -1;
                    for (bool more = true; more;) {
                        more = false;
                        for (std::int64_t j = 0; j < m1; ++j) {
                            const bool child = nodes ? p1[j] == node : j == good;
                            if (child && t1[j] == s[at[b] + good]) {
                                node = j, ++good, more = true;
                                break;
                            }
                        }
                    }
                    const std::int64_t count = std::min(good + 1, n - at[b]);
                    std::vector<std::int64_t> counts(batch, 0);
                    counts[b] = count;
                    cand.reserve_accept(counts.data());
                    cand.accept_row(b, s.data() + at[b], count);
                    comp.accept_row(b, s.data() + at[b], count);
                    at[b] += count;
                    ASSERT_EQ(comp.sticky(b), cand.sticky(b));
                }
            }
        }
    }
}

}  // namespace
