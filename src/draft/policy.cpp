/*
 * Turns a row's history and the earlier ends of its repeated suffix into a guessed path or tree of
 * next tokens, then learns from the tokens the verifier settled on. Both drafting methods leave
 * their nodes (token, parent, source position, kind, odds) in the policy, and accepted() reads
 * them back to score each kind and to move the sticky source, after which they are dropped.
 * Storage must have been sized by reserve() before a draft, since the drafting methods index it
 * without growing it. Sets of sources are 64-bit masks, so a draft works with at most 64 members,
 * the sticky source of a tree included.
 */
#include "draft/policy.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace tarn::draft {

namespace {

// Weight of an end e in a history of p tokens.
double recency(std::int64_t p, std::int64_t e, double half_life) noexcept {
    // The age of an end is its distance from the last position p - 1. With a half-life of 2048, an
    // end 2048 positions back weighs 0.5 and one 4096 back 0.25.
    return half_life > 0.0 ? std::pow(2.0, -static_cast<double>(p - 1 - e) / half_life) : 1.0;
}

// Each trial discounts its kind's earlier ones by this factor.
constexpr float kOddsMemory = 1.0F - 1.0F / 512.0F;
// What the prior of a kind is worth, in trials.
constexpr double kPriorTrials = 2.0;

// Kinds run from 0 to 2 * (15 + 48) - 1 = 125, which fits the std::int8_t of node_kind_ (at most
// 127). Adding buckets below can break this.
static_assert(AcceptanceOdds::kKinds <= 128, "a node's kind is kept in 8 bits");

}  // namespace

int AcceptanceOdds::sticky_kind(std::int64_t L, std::int64_t depth) noexcept {
    // Five match-length buckets times three depth buckets give 0..14. A match of 10 at depth 3 has
    // l = 3 and d = 1, so kind 10.
    const int l = L < 1 ? 0 : L < 2 ? 1 : L < 8 ? 2 : L < 32 ? 3 : 4;
    const int d = depth < 2 ? 0 : depth < 4 ? 1 : 2;
    return 3 * l + d;
}

int AcceptanceOdds::vote_kind(double share, std::int64_t support, std::int64_t context) noexcept {
    const int s = share < 0.25 ? 0 : share < 0.5 ? 1 : share < 0.75 ? 2 : 3;
    const int n = support < 2 ? 0 : support < 4 ? 1 : 2;
    const int c = context < 2 ? 0 : context < 4 ? 1 : context < 8 ? 2 : 3;
    // Vote kinds follow the sticky ones, from 15 to 15 + 36 + 8 + 3 = 62. A share of 0.6 held by 3
    // ends in a context of 5 gives s = 2, n = 1, c = 2 and kind 15 + 24 + 4 + 2 = 45. prior()
    // undoes this layout, so the factors must change together.
    return kStickyKinds + 12 * s + 4 * n + c;
}

double AcceptanceOdds::prior(int kind) noexcept {
    static constexpr std::array<double, 5> kSticky{0.3, 0.5, 0.7, 0.85, 0.92};
    static constexpr std::array<double, 4> kShare{0.15, 0.4, 0.6, 0.85};
    static constexpr std::array<double, 4> kContext{0.5, 0.7, 0.85, 0.95};
    // Folds the kinds that follow an accepted first token onto the others: both halves start from
    // the same prior and part only through their trials.
    kind %= kBaseKinds;
    if (kind < kStickyKinds) return kSticky[static_cast<std::size_t>(kind / 3)];
    const int v = kind - kStickyKinds;
    // Support is left out of the prior: 4 * n vanishes modulo 4, and v / 12 gives the share alone.
    // Kind 45 has v = 30, so share bucket 2 and context bucket 2: 0.6 * 0.85 = 0.51.
    return kShare[static_cast<std::size_t>(v / 12)] * kContext[static_cast<std::size_t>(v % 4)];
}

