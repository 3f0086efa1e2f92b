// Micro-benchmark of the RLBWT tree of a row: nanoseconds per insertion
// (PA promotion, prepare, symbol widening, commit), nanoseconds per rank at
// the terminator, and bytes of tree storage per entry, for a few streams in
// both leaf geometries.
//
// A first pass appends the stream the way the append step does (LF position
// from a count of smaller symbols plus rank, neighbour LCS values by
// comparing the history backwards) and records every insertion; the timed
// pass replays the recorded insertions into a fresh tree.
//
// Usage: bench_rlbwt_tree [entries, default 1000000] [text file]
// Without a text file the text-like stream is built from a fixed vocabulary
// with repeated passages.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "rlbwt/rlbwt_tree.hpp"

namespace {

using namespace tarn::rlbwt;
using Clock = std::chrono::steady_clock;

struct Recorded {
    std::uint64_t p;
    std::uint32_t symbol;
    std::uint32_t lcs_new;
    std::uint32_t lcs_successor;
    bool has_successor;
};

std::uint32_t common_suffix(const std::vector<std::uint32_t>& s, std::uint32_t a, std::uint32_t b) {
    std::uint32_t k = 0;
    const std::uint32_t m = std::min(a, b);
    while (k < m && s[a - 1 - k] == s[b - 1 - k]) ++k;
    return k;
}

std::uint32_t entry_endpoint_at(const RlbwtTree& tree, std::uint64_t p) {
    const EntryLocation at = tree.locate(p);
    return tree.entry_endpoint(at.leaf, at.offset);
}

void insert(RlbwtTree& tree, const Recorded& r, std::uint32_t endpoint) {
    const std::uint32_t v = bit_length(endpoint);
    if (v > tree.pa_width()) tree.promote_pa(v);
    PreparedInsertion prepared = tree.prepare(r.p, r.symbol, r.lcs_new, r.has_successor, r.lcs_successor);
    const SymbolWidth code = width_code_for_symbol(r.symbol);
    if (code > tree.symbol_width()) tree.widen_symbols(code, &prepared);
    tree.commit(std::move(prepared));
}

// Appends the stream, recording each insertion. Symbols are the stream's
// values, ordered by value.
std::vector<Recorded> record(const std::vector<std::uint32_t>& stream, std::uint64_t capacity, double& rank_ns) {
    RlbwtTree tree(capacity);
    std::vector<std::uint32_t> s;
    s.reserve(stream.size());
    std::vector<std::uint64_t> smaller_count;  // per symbol, occurrences so far
    std::uint32_t max_symbol = 0;
    for (std::uint32_t c : stream) max_symbol = std::max(max_symbol, c);
    // Fenwick tree over symbol counts for C.
    std::vector<std::uint64_t> fenwick(static_cast<std::size_t>(max_symbol) + 2, 0);
    auto prefix = [&](std::uint32_t c) {  // occurrences of symbols < c
        std::uint64_t sum = 0;
        for (std::size_t i = c; i > 0; i -= i & (~i + 1)) sum += fenwick[i];
        return sum;
    };
    auto bump = [&](std::uint32_t c) {
        for (std::size_t i = std::size_t{c} + 1; i < fenwick.size(); i += i & (~i + 1)) ++fenwick[i];
    };
    std::vector<Recorded> out;
    out.reserve(stream.size());
    double rank_seconds = 0;
    for (std::uint32_t c : stream) {
        const std::uint32_t n = static_cast<std::uint32_t>(s.size());
        const auto t0 = Clock::now();
        const std::uint64_t r = tree.rank(c, tree.terminator_position());
        rank_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        const std::uint64_t p = 1 + prefix(c) + r;
        s.push_back(c);
        Recorded rec{p, c, 0, 0, p < std::uint64_t{n} + 1};
        if (p > 0) rec.lcs_new = common_suffix(s, n + 1, entry_endpoint_at(tree, p - 1));
        if (rec.has_successor) rec.lcs_successor = common_suffix(s, n + 1, entry_endpoint_at(tree, p));
        insert(tree, rec, n + 1);
        bump(c);
        out.push_back(rec);
    }
    rank_ns = rank_seconds * 1e9 / static_cast<double>(stream.size());
    return out;
}

std::uint64_t tree_bytes(const RlbwtTree& tree) {
    const RlbwtTree::Bytes b = tree.bytes();
    return sizeof(RlbwtTree) + b.arenas + b.bwt + b.pa + b.lcs + b.histograms;
}

void run(const char* name, const std::vector<std::uint32_t>& stream, std::uint64_t capacity) {
    double rank_ns = 0;
    const std::vector<Recorded> recorded = record(stream, capacity, rank_ns);
    double best = 1e300;
    std::uint64_t bytes = 0;
    RlbwtTree tree;
    for (int round = 0; round < 3; ++round) {
        tree = RlbwtTree(capacity);
        const auto start = Clock::now();
        std::uint32_t endpoint = 1;
        for (const Recorded& r : recorded) insert(tree, r, endpoint++);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::min(best, seconds);
        bytes = tree_bytes(tree);
    }
    std::uint32_t encodings[7] = {};
    for (const RlbwtLeaf& leaf : tree.leaves()) ++encodings[leaf.lcs.encoding];
    std::printf("%-22s %6s %9zu %8.1f %8.1f %8.2f %7zu %6zu  lcs enc 0/1/4/5/6: %zu/%zu/%zu/%zu/%zu\n", name,
                tree.leaf_limit() == 256 ? "small" : "large", stream.size(),
                best * 1e9 / static_cast<double>(stream.size()), rank_ns,
                static_cast<double>(bytes) / static_cast<double>(tree.entry_count()), tree.leaves().size(),
                tree.nodes().size(), static_cast<std::size_t>(encodings[0]), static_cast<std::size_t>(encodings[1]),
                static_cast<std::size_t>(encodings[4]), static_cast<std::size_t>(encodings[5]),
                static_cast<std::size_t>(encodings[6]));
}

std::vector<std::uint32_t> text_like(std::size_t n, std::mt19937_64& rng) {
    const char* words[] = {"the ",   "tree ",  "of ",      "a ",     "row ",   "holds ",  "every ",  "prefix ",
                           "in ",    "order ", "and ",     "its ",   "symbol ", "leaf ",  "node ",   "splits ",
                           "when ",  "full ",  "counts ",  "rank ",  "position ", "value ", "history ", "append "};
    std::vector<std::uint32_t> text;
    text.reserve(n);
    while (text.size() < n) {
        if (text.size() > 1000 && rng() % 4 == 0) {
            const std::size_t from = rng() % (text.size() - 300);
            const std::size_t len = 10 + rng() % 200;
            for (std::size_t i = 0; i < len && text.size() < n; ++i) text.push_back(text[from + i]);
        } else {
            for (const char* w = words[rng() % std::size(words)]; *w && text.size() < n; ++w) {
                text.push_back(static_cast<unsigned char>(*w));
            }
        }
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 1000000;
    if (argc > 1) n = static_cast<std::size_t>(std::max(1000.0, std::atof(argv[1])));
    n = std::min<std::size_t>(n, 1040000);  // keeps the small geometry below 2^20
    std::mt19937_64 rng(2024);

    std::vector<std::uint32_t> random256(n);
    for (auto& c : random256) c = static_cast<std::uint32_t>(rng() % 256);
    std::vector<std::uint32_t> random4(n);
    for (auto& c : random4) c = static_cast<std::uint32_t>(rng() % 4);
    std::vector<std::uint32_t> random_large(n);
    for (auto& c : random_large) c = static_cast<std::uint32_t>(rng() % 5000);
    std::vector<std::uint32_t> text;
    if (argc > 2) {
        std::ifstream in(argv[2], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::size_t i = 0; i < bytes.size() && text.size() < n; ++i) text.push_back(static_cast<unsigned char>(bytes[i]));
    }
    if (text.size() < 1000) text = text_like(n, rng);

    const std::uint64_t small = 1040001;             // max_length below 2^20: 256-entry leaves
    const std::uint64_t large = (1u << 22) + 1;      // 2048-entry leaves
    std::printf("%-22s %6s %9s %8s %8s %8s %7s %6s\n", "stream", "leaves", "entries", "ins ns", "rank ns",
                "B/entry", "leaves", "nodes");
    for (std::uint64_t capacity : {small, large}) {
        run("random, 4 symbols", random4, capacity);
        run("random, 256 symbols", random256, capacity);
        run("random, 5000 symbols", random_large, capacity);
        run(argc > 2 ? "text file bytes" : "text-like bytes", text, capacity);
    }
    return 0;
}
