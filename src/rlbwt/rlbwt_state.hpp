// The RLBWT state: a fixed number of rows with their configuration, the
// fingerprint lanes of the Monte-Carlo variant and their base powers.
//
// Each row moves on its own: append() takes a block of tokens at the row's
// own history length, so one state serves rows in lock-step (the Python
// classes keep their common position above it) as well as rows that grow
// independently, each with its own history.  Storage follows the tokens a
// row holds: pages, leaves and dictionaries grow with the history; only the
// fingerprint lanes (Monte-Carlo states) are sized by max_length up front.
//
// Nothing here locks: callers serialise operations on one state, and the
// appends of different rows may run on different threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rlbwt/rlbwt_row.hpp"

namespace tarn::rlbwt {

// Messages of the constructor's checks, in the order they are made.
namespace message {
inline constexpr const char* kBatchSize = "batch_size must be > 0";
inline constexpr const char* kMaxLength = "max_length must be > 0";
inline constexpr const char* kMaxLengthLimit = "max_length must be < UINT32_MAX";
inline constexpr const char* kLanes = "lanes must be 2 or 3";
inline constexpr const char* kVocabulary = "vocabulary_size must be in [1, 256]";
}  // namespace message

// A byte count whose every step is checked for wrap-around (overflow error
// with kStorageOverflowMessage).
struct ByteCount {
    std::uint64_t value = 0;
    ByteCount& add(std::uint64_t bytes);
    ByteCount& add(std::uint64_t count, std::uint64_t size) { return add(checked_size(count, size)); }
};

// The memory a state holds, by kind; all capacities, in bytes.  `outside`
// is what the breakdown leaves out (fingerprints, lane powers); `state` is left to the owner, which knows the size
// of the object holding the state.
struct StorageAccount {
    ByteCount state, rows, history, dictionary, arenas, bwt, pa, lcs, histograms, outside;
    // Sum of every field.
    std::uint64_t total() const;
};

// How a state's rows keep their history and tree, beyond what the answers
// need: the room of a row's first history page when it starts (rounded up
// to a power of two, at most 4096 codes; it doubles as the history grows);
// how many of its largest PA values each leaf and node keeps (0..64; with
// them a search for the most recent ends reads fewer leaves); and whether the tree
// has small leaves (up to 256 entries) whatever max_length, which makes each
// insertion cheaper in long rows for a little more room (the default: small
// leaves while PA values need at most 20 bits, else leaves of up to 2048).
struct RowLayout {
    std::uint32_t first_page_symbols = kHistoryPageSymbols;
    std::uint32_t recent_kept = 0;
    bool small_leaves = false;
};

class RlbwtState {
public:
    // `rows` rows of `max_length` tokens each; `lanes` 0, 2 or 3 (with lane
    // bases derived from `seed`); `vocabulary_size` 0 for a dictionary
    // state, else 1..256 for a compact one.  Invalid arguments raise
    // std::invalid_argument with the messages above, in their order; memory
    // (including a row count no vector can hold) std::bad_alloc.  `layout`
    // changes what the rows hold, never what they answer.
    RlbwtState(std::int64_t rows, std::int64_t max_length, std::uint32_t lanes, std::uint64_t seed,
               std::uint32_t vocabulary_size, RowLayout layout = {});

    const RlbwtConfig& config() const noexcept { return config_; }
    std::int64_t row_count() const noexcept { return static_cast<std::int64_t>(rows_.size()); }
    std::int64_t max_length() const noexcept { return config_.max_length; }
    bool compact() const noexcept { return config_.compact; }

    // Appends tokens[0..count) to `row` at history index `start` onwards
    // and writes each append's answer to answers[k] (answers may be
    // tokens: each token is read before its answer is written).  `start`
    // must be the row's history length ("history append position is out of
    // range" otherwise).  Compact tokens must lie in [0, vocabulary_size);
    // the caller checks.  A failure leaves the row with the tokens before the
    // failing one.  O(count) appends; no allocation in the common case.
    void append(std::int64_t row, std::uint64_t start, const std::int64_t* tokens, std::int64_t* answers,
                std::uint64_t count);
    // The same at the row's own history length: the row grows with its history.
    void extend(std::int64_t row, const std::int64_t* tokens, std::int64_t* answers, std::uint64_t count) {
        append(row, length(row), tokens, answers, count);
    }

