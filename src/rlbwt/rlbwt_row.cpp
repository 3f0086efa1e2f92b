#include "rlbwt/rlbwt_row.hpp"

#include <algorithm>

namespace tarn::rlbwt {

void construct_row(RlbwtRow& row, std::int64_t max_length, bool compact) {
    row.tree = RlbwtTree(static_cast<std::uint64_t>(max_length) + 1);
    if (compact) {
        row.compact_counts = std::make_unique<std::uint32_t[]>(kCompactCounters);  // zeroed
    }
}

void reset_row(RlbwtRow& row, RlbwtTree&& fresh) noexcept {
    row.tree = std::move(fresh);
    for (SymbolWidth code : kWidths) HistoryPages().swap(history_pages(row.history, code));
    row.history.history_length = 0;
    row.history.history_width = kWidth4;
    std::vector<SymbolEntry>().swap(row.dictionary);
    std::vector<std::int64_t>().swap(row.symbol_tokens);
    CountBlocks().swap(row.count_blocks);
    if (row.compact_counts) std::fill_n(row.compact_counts.get(), kCompactCounters, 0u);
    row.last_source = -1;
    row.last_lrs_length = 0;
}

namespace {

void fenwick_add(CountBlocks& blocks, std::size_t block, std::int64_t delta) noexcept {
    for (std::size_t i = block + 1; i < blocks.size(); i += i & (~i + 1))
        blocks[i] += static_cast<std::uint64_t>(delta);
}

}  // namespace

std::uint64_t counts_below(const CountBlocks& blocks, const std::vector<SymbolEntry>& dictionary,
                           std::size_t k) noexcept {
    const std::size_t block = k / kCountBlock;
    std::uint64_t sum = 0;
    for (std::size_t i = block; i > 0; i &= i - 1) sum += blocks[i];
    for (std::size_t e = block * kCountBlock; e < k; ++e) sum += dictionary[e].count;
    return sum;
}

void count_added(CountBlocks& blocks, std::size_t k) noexcept { fenwick_add(blocks, k / kCountBlock, 1); }

void entry_inserted(CountBlocks& blocks, const std::vector<SymbolEntry>& dictionary, std::size_t k) noexcept {
    const std::size_t needed = count_block_slots(dictionary.size());
    if (blocks.empty()) blocks.push_back(0);  // the unused element 0
    while (blocks.size() < needed) {
        // A new, empty last block: its element sums the blocks it covers.
        const std::size_t i = blocks.size();
        std::uint64_t covered = 0;
        for (std::size_t j = i - 1; j > i - (i & (~i + 1)); j &= j - 1) covered += blocks[j];
        blocks.push_back(covered);
    }
    // Each entry now first in a block after k's came from the block before.
    for (std::size_t start = (k / kCountBlock + 1) * kCountBlock; start < dictionary.size(); start += kCountBlock) {
        const std::int64_t moved = dictionary[start].count;
        if (moved == 0) continue;
        fenwick_add(blocks, start / kCountBlock - 1, -moved);
        fenwick_add(blocks, start / kCountBlock, moved);
    }
}

void derive_lane_bases(std::uint64_t seed, std::uint32_t lanes, std::uint64_t* bases) {
    std::uint64_t s = seed;
    for (std::uint32_t j = 0; j < lanes; ++j) {
        s += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        std::uint64_t b = z | 1u;
        if (b <= 256) b += 256;
        for (;;) {
            bool clash = false;
            for (std::uint32_t k = 0; k < j; ++k) clash = clash || bases[k] == b;
            if (!clash) break;
            const std::uint64_t b2 = b + 2;
            b = b2 <= 256 ? b + 258 : b2;  // past the top, wrap to above 256
        }
        bases[j] = b;
    }
}

}  // namespace tarn::rlbwt
