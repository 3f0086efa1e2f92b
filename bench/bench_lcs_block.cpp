// Micro-benchmark of LCS blocks: whole-block decode and point reads for each
// encoding and several block sizes, against a plain std::vector<uint32_t>
// (copy for decode, indexed read for point reads).
//
// Usage: bench_lcs_block [milliseconds per measurement, default 20]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "rlbwt/lcs_block.hpp"

namespace {

using tarn::rlbwt::decode_lcs;
using tarn::rlbwt::encode_lcs;
using tarn::rlbwt::lcs_at;
using tarn::rlbwt::lcs_insert_in_place;
using tarn::rlbwt::LcsBlock;
using Clock = std::chrono::steady_clock;

// Timed read loops add their sums here; being volatile, it forces the compiler to keep the reads
// that feed it.
volatile std::uint64_t g_sink = 0;

// Keeps the compiler from discarding a buffer it believes unused.
inline void clobber(const void* p) {
#if defined(__GNUC__)
    // The empty statement emits no instruction, but its memory clobber makes the compiler assume
    // the buffer is read and changed here, so the writes before it must be carried out on every
    // repetition.
    asm volatile("" : : "r"(p) : "memory");
#else
    g_sink = g_sink + reinterpret_cast<std::uintptr_t>(p);
#endif
}

// Least duration of one round in seconds. ns_per_unit runs five rounds, so a measurement at the
// default takes at least 0.1 s.
double budget_seconds = 0.02;

// Best-of-five nanoseconds per unit of `body`, which performs `units` units.
template <class Body>
double ns_per_unit(std::uint64_t units, Body&& body) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        std::uint64_t reps = 0;
        const auto start = Clock::now();
        double elapsed = 0;
        // The body runs at least once, so reps is never zero in the division below. The clock is
        // read after every call, so its cost is part of each figure and weighs most where the body
        // is short, as in the single insertions.
        do {
            body();
            ++reps;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < budget_seconds);
        // For example, 1000 repetitions of 128 units in 0.02 s give 2e7 / 128000 = 156.25 ns per
        // unit. The smallest round is kept because interruptions only add time.
        best = std::min(best, elapsed * 1e9 / static_cast<double>(reps * units));
    }
    return best;
}

struct Shape {
    const char* name;
    // Selects the distribution make_values draws from; the encoding the block really got is
    // printed in the "enc" column.
    std::uint8_t expected_encoding;
    std::uint32_t width;
};

// Encoding 5 appears twice, with widths 2 and 4, to show what the width alone changes.
const Shape kShapes[] = {
    {"4-bit plain", 0, 2},  {"8-bit plain", 1, 2},  {"16-bit plain", 2, 2},  {"32-bit plain", 3, 4},
    {"byte offset", 4, 2},  {"4-bit deltas", 5, 2}, {"8-bit deltas", 6, 2},  {"4-bit deltas w4", 5, 4},
};

