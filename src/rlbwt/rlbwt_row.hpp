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

// One distinct token of a row, as its dictionary entry: its symbol id and
// how often it was appended.  The token itself is read from the dictionary's
// array of tokens by symbol, which the row needs anyway to turn symbols back
// into tokens.
struct SymbolEntry {
    std::uint32_t symbol;
    std::uint32_t count;
};
// The same in 16 bits each, while every symbol id and count of the row fits.
struct NarrowSymbolEntry {
    std::uint16_t symbol;
    std::uint16_t count;
};
inline constexpr std::uint32_t kNarrowEntryLimit = 0xFFFFu;

// Counters of a compact row: 256 per token value, then 16 per group of 16.
inline constexpr std::size_t kCompactCounters = 272;

// The distinct tokens of a row: the token of each symbol id (symbols are
// numbered in order of first appearance), and the entries sorted by token
// as a signed 64-bit value, with how often each was appended.  The token
// array holds 32-bit tokens while every token of the row fits in 32 bits,
// and is rewritten in 64 bits when the first token that does not arrives;
// the entries are of 16 bits each while every symbol id and count fits, and
// are rewritten in 32 bits when the 65,537th distinct token or the 65,536th
// occurrence of one arrives.
// The sorted order is cut into blocks of at most kDictionaryBlock entries,
// so that a new token moves at most one block's entries (and, when its block
// splits, the small per-block directory), never the whole dictionary.  A
// block grows kDictionaryBlockStep entries at a time, so that little of it
// stands empty.
// The counts are summed per block, and the block sums kept in a Fenwick
// tree, so that the number of appended tokens ordered below a token costs
// O(log blocks + kDictionaryBlock / 2).
//
// A change enters in two steps, like every change of a row: reserve() (a
// new token) or reserve_wider_entries() (an occurrence whose count needs wider
// entries) makes every allocation and may throw, leaving the dictionary as
// it was; insert() or install() then uses only what was reserved and cannot
// fail.
inline constexpr std::uint32_t kDictionaryBlock = 128;
inline constexpr std::uint32_t kDictionaryBlockStep = 8;

class TokenDictionary {
public:
    // Where a token is, or would go: entry `offset` of block `block`.
    struct Place {
        std::uint32_t block = 0;
        std::uint32_t offset = 0;
        bool found = false;
    };
    // The room a change needs: the new token's block's new storage (grown,
    // or the two halves of a split; 16- or 32-bit as the entries will be),
    // the token array's when it is full or must widen to 64 bits, and every
    // block rewritten with 32-bit entries when they must widen.  Empty when
    // nothing needs room.
    struct Room {
        std::vector<NarrowSymbolEntry> narrow_left;
        std::vector<NarrowSymbolEntry> narrow_right;
        std::vector<SymbolEntry> left;
        std::vector<SymbolEntry> right;
        std::vector<std::vector<SymbolEntry>> wide_blocks;
        std::vector<std::int32_t> narrow_tokens;  // the token array grown, still 32-bit
        std::vector<std::int64_t> wide_tokens;    // the token array grown or widened to 64-bit
        bool split = false;
        bool grown = false;
        bool tokens_grown = false;
        bool tokens_widened = false;   // wide_tokens replaces the 32-bit array
        bool entries_widened = false;  // wide_blocks replace the 16-bit entries
    };

    // Distinct tokens, which is also the symbol id the next new token gets.
    std::uint64_t size() const noexcept { return wide_ ? wide_tokens_.size() : narrow_tokens_.size(); }
    // The token of a symbol id below size().  O(1).
    std::int64_t token(std::uint32_t symbol) const noexcept {
        return wide_ ? wide_tokens_[symbol] : std::int64_t{narrow_tokens_[symbol]};
    }
    // The token's place: its entry when present, else where it would be
    // inserted.  O(log size).
    Place find(std::int64_t token) const noexcept;
    SymbolEntry entry(Place at) const noexcept {
        if (wide_entries_) return wide_blocks_[at.block][at.offset];
        const NarrowSymbolEntry e = narrow_blocks_[at.block][at.offset];
        return {e.symbol, e.count};
    }
    // Sum of the counts of the entries before `at`: the appended tokens
    // ordered below the token at (or due at) `at`.
    std::uint64_t counts_below(Place at) const noexcept;
    // True when one more occurrence of the entry at `at` needs wider
    // entries first (reserve_wider_entries(), then install()).
    bool count_needs_room(Place at) const noexcept {
        return !wide_entries_ && narrow_blocks_[at.block][at.offset].count == kNarrowEntryLimit;
    }
    // One more occurrence of the entry at `at`, which has room for it.
    void count_added(Place at) noexcept;

