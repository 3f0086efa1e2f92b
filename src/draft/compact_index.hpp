// A compact index over one request's history: an RLBWT state of one row
// (src/rlbwt), which grows with the history and whose paged, coded history is
// also what the policy reads.  It knows one source, the most recent earlier
// end of the longest repeated suffix, at a few bytes per token.  Every step of
// an append that can fail runs before the row changes, so a failed append
// (bad_alloc included) leaves the index as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "draft/policy.hpp"
#include "rlbwt/rlbwt_state.hpp"

namespace tarn::draft {

class CompactIndex {
public:
    // A row may hold up to `max_length` tokens (below 2^32 - 1); nothing is
    // reserved for them.
    explicit CompactIndex(std::int64_t max_length);

    void append(std::int64_t token);
    // Back to the empty row, giving the storage back; may throw bad_alloc,
    // leaving the index as it was.
    void clear();

    std::int64_t size() const noexcept { return static_cast<std::int64_t>(state_.length(0)); }
    HistoryView history() const noexcept { return {nullptr, &state_, size()}; }
    std::span<const std::int64_t> sources() const noexcept {
        return {&source_, source_ >= 0 && state_.last_lrs_length(0) > 0 ? std::size_t{1} : std::size_t{0}};
    }
    std::int64_t match_length() const noexcept {
        return sources().empty() ? 0 : static_cast<std::int64_t>(state_.last_lrs_length(0));
    }
    // Raises std::overflow_error only if the count wraps around.
    std::size_t bytes_held() const;

private:
    rlbwt::RlbwtState state_;
    std::int64_t source_ = -1;
};

}  // namespace tarn::draft