std::vector<std::uint32_t> make_values(std::uint8_t encoding, std::size_t k, std::mt19937_64& rng) {
    auto uniform = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    std::vector<std::uint32_t> v(k);
    // Start of the walk for the small deltas. Over 2048 steps of -8 to 7 it stays between 13616
    // and 44336, so it neither goes negative nor outgrows 16 bits.
    std::int64_t cur = 30000;
    for (std::size_t i = 0; i < k; ++i) {
        switch (encoding) {
            case 0: v[i] = static_cast<std::uint32_t>(uniform(0, 15)); break;
            case 1: v[i] = static_cast<std::uint32_t>(uniform(0, 255)); break;
            case 2: v[i] = static_cast<std::uint32_t>(uniform(0, 65535)); break;
            case 3: v[i] = static_cast<std::uint32_t>(uniform(0, 0xFFFFFFFFll)); break;
            // Values of 1000 to 1255 are too large for one byte each, while their spread of 255
            // still fits in one.
            case 4: v[i] = static_cast<std::uint32_t>(1000 + uniform(0, 255)); break;
            case 5:
                cur += uniform(-8, 7);
                v[i] = static_cast<std::uint32_t>(cur);
                break;
            default:
                // Each group of 16 starts at a fresh level, and the steps inside it fit a signed
                // byte.
                cur = i % 16 == 0 ? uniform(1000, 60000) : cur + uniform(-128, 127);
                v[i] = static_cast<std::uint32_t>(cur);
                break;
        }
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 1 ms.
    if (argc > 1) budget_seconds = std::max(1.0, std::atof(argv[1])) / 1000.0;
    // The fixed seed repeats the same values and read positions from run to run with the same
    // standard library.
    std::mt19937_64 rng(12345);
    const std::size_t sizes[] = {128, 256, 1024, 2048};
    constexpr std::size_t kReads = 4096;

    std::printf("%-16s %5s %4s | %9s %9s %6s | %9s %9s %6s\n", "encoding", "k", "enc", "dec ns/v",
                "copy ns/v", "ratio", "at ns", "vec ns", "ratio");
    for (const Shape& shape : kShapes) {
        for (std::size_t k : sizes) {
            const std::vector<std::uint32_t> values = make_values(shape.expected_encoding, k, rng);
            const auto count = static_cast<std::uint32_t>(k);
            LcsBlock block;
            encode_lcs(values.data(), count, count + 1, shape.width, block);

            std::vector<std::uint32_t> out(k);
            decode_lcs(block, count, shape.width, out.data());
            // Checked before anything is timed, so no figures are printed for a block that decodes
            // wrongly.
            if (out != values) {
                std::fprintf(stderr, "round trip failed: %s k=%zu\n", shape.name, k);
                return 1;
            }

            std::vector<std::uint32_t> index(kReads);
            // Positions are drawn ahead of the timing, and both point-read loops use the same
            // ones. Every k here is a power of two, so the remainder favours no position.
            for (auto& j : index) j = static_cast<std::uint32_t>(rng() % k);

            const double decode_ns = ns_per_unit(k, [&] {
                decode_lcs(block, count, shape.width, out.data());
                clobber(out.data());
            });
            const double copy_ns = ns_per_unit(k, [&] {
                std::memcpy(out.data(), values.data(), k * sizeof(std::uint32_t));
                clobber(out.data());
            });
            const double at_ns = ns_per_unit(kReads, [&] {
                std::uint64_t sum = 0;
                for (std::uint32_t j : index) sum += lcs_at(block, j, shape.width);
                // One volatile update per 4096 reads keeps its cost out of the per-read figure.
                g_sink = g_sink + sum;
            });
            const double vec_ns = ns_per_unit(kReads, [&] {
                std::uint64_t sum = 0;
                for (std::uint32_t j : index) sum += values[j];
                g_sink = g_sink + sum;
            });
            std::printf("%-16s %5zu %4d | %9.3f %9.3f %6.1f | %9.3f %9.3f %6.1f\n", shape.name, k,
                        int{block.encoding}, decode_ns, copy_ns, decode_ns / copy_ns, at_ns, vec_ns,
                        at_ns / vec_ns);
        }
    }

    // In-place insertion into a leaf with room for one more value, against
    // std::vector<uint32_t>::insert (which, like the block, moves the tail).
    std::printf("\n%-16s %5s | %9s %9s %6s\n", "in-place insert", "k", "ns/ins", "vec ns", "ratio");
    for (std::uint8_t encoding : {std::uint8_t{0}, std::uint8_t{1}}) {
        // One short of 256 and 2048, so the insertion fills the block up to those sizes.
        for (std::size_t k : {std::size_t{255}, std::size_t{2047}}) {
            const std::vector<std::uint32_t> values = make_values(encoding, k, rng);
            const auto count = static_cast<std::uint32_t>(k);
            LcsBlock prototype;
            encode_lcs(values.data(), count, count + 1, 2, prototype);
            LcsBlock block = prototype;
            std::vector<std::uint32_t> model = values;
            // Room for the extra value up front, so neither assign nor insert reallocates inside
            // the timed loop.
            model.reserve(k + 1);
            const std::uint32_t position = count / 2;
            // Each repetition restores the block (a fixed-size copy, also done
            // for the vector) and inserts in the middle.
            const double insert_ns = ns_per_unit(1, [&] {
                std::memcpy(block.data.data(), prototype.data.data(), prototype.data.size());
                // The inserted 7 fits in 4 bits as well as 8, so it suits both kinds of values.
                // With k = 255 the position is 127 and 128 values move up.
                lcs_insert_in_place(block, count, position, 7);
                clobber(block.data.data());
            });
            const double vec_ns = ns_per_unit(1, [&] {
                model.assign(values.begin(), values.end());
                model.insert(model.begin() + position, 7u);
                clobber(model.data());
            });
            std::printf("%-16s %5zu | %9.2f %9.2f %6.2f\n", encoding == 0 ? "4-bit plain" : "8-bit plain", k,
                        insert_ns, vec_ns, insert_ns / vec_ns);
        }
    }
    return 0;
}