    // Appends one token to `row` at its own history length without looking
    // for the source of its longest repeated suffix: last_lrs_length is set,
    // last_source is -1 (recent_ends() finds the sources).  A failure leaves
    // the row as it was.  O(log n) amortised time; no allocation in the
    // common case.
    void extend_without_source(std::int64_t row, std::int64_t token);

    // Every row back to empty; fingerprints zeroed.  All fresh trees are
    // built before any row changes, so running out of memory changes nothing.
    void reset();
    // One row back to empty, the others untouched; the same guarantee.
    void reset_row(std::int64_t row);

    std::uint64_t length(std::int64_t row) const noexcept { return at(row).history.history_length; }
    // The token at history index i < length(row).  O(1), no allocation.
    std::int64_t token_at(std::int64_t row, std::uint64_t i) const noexcept {
        return token_of(row, symbol_at(row, i));
    }
    // The symbol at history index i < length(row), and the token of a
    // symbol the row holds: the same token, the same symbol.  O(1) each.
    std::uint32_t symbol_at(std::int64_t row, std::uint64_t i) const noexcept { return history_read(at(row).history, i); }
    std::int64_t token_of(std::int64_t row, std::uint32_t symbol) const noexcept {
        return config_.compact ? symbol : at(row).dictionary.token(symbol);
    }
    std::int64_t last_source(std::int64_t row) const noexcept { return at(row).last_source; }
    std::uint64_t last_lrs_length(std::int64_t row) const noexcept { return at(row).last_lrs_length; }

    // Most ends recent_ends() gives at once.
    static constexpr std::uint32_t kMaxRecentEnds = 64;
    // The earlier ends of the row's suffix of `length` tokens: the positions
    // e < length(row) - 1 with history[e - length + 1 .. e] equal to it.  The
    // `count` (<= kMaxRecentEnds) most recent go to out[0..), most recent
    // first; returns how many were written and sets *frequency to how many
    // there are.  None for length 0 or past the longest repeated suffix.
    // O(count x depth x children + (count + 2) x leaf) time, whatever the
    // frequency or the length; no space.
    std::uint32_t recent_ends(std::int64_t row, std::uint64_t length, std::int64_t* out, std::uint32_t count,
                              std::uint64_t* frequency) const noexcept;

    // Number of maximal runs of equal symbols in the row's BWT, the
    // terminator a run of its own.  O(entries).
    std::int64_t run_count(std::int64_t row) const noexcept;

    // Entries of the row's index (history length + 1).
    std::uint64_t entry_count(std::int64_t row) const noexcept { return at(row).tree.entry_count(); }
    // Each entry's PA value, LCS value, token (0 for the terminator) and
    // terminator flag, in entry order; every array has entry_count(row)
    // elements.  O(entries), no allocation.
    void snapshot(std::int64_t row, std::int64_t* pa, std::int64_t* lcs, std::int64_t* token,
                  bool* terminator) const noexcept;

    // What the rows, lanes and powers hold, by capacity; `state` is left 0.
    // Overflow error on wrap-around.  O(leaves + nodes).
    StorageAccount account() const;

private:
    RlbwtRow& at(std::int64_t row) noexcept { return rows_[static_cast<std::size_t>(row)]; }
    const RlbwtRow& at(std::int64_t row) const noexcept { return rows_[static_cast<std::size_t>(row)]; }
    RowFingerprints fingerprints(std::int64_t row) noexcept;

    // A fresh tree for one row.
    RlbwtTree fresh_tree() const;

    RlbwtConfig config_;
    std::vector<RlbwtRow> rows_;
    // Per row, the prefix fingerprints of each lane in use.
    std::vector<std::array<std::vector<std::uint64_t>, 3>> fingerprints_;
    std::array<std::vector<std::uint64_t>, 3> lane_powers_;
};

}  // namespace tarn::rlbwt
