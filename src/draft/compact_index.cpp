#include "draft/compact_index.hpp"

namespace tarn::draft {

CompactIndex::CompactIndex(std::int64_t max_length) : state_(1, max_length, 0, 0, 0) {}

void CompactIndex::append(std::int64_t token) {
    std::int64_t answer = 0;
    state_.extend(0, &token, &answer, 1);
    source_ = state_.last_source(0);
}

void CompactIndex::clear() {
    state_.reset_row(0);
    source_ = -1;
}

std::size_t CompactIndex::bytes_held() const {
    rlbwt::StorageAccount account = state_.account();
    account.state.add(sizeof(*this));
    return static_cast<std::size_t>(account.total());
}

}  // namespace tarn::draft
