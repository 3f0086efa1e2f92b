// Micro-benchmark of a drafter row, compact beside candidate (R = 16), on
// one token stream, without Python: the first `prompt` tokens start the row,
// then the next `more` tokens are generated the way the speculative loop
// does (a draft of up to k tokens, the tokens the stream confirms plus the
// next one accepted).  Prints CPU nanoseconds per generated token of each kind
// (draft and accept calls) and their ratio, the bytes each holds a token, best of `passes` passes taken in
// turns.
//
// Usage: bench_compact_index FILE [prompt 1048576] [more 262144] [k 8]
//        [passes 3] [kinds: both, compact or candidate]
// FILE holds little-endian int64 tokens (a NumPy .npy file is read past its
// header).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "draft/draft_rows.hpp"

namespace {

// The thread's CPU time, which other processes on a loaded machine inflate
// less than the wall-clock time.
double cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

std::vector<std::int64_t> read_tokens(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t skip = 0;
    if (bytes.size() >= 10 && std::memcmp(bytes.data(), "\x93NUMPY", 6) == 0) {
        const std::size_t header = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
        skip = 10 + header;
    }
    std::vector<std::int64_t> tokens((bytes.size() - skip) / 8);
    std::memcpy(tokens.data(), bytes.data() + skip, tokens.size() * 8);
    return tokens;
}

double timed(tarn::draft::Backend kind, const std::vector<std::int64_t>& s, std::size_t prompt,
             std::size_t more, std::int64_t k, std::int64_t& checksum, double& held) {
    tarn::draft::DrafterOptions options;
    options.backend = kind;
    options.max_length = static_cast<std::int64_t>(prompt + more);
    tarn::draft::DraftRows rows(1, options);
    rows.start(0, s.data(), static_cast<std::int64_t>(prompt));
    std::vector<std::int64_t> out(static_cast<std::size_t>(k));
    const double t0 = cpu_ns();
    std::size_t end = prompt;
    while (end < prompt + more) {
        rows.check_draft(k, 0);
        const std::int64_t d = rows.draft_row(0, k, out.data());
        std::int64_t a = 0;
        while (a < d && end + static_cast<std::size_t>(a) + 1 < prompt + more &&
               out[static_cast<std::size_t>(a)] == s[end + static_cast<std::size_t>(a)])
            ++a;
        rows.accept_row(0, s.data() + end, a + 1);
        end += static_cast<std::size_t>(a) + 1;
        checksum += a;
    }
    const double ns = (cpu_ns() - t0) / static_cast<double>(more);
    held = static_cast<double>(rows.bytes_held()) / static_cast<double>(rows.length(0));
    return ns;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [prompt] [more] [k] [passes] [kinds]\n", argv[0]);
        return 2;
    }
    const std::vector<std::int64_t> s = read_tokens(argv[1]);
    std::size_t prompt = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1u << 20;
    std::size_t more = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1u << 18;
    const std::int64_t k = argc > 4 ? std::max<std::int64_t>(1, std::atoll(argv[4])) : 8;
    const int passes = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    const std::string kinds = argc > 6 ? argv[6] : "both";
    if (prompt + more > s.size()) {
        more = s.size() > prompt ? s.size() - prompt : 0;
        prompt = std::min(prompt, s.size());
    }
    if (more == 0) {
        std::fprintf(stderr, "the stream holds %zu tokens\n", s.size());
        return 2;
    }
    using tarn::draft::Backend;
    double best_compact = 1e300, best_candidate = 1e300;
    std::int64_t accepted_compact = 0, accepted_candidate = 0;
    double held_compact = 0, held_candidate = 0;
    for (int pass = 0; pass < passes; ++pass) {
        if (kinds != "compact")
            best_candidate = std::min(best_candidate, timed(Backend::candidate, s, prompt, more, k, accepted_candidate, held_candidate));
        if (kinds != "candidate")
            best_compact = std::min(best_compact, timed(Backend::compact, s, prompt, more, k, accepted_compact, held_compact));
    }
    std::printf("prompt %zu, %zu generated tokens, drafts of up to %lld, best of %d\n", prompt, more,
                static_cast<long long>(k), passes);
    if (kinds != "compact")
        std::printf("candidate  %8.1f ns/token  (accepted %lld; %.1f bytes held a token)\n", best_candidate,
                    static_cast<long long>(accepted_candidate), held_candidate);
    if (kinds != "candidate")
        std::printf("compact    %8.1f ns/token  (accepted %lld; %.1f bytes held a token)\n", best_compact,
                    static_cast<long long>(accepted_compact), held_compact);
    if (kinds == "both") std::printf("compact / candidate %.3f\n", best_compact / best_candidate);
    return 0;
}
