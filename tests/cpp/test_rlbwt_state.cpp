// The RLBWT state class: rows that grow on their own against brute force,
// row resets, and the storage account against the bytes the state really
// holds on the heap (every allocation of this test binary is counted).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "draft/compact_index.hpp"
#include "rlbwt/rlbwt_state.hpp"

// ---------------------------------------------------------------------------
// Every allocation of the binary carries its size in a header, so that the
// bytes in use are known exactly; a per-thread countdown makes the k-th
// following allocation fail.

namespace {

std::atomic<std::int64_t> g_live_bytes{0};
thread_local int t_fail_countdown = 0;
constexpr std::size_t kHeader = 16;  // keeps the default new alignment

void* counted_new(std::size_t size, bool nothrow) {
    if (t_fail_countdown > 0 && --t_fail_countdown == 0) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    void* raw = std::malloc(size + kHeader);
    if (raw == nullptr) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(raw) = size;
    g_live_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    return static_cast<char*>(raw) + kHeader;
}

void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    void* raw = static_cast<char*>(p) - kHeader;
    g_live_bytes.fetch_sub(static_cast<std::int64_t>(*static_cast<std::size_t*>(raw)), std::memory_order_relaxed);
    std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size, false); }
void* operator new[](std::size_t size) { return counted_new(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size, true); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace {

using tarn::rlbwt::RlbwtState;
using tarn::rlbwt::StorageAccount;
using tarn::rlbwt::TokenDictionary;

std::int64_t live_bytes() { return g_live_bytes.load(std::memory_order_relaxed); }

// What one append must report, by brute force over the history h (the new
// token last): the longest suffix that also ends earlier, the most recent
// such end, and the token after it.
struct Expected {
    std::int64_t answer, source;
    std::uint64_t length;
};

Expected brute_force(const std::vector<std::int64_t>& h) {
    const std::size_t n = h.size();
    std::uint64_t best = 0;
    std::size_t at = 0;
    for (std::size_t j = 1; j < n; ++j) {  // the earlier prefix h[0..j)
        std::uint64_t k = 0;
        while (k < j && h[j - 1 - k] == h[n - 1 - k]) ++k;
        if (k > 0 && k >= best) {
            best = k;
            at = j;
        }
    }
    if (best == 0) return {-1, -1, 0};
    return {h[at], static_cast<std::int64_t>(at) - 1, best};
}

struct Kind {
    const char* name;
    std::uint32_t lanes, vocabulary;
};
constexpr Kind kKinds[] = {{"plain", 0, 0}, {"mc3", 3, 0}, {"compact", 0, 256}};

// Streams that exercise runs, repeats and wide alphabets.
std::vector<std::int64_t> stream(int kind, std::size_t n, std::uint32_t vocabulary, std::mt19937_64& rng) {
    std::vector<std::int64_t> s(n);
    const std::uint64_t alphabet = vocabulary != 0 ? vocabulary : kind == 2 ? 700 : 4;
    for (std::size_t i = 0; i < n; ++i) {
        if (kind == 1 && n >= 30 && i >= n / 3) {
            s[i] = s[i - n / 3 + 5];  // a long repeat of an earlier stretch
        } else if (kind == 3) {
            s[i] = i % 97 < 60 ? 7 : static_cast<std::int64_t>(rng() % alphabet);  // long runs
        } else {
            s[i] = static_cast<std::int64_t>(rng() % alphabet);
        }
        if (vocabulary != 0) s[i] %= vocabulary;
    }
    return s;
}

TEST(RlbwtState, RowsGrowOnTheirOwnAgainstBruteForce) {
    std::mt19937_64 rng(3);
    for (const Kind& k : kKinds) {
        RlbwtState state(3, 1500, k.lanes, 99, k.vocabulary);
        std::vector<std::vector<std::int64_t>> all(3);
        std::vector<std::vector<std::int64_t>> streams;
        for (int r = 0; r < 3; ++r) streams.push_back(stream(r == 0 ? 1 : r == 1 ? 3 : 2, 1200, k.vocabulary, rng));
        // Blocks of different lengths to different rows, interleaved.
        std::vector<std::size_t> done(3, 0);
        while (done[0] < 1200 || done[1] < 1200 || done[2] < 1200) {
            const std::int64_t r = static_cast<std::int64_t>(rng() % 3);
            const std::size_t row = static_cast<std::size_t>(r);
            const std::size_t m = std::min<std::size_t>(1 + rng() % 40, 1200 - done[row]);
            for (std::size_t i = 0; i < m; ++i) {
                const std::int64_t token = streams[row][done[row] + i];
                std::int64_t answer = 0;
                state.extend(r, &token, &answer, 1);
                all[row].push_back(token);
                const Expected want = brute_force(all[row]);
                ASSERT_EQ(answer, want.answer) << k.name << " row " << r << " at " << all[row].size();
                ASSERT_EQ(state.last_source(r), want.source);
                ASSERT_EQ(state.last_lrs_length(r), want.length);
            }
            done[row] += m;
            ASSERT_EQ(state.length(r), done[row]);
        }
    }
}

TEST(RlbwtState, ABlockAnswersAsItsTokensOneByOneAndMayOverwriteThem) {
    std::mt19937_64 rng(8);
    const std::vector<std::int64_t> s = stream(1, 900, 0, rng);
    RlbwtState one(1, 900, 0, 0, 0), block(1, 900, 0, 0, 0);
    std::vector<std::int64_t> single(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) one.append(0, i, &s[i], &single[i], 1);
    std::vector<std::int64_t> cells = s;
    block.append(0, 0, cells.data(), cells.data(), cells.size());
    EXPECT_EQ(cells, single);
    EXPECT_EQ(block.run_count(0), one.run_count(0));
}

TEST(RlbwtState, AnAppendAwayFromTheRowsLengthIsRefused) {
    RlbwtState state(2, 10, 0, 0, 0);
    const std::int64_t token = 4;
    std::int64_t answer = 0;
    for (std::uint64_t start : {1u, 5u}) EXPECT_THROW(state.append(0, start, &token, &answer, 1), std::runtime_error);
    state.append(0, 0, &token, &answer, 1);
    EXPECT_THROW(state.append(0, 0, &token, &answer, 1), std::runtime_error);
    EXPECT_EQ(state.length(0), 1u);
    EXPECT_EQ(state.length(1), 0u);
}

// A first page that starts with room for a few codes and doubles answers as
// whole pages do, through every widening of the history, across page
// boundaries and after a reset.
TEST(RlbwtState, AFirstPageThatGrowsAnswersAsWholePages) {
    std::mt19937_64 rng(12);
    for (const Kind& k : kKinds) {
        for (std::uint32_t first : {1u, 16u, 100u, 4096u}) {
            RlbwtState whole(2, 12000, k.lanes, 21, k.vocabulary);
            RlbwtState grown(2, 12000, k.lanes, 21, k.vocabulary, {first, 0});
            for (int round = 0; round < 2; ++round) {
                for (std::int64_t r = 0; r < 2; ++r) {
                    const std::size_t n = round == 0 ? 9000 : 700;
                    const std::vector<std::int64_t> s = stream(r == 0 ? 2 : 1, n, k.vocabulary, rng);
                    const std::uint64_t base = grown.length(r);
                    ASSERT_EQ(whole.length(r), base);
                    for (std::size_t i = 0; i < n; ++i) {
                        std::int64_t a = 0, b = 0;
                        whole.extend(r, &s[i], &a, 1);
                        grown.extend(r, &s[i], &b, 1);
                        ASSERT_EQ(a, b) << k.name << " first page " << first << " row " << r << " at " << i;
                        ASSERT_EQ(grown.token_at(r, base + i), s[i]) << k.name << " first page " << first << " row " << r;
                        if (i % 97 == 0) {
                            std::int64_t ends_a[16], ends_b[16];
                            std::uint64_t fa = 0, fb = 0;
                            const std::uint64_t length = 1 + i % 3;
                            const std::uint32_t ca = whole.recent_ends(r, length, ends_a, 16, &fa);
                            ASSERT_EQ(grown.recent_ends(r, length, ends_b, 16, &fb), ca);
                            ASSERT_EQ(fa, fb);
                            for (std::uint32_t j = 0; j < ca; ++j) ASSERT_EQ(ends_a[j], ends_b[j]);
                        }
                    }
                    for (std::size_t i = 0; i < n; i += 7) ASSERT_EQ(grown.token_at(r, base + i), s[i]);
                }
                whole.reset_row(round);
                grown.reset_row(round);
                if (round == 1) {
                    whole.reset();
                    grown.reset();
                }
            }
        }
    }
}

TEST(RlbwtState, ResettingOneRowLeavesTheOthers) {
    std::mt19937_64 rng(4);
    for (const Kind& k : kKinds) {
        RlbwtState state(2, 600, k.lanes, 5, k.vocabulary);
        const std::vector<std::int64_t> s = stream(0, 500, k.vocabulary, rng);
        std::vector<std::int64_t> first(s.size()), again(s.size()), other(s.size());
        state.extend(0, s.data(), first.data(), s.size());
        state.extend(1, s.data(), other.data(), s.size());
        const std::uint64_t runs = static_cast<std::uint64_t>(state.run_count(1));
        state.reset_row(0);
        EXPECT_EQ(state.length(0), 0u);
        EXPECT_EQ(state.run_count(0), 1);
        EXPECT_EQ(state.last_source(0), -1);
        EXPECT_EQ(state.length(1), s.size());
        EXPECT_EQ(static_cast<std::uint64_t>(state.run_count(1)), runs);
        state.extend(0, s.data(), again.data(), s.size());
        EXPECT_EQ(again, first) << k.name;
    }
}

// What a row reports, to compare before and after a refused append.
struct Report {
    std::uint64_t length;
    std::int64_t source, runs;
    std::uint64_t lrs;
    std::vector<std::int64_t> pa, lcs, tokens;
    bool operator==(const Report&) const = default;
};

Report report(const RlbwtState& state, std::int64_t row) {
    Report r{state.length(row), state.last_source(row), state.run_count(row), state.last_lrs_length(row), {}, {}, {}};
    const std::size_t n = static_cast<std::size_t>(state.entry_count(row));
    r.pa.resize(n);
    r.lcs.resize(n);
    r.tokens.resize(n);
    std::vector<char> flags(n);
    state.snapshot(row, r.pa.data(), r.lcs.data(), r.tokens.data(), reinterpret_cast<bool*>(flags.data()));
    return r;
}

// Each append is tried with its 1st, 2nd, ... allocation failing, each try
// on a new thread (so that nothing a thread keeps is already there), until
// it succeeds: every refused try leaves the row reporting what it did, and
// the append that succeeds answers as brute force says.
TEST(RlbwtState, AnAllocationFailureAnywhereInAnAppendChangesNothing) {
    std::mt19937_64 rng(12);
    for (const Kind& k : kKinds) {
        RlbwtState state(1, 3000, k.lanes, 2, k.vocabulary);
        std::vector<std::int64_t> h;
        for (std::size_t i = 0; i < 700; ++i) {
            // Repeats, runs, and an alphabet that passes 16 and 256 symbols.
            const std::int64_t token = i % 50 < 20 && i > 60 ? h[i - 37]
                                       : i < 400         ? static_cast<std::int64_t>(rng() % (1 + i / 2))
                                                         : static_cast<std::int64_t>(rng() % 5);
            const std::int64_t t = k.vocabulary != 0 ? token % k.vocabulary : token;
            const Report before = report(state, 0);
            for (int fail = 1;; ++fail) {
                bool refused = false;
                std::int64_t answer = 0;
                std::thread([&] {
                    t_fail_countdown = fail;
                    try {
                        state.extend(0, &t, &answer, 1);
                    } catch (const std::bad_alloc&) {
                        refused = true;
                    }
                    t_fail_countdown = 0;
                }).join();
                if (!refused) {
                    h.push_back(t);
                    const Expected want = brute_force(h);
                    ASSERT_EQ(answer, want.answer) << k.name << " at " << i;
                    ASSERT_EQ(state.last_source(0), want.source);
                    break;
                }
                ASSERT_TRUE(report(state, 0) == before) << k.name << " at " << i << ", allocation " << fail;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The token dictionary against an ordered map of token -> (symbol, count).

struct DictionaryModel {
    std::map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> entries;

    std::uint64_t counts_below(std::int64_t token) const {
        std::uint64_t sum = 0;
        for (auto it = entries.begin(); it != entries.end() && it->first < token; ++it) sum += it->second.second;
        return sum;
    }
};

// One occurrence of `token`: the dictionary and the model agree on whether
// it is known, its symbol and the counts ordered below it, before and after.
void occur(TokenDictionary& d, DictionaryModel& m, std::int64_t token) {
    TokenDictionary::Place at = d.find(token);
    const auto it = m.entries.find(token);
    ASSERT_EQ(at.found, it != m.entries.end()) << token;
    ASSERT_EQ(d.counts_below(at), m.counts_below(token)) << token;
    if (!at.found) {
        const std::uint32_t symbol = static_cast<std::uint32_t>(m.entries.size());
        ASSERT_EQ(d.size(), symbol);
        at = d.insert(at, d.reserve(at, token), token);
        m.entries[token] = {symbol, 0};
    }
    ASSERT_TRUE(at.found);
    ASSERT_EQ(d.entry(at).symbol, m.entries[token].first);
    ASSERT_EQ(d.token(d.entry(at).symbol), token);
    ASSERT_EQ(d.entry(at).count, m.entries[token].second);
    if (d.count_needs_room(at)) d.install(d.reserve_wider_entries());
    d.count_added(at);
    ++m.entries[token].second;
    ASSERT_EQ(d.size(), m.entries.size());
}

TEST(TokenDictionary, AgreesWithAnOrderedMapOverManyBlocks) {
    std::mt19937_64 rng(21);
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Ascending and descending tokens (every insertion at one end of the
    // order), random ones from a wide range, and a small alphabet repeated.
    const std::vector<std::vector<std::int64_t>> streams = [&] {
        std::vector<std::vector<std::int64_t>> out(4);
        for (std::int64_t i = 0; i < 3000; ++i) out[0].push_back(i * 3 - 4000);
        for (std::int64_t i = 0; i < 3000; ++i) out[1].push_back(kMax - i);
        for (int i = 0; i < 6000; ++i) out[2].push_back(static_cast<std::int64_t>(rng() % 4000) - 2000);
        for (int i = 0; i < 3000; ++i) out[3].push_back(i % 7 == 0 ? kMin : static_cast<std::int64_t>(rng() % 300));
        return out;
    }();
    for (const std::vector<std::int64_t>& s : streams) {
        TokenDictionary d;
        DictionaryModel m;
        for (std::int64_t token : s) ASSERT_NO_FATAL_FAILURE(occur(d, m, token));
        // Every token, known or not, between and beyond the known ones.
        for (const auto& [token, value] : m.entries) {
            for (std::int64_t probe : {token, token == kMin ? token : token - 1, token == kMax ? token : token + 1}) {
                const TokenDictionary::Place at = d.find(probe);
                ASSERT_EQ(at.found, m.entries.count(probe) == 1);
                ASSERT_EQ(d.counts_below(at), m.counts_below(probe));
            }
        }
        const std::int64_t before = live_bytes();
        d.clear();
        EXPECT_EQ(d.size(), 0u);
        EXPECT_EQ(d.bytes(), 0u);
        EXPECT_LE(live_bytes(), before);
    }
}

// Every symbol's token, every known token's place and count, and the
// counts below each known token and its neighbours, against the model.
void agree_on_everything(const TokenDictionary& d, const DictionaryModel& m) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    ASSERT_EQ(d.size(), m.entries.size());
    for (const auto& [token, value] : m.entries) {
        ASSERT_EQ(d.token(value.first), token);
        const TokenDictionary::Place at = d.find(token);
        ASSERT_TRUE(at.found) << token;
        ASSERT_EQ(d.entry(at).symbol, value.first);
        ASSERT_EQ(d.entry(at).count, value.second);
        for (std::int64_t probe : {token, token == kMin ? token : token - 1, token == kMax ? token : token + 1}) {
            const TokenDictionary::Place near = d.find(probe);
            ASSERT_EQ(near.found, m.entries.count(probe) == 1) << probe;
            ASSERT_EQ(d.counts_below(near), m.counts_below(probe)) << probe;
        }
    }
}

// Tokens of 32 bits, then from some point on tokens that need 64: the
// dictionary answers alike before, at and after the first token past 32
// bits, whether the token array is full when it arrives or not.
TEST(TokenDictionary, AgreesWithAnOrderedMapAcrossThe32BitBoundary) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t k31 = std::int64_t{1} << 31;
    const std::vector<std::int64_t> narrow_edges = {k31 - 1, -k31, k31 - 2, -k31 + 1, 0, -1, 1};
    const std::vector<std::int64_t> wide_edges = {k31, -k31 - 1, kMin, kMax, kMin + 1, kMax - 1, k31 + 1, -k31 - 2};
    std::mt19937_64 rng(23);
    // The first token past 32 bits comes after `narrow` distinct narrow
    // tokens (the token array is full at 4, 8, 12, ..., 40, 45, ...).
    for (std::size_t narrow : {0, 1, 3, 4, 5, 8, 11, 12, 13, 40, 45, 130, 700}) {
        for (std::int64_t first_wide : wide_edges) {
            std::vector<std::int64_t> s;
            for (std::size_t i = 0; s.size() < narrow; ++i) {
                s.push_back(i < narrow_edges.size() ? narrow_edges[i]
                                                    : static_cast<std::int64_t>(rng() % (std::uint64_t{1} << 32)) - k31);
            }
            s.push_back(first_wide);
            // Then narrow and wide tokens mixed, new ones and repeats.
            for (int i = 0; i < 300; ++i) {
                const std::uint64_t r = rng();
                s.push_back(r % 4 == 0   ? wide_edges[r / 4 % wide_edges.size()]
                            : r % 4 == 1 ? static_cast<std::int64_t>(r >> 2)
                            : r % 4 == 2 ? narrow_edges[r / 4 % narrow_edges.size()]
                                         : s[r / 4 % s.size()]);
            }
            TokenDictionary d;
            DictionaryModel m;
            for (std::size_t i = 0; i < s.size(); ++i) {
                ASSERT_NO_FATAL_FAILURE(occur(d, m, s[i])) << narrow << " " << first_wide << " at " << i;
                for (const auto& [token, value] : m.entries) ASSERT_EQ(d.token(value.first), token);
                if (i + 1 == narrow || i == narrow) {
                    ASSERT_NO_FATAL_FAILURE(agree_on_everything(d, m));
                }
            }
            ASSERT_NO_FATAL_FAILURE(agree_on_everything(d, m)) << narrow << " " << first_wide;
            // Cleared, the dictionary takes the narrow tokens as a new one
            // does, holding as much.
            d.clear();
            TokenDictionary fresh;
            DictionaryModel again, model_of_fresh;
            for (std::size_t i = 0; i < narrow; ++i) {
                ASSERT_NO_FATAL_FAILURE(occur(d, again, s[i]));
                ASSERT_NO_FATAL_FAILURE(occur(fresh, model_of_fresh, s[i]));
            }
            ASSERT_NO_FATAL_FAILURE(agree_on_everything(d, again));
            ASSERT_EQ(d.bytes(), fresh.bytes()) << narrow << " " << first_wide;
        }
    }
}

// The bytes held are the bytes counted, for tokens of 32 bits throughout
// and for a stream whose tokens need 64 bits from some point on; every
// allocation of a reservation fails once, and a refused reservation (the
// widening of the token array too) leaves the dictionary as it was.
TEST(TokenDictionary, HoldsWhatItCountsAndARefusedReservationChangesNothing) {
    for (const bool widens : {false, true}) {
        std::mt19937_64 rng(22);
        const std::int64_t start = live_bytes();
        auto* d = new TokenDictionary;
        std::int64_t held = live_bytes() - start;  // the model's bytes left out
        DictionaryModel m;
        for (int i = 0; i < 2000; ++i) {
            std::int64_t token = static_cast<std::int64_t>(rng() % 100000);
            if (widens && i == 700) token = -(std::int64_t{1} << 31) - 1;
            if (widens && i > 700 && i % 3 == 0) token = static_cast<std::int64_t>(rng());
            TokenDictionary::Place at = d->find(token);
            if (!at.found) {
                for (int fail = 1;; ++fail) {
                    const std::int64_t before = live_bytes();
                    t_fail_countdown = fail;
                    bool refused = false;
                    try {
                        TokenDictionary::Room room = d->reserve(at, token);
                        t_fail_countdown = 0;
                        at = d->insert(at, std::move(room), token);
                    } catch (const std::bad_alloc&) {
                        refused = true;
                    }
                    t_fail_countdown = 0;
                    held += live_bytes() - before;
                    if (!refused) break;
                    ASSERT_EQ(d->size(), m.entries.size());
                    ASSERT_FALSE(d->find(token).found);
                    ASSERT_EQ(d->counts_below(d->find(token)), m.counts_below(token));
                    if (i == 700 || i % 97 == 0) {
                        ASSERT_NO_FATAL_FAILURE(agree_on_everything(*d, m)) << i;
                    }
                }
                m.entries[token] = {static_cast<std::uint32_t>(m.entries.size()), 0};
            }
            d->count_added(at);
            ++m.entries[token].second;
            ASSERT_EQ(static_cast<std::uint64_t>(held), d->bytes() + sizeof(TokenDictionary)) << i;
        }
        ASSERT_NO_FATAL_FAILURE(agree_on_everything(*d, m));
        // Blocks grow a few entries at a time and the token array by an
        // eighth, so that little of what is held stands empty: an entry (8
        // bytes) and its token (4 bytes while every token fits in 32 bits,
        // else 8) take most of it.
        EXPECT_LE(d->bytes(), (widens ? 20 : 16) * d->size() + 512);
        const std::int64_t with_model = live_bytes();
        delete d;
        EXPECT_EQ(with_model - live_bytes(), held) << "the dictionary releases everything it holds";
    }
}

// One occurrence of `token` as an append makes it: a new token is reserved
// and inserted, an occurrence whose count needs wider entries reserves and
// installs them first.
TokenDictionary::Place append_occurrence(TokenDictionary& d, std::int64_t token) {
    TokenDictionary::Place at = d.find(token);
    if (!at.found) {
        at = d.insert(at, d.reserve(at, token), token);
    } else if (d.count_needs_room(at)) {
        d.install(d.reserve_wider_entries());
    }
    d.count_added(at);
    return at;
}

// Every known token's symbol, count and place, and the counts ordered below
// each known token and beside it, against a sorted copy of the model (fast
// enough for tens of thousands of entries).
void agree_in_bulk(const TokenDictionary& d, const std::map<std::int64_t, std::pair<std::uint32_t, std::uint64_t>>& m) {
    ASSERT_EQ(d.size(), m.size());
    std::uint64_t below = 0;
    for (const auto& [token, value] : m) {
        const TokenDictionary::Place at = d.find(token);
        ASSERT_TRUE(at.found) << token;
        ASSERT_EQ(d.entry(at).symbol, value.first) << token;
        ASSERT_EQ(d.entry(at).count, value.second) << token;
        ASSERT_EQ(d.token(value.first), token);
        ASSERT_EQ(d.counts_below(at), below) << token;
        if (m.count(token + 1) == 0) {
            const TokenDictionary::Place after = d.find(token + 1);
            ASSERT_FALSE(after.found);
            ASSERT_EQ(d.counts_below(after), below + value.second) << token + 1;
        }
        below += value.second;
    }
}

// The entries are of 16 bits until the 65,537th distinct token (its symbol
// id needs 17 bits) or the 65,536th occurrence of one token; the dictionary
// answers alike on both sides of either, and the wider entries are
// reserved before anything changes: a refused reservation leaves it as it
// was.
TEST(TokenDictionary, EntriesWidenPastSixteenBitSymbolsOrCounts) {
    std::mt19937_64 rng(24);
    for (const bool by_count : {false, true}) {
        SCOPED_TRACE(by_count ? "a count passes 65,535" : "a symbol id passes 65,535");
        TokenDictionary d;
        std::map<std::int64_t, std::pair<std::uint32_t, std::uint64_t>> m;
        std::vector<std::int64_t> sequence;
        sequence.reserve(200000);
        auto occur_once = [&](std::int64_t token) {
            sequence.push_back(token);
            append_occurrence(d, token);
            auto [it, fresh] = m.try_emplace(token, static_cast<std::uint32_t>(m.size()), 0);
            ++it->second.second;
        };
        const std::uint64_t narrow_bytes_per_entry = [&] {
            for (int i = 0; i < 3000; ++i) occur_once(static_cast<std::int64_t>(rng() % 1000000) - 500000);
            return d.bytes() / d.size();
        }();
        if (by_count) {
            // One token past 65,535 occurrences, between others.
            const std::int64_t hot = m.begin()->first;
            while (m[hot].second < 65534) occur_once(hot);
            ASSERT_NO_FATAL_FAILURE(agree_in_bulk(d, m));
            occur_once(hot);  // the count reaches 65,535, still 16 bits
            const TokenDictionary::Place at = d.find(hot);
            ASSERT_TRUE(d.count_needs_room(at));
            // A refused widening changes nothing.
            const std::uint64_t bytes = d.bytes();
            t_fail_countdown = 2;
            EXPECT_THROW((void)d.reserve_wider_entries(), std::bad_alloc);
            t_fail_countdown = 0;
            EXPECT_EQ(d.bytes(), bytes);
            ASSERT_NO_FATAL_FAILURE(agree_in_bulk(d, m));
            for (int i = 0; i < 20; ++i) occur_once(hot);
        } else {
            // Distinct tokens up to and past 65,536 of them.
            while (m.size() < 65536) occur_once(static_cast<std::int64_t>(rng() % 4000000000) - 2000000000);
            ASSERT_NO_FATAL_FAILURE(agree_in_bulk(d, m));
            std::int64_t next = 0;
            while (m.count(next) == 1) ++next;
            const TokenDictionary::Place at = d.find(next);
            const std::uint64_t bytes = d.bytes();
            t_fail_countdown = 3;
            EXPECT_THROW((void)d.reserve(at, next), std::bad_alloc);
            t_fail_countdown = 0;
            ASSERT_NO_FATAL_FAILURE(agree_in_bulk(d, m));
            EXPECT_LE(d.bytes(), bytes + 64) << "only the directory's room may grow";
            occur_once(next);  // symbol 65,536
        }
        ASSERT_NO_FATAL_FAILURE(agree_in_bulk(d, m));
        for (int i = 0; i < 3000; ++i) {
            const std::int64_t token = static_cast<std::int64_t>(rng() % 1000000) - 500000;
            occur_once(i % 2 == 0 ? token : m.begin()->first);
        }
        ASSERT_NO_FATAL_FAILURE(agree_in_bulk(d, m));
        // While narrow an entry and its token took about 8 bytes; wide, 12.
        EXPECT_LE(narrow_bytes_per_entry, 10u);
        EXPECT_GE(d.bytes() / d.size(), 12u);
        // What a dictionary built by the same occurrences holds is what it counts.
        const std::int64_t before = live_bytes();
        {
            TokenDictionary again;
            for (std::int64_t token : sequence) append_occurrence(again, token);
            EXPECT_EQ(static_cast<std::uint64_t>(live_bytes() - before), again.bytes());
            EXPECT_EQ(again.bytes(), d.bytes());
        }
        EXPECT_EQ(live_bytes(), before);
    }
}

TEST(RlbwtState, RowCountsNoVectorCanHoldAreMemoryFailures) {
    EXPECT_THROW(RlbwtState(std::int64_t{1} << 55, 10, 0, 0, 0), std::bad_alloc);
    EXPECT_THROW(RlbwtState(std::int64_t{1} << 62, 10, 3, 0, 0), std::bad_alloc);
}

// ---------------------------------------------------------------------------
// The storage account.

TEST(RlbwtStateAccount, ANewStateHoldsOneEmptyLeafPerRow) {
    for (const Kind& k : kKinds) {
        const RlbwtState state(5, 100, k.lanes, 1, k.vocabulary);
        const StorageAccount a = state.account();
        EXPECT_EQ(a.history.value, 0u);
        EXPECT_EQ(a.dictionary.value, k.vocabulary != 0 ? 5u * 1088u : 0u);
        EXPECT_EQ(a.bwt.value, 5u * 64u);      // 128 slots of 4 bits
        EXPECT_EQ(a.pa.value, 5u * (16u + 8u));  // 128 slots of 1 bit, plus the load pad
        EXPECT_EQ(a.state.value, 0u);
        // Per lane, each row's fingerprints and the powers: max_length + 1 slots each.
        EXPECT_GE(a.outside.value, k.lanes * (5u + 1u) * 101u * 8u);
    }
}

// A new row's one leaf has the first capacity of the row's geometry: 128
// slots while PA values need at most 20 bits (max_length below 2^20), 1024
// beyond; its symbols take 4 bits, its PA values 1 bit plus the 8-byte load
// pad.
TEST(RlbwtStateAccount, ANewStateHoldsTheFirstLeafOfItsRowsGeometry) {
    struct Case {
        std::int64_t max_length;
        std::uint64_t first_capacity;
    };
    for (const Case& c : {Case{1, 128}, Case{100, 128}, Case{10000, 128}, Case{65536, 128},
                          Case{(std::int64_t{1} << 20) - 1, 128}, Case{std::int64_t{1} << 20, 1024}}) {
        const RlbwtState state(3, c.max_length, 0, 0, 0);
        const StorageAccount a = state.account();
        EXPECT_EQ(a.bwt.value, 3u * (c.first_capacity / 2)) << c.max_length;
        EXPECT_EQ(a.pa.value, 3u * (c.first_capacity / 8 + 8)) << c.max_length;
    }
}

// The PA width is the bit length of the newest endpoint: after k tokens
// the implicit terminator value is k, so a row of 2^b tokens has b + 1-bit
// values.
TEST(RlbwtStateAccount, PaValuesTakeTheBitsOfTheNewestEndpoint) {
    const std::vector<std::int64_t> tokens(64, 3);
    std::vector<std::int64_t> answers(tokens.size());
    for (std::size_t k : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 15u, 16u, 17u, 63u, 64u}) {
        RlbwtState state(1, 100, 0, 0, 0);  // one leaf of 128 slots
        state.extend(0, tokens.data(), answers.data(), k);
        EXPECT_EQ(state.account().pa.value, 128u * tarn::rlbwt::bit_length(k) / 8 + 8) << k << " tokens";
    }
}

// What a state holds on the heap, measured around its whole life so far.
struct Measured {
    std::int64_t held;
    std::uint64_t counted;
};

Measured measure(const Kind& k, std::int64_t rows, std::int64_t max_length, int kind, std::size_t tokens,
                 std::mt19937_64& rng, std::uint32_t first_page = tarn::rlbwt::kHistoryPageSymbols,
                 std::uint32_t recent_kept = 0) {
    std::vector<std::vector<std::int64_t>> streams;
    for (std::int64_t r = 0; r < rows; ++r) streams.push_back(stream(kind, tokens, k.vocabulary, rng));
    std::vector<std::int64_t> answers(tokens);
    const std::int64_t before = live_bytes();
    auto* state = new RlbwtState(rows, max_length, k.lanes, 11, k.vocabulary, {first_page, recent_kept});
    for (std::int64_t r = 0; r < rows; ++r)
        state->extend(r, streams[static_cast<std::size_t>(r)].data(), answers.data(), tokens);
    const std::int64_t held = live_bytes() - before;
    const std::uint64_t counted = state->account().total() + sizeof(RlbwtState);
    delete state;
    EXPECT_EQ(live_bytes(), before) << "a state releases everything it holds";
    return {held, counted};
}

TEST(RlbwtStateAccount, CountsExactlyWhatTheStateHolds) {
    std::mt19937_64 rng(6);
    for (const Kind& k : kKinds) {
        for (int kind = 0; kind < 4; ++kind) {
            for (std::size_t tokens : {0u, 1u, 300u, 5000u}) {
                const Measured m = measure(k, 3, 6000, kind, tokens, rng);
                EXPECT_EQ(static_cast<std::uint64_t>(m.held), m.counted)
                    << k.name << " stream " << kind << " tokens " << tokens;
            }
        }
    }
}

TEST(RlbwtStateAccount, CountsExactlyWithAFirstPageThatGrowsAndLeavesThatKeepTheirLargestValues) {
    std::mt19937_64 rng(8);
    for (const Kind& k : kKinds) {
        for (int kind = 0; kind < 4; ++kind) {
            for (std::size_t tokens : {0u, 1u, 17u, 300u, 5000u}) {
                for (std::uint32_t recent_kept : {0u, 16u}) {
                    const Measured m = measure(k, 3, 6000, kind, tokens, rng, 16, recent_kept);
                    EXPECT_EQ(static_cast<std::uint64_t>(m.held), m.counted)
                        << k.name << " stream " << kind << " tokens " << tokens << " kept " << recent_kept;
                }
            }
        }
    }
}

TEST(RlbwtStateAccount, AShortRowWithAFirstPageThatGrowsHoldsLess) {
    std::mt19937_64 rng(9);
    for (const Kind& k : kKinds) {
        const Measured whole = measure(k, 2, 6000, 2, 100, rng);
        const Measured grown = measure(k, 2, 6000, 2, 100, rng, 64);
        // 100 codes of 8 bits in a first page of 128 codes, not 4096.
        using tarn::rlbwt::history_page_bytes;
        using tarn::rlbwt::kWidth8;
        EXPECT_EQ(whole.counted - grown.counted, 2 * (history_page_bytes(kWidth8) - history_page_bytes(kWidth8, 128)))
            << k.name;
        EXPECT_EQ(whole.held - grown.held, static_cast<std::int64_t>(whole.counted - grown.counted)) << k.name;
    }
}

// A drafter's compact row counts exactly what it holds, started, grown and
// cleared, and a started row holds under 4 KB.
TEST(CompactIndexAccount, CountsExactlyWhatARowHolds) {
    std::mt19937_64 rng(10);
    for (const std::int64_t max_length : {std::int64_t{5000}, std::int64_t{1} << 20}) {
        for (const std::size_t tokens : {0u, 4u, 100u, 5000u}) {
            const std::vector<std::int64_t> s = stream(2, tokens, 0, rng);
            const std::int64_t before = live_bytes();
            auto* index = new tarn::draft::CompactIndex(max_length, 16);
            for (std::size_t i = 0; i < tokens; ++i) index->append(s[i], i + 1 == tokens);
            EXPECT_EQ(static_cast<std::size_t>(live_bytes() - before), index->bytes_held())
                << "max_length " << max_length << " tokens " << tokens;
            if (tokens <= 4) {
                EXPECT_LE(index->bytes_held(), 4096u) << "max_length " << max_length;
            }
            index->clear();
            EXPECT_EQ(static_cast<std::size_t>(live_bytes() - before), index->bytes_held()) << "cleared";
            delete index;
            EXPECT_EQ(live_bytes(), before);
        }
    }
}

TEST(RlbwtStateAccount, CountsExactlyAfterAResetAndInTheLargeGeometry) {
    std::mt19937_64 rng(7);
    const std::vector<std::int64_t> s = stream(2, 3000, 0, rng);
    std::vector<std::int64_t> answers(s.size());
    const std::int64_t before = live_bytes();
    auto* state = new RlbwtState(2, 2000000, 0, 0, 0);
    state->extend(0, s.data(), answers.data(), s.size());
    state->reset();
    state->extend(1, s.data(), answers.data(), 1000);
    EXPECT_EQ(static_cast<std::uint64_t>(live_bytes() - before), state->account().total() + sizeof(RlbwtState));
    delete state;
}

}  // namespace
