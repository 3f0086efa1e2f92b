// The rows of a drafter: one per request, each an occurrence index over the
// request's own history and the policy state that drafts from it.
//
// Batch operations are split for the caller's frame: a check (every argument
// and every row's room, over all rows, reserving storage, before any row
// changes; a failed allocation leaves every row as it was, only larger) and
// row work that touches one row only, so rows may run on several threads.
// Row work cannot fail, except for compact rows, which cannot reserve ahead:
// their appends may raise bad_alloc, each leaving its row as it was before
// that token.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "draft/compact_index.hpp"
#include "draft/occurrence_index.hpp"
#include "draft/policy.hpp"

namespace tarn::draft {

// Which sources a row keeps: the most recent end of the longest repeated
// suffix (exact), or its R most recent ends (candidate, and compact over an
// RLBWT row, which finds the same R ends at a few bytes per token).
enum class Backend { exact, candidate, compact };

struct DrafterOptions {
    Backend backend = Backend::candidate;
    std::int64_t recent = 16;      // R of the candidate and compact kinds (1..63); exact keeps 1
    std::int64_t max_length = -1;  // tokens a row may hold; -1: no limit but the index's own
    PolicyParameters policy;
};

namespace message {
inline constexpr const char* kNoRequest = " holds no request; start it first";
inline constexpr const char* kKPositive = "k must be at least 1";
inline constexpr const char* kNodesPositive = "nodes must be at least 1";
inline constexpr const char* kNegativeToken = "tokens must be at least 0";
inline constexpr const char* kMinOdds = "min_odds must be in [0, 1]";
}  // namespace message

class DraftRows {
public:
    // Free rows hold no storage.  O(batch) time and space.
    DraftRows(std::int64_t batch_size, const DrafterOptions& options);

    std::int64_t batch_size() const noexcept { return static_cast<std::int64_t>(rows_.size()); }
    const DrafterOptions& options() const noexcept { return options_; }
    std::int64_t max_length() const noexcept { return max_length_; }

    // ---- checks (raise std::out_of_range / std::invalid_argument, or
    // bad_alloc from a reservation; no row changes)
    void check_row(std::int64_t row) const;
    // A prompt of n tokens for `row`, none below 0.  O(n) time, no space.
    void check_start(std::int64_t row, const std::int64_t* tokens, std::int64_t n) const;
    // Row r takes the counts[r] tokens at tokens_of(r) (0 <= counts[r] <=
    // width, none below 0), and makes room.  O(total count).
    template <class TokensOf>
    void check_accept(TokensOf&& tokens_of, const std::int64_t* counts, std::int64_t width) {
        check_counts(counts, width);
        for (std::int64_t r = 0; r < batch_size(); ++r) check_tokens(r, tokens_of(r), counts[r]);
        reserve_accept(counts);
    }
    // Room in each row for its counts[r] tokens.  O(batch) time; a row's
    // storage grows geometrically (amortised O(1) per token).
    void reserve_accept(const std::int64_t* counts);
    // Drafts of k tokens, trees of `nodes` nodes (0 for paths); makes room in
    // each row for what that row can draft (draft_limit, tree_limit).
    // O(batch) time; space O(what a row can draft) per row, kept for reuse.
    void check_draft(std::int64_t k, std::int64_t nodes);

    // ---- sizes of drafts, O(1)
    // No draft is longer than a row's room (max_length less what it holds)
    // nor than its history less one token: the widths of the batch's outputs
    // for drafts of k tokens and trees of `nodes` nodes.
    std::int64_t draft_width(std::int64_t k) const noexcept { return std::min(k, max_length_); }
    // A tree is the union of its members' paths, one per source: at most
    // (sources + 1) x its depth nodes.
    std::int64_t tree_width(std::int64_t k, std::int64_t nodes) const noexcept {
        return std::min(nodes, (recent_ + 1) * draft_width(k));
    }
    // The longest draft row `row` can make now (0 for a free row).
    std::int64_t draft_limit(std::int64_t row, std::int64_t k) const noexcept;

    // ---- row work
    // Builds the row's index from the prompt in fresh storage, then replaces
    // the row with it; bad_alloc leaves the row as it was.  Time: n appends;
    // space: the row's index of n tokens.
    void start(std::int64_t row, const std::int64_t* tokens, std::int64_t n);
    // Appends n tokens (room reserved by check_accept).  Time: n appends of
    // the row's index (see OccurrenceIndex::append, CompactIndex::append) and
    // one update of its policy; no allocation.
    void accept_row(std::int64_t row, const std::int64_t* tokens, std::int64_t n);
    // A draft of the row (see RowPolicy::draft): its odds into `odds` unless
    // it is null, cut before odds below min_odds.  Time: O(k x R) for R
    // sources; no allocation (the room check_draft made).
    std::int64_t draft_row(std::int64_t row, std::int64_t k, std::int64_t* out, double* odds = nullptr,
                           double min_odds = 0.0);
    // A tree of at most `nodes` nodes.  Time: O(R x k + nodes log nodes); no
    // allocation.
    std::int64_t draft_tree_row(std::int64_t row, std::int64_t k, std::int64_t nodes, std::int64_t* tokens,
                                std::int64_t* parents, double* odds = nullptr, double min_odds = 0.0);
    // Ends the request and gives the row's storage back.  O(1) time beside
    // the release.
    void free(std::int64_t row);

    // ---- reads
    bool busy(std::int64_t row) const noexcept { return rows_[static_cast<std::size_t>(row)].busy; }
    std::int64_t length(std::int64_t row) const noexcept { return view(row_at(row)).history.size(); }
    HistoryView history(std::int64_t row) const noexcept { return view(row_at(row)).history; }
    std::int64_t match_length(std::int64_t row) const noexcept { return view(row_at(row)).match_length; }
    // How often the longest repeated suffix occurred before.
    std::int64_t match_frequency(std::int64_t row) const noexcept {
        const Row& r = row_at(row);
        return r.compact ? r.compact->match_frequency() : r.index.match_frequency();
    }
    std::int64_t sticky(std::int64_t row) const noexcept { return rows_[static_cast<std::size_t>(row)].policy.sticky(); }
    // Bytes of storage the rows hold.  O(batch) time, no space.
    std::size_t bytes_held() const;

private:
    void check_counts(const std::int64_t* counts, std::int64_t width) const;
    void check_tokens(std::int64_t row, const std::int64_t* tokens, std::int64_t n) const;

    struct Row {
        OccurrenceIndex index;                  // exact and candidate rows
        std::unique_ptr<CompactIndex> compact;  // compact rows
        RowPolicy policy;
        bool busy = false;
    };
    const Row& row_at(std::int64_t row) const noexcept { return rows_[static_cast<std::size_t>(row)]; }
    RowView view(const Row& r) const noexcept;

    DrafterOptions options_;
    std::int64_t recent_;
    std::int64_t max_length_;
    std::vector<Row> rows_;
};

}  // namespace tarn::draft
