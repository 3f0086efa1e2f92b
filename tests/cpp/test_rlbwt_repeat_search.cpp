// Common-suffix lengths over paged histories of every width, against a plain
// symbol-by-symbol comparison, across page boundaries; fingerprint lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "rlbwt/repeat_search.hpp"

namespace {

using namespace tarn::rlbwt;

// Here `a` and `b` are exclusive ends, so a=5, b=3 starts by comparing s[4] with s[2]. Stopping at
// the smaller end keeps both indices from wrapping below zero, and an end of 0 gives length 0.
std::uint64_t naive(const std::vector<std::uint32_t>& s, std::uint64_t a, std::uint64_t b) {
    const std::uint64_t m = std::min(a, b);
    if (a == b) return m;
    std::uint64_t k = 0;
    while (k < m && s[a - 1 - k] == s[b - 1 - k]) ++k;
    return k;
}

// A history of `n` symbols at width `code`: a random prefix, then a long
// repeat of an earlier stretch so that long common suffixes exist.
std::vector<std::uint32_t> make_symbols(std::uint64_t n, std::uint32_t alphabet, std::mt19937_64& rng) {
    std::vector<std::uint32_t> s(n);
    for (std::uint64_t i = 0; i < n; ++i) s[i] = static_cast<std::uint32_t>(rng() % alphabet);
    // The order must ascend: the last few sources lie at or past n / 2 and have to hold their
    // copied values already. `n / 2` must exceed 37 for each source to precede its target.
    for (std::uint64_t i = n / 2; i < n; ++i) s[i] = s[i - n / 2 + 37];
    return s;
}

RlbwtHistory fill(const std::vector<std::uint32_t>& s, SymbolWidth code) {
    RlbwtHistory h;
    // Widening comes before the first write, so even an alphabet of 3 symbols is stored at the
    // wide code under test.
    if (code != kWidth4) install_history(h, code, widen_history(h, code));
    for (std::uint64_t i = 0; i < s.size(); ++i) {
        ensure_history_page(h, i);
        history_write(h, i, s[i]);
        // The length moves only after the write, so it covers written symbols alone.
        h.history_length = i + 1;
    }
    return h;
}

// Each width gets a tiny alphabet, where chance matches are common, and a large one that reaches
// its high bits.
TEST(RlbwtRepeatSearch, CommonSuffixLengthMatchesTheDefinitionAtEveryWidth) {
    std::mt19937_64 rng(5);
    const struct {
        SymbolWidth code;
        std::uint32_t alphabet;
    } cases[] = {{kWidth4, 2},  {kWidth4, 16},    {kWidth8, 3},  {kWidth8, 256},
                 {kWidth16, 5}, {kWidth16, 65536}, {kWidth32, 7}, {kWidth32, 1u << 31}};
    for (const auto& c : cases) {
        const std::vector<std::uint32_t> s = make_symbols(3 * kHistoryPageSymbols + 123, c.alphabet, rng);
        const RlbwtHistory h = fill(s, c.code);
        for (int t = 0; t < 3000; ++t) {
            // The modulus is size + 1 because both the empty prefix and the whole history are
            // valid ends.
            const std::uint64_t a = rng() % (s.size() + 1), b = rng() % (s.size() + 1);
            ASSERT_EQ(common_suffix_length(h, a, b), naive(s, a, b)) << width_code(c.code) << " " << a << " " << b;
        }
        // Pairs inside the repeat share suffixes thousands of symbols long.
        for (std::uint64_t a = s.size() / 2 + 100; a < s.size(); a += 997) {
            // This inverts the copy in `make_symbols`: s[a - 1] came from s[b - 1]. At a = n / 2 +
            // 100, b is 137 and at least 100 symbols match.
            const std::uint64_t b = a - s.size() / 2 + 37;
            ASSERT_EQ(common_suffix_length(h, a, b), naive(s, a, b));
        }
    }
}

TEST(RlbwtRepeatSearch, FingerprintLengthsAgreeWithTheSymbols) {
    std::mt19937_64 rng(9);
    const std::vector<std::uint32_t> s = make_symbols(2 * kHistoryPageSymbols, 4, rng);
    const RlbwtHistory h = fill(s, kWidth8);
    RlbwtConfig config;
    config.max_length = static_cast<std::int64_t>(s.size());
    config.lanes = 2;
    derive_lane_bases(123, 2, config.lane_bases);
    std::vector<std::uint64_t> powers[2], prefix[2];
    RowFingerprints fp;
    for (int j = 0; j < 2; ++j) {
        powers[j].assign(s.size() + 1, 1);
        // Entry k is the base to the power k modulo 2^64, with unsigned wraparound intended.
        for (std::size_t k = 1; k <= s.size(); ++k) powers[j][k] = powers[j][k - 1] * config.lane_bases[j];
        // The config borrows this buffer, so the vector must outlive it and not be resized.
        config.lane_powers[j] = powers[j].data();
        prefix[j].assign(s.size() + 1, 0);
        fp.lane[j] = prefix[j].data();
    }
    for (std::uint64_t i = 0; i < s.size(); ++i) update_fingerprints(config, fp, i, s[i]);
    for (int t = 0; t < 3000; ++t) {
        const std::uint64_t a = rng() % (s.size() + 1), b = rng() % (s.size() + 1);
        ASSERT_EQ(fingerprint_suffix_length(config, fp, h, a, b), naive(s, a, b)) << a << " " << b;
    }
}

TEST(RlbwtRepeatSearch, LaneBasesAreOddDistinctAndAbove256) {
    for (std::uint64_t seed : {0ULL, 1ULL, 7ULL, ~0ULL}) {
        std::uint64_t bases[3];
        derive_lane_bases(seed, 3, bases);
        for (int j = 0; j < 3; ++j) {
            // An odd base is invertible modulo 2^64; powers of an even one would reach zero by the
            // 64th.
            EXPECT_EQ(bases[j] & 1u, 1u);
            EXPECT_GT(bases[j], 256u);
            for (int k = 0; k < j; ++k) EXPECT_NE(bases[j], bases[k]);
        }
    }
    // With seed 0 the first base is the first splitmix64 output with its low bit set.
    std::uint64_t z = 0x9E3779B97F4A7C15ULL;
    // From seed 0 the first state is the increment itself, leaving only the mixing steps.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::uint64_t bases[2];
    derive_lane_bases(0, 2, bases);
    EXPECT_EQ(bases[0], z | 1u);
}

}  // namespace