double AcceptanceOdds::chance(int kind) const noexcept {
    const auto k = static_cast<std::size_t>(kind);
    // Without trials this is the prior itself, and the denominator is never below 2. With a prior
    // of 0.51, one accepted trial gives (1 + 1.02) / 3, about 0.67. The result stays below 1, so
    // odds along a path can only fall.
    return (hits_[k] + kPriorTrials * prior(kind)) / (trials_[k] + kPriorTrials);
}

void AcceptanceOdds::record(int kind, bool accepted) noexcept {
    const auto k = static_cast<std::size_t>(kind);
    // Hits and trials are discounted alike, so their ratio remains a rate. The trial count levels
    // off near 512, which bounds the floats and keeps the rate responsive to new trials.
    hits_[k] = hits_[k] * kOddsMemory + (accepted ? 1.0F : 0.0F);
    trials_[k] = trials_[k] * kOddsMemory + 1.0F;
}

void AcceptanceOdds::reset() noexcept {
    hits_.fill(0.0F);
    trials_.fill(0.0F);
}

void PolicyParameters::check() const {
    if (sticky_match < 0) throw std::invalid_argument("sticky_match must be at least 0");
    if (agreement_window < 1) throw std::invalid_argument("agreement_window must be at least 1");
    if (agreement_min < 0) throw std::invalid_argument("agreement_min must be at least 0");
    if (deletion_skip < 0) throw std::invalid_argument("deletion_skip must be at least 0");
    // Written as a negated comparison so that NaN, for which every comparison is false, is
    // rejected too. The checks below do the same.
    if (!(half_life >= 0.0)) throw std::invalid_argument("half_life must be at least 0");
    if (!(tree_half_life >= 0.0)) throw std::invalid_argument("tree_half_life must be at least 0");
    if (!(min_probability >= 0.0 && min_probability <= 1.0))
        throw std::invalid_argument("min_probability must be in [0, 1]");
    // An infinite weight would make the total infinite as well, and the shares computed from it
    // NaN.
    if (!(sticky_weight >= 0.0) || std::isinf(sticky_weight))
        throw std::invalid_argument("sticky_weight must be finite and at least 0");
    if (!(sticky_branch_weight >= 0.0) || std::isinf(sticky_branch_weight))
        throw std::invalid_argument("sticky_branch_weight must be finite and at least 0");
    if (!(tree_depth_decay > 0.0 && tree_depth_decay <= 1.0))
        throw std::invalid_argument("tree_depth_decay must be in (0, 1]");
}

void RowPolicy::reset() noexcept {
    sticky_ = -1;
    // A fresh row starts with the kinds for a draft that follows no accepted one.
    hot_ = false;
    odds_.reset();
    no_draft();
}

void RowPolicy::no_draft() noexcept {
    // With no root accepted() just advances the sticky source by one, and with no nodes learn()
    // records no trial.
    root_ = -1;
    node_count_ = 0;
}

void RowPolicy::reserve(std::int64_t k, std::int64_t nodes, std::int64_t members) {
    // A path uses one node slot per token and a tree one per node, so the node arrays must fit the
    // larger of the two.
    const auto n = static_cast<std::size_t>(std::max(k, nodes));
    const auto m = static_cast<std::size_t>(members);
    // Each expansion adds at most one candidate per member, and a tree expands the root and at
    // most `nodes` nodes. The extra m also lets draft() keep its votes here.
    const auto f = static_cast<std::size_t>(nodes) * m + m;
    if (node_token_.size() >= n && ends_.size() >= m && frontier_.size() >= f) return;
    // All allocations come before the first swap, so a throw changes nothing. Taking the maximum
    // with the present sizes keeps one array from shrinking when another has to grow.
    std::vector<std::int64_t> token(std::max(n, node_token_.size())), pos(token.size());
    std::vector<std::int32_t> parent(token.size());
    std::vector<std::int8_t> kind(token.size());
    std::vector<double> odds(token.size());
    std::vector<std::int64_t> ends(std::max(m, ends_.size()));
    std::vector<double> weights(ends.size());
    std::vector<Candidate> frontier(std::max(f, frontier_.size()));
    // The last draft is carried over because accepted() may still have to follow it. Ends, weights
    // and frontier are scratch that each draft refills, so they are not copied.
    std::copy_n(node_token_.begin(), node_count_, token.begin());
    std::copy_n(node_pos_.begin(), node_count_, pos.begin());
    std::copy_n(node_parent_.begin(), node_count_, parent.begin());
    std::copy_n(node_kind_.begin(), node_count_, kind.begin());
    std::copy_n(node_odds_.begin(), node_count_, odds.begin());
    node_token_.swap(token);
    node_pos_.swap(pos);
    node_parent_.swap(parent);
    node_kind_.swap(kind);
    node_odds_.swap(odds);
    ends_.swap(ends);
    weights_.swap(weights);
    frontier_.swap(frontier);
}

