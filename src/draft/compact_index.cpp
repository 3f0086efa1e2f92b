/*
 * Keeps one growing history in row 0 of a one-row RLBWT state, and caches the match that its last
 * emitting append found. That append extends the row, reads the length of the longest repeated
 * suffix from it, then searches the ends of that length.
 */
#include "draft/compact_index.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tarn::draft {

CompactIndex::CompactIndex(std::int64_t max_length, std::int32_t recent)
    : state_(1, max_length, 0, 0, 0, {kFirstPageSymbols, static_cast<std::uint32_t>(std::clamp(recent, 1, kMaxRecent)), true}),
      recent_(recent) {
    // This runs after state_ is built, hence the clamp in the initialiser: a recent of 0 reaches
    // the state as 1 and is refused here.
    if (recent < 1 || recent > kMaxRecent)
        throw std::invalid_argument("occurrences per match must be in [1, " + std::to_string(kMaxRecent) + "]");
    sources_ = std::make_unique<std::int64_t[]>(static_cast<std::size_t>(recent));
}

void CompactIndex::append(std::int64_t token, bool emit) {
    state_.extend_without_source(0, token);
    if (!emit) return;
    const std::int64_t L = static_cast<std::int64_t>(state_.last_lrs_length(0));
    std::int64_t frequency = 0;
    source_count_ = recent_ends(L, sources_.get(), recent_, &frequency);
    match_length_ = L;
    match_frequency_ = frequency;
}

std::int32_t CompactIndex::recent_ends(std::int64_t length, std::int64_t* out, std::int32_t count,
                                       std::int64_t* frequency) const noexcept {
    std::uint64_t f = 0;
    // Zero and negative arguments stop here, because a length of -1 cast to unsigned would become
    // 2^64 - 1; f then stays 0.
    const std::uint32_t n = length <= 0 || count <= 0
                                ? 0
                                : state_.recent_ends(0, static_cast<std::uint64_t>(length), out,
                                                     static_cast<std::uint32_t>(count), &f);
    *frequency = static_cast<std::int64_t>(f);
    return static_cast<std::int32_t>(n);
}

void CompactIndex::clear() {
    // The reset may throw, so it comes before the cached match is dropped.
    state_.reset_row(0);
    source_count_ = 0;
    match_length_ = 0;
    match_frequency_ = 0;
}

std::size_t CompactIndex::bytes_held() const {
    rlbwt::StorageAccount account = state_.account();
    account.state.add(sizeof(*this));
    account.state.add(static_cast<std::uint64_t>(recent_), sizeof(std::int64_t));
    return static_cast<std::size_t>(account.total());
}

}  // namespace tarn::draft
