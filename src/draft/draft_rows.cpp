/*
 * Passes each batch operation on to the row's index, occurrence or compact, and to the policy that
 * drafts from it. The policy reads either kind of index through the same RowView. The checks come
 * first and also make room: accepts rely on the capacity reserved for occurrence rows, drafts on
 * the buffers sized by check_draft. Lengths are read from the index each time, so limits follow
 * the row's present history.
 */
#include "draft/draft_rows.hpp"

#include <stdexcept>
#include <string>

namespace tarn::draft {

// The exact backend keeps one source whatever options.recent says, though that value must still be
// in range. A negative max_length becomes the occurrence index's own limit, so the later room
// checks need no special case.
DraftRows::DraftRows(std::int64_t batch_size, const DrafterOptions& options)
    : options_(options),
      recent_(options.backend == Backend::exact ? 1 : options.recent),
      max_length_(options.max_length < 0 ? OccurrenceIndex::kMaxTokens : options.max_length) {
    if (batch_size < 1) throw std::invalid_argument("batch_size must be at least 1");
    if (options.max_length > OccurrenceIndex::kMaxTokens)
        throw std::invalid_argument("max_length must be at most " + std::to_string(OccurrenceIndex::kMaxTokens) +
                                    ", the most a row can hold");
    if (options.recent < 1 || options.recent > 63) throw std::invalid_argument("occurrences_r must be in [1, 63]");
    options.policy.check();
    rows_.reserve(static_cast<std::size_t>(batch_size));
    for (std::int64_t i = 0; i < batch_size; ++i) {
        const bool compact = options.backend == Backend::compact;
        // A compact row keeps its sources in its compact index; its unused
        // occurrence index keeps room for one.
        rows_.push_back(Row{OccurrenceIndex(compact ? 1 : static_cast<std::int32_t>(recent_)), nullptr, RowPolicy{}, false});
        if (compact)
            rows_.back().compact = std::make_unique<CompactIndex>(max_length_, static_cast<std::int32_t>(recent_));
    }
}

// The view borrows the row's storage and copies no tokens. Take a new one after an append, start
// or free, which may move or replace what it points to.
RowView DraftRows::view(const Row& r) const noexcept {
    if (r.compact) return {r.compact->history(), r.compact->sources(), r.compact->match_length()};
    const auto h = r.index.history();
    return {{.tokens = h.data(), .count = static_cast<std::int64_t>(h.size())}, r.index.sources(), r.index.match_length()};
}

void DraftRows::check_row(std::int64_t row) const {
    if (row < 0 || row >= batch_size())
        throw std::out_of_range("row " + std::to_string(row) + " is out of range for a batch of " +
                                std::to_string(batch_size()));
}

void DraftRows::check_start(std::int64_t row, const std::int64_t* tokens, std::int64_t n) const {
    check_row(row);
    if (n > max_length_)
        throw std::invalid_argument("a prompt of " + std::to_string(n) + " tokens does not fit in " +
                                    std::to_string(max_length_));
    for (std::int64_t i = 0; i < n; ++i)
        if (tokens[i] < 0)
            throw std::invalid_argument(std::string(message::kNegativeToken) + " (the prompt's token " +
                                        std::to_string(i) + " is " + std::to_string(tokens[i]) + ")");
}

void DraftRows::check_tokens(std::int64_t row, const std::int64_t* tokens, std::int64_t n) const {
    for (std::int64_t i = 0; i < n; ++i)
        if (tokens[i] < 0)
            throw std::invalid_argument(std::string(message::kNegativeToken) + " (row " + std::to_string(row) +
                                        " has " + std::to_string(tokens[i]) + ")");
}

void DraftRows::check_counts(const std::int64_t* counts, std::int64_t width) const {
    const std::int64_t n = batch_size();
    for (std::int64_t r = 0; r < n; ++r)
        if (counts[r] < 0 || counts[r] > width)
            throw std::invalid_argument("counts must be in [0, " + std::to_string(width) + "]");
    // Ranges are checked for the whole batch before any row is looked at. A count of 0 passes even
    // for a free row, so rows can sit out a batch.
    for (std::int64_t r = 0; r < n; ++r) {
        const std::int64_t c = counts[r];
        if (c && !rows_[static_cast<std::size_t>(r)].busy)
            throw std::invalid_argument("row " + std::to_string(r) + message::kNoRequest);
        const std::int64_t held = length(r);
        // Subtracting keeps the sum from overflowing: with 90 tokens held of 100, a count of 10
        // fits and 11 is refused.
        if (c > max_length_ - held)
            throw std::invalid_argument("row " + std::to_string(r) + " holds " + std::to_string(held) + " tokens; " +
                                        std::to_string(c) + " more do not fit in " + std::to_string(max_length_));
    }
}

void DraftRows::reserve_accept(const std::int64_t* counts) {
    if (options_.backend == Backend::compact) return;  // compact rows grow as they append
    for (std::int64_t r = 0; r < batch_size(); ++r)
        if (counts[r]) rows_[static_cast<std::size_t>(r)].index.reserve(counts[r]);
}

std::int64_t DraftRows::draft_limit(std::int64_t row, std::int64_t k) const noexcept {
    if (!busy(row)) return 0;
    const std::int64_t held = length(row);
    // One token of history is left out, and the draft must also fit in the remaining room: k = 8
    // with 5 tokens held of 100 gives min(8, 4, 95) = 4. A busy row with an empty history would
    // give -1, hence the floor of 0.
    return std::max<std::int64_t>(0, std::min({k, held - 1, max_length_ - held}));
}

void DraftRows::check_draft(std::int64_t k, std::int64_t nodes) {
    if (k < 1) throw std::invalid_argument(message::kKPositive);
    if (nodes < 0) throw std::invalid_argument(message::kNodesPositive);
    // Each source adds one path to a tree and there is one member more, so 16 sources at depth 4
    // need at most 17 x 4 = 68 nodes.
    const std::int64_t members = recent_ + 1;
    for (std::int64_t i = 0; i < batch_size(); ++i) {
        // The room follows the length held now. An accept can raise the limit, from 4 to 8 when k
        // = 8 and a row grows from 5 to 9 tokens, so this check must be repeated after accepts and
        // before drafting.
        const std::int64_t d = draft_limit(i, k);
        rows_[static_cast<std::size_t>(i)].policy.reserve(d, std::min(nodes, members * d), members);
    }
}

void DraftRows::start(std::int64_t row, const std::int64_t* tokens, std::int64_t n) {
    Row& r = rows_[static_cast<std::size_t>(row)];
    if (r.compact) {
        auto fresh = std::make_unique<CompactIndex>(max_length_, static_cast<std::int32_t>(recent_));
        // Only the last token emits, since a draft starts from the end of the history and earlier
        // matches would be overwritten. A failed append loses just the fresh index.
        for (std::int64_t i = 0; i < n; ++i) fresh->append(tokens[i], i + 1 == n);
        r.compact = std::move(fresh);
        r.policy.reset();
        r.busy = true;
        return;
    }
    OccurrenceIndex fresh(static_cast<std::int32_t>(recent_));
    // Append pushes into reserved capacity, so room for the whole prompt is made before the loop.
    fresh.reserve(n);
    for (std::int64_t i = 0; i < n; ++i) fresh.append(tokens[i], i + 1 == n);
    // What the prompt's worst case reserved is given back, keeping room for
    // the response, a quarter of the prompt (at least a page of tokens), so
    // that the first accepts after a long prompt do not enlarge the whole
    // index at once.
    fresh.fit(std::min(std::max<std::int64_t>(n / 4, 256), max_length_ - n));
    // Everything that can throw is done by now, so the old request is replaced as a whole.
    r.index = std::move(fresh);
    r.policy.reset();
    r.busy = true;
}

void DraftRows::accept_row(std::int64_t row, const std::int64_t* tokens, std::int64_t n) {
    if (n == 0) return;
    Row& r = rows_[static_cast<std::size_t>(row)];
    // Read before the appends: it is the index of the first new token, 10 when a row of 10 tokens
    // takes 3 more. The view given to the policy is taken after them and includes those tokens.
    const std::int64_t before = length(row);
    if (r.compact) {
        for (std::int64_t i = 0; i < n; ++i) r.compact->append(tokens[i], i + 1 == n);
    } else {
        for (std::int64_t i = 0; i < n; ++i) r.index.append(tokens[i], i + 1 == n);
    }
    r.policy.accepted(view(r).history, before, tokens, n, options_.policy);
}

std::int64_t DraftRows::draft_row(std::int64_t row, std::int64_t k, std::int64_t* out, double* odds,
                                  double min_odds) {
    Row& r = rows_[static_cast<std::size_t>(row)];
    const std::int64_t d = draft_limit(row, k);
    // A free, full or one-token row cannot draft, but its policy is still told so.
    if (d == 0) {
        r.policy.no_draft();
        return 0;
    }
    return r.policy.draft(view(r), options_.policy, d, out, odds, min_odds);
}

std::int64_t DraftRows::draft_tree_row(std::int64_t row, std::int64_t k, std::int64_t nodes, std::int64_t* tokens,
                                       std::int64_t* parents, double* odds, double min_odds) {
    Row& r = rows_[static_cast<std::size_t>(row)];
    const std::int64_t d = draft_limit(row, k);
    if (d == 0) {
        r.policy.no_draft();
        return 0;
    }
    // The node bound is the one check_draft reserved for, so the same k and nodes must have been
    // passed there.
    return r.policy.draft_tree(view(r), options_.policy, d, std::min(nodes, (recent_ + 1) * d), tokens, parents, odds,
                               min_odds);
}

void DraftRows::free(std::int64_t row) {
    Row& r = rows_[static_cast<std::size_t>(row)];
    // Clearing the compact index may throw, so it goes first, while the row is still busy and
    // otherwise unchanged. The emptied object stays, and the free row reads as length 0.
    if (r.compact) r.compact->clear();
    r.index.clear();
    r.policy.reset();
    r.busy = false;
}

std::size_t DraftRows::bytes_held() const {
    std::size_t total = 0;
    // A compact row counts both indexes, as its unused occurrence index still holds small source
    // buffers.
    for (const Row& r : rows_) total += r.index.bytes_held() + (r.compact ? r.compact->bytes_held() : 0);
    return total;
}

}  // namespace tarn::draft