bool RowPolicy::sticky_drafts(const RowView& row, const PolicyParameters& params) const noexcept {
    const std::int64_t s = sticky_;
    const std::int64_t p = row.history.size();
    // A source at p - 1 has no token after it, so s must be at most p - 2.
    if (s < 0 || s > p - 2) return false;
    const HistoryView& h = row.history;
    const std::int64_t L = row.match_length;
    if (row.sources.empty()) return true;  // nothing else to draft from
    if (L < params.sticky_match) {
        // The window is cut at the start of the history. With s = 5 it holds 6 tokens, which
        // cannot reach an agreement_min of 10.
        const std::int64_t w = std::min(params.agreement_window, s + 1);
        std::int64_t agree = 0;
        for (std::int64_t i = 0; i < w; ++i) agree += h.key(s - w + 1 + i) == h.key(p - w + i);
        if (agree >= params.agreement_min) return true;
    }
    if (L <= 0) return false;
    // The sources list only the most recent ends, so an s missing from it may still be an older
    // end of the match. The comparison below settles that, capped at s + 1 tokens to stay within
    // the history.
    if (std::find(row.sources.begin(), row.sources.end(), s) != row.sources.end()) return true;
    const std::int64_t m = std::min(L, s + 1);
    for (std::int64_t i = 1; i <= m; ++i)
        if (h.key(s + 1 - i) != h.key(p - i)) return false;
    return true;
}

