// A compact index over one request's history: an RLBWT state of one row
// (src/rlbwt), which grows with the history and whose paged, coded history is
// also what the policy reads.  It knows the R most recent earlier ends of the
// longest repeated suffix and how often that suffix occurred before, the
// same sources as an occurrence index with R ends, at a few bytes per token:
// the ends are searched in the row's co-lexicographic order, where they form
// one interval, through the largest end positions its subtrees keep.  Every
// step of an append that can fail runs before the row changes, so a failed
// append (bad_alloc included) leaves the index as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "draft/policy.hpp"
#include "rlbwt/rlbwt_state.hpp"

namespace tarn::draft {

class CompactIndex {
public:
    // Most ends kept per match.
    static constexpr std::int32_t kMaxRecent = 64;
    // Room of a row's first history page when it starts; it doubles as the
    // history grows, up to a whole page (4096 tokens).  Each leaf of the row
    // keeps its R largest end positions, so that the search for the R most
    // recent ends reads few leaves; leaves are small (up to 256 entries) at
    // every max_length, so that an append moves and scans little.
    static constexpr std::uint32_t kFirstPageSymbols = 64;

    // A row may hold up to `max_length` tokens (below 2^32 - 1); nothing is
    // reserved for them.  Keeps the `recent` (1 <= R <= kMaxRecent) most
    // recent earlier ends of the longest repeated suffix.  O(R) time and space.
    CompactIndex(std::int64_t max_length, std::int32_t recent);

    // Appends one token; with `emit` the sources of the new end are found
    // (see sources()).  O(log n) amortised time without `emit`, plus the
    // search of recent_ends() with it; no space in the common case.
    void append(std::int64_t token, bool emit = true);
    // Back to the empty row, giving the storage back; may throw bad_alloc,
    // leaving the index as it was.  O(1) time, O(leaf) space.
    void clear();

    // O(1) time, no space.
    std::int64_t size() const noexcept { return static_cast<std::int64_t>(state_.length(0)); }
    // O(1) time, no space.
    HistoryView history() const noexcept {
        return {.source = &state_, .code = &code_at, .token_of_code = &token_of_code, .count = size()};
    }
    // The earlier ends of the longest repeated suffix as of the last emitting
    // append, most recent first (at most R), and that suffix's length and
    // frequency (how often it occurred before).  Empty when it had no earlier
    // occurrence.  O(1) time, no space.
    std::span<const std::int64_t> sources() const noexcept {
        return {sources_.get(), static_cast<std::size_t>(source_count_)};
    }
    std::int64_t match_length() const noexcept { return source_count_ ? match_length_ : 0; }
    std::int64_t match_frequency() const noexcept { return source_count_ ? match_frequency_ : 0; }
    std::int32_t recent() const noexcept { return recent_; }

    // The earlier ends of the history's suffix of `length` tokens, as
    // RlbwtState::recent_ends: the `count` (<= kMaxRecent) most recent into
    // out, most recent first; returns how many, and how many there are in
    // *frequency.  O(count x log n + count x leaf) time, whatever the
    // frequency or the length; no space.
    std::int32_t recent_ends(std::int64_t length, std::int64_t* out, std::int32_t count,
                             std::int64_t* frequency) const noexcept;

    // Raises std::overflow_error only if the count wraps around.  O(leaves
    // + nodes) time, no space.
    std::size_t bytes_held() const;

private:
    // Code i of the row's history: O(1) page lookup.
    static std::int64_t code_at(const void* state, std::int64_t i) noexcept {
        return static_cast<const rlbwt::RlbwtState*>(state)->symbol_at(0, static_cast<std::uint64_t>(i));
    }
    // The token of a code: O(1).
    static std::int64_t token_of_code(const void* state, std::int64_t code) noexcept {
        return static_cast<const rlbwt::RlbwtState*>(state)->token_of(0, static_cast<std::uint32_t>(code));
    }

    rlbwt::RlbwtState state_;
    std::int32_t recent_;
    std::int32_t source_count_ = 0;
    std::int64_t match_length_ = 0, match_frequency_ = 0;
    std::unique_ptr<std::int64_t[]> sources_;  // [R]
};

}  // namespace tarn::draft
