// One row of the RLBWT backend and the read-only configuration that every
// row's append reads: the paged history, the row's tree, the token-to-symbol
// dictionary (or the compact counters), and what the last append found.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rlbwt/history_pages.hpp"
#include "rlbwt/rlbwt_tree.hpp"

namespace tarn::rlbwt {

// One distinct token of a row: its symbol id and how often it was appended.
struct SymbolEntry {
    std::int64_t token;
    std::uint32_t symbol;
    std::uint32_t count;
};

// Counters of a compact row: 256 per token value, then 16 per group of 16.
inline constexpr std::size_t kCompactCounters = 272;

// The dictionary's counts summed per block of kCountBlock entries (in
// dictionary order) in a Fenwick tree, so that the number of appended tokens
// ordered below a token costs O(log distinct + kCountBlock), not a walk of
// the dictionary.  Element 0 is unused; element b (1-based) covers the
// blocks (b - lowbit(b), b].
inline constexpr std::size_t kCountBlock = 64;
using CountBlocks = std::vector<std::uint64_t>;

// Sum of the counts of dictionary entries [0, k).
std::uint64_t counts_below(const CountBlocks& blocks, const std::vector<SymbolEntry>& dictionary,
                           std::size_t k) noexcept;
// One more occurrence of dictionary entry k.
void count_added(CountBlocks& blocks, std::size_t k) noexcept;
// Entry k has just been inserted into the dictionary (with count 0): the
// entries after it moved up by one.  Needs room for one more block when the
// dictionary's size passes a multiple of kCountBlock.
void entry_inserted(CountBlocks& blocks, const std::vector<SymbolEntry>& dictionary, std::size_t k) noexcept;
// Elements the blocks need for a dictionary of `entries` entries.
constexpr std::size_t count_block_slots(std::size_t entries) noexcept {
    return (entries + kCountBlock - 1) / kCountBlock + 1;
}

struct RlbwtRow {
    RlbwtHistory history;
    RlbwtTree tree;
    std::vector<SymbolEntry> dictionary;     // sorted by token; non-compact rows
    std::vector<std::int64_t> symbol_tokens;  // token of each symbol id; non-compact rows
    CountBlocks count_blocks;                 // non-compact rows
    std::unique_ptr<std::uint32_t[]> compact_counts;  // compact rows only
    std::int64_t last_source = -1;
    std::uint64_t last_lrs_length = 0;
};

// What every row of a state shares and nothing changes after construction.
struct RlbwtConfig {
    std::int64_t max_length = 0;
    std::uint32_t lanes = 0;
    std::uint32_t vocabulary_size = 0;
    bool compact = false;
    std::uint64_t lane_bases[3] = {0, 0, 0};
    const std::uint64_t* lane_powers[3] = {nullptr, nullptr, nullptr};  // max_length + 1 each
};

// A row's prefix fingerprints, one array of max_length + 1 values per lane.
struct RowFingerprints {
    std::uint64_t* lane[3] = {nullptr, nullptr, nullptr};
};

// An empty row for `max_length` tokens.
void construct_row(RlbwtRow& row, std::int64_t max_length, bool compact);

// Back to the empty row: `fresh` (an initialised tree, built by the caller
// before any row changes) becomes the row's tree; no pages, no dictionary,
// zeroed counters (the counter block stays), no source.
void reset_row(RlbwtRow& row, RlbwtTree&& fresh) noexcept;

// The odd, pairwise distinct lane multipliers above 256 that the
// splitmix64 sequence seeded with `seed` gives.
void derive_lane_bases(std::uint64_t seed, std::uint32_t lanes, std::uint64_t* bases);

}  // namespace tarn::rlbwt