std::int64_t RowPolicy::draft(const RowView& row, const PolicyParameters& params, std::int64_t k,
                              std::int64_t* out, double* odds, double min_odds) {
    // Cleared before the early return, so that a row too short to draft leaves no stale nodes for
    // accepted() to follow.
    node_count_ = 0;
    root_ = -1;
    const std::int64_t p = row.history.size();
    if (p < 2) return 0;
    const HistoryView& h = row.history;
    std::int64_t d = 0;
    double path_odds = 1.0;
    if (sticky_drafts(row, params)) {
        const std::int64_t s = sticky_;
        // Positions s + 1 to p - 1 can be copied: s = p - 2 leaves one token.
        const std::int64_t n = std::min(k, p - 1 - s);
        for (; d < n; ++d) {
            const int kind = AcceptanceOdds::after(AcceptanceOdds::sticky_kind(row.match_length, d + 1), hot_);
            path_odds *= odds_.chance(kind);
            // Tested before anything is written, so d counts only complete nodes.
            if (path_odds < min_odds) break;
            out[d] = h[s + 1 + d];
            node_token_[d] = out[d];
            node_pos_[d] = s + 1 + d;
            node_parent_[d] = static_cast<std::int32_t>(d - 1);
            node_kind_[d] = static_cast<std::int8_t>(kind);
            node_odds_[d] = path_odds;
        }
    } else if (!row.sources.empty()) {
        const auto c = static_cast<std::int64_t>(row.sources.size());
        double total = 0.0;
        for (std::int64_t i = 0; i < c; ++i) {
            ends_[i] = row.sources[i];
            weights_[i] = recency(p, ends_[i], params.half_life);
            total += weights_[i];
        }
        // Bit i stands for ends_[i]. Shifting a 64-bit value by 64 is undefined, hence the
        // separate case for a full set.
        std::uint64_t alive = c == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << c) - 1;
        Candidate* votes = frontier_.data();
        for (std::int64_t j = 1; j <= k; ++j) {
            std::int64_t groups = 0;
            for (std::uint64_t a = alive; a; a &= a - 1) {
                const int i = std::countr_zero(a);
                const std::int64_t e = ends_[i];
                // An end whose continuation runs past the history casts no vote, and so also drops
                // out of `alive` for the later steps.
                if (e + j > p - 1) continue;
                const std::int64_t t = h.key(e + j);
                std::int64_t g = 0;
                while (g < groups && votes[g].key != t) ++g;
                if (g == groups) {
                    votes[groups++] = {0, 0, t, weights_[i], 0.0, 0.0, e, std::uint64_t{1} << i};
                } else {
                    votes[g].weight += weights_[i];
                    votes[g].latest = std::max(votes[g].latest, e);
                    votes[g].members |= std::uint64_t{1} << i;
                }
            }
            if (groups == 0) break;
            std::int64_t best = 0;
            // The weight of the ends that still have a token at this step. It is the base of the
            // share in the kind, while min_probability is measured against the total of all ends.
            double consistent = votes[0].weight;
            for (std::int64_t g = 1; g < groups; ++g) {
                consistent += votes[g].weight;
                if (votes[g].weight > votes[best].weight ||
                    (votes[g].weight == votes[best].weight && votes[g].latest > votes[best].latest))
                    best = g;
            }
            if (params.min_probability > 0.0 && votes[best].weight < params.min_probability * total) break;
            const int kind = AcceptanceOdds::after(
                AcceptanceOdds::vote_kind(votes[best].weight / consistent, std::popcount(votes[best].members),
                                          row.match_length + j - 1),
                hot_);
            path_odds *= odds_.chance(kind);
            if (path_odds < min_odds) break;
            out[d] = h.token_of_key(votes[best].key);
            node_token_[d] = out[d];
            node_pos_[d] = votes[best].latest + j;
            node_parent_[d] = static_cast<std::int32_t>(d - 1);
            node_kind_[d] = static_cast<std::int8_t>(kind);
            node_odds_[d] = path_odds;
            ++d;
            // Only ends that spelled the chosen token vote on. If three equal ends continue with A
            // B, A C and D, step 1 picks A by two votes, and step 2 is a tie between B and C that
            // the later end wins.
            alive = votes[best].members;
        }
    }
    node_count_ = d;
    chain_ = true;
    // The position before the first token's source: the sticky source itself, or the latest end
    // that voted for that token.
    root_ = d ? node_pos_[0] - 1 : -1;
    if (odds) std::copy_n(node_odds_.begin(), d, odds);
    return d;
}

