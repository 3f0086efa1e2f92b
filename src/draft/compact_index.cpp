#include "draft/compact_index.hpp"

#include <stdexcept>
#include <utility>

#include "rlbwt/append_step.hpp"

namespace tarn::draft {

namespace {

template <class T>
std::size_t capacity_bytes(const std::vector<T>& v) noexcept {
    return v.capacity() * sizeof(T);
}

}  // namespace

CompactIndex::CompactIndex(std::int64_t max_length) {
    if (max_length < 1 || max_length >= 4294967295LL)
        throw std::invalid_argument("a compact row holds at most 2^32 - 2 tokens");
    config_.max_length = max_length;
    rlbwt::construct_row(row_, max_length, false);
}

void CompactIndex::append(std::int64_t token) {
    const rlbwt::RowFingerprints none;
    rlbwt::append_token(config_, row_, none, row_.history.history_length, token);
    source_ = row_.last_source;
}

void CompactIndex::clear() {
    rlbwt::RlbwtRow fresh;
    rlbwt::construct_row(fresh, config_.max_length, false);
    row_ = std::move(fresh);
    source_ = -1;
}

std::size_t CompactIndex::bytes_held() const noexcept {
    std::size_t total = sizeof(*this);
    for (rlbwt::SymbolWidth code : rlbwt::kWidths) {
        const rlbwt::HistoryPages& pages = rlbwt::history_pages(row_.history, code);
        total += capacity_bytes(pages) + pages.size() * rlbwt::history_page_bytes(code);
    }
    const rlbwt::RlbwtTree& tree = row_.tree;
    const rlbwt::RlbwtTree::Bytes b = tree.bytes();
    total += b.arenas + b.bwt + b.pa + b.lcs + b.histograms;
    total += capacity_bytes(row_.dictionary) + capacity_bytes(row_.symbol_tokens);
    return total;
}

}  // namespace tarn::draft