    // Every allocation that inserting `token` at `at` (not found) needs.
    // May throw std::bad_alloc; the entries are unchanged either way (only
    // the directory's capacity may have grown).
    Room reserve(Place at, std::int64_t token);
    // Inserts `token` at `at` as symbol size(), with count 0, using the room
    // reserve() made for it; returns the new entry's place.  Never fails,
    // allocates nothing.
    Place insert(Place at, Room&& room, std::int64_t token) noexcept;
    // The entries rewritten in 32 bits, for an occurrence whose count needs
    // them (count_needs_room); may throw std::bad_alloc, changing nothing.
    Room reserve_wider_entries() const;
    // Installs what reserve_wider_entries() made.  Never fails, allocates nothing.
    void install(Room&& room) noexcept;

    // Bytes held, by capacity: the directory's arrays, every block and the
    // token array at its width.
    std::uint64_t bytes() const noexcept;
    // Releases everything.
    void clear() noexcept;

private:
    template <class Token, class Entry>
    Place find_in(const Token* tokens, Token token, const std::vector<std::vector<Entry>>& blocks) const noexcept;
    template <class Entry>
    Place insert_entry(std::vector<std::vector<Entry>>& blocks, Place at, Room& room) noexcept;
    std::vector<std::vector<SymbolEntry>> widened_blocks(std::size_t blocks) const;
    std::size_t block_count() const noexcept { return wide_entries_ ? wide_blocks_.size() : narrow_blocks_.size(); }
    void rebuild_sums() noexcept;

    // What a search reads comes first.  The entries are in narrow_blocks_
    // until one needs 32 bits (wide_entries_), then in wide_blocks_.
    bool wide_entries_ = false;
    std::vector<std::vector<NarrowSymbolEntry>> narrow_blocks_;  // sorted, each 1..kDictionaryBlock entries
    std::vector<std::vector<SymbolEntry>> wide_blocks_;
    std::vector<std::int64_t> firsts_;              // first token of each block
    // Token of each symbol id: in narrow_tokens_ until a token needs 64 bits
    // (wide_), then in wide_tokens_; the other array is empty and holds nothing.
    bool wide_ = false;
    std::vector<std::int32_t> narrow_tokens_;
    std::vector<std::int64_t> wide_tokens_;
    std::vector<std::uint64_t> sums_;               // counts summed per block
    std::vector<std::uint64_t> fenwick_;            // over sums_; element 0 unused
};

struct RlbwtRow {
    RlbwtHistory history;
    RlbwtTree tree;
    TokenDictionary dictionary;  // non-compact rows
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
    // The row layout (RowLayout), in the padding after `compact`.
    std::uint16_t first_page_symbols = kHistoryPageSymbols;
    std::uint8_t recent_kept = 0;
    bool small_leaves = false;
    std::uint64_t lane_bases[3] = {0, 0, 0};
    const std::uint64_t* lane_powers[3] = {nullptr, nullptr, nullptr};  // max_length + 1 each
};

// A row's prefix fingerprints, one array of max_length + 1 values per lane.
struct RowFingerprints {
    std::uint64_t* lane[3] = {nullptr, nullptr, nullptr};
};

// An empty row with the empty tree `tree`, whose first history page starts
// with room for `first_page_symbols` codes (a power of two up to 4096).
void construct_row(RlbwtRow& row, RlbwtTree&& tree, bool compact, std::uint32_t first_page_symbols);

// Back to the empty row: `fresh` (an initialised tree, built by the caller
// before any row changes) becomes the row's tree; no pages, no dictionary,
// zeroed counters (the counter block stays), no source; the first page
// starts small again.
void reset_row(RlbwtRow& row, RlbwtTree&& fresh) noexcept;

// The odd, pairwise distinct lane multipliers above 256 that the
// splitmix64 sequence seeded with `seed` gives.
void derive_lane_bases(std::uint64_t seed, std::uint32_t lanes, std::uint64_t* bases);

}  // namespace tarn::rlbwt