std::int64_t RowPolicy::draft_tree(const RowView& row, const PolicyParameters& params, std::int64_t k,
                                   std::int64_t nodes, std::int64_t* tokens, std::int64_t* parents, double* odds,
                                   double min_odds) {
    node_count_ = 0;
    root_ = -1;
    const std::int64_t p = row.history.size();
    if (p < 2) return 0;
    const HistoryView& h = row.history;
    const auto c = static_cast<std::int64_t>(row.sources.size());
    std::int64_t members = 0;
    double total = 0.0;
    for (std::int64_t i = 0; i < c; ++i) {
        ends_[members] = row.sources[i];
        weights_[members] = recency(p, row.sources[i], params.tree_half_life);
        total += weights_[members++];
    }
    const bool drafts = sticky_drafts(row, params);
    std::uint64_t sticky_member = 0;  // its bit when the sticky source drafts
    if (drafts || (params.sticky_branch_weight > 0.0 && sticky_ >= 0 && sticky_ <= p - 2)) {
        if (drafts) sticky_member = std::uint64_t{1} << members;
        // The sticky source takes the slot after the ends, so ends_ and weights_ need room for one
        // more than the sources. When it is also one of the ends it is a member twice and counts
        // with both weights.
        ends_[members] = sticky_;
        // Ends weighing 3.0 in all and a sticky_weight of 0.5 give 1.5, and a total of 4.5.
        // Without ends a fraction of the total would be 0, hence the fixed 1.
        weights_[members] = c ? (drafts ? params.sticky_weight : params.sticky_branch_weight) * total : 1.0;
        total += weights_[members++];
    }
    if (members == 0) return 0;
    Candidate* frontier = frontier_.data();
    std::int64_t open = 0;
    // Adds the children of a node (parent index, depth d, member set) to the
    // frontier, one per distinct next token, members in index order, each
    // scored by its weight times tree_depth_decay^d.
    auto expand = [&](std::int32_t parent, std::int32_t d, std::uint64_t set) {
        // Candidates are merged only from here on, among the children of this node. The same token
        // under another parent stays a separate candidate.
        const std::int64_t first = open;
        double going_on = 0.0;
        for (std::uint64_t a = set; a; a &= a - 1) {
            const int i = std::countr_zero(a);
            const std::int64_t e = ends_[i];
            if (e + d + 1 > p - 1) continue;
            const std::int64_t t = h.key(e + d + 1);
            going_on += weights_[i];
            std::int64_t g = first;
            while (g < open && frontier[g].key != t) ++g;
            if (g == open) {
                frontier[open++] = {parent, d + 1, t, weights_[i], 0.0, 0.0, e, std::uint64_t{1} << i};
            } else {
                frontier[g].weight += weights_[i];
                frontier[g].latest = std::max(frontier[g].latest, e);
                frontier[g].members |= std::uint64_t{1} << i;
            }
        }
        // d is the parent's depth, so children of the root are not discounted. At a decay of 0.7,
        // a node of depth 3 scores 0.49 of its weight.
        const double decay = std::pow(params.tree_depth_decay, d);
        for (std::int64_t g = first; g < open; ++g) {
            frontier[g].score = frontier[g].weight * decay;
            // Known only once all members are seen, and so set in a second pass. It is the
            // denominator of the share when the candidate is picked.
            frontier[g].base = going_on;
        }
    };
    expand(-1, 0, members == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << members) - 1);
    std::int64_t size = 0;
    while (size < nodes && open > 0) {
        std::int64_t best = 0;
        for (std::int64_t g = 1; g < open; ++g)
            if (frontier[g].score > frontier[best].score ||
                (frontier[g].score == frontier[best].score && frontier[g].latest > frontier[best].latest))
                best = g;
        const Candidate pick = frontier[best];
        if (params.min_probability > 0.0 && pick.weight < params.min_probability * total) break;
        // The last candidate fills the gap, so `pick` has to be a copy: its slot is overwritten
        // here and may be reused by expand().
        frontier[best] = frontier[--open];
        const int kind = AcceptanceOdds::after(
            pick.members & sticky_member
                ? AcceptanceOdds::sticky_kind(row.match_length, pick.depth)
                : AcceptanceOdds::vote_kind(pick.weight / pick.base, std::popcount(pick.members),
                                            row.match_length + pick.depth - 1),
            hot_);
        // A parent is added before its children enter the frontier, so its odds are already
        // stored.
        const double node_odds = (pick.parent < 0 ? 1.0 : node_odds_[static_cast<std::size_t>(pick.parent)]) *
                                 odds_.chance(kind);
        // The candidate is dropped without using up the node budget. As it is never expanded, its
        // descendants do not appear either.
        if (node_odds < min_odds) continue;  // nor anything that would grow from it
        tokens[size] = h.token_of_key(pick.key);
        parents[size] = pick.parent;
        if (odds) odds[size] = node_odds;
        node_token_[size] = tokens[size];
        node_parent_[size] = pick.parent;
        node_kind_[size] = static_cast<std::int8_t>(kind);
        node_odds_[size] = node_odds;
        node_pos_[size] = pick.latest + pick.depth;
        // Runs before `size` is advanced, because `size` is still the index of the node just
        // written and becomes the parent of its children.
        if (pick.depth < k) expand(static_cast<std::int32_t>(size), pick.depth, pick.members);
        ++size;
    }
    node_count_ = size;
    chain_ = false;
    root_ = size ? node_pos_[0] - 1 : -1;
    return size;
}

