// The drafting policy of one row: a sticky source followed while it keeps
// agreeing with the history, otherwise a recency-weighted frequency path over
// the most recent occurrences of the longest repeated suffix; trees expand the
// same occurrences (and the sticky source) best first within a node budget.
//
// Definitions, for a row holding p tokens h[0 .. p-1] whose longest repeated
// suffix has length L and earlier ends e_1 > e_2 > ... (at most R of them):
//
// * The sticky source s is the history position whose continuation produced
//   the last verified token.  After a draft and its verified tokens t_0 ..
//   t_{n-1}, the accepted tokens t_0 .. t_{n-2} are followed through the draft
//   (then along the history past its end) to the source position q of the
//   last one (the draft's root, the position before its first token, when
//   n = 1); for the verifier's own token t = t_{n-1}, s becomes q + 1 if
//   h[q+1] = t, else the first q + 1 + j (1 <= j <= deletion_skip) with
//   h[q+1+j] = t (a deletion), else q + 1 (a substitution); none when q + 1
//   is past the old history or the tokens left the draft.  Without a draft s
//   moves on by one.
// * The sticky source drafts when 0 <= s <= p-2 and either the row has no
//   repeated suffix (L = 0: nothing else to draft from), or L < sticky_match
//   and at least agreement_min of the last min(agreement_window, s+1) tokens
//   before s+1 and before p agree position by position, or L > 0 and s is an
//   end of the longest match ("momentum").  It drafts h[s+1 ..], at most k
//   tokens and never past the history.
// * Otherwise the frequency path: every e_i weighs 2^(-(p-1-e_i)/half_life)
//   (1 without a half-life); step j takes the token h[e+j] of greatest summed
//   weight over the ends still consistent with the path (ties: the one with
//   the latest end), stopping when no end has a j-th token, or before a token
//   whose consistent weight is below min_probability of the total.  The
//   position of step j is the latest consistent end plus j.
// * A tree has at most `nodes` nodes of depth at most k.  Its members are
//   the ends e_i (weights with tree_half_life) and the sticky source s: with
//   sticky_weight times the ends' total weight when it drafts, otherwise
//   (when 0 <= s <= p-2) with sticky_branch_weight times it (0: left out);
//   weight 1 when there are no ends.  A candidate node (a parent and a token)
//   is held by the members whose continuation spells its path; its weight is
//   theirs summed, its score that weight times tree_depth_decay^(depth - 1),
//   so that a deep node of a well-supported path yields to a shallower
//   alternative.  Starting from the root, the candidate of greatest score is
//   added, ties to the latest member end, until the budget is spent, no
//   candidate is left, or the best one's weight is below min_probability of
//   the total.
// * Odds: every drafted token (and tree node) carries the estimate that it
//   will be accepted: the product, along its path, of each token's chance
//   given its parent was accepted.  A token's chance is the acceptance rate
//   of its kind in this row so far (AcceptanceOdds), so that a row that copies
//   an old file and a row of new text each learn their own.  A draft asked
//   with min_odds stops before the first token whose odds fall below it; a
//   tree leaves out such nodes and what would grow from them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>


namespace tarn::draft {

struct PolicyParameters {
    std::int64_t sticky_match = 2;
    std::int64_t agreement_window = 16;
    std::int64_t agreement_min = 10;
    std::int64_t deletion_skip = 4;
    double half_life = 2048.0;       // 0: no recency
    double tree_half_life = 2048.0;  // 0: no recency
    double min_probability = 0.0;    // 0: no cut
    double sticky_weight = 0.5;
    double sticky_branch_weight = 0.05;
    double tree_depth_decay = 0.7;   // in (0, 1]; 1: no discount

    // Raises std::invalid_argument naming the first parameter out of range.
    void check() const;
};

// How a row's drafted tokens have fared, by kind: tokens the sticky source
// drafts, by the length of the row's match and their depth in the draft, and
// tokens the ends vote for, by their share of the weight still consistent
// with the path, how many ends hold them and the length of the context they
// continue, each twice: in a draft that follows one whose first token was
// accepted, and in one that follows a draft rejected from its first token
// (or none).  A kind's chance is its acceptance rate, recent trials weighing
// more (each trial discounts the kind's earlier ones by 1/512), from a prior
// worth two trials.  O(1) time and 1008 bytes.
class AcceptanceOdds {
public:
    static constexpr int kStickyKinds = 15;  // 5 match lengths x 3 depths
    static constexpr int kBaseKinds = kStickyKinds + 48;  // 4 shares x 3 supports x 4 contexts
    static constexpr int kKinds = 2 * kBaseKinds;  // after a draft whose first token was rejected, or accepted

    // A kind of a draft that follows one whose first token was accepted (hit)
    // or not.
    static int after(int kind, bool hit) noexcept { return hit ? kind + kBaseKinds : kind; }

    // The kind of a token drafted from the sticky source, with a match of L,
    // at depth (1 for the draft's first token) in the draft.
    static int sticky_kind(std::int64_t L, std::int64_t depth) noexcept;
    // The kind of a token the ends vote for: its share of the consistent
    // weight (0..1), how many ends hold it, and the context it continues
    // (match length plus depth - 1).
    static int vote_kind(double share, std::int64_t support, std::int64_t context) noexcept;

    // The chance that a token of `kind` is accepted once its parent was;
    // a trial of that kind; every kind back to its prior.  O(1) each
    // (reset O(kinds)), no space.
    double chance(int kind) const noexcept;
    void record(int kind, bool accepted) noexcept;
    void reset() noexcept;

    // The prior chance of each kind, before a row's first trial.
    static double prior(int kind) noexcept;

private:
    std::array<float, kKinds> hits_{}, trials_{};
};

// A row's history as the policy reads it: plain tokens, or codes an index
// keeps (a compact row's coded history), read through `code` and turned
// into tokens through `token_of_code`.  Two positions hold the same code
// exactly when they hold the same token, so the policy compares keys (the
// token, or the code) and turns only what it drafts into tokens.  O(1) to
// read a plain token; a coded one costs what the index's reading costs.
struct HistoryView {
    const std::int64_t* tokens = nullptr;
    const void* source = nullptr;  // what the two functions read, when tokens is null
    std::int64_t (*code)(const void* source, std::int64_t i) noexcept = nullptr;
    std::int64_t (*token_of_code)(const void* source, std::int64_t code) noexcept = nullptr;
    std::int64_t count = 0;

    std::int64_t size() const noexcept { return count; }
    std::int64_t operator[](std::int64_t i) const noexcept {
        return tokens ? tokens[i] : token_of_code(source, code(source, i));
    }
    // Equal for two positions exactly when their tokens are.
    std::int64_t key(std::int64_t i) const noexcept { return tokens ? tokens[i] : code(source, i); }
    std::int64_t token_of_key(std::int64_t key) const noexcept { return tokens ? key : token_of_code(source, key); }
};

// What a row drafts from: its history and the sources of its current end.
struct RowView {
    HistoryView history;
    std::span<const std::int64_t> sources;  // most recent first
    std::int64_t match_length = 0;
};

// A row's policy state: the sticky source, the last draft's nodes (a path is
// a chain) with the history position each token was read from, and scratch
// space, sized by the largest draft asked for so far.
class RowPolicy {
public:
    // Forgets the sticky source, the last draft and the odds.  O(kinds), no space.
    void reset() noexcept;

    // Writes a path of at most k tokens into `out`, and their odds into
    // `odds` unless it is null, stopping before a token whose odds fall below
    // min_odds; returns its length.  O(k x sources).
    std::int64_t draft(const RowView& row, const PolicyParameters& params, std::int64_t k, std::int64_t* out,
                       double* odds = nullptr, double min_odds = 0.0);

    // Writes a tree of at most `nodes` nodes of depth at most k: tokens and
    // parent indices (-1 for the root), parents before children, and their
    // odds unless `odds` is null; nodes whose odds fall below min_odds are
    // left out.  Returns its size.  O(nodes x (sources + frontier)).
    std::int64_t draft_tree(const RowView& row, const PolicyParameters& params, std::int64_t k,
                            std::int64_t nodes, std::int64_t* tokens, std::int64_t* parents, double* odds = nullptr,
                            double min_odds = 0.0);

    // A row that drafts nothing (free or too short) forgets its last draft.  O(1).
    void no_draft() noexcept;

    // Moves the sticky source after `count` verified tokens (count >= 1) were
    // appended to a history that held `before` tokens; `history` includes them.
    // The last draft's tokens the verifier reached are recorded in the odds:
    // O(count x nodes).
    void accepted(const HistoryView& history, std::int64_t before, const std::int64_t* tokens,
                  std::int64_t count, const PolicyParameters& params) noexcept;

    // Room for drafts of k tokens and trees of `nodes` nodes over `members`
    // sources; may throw bad_alloc, leaving the policy as it was.  O(nodes +
    // members) time and space when it grows, O(1) otherwise.
    void reserve(std::int64_t k, std::int64_t nodes, std::int64_t members);

    std::int64_t sticky() const noexcept { return sticky_; }

private:
    bool sticky_drafts(const RowView& row, const PolicyParameters& params) const noexcept;
    // Records in the odds how the last draft's tokens fared against the
    // verified tokens.
    void learn(const std::int64_t* tokens, std::int64_t count) noexcept;

    struct Candidate {
        std::int32_t parent;
        std::int32_t depth;  // of the node it would become
        std::int64_t key;  // of its token (HistoryView::key)
        double weight;
        double score;  // trees: weight discounted by depth
        double base;   // trees: the weight of the parent's members that go on
        std::int64_t latest;
        std::uint64_t members;
    };

    std::int64_t sticky_ = -1;
    std::int64_t root_ = -1;  // -1: no draft to follow
    std::int64_t node_count_ = 0;
    bool chain_ = true;  // the last draft is a path (node j follows node j - 1)
    bool hot_ = false;   // the last draft's first token was accepted
    std::vector<std::int64_t> node_token_, node_pos_;
    std::vector<std::int32_t> node_parent_;
    std::vector<std::int8_t> node_kind_;  // the odds' kind of each node
    std::vector<double> node_odds_;
    AcceptanceOdds odds_;
    std::vector<std::int64_t> ends_;
    std::vector<double> weights_;
    std::vector<Candidate> frontier_;
};

}  // namespace tarn::draft