void RowPolicy::accepted(const HistoryView& h, std::int64_t before, const std::int64_t* tokens,
                         std::int64_t count, const PolicyParameters& params) noexcept {
    // Has to come first: it reads the draft's nodes, which no_draft() discards at the end.
    learn(tokens, count);
    // The history already includes the new tokens. Without this bound a source at its old end
    // would be compared with those very tokens and trivially match.
    const std::int64_t last = before - 1;  // the last position a source may read
    const std::int64_t t = tokens[count - 1];
    std::int64_t next = -1;
    if (root_ < 0) {
        next = sticky_ >= 0 ? sticky_ + 1 : -1;
    } else {
        std::int64_t q = root_;
        std::int64_t node = -1;  // -2: past the draft's nodes
        bool lost = false;
        for (std::int64_t j = 0; j + 1 < count && !lost; ++j) {
            std::int64_t child = -1;
            if (node != -2)
                for (std::int64_t i = 0; i < node_count_; ++i)
                    if (node_parent_[i] == node && node_token_[i] == tokens[j]) {
                        child = i;
                        break;
                    }
            if (child >= 0) {
                node = child;
                // Nodes may have been read from different ends, so q is taken from the node and
                // not just advanced by one.
                q = node_pos_[child];
            } else if (q + 1 <= last && h[q + 1] == tokens[j]) {
                // The accepted tokens have left the nodes but still agree with the history, so
                // from here on the history alone is followed.
                node = -2;
                ++q;
            } else {
                lost = true;
            }
        }
        if (!lost && q + 1 <= last) {
            // If the history goes on a b c after q and the verifier chose c, the loop finds it at
            // j = 2 and the source becomes q + 3, as if a and b had been deleted. If t is not
            // found within deletion_skip, q + 1 stands.
            next = q + 1;
            if (h[q + 1] != t)
                for (std::int64_t j = 1; j <= params.deletion_skip && q + 1 + j <= last; ++j)
                    if (h[q + 1 + j] == t) {
                        next = q + 1 + j;
                        break;
                    }
        }
    }
    sticky_ = next;
    no_draft();
}

void RowPolicy::learn(const std::int64_t* tokens, std::int64_t count) noexcept {
    // Stays false without nodes. In a tree, any child of the root that matches the first verified
    // token is enough.
    hot_ = false;
    for (std::int64_t i = 0; i < node_count_ && !hot_; ++i)
        hot_ = node_parent_[static_cast<std::size_t>(i)] < 0 && node_token_[static_cast<std::size_t>(i)] == tokens[0];
    if (chain_) {  // a path: node j is the only child of node j - 1
        const std::int64_t n = std::min(count, node_count_);
        for (std::int64_t j = 0; j < n; ++j) {
            const bool won = node_token_[static_cast<std::size_t>(j)] == tokens[j];
            odds_.record(node_kind_[static_cast<std::size_t>(j)], won);
            // Tokens after a miss were never tried with their parent accepted, so they leave no
            // trial. Draft A B C against verified A X records a hit for A, a miss for B and
            // nothing for C.
            if (!won) return;
        }
        return;
    }
    // Down the tree along the verified tokens: at each node reached, every
    // child is a trial, won by the one that spells the next verified token.
    std::int32_t node = -1;
    for (std::int64_t j = 0; j < count; ++j) {
        std::int32_t next = -1;
        for (std::int64_t i = 0; i < node_count_; ++i) {
            if (node_parent_[static_cast<std::size_t>(i)] != node) continue;
            const bool won = node_token_[static_cast<std::size_t>(i)] == tokens[j];
            // Siblings hold distinct tokens, so at most one of them wins, and the others count as
            // misses.
            odds_.record(node_kind_[static_cast<std::size_t>(i)], won);
            if (won) next = static_cast<std::int32_t>(i);
        }
        // No drafted child spelled this token, so deeper nodes had no accepted parent and are not
        // judged.
        if (next < 0) return;
        node = next;
    }
}

}  // namespace tarn::draft
