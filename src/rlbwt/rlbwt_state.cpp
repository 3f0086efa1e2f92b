/*
 * Holds a fixed number of RLBWT rows that share one configuration, appends tokens to them and
 * answers questions about a row from its tree. The constructor settles the configuration first,
 * because the rows and their trees are built from it. Appending hands append_token the row, the
 * configuration and pointers into the row's fingerprint lanes. The queries change nothing: they
 * walk the leaves in entry order or search outward from the terminator, the entry of the whole
 * history. With no lanes the fingerprint arrays stay empty, so code that indexes them first checks
 * the lane count.
 */
#include "rlbwt/rlbwt_state.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "rlbwt/append_step.hpp"
#include "rlbwt/repeat_search.hpp"

namespace tarn::rlbwt {

namespace {

// Exclusive bound: the longest history is 4294967294 tokens, so its max_length + 1 prefixes, the
// empty one included, can still be counted in 32 bits.
constexpr std::int64_t kMaxLengthLimit = 4294967295LL;  // UINT32_MAX

// What a state and its rows take of their owner's account stays as it was
// whatever their layout (64-bit targets).
static_assert(sizeof(void*) != 8 || (sizeof(RlbwtState) == 192 && sizeof(RlbwtRow) == 472),
              "a state's and a row's records take the room they always took");

// A vector's reservation for `count` elements; a count no vector can hold
// is a memory failure, as any other allocation.
template <class T>
void reserve_or_fail(std::vector<T>& v, std::uint64_t count) {
    // Tested before the cast, which could cut the count short where size_t is narrower than 64
    // bits; reserve itself would throw std::length_error instead.
    if (count > v.max_size()) throw std::bad_alloc();
    v.reserve(static_cast<std::size_t>(count));
}

}  // namespace

ByteCount& ByteCount::add(std::uint64_t bytes) {
    value = checked_sum(value, bytes);
    return *this;
}

std::uint64_t StorageAccount::total() const {
    ByteCount sum;
    for (const ByteCount* b : {&state, &rows, &history, &dictionary, &arenas, &bwt, &pa, &lcs, &histograms, &outside})
        sum.add(b->value);
    return sum.value;
}

RlbwtState::RlbwtState(std::int64_t rows, std::int64_t max_length, std::uint32_t lanes, std::uint64_t seed,
                       std::uint32_t vocabulary_size, RowLayout layout) {
    if (rows <= 0) throw std::invalid_argument(message::kBatchSize);
    if (max_length <= 0) throw std::invalid_argument(message::kMaxLength);
    if (max_length >= kMaxLengthLimit) throw std::invalid_argument(message::kMaxLengthLimit);
    if (lanes != 0 && lanes != 2 && lanes != 3) throw std::invalid_argument(message::kLanes);
    if (vocabulary_size > 256) throw std::invalid_argument(message::kVocabulary);
    // Must come before the narrowing to 8 bits below, which would otherwise turn 256 into 0.
    if (layout.recent_kept > kMaxRecentEnds) throw std::invalid_argument("recent_kept must be in [0, 64]");
    config_.recent_kept = static_cast<std::uint8_t>(layout.recent_kept);
    config_.small_leaves = layout.small_leaves;
    config_.max_length = max_length;
    config_.lanes = lanes;
    config_.vocabulary_size = vocabulary_size;
    config_.compact = vocabulary_size != 0;
    // One slot for each prefix length 0..max_length.
    const std::uint64_t slots = static_cast<std::uint64_t>(max_length) + 1;
    if (lanes != 0) {
        derive_lane_bases(seed, lanes, config_.lane_bases);
        for (std::uint32_t j = 0; j < lanes; ++j) {
            std::vector<std::uint64_t>& powers = lane_powers_[j];
            reserve_or_fail(powers, slots);
            powers.resize(static_cast<std::size_t>(slots));
            powers[0] = 1;
            // Powers wrap modulo 2^64, as unsigned arithmetic does; powers[k] is the lane's base
            // to the k-th.
            for (std::size_t k = 1; k < powers.size(); ++k) powers[k] = powers[k - 1] * config_.lane_bases[j];
            // Points into the vector's own storage, so lane_powers_[j] must not be resized or
            // reassigned while the configuration is in use.
            config_.lane_powers[j] = powers.data();
        }
    }
    // Rounds the requested size up to a power of two, capped by the page size: 100 gives 128, and
    // 0 gives 1.
    std::uint32_t first_page = 1;
    while (first_page < layout.first_page_symbols && first_page < kHistoryPageSymbols) first_page *= 2;
    config_.first_page_symbols = static_cast<std::uint16_t>(first_page);
    // With the room reserved up front, emplace_back does not move rows that are already built.
    reserve_or_fail(rows_, static_cast<std::uint64_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) {
        rows_.emplace_back();
        construct_row(rows_.back(), fresh_tree(), config_.compact, first_page);
    }
    if (lanes != 0) {
        reserve_or_fail(fingerprints_, static_cast<std::uint64_t>(rows));
        fingerprints_.resize(static_cast<std::size_t>(rows));
        // Zero is the fingerprint of the empty prefix, from which the recurrence F[n + 1] = F[n] *
        // B + c + 1 starts.
        for (auto& row : fingerprints_)
            for (std::uint32_t j = 0; j < lanes; ++j) row[j].assign(static_cast<std::size_t>(slots), 0);
    }
}

RowFingerprints RlbwtState::fingerprints(std::int64_t row) noexcept {
    RowFingerprints fp;
    if (config_.lanes == 0) return fp;
    auto& lanes = fingerprints_[static_cast<std::size_t>(row)];
    for (std::uint32_t j = 0; j < config_.lanes; ++j) fp.lane[j] = lanes[j].data();
    return fp;
}

// Token k goes in at position start + k, so start has to be the row's current history length.
// Tokens enter one at a time, and each answer reflects the ones before it in the same call. If
// append_token throws, the tokens already appended stay and their answers are written.
void RlbwtState::append(std::int64_t row, std::uint64_t start, const std::int64_t* tokens, std::int64_t* answers,
                        std::uint64_t count) {
    RlbwtRow& r = at(row);
    const RowFingerprints fp = fingerprints(row);
    for (std::uint64_t k = 0; k < count; ++k) answers[k] = append_token(config_, r, fp, start + k, tokens[k]);
}

// Takes the position from the row's own history and drops append_token's answer.
void RlbwtState::extend_without_source(std::int64_t row, std::int64_t token) {
    RlbwtRow& r = at(row);
    append_token(config_, r, fingerprints(row), r.history.history_length, token, false);
}

// The capacity counts the empty prefix as well as max_length longer ones. The small-leaf setting
// overrides the geometry that would be chosen from the capacity.
RlbwtTree RlbwtState::fresh_tree() const {
    const std::uint64_t capacity = static_cast<std::uint64_t>(config_.max_length) + 1;
    RlbwtTree tree(capacity, config_.small_leaves ? LeafGeometry::small : leaf_geometry_for(capacity));
    if (config_.recent_kept != 0) tree.keep_recent(config_.recent_kept);
    return tree;
}

// All the trees are built before any row changes, so a failed allocation leaves the whole state as
// it was. What follows allocates nothing: the trees are moved in and the fingerprint arrays are
// zeroed in place.
void RlbwtState::reset() {
    std::vector<RlbwtTree> fresh;
    fresh.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) fresh.push_back(fresh_tree());
    for (std::size_t i = 0; i < rows_.size(); ++i) rlbwt::reset_row(rows_[i], std::move(fresh[i]));
    for (auto& row : fingerprints_)
        for (std::uint32_t j = 0; j < config_.lanes; ++j) std::fill(row[j].begin(), row[j].end(), 0);
}

void RlbwtState::reset_row(std::int64_t row) {
    // The new tree is complete before the row is touched, so a throw here leaves the row
    // unchanged.
    rlbwt::reset_row(at(row), fresh_tree());
    if (config_.lanes != 0)
        for (std::uint32_t j = 0; j < config_.lanes; ++j) {
            auto& lane = fingerprints_[static_cast<std::size_t>(row)][j];
            std::fill(lane.begin(), lane.end(), 0);
        }
}

// Counts maximal runs of equal symbols in entry order, with the terminator as a run of its own.
// The previous entry is remembered across leaves, so a run that crosses a leaf boundary counts
// once. Takes time linear in the row's entries.
std::int64_t RlbwtState::run_count(std::int64_t row) const noexcept {
    const RlbwtTree& tree = at(row).tree;
    std::int64_t runs = 0;
    bool first = true, previous_terminator = false;
    std::uint32_t previous_symbol = 0;
    for (std::uint32_t leaf = tree.first_leaf(); leaf != kNone; leaf = tree.next_leaf(leaf)) {
        const std::uint32_t size = tree.leaves()[leaf].size;
        for (std::uint32_t o = 0; o < size; ++o) {
            const bool terminator = leaf == tree.terminator_leaf() && o == tree.terminator_offset();
            const std::uint32_t symbol = terminator ? 0 : tree.entry_symbol(leaf, o);
            if (first || terminator != previous_terminator || (!terminator && symbol != previous_symbol)) ++runs;
            first = false;
            previous_terminator = terminator;
            previous_symbol = symbol;
        }
    }
    return runs;
}

std::uint32_t RlbwtState::recent_ends(std::int64_t row, std::uint64_t length, std::int64_t* out,
                                      std::uint32_t count, std::uint64_t* frequency) const noexcept {
    *frequency = 0;
    const RlbwtTree& tree = at(row).tree;
    const std::uint64_t n = at(row).history.history_length;
    // A length equal to n would match only the history itself, so there is no earlier end to
    // report.
    if (length == 0 || length >= n || count == 0) return 0;
    // The prefixes sharing `length` final tokens with the whole history lie
    // around its entry, the terminator; their PA values are the ends + 1.
    const std::uint64_t t = tree.terminator_position();
    const auto [lo, hi] = terminator_interval(tree, t, length);
    *frequency = hi - lo - 1;
    std::uint32_t ends[kMaxRecentEnds];
    const std::uint32_t written =
        top_endpoints(tree, lo, hi, static_cast<std::uint32_t>(n), ends, std::min(count, kMaxRecentEnds));
    for (std::uint32_t i = 0; i < written; ++i) out[i] = static_cast<std::int64_t>(ends[i]) - 1;
    return written;
}

// Each output array needs one slot per entry, which is the history length + 1.
void RlbwtState::snapshot(std::int64_t row, std::int64_t* pa, std::int64_t* lcs, std::int64_t* token,
                          bool* terminator) const noexcept {
    const RlbwtRow& r = at(row);
    const RlbwtTree& tree = r.tree;
    std::uint32_t decoded[kMaxLeafEntries];
    std::size_t k = 0;
    for (std::uint32_t leaf = tree.first_leaf(); leaf != kNone; leaf = tree.next_leaf(leaf)) {
        const RlbwtLeaf& l = tree.leaves()[leaf];
        decode_lcs(l.lcs, l.size, tree.checkpoint_width(), decoded);
        for (std::uint32_t o = 0; o < l.size; ++o, ++k) {
            const bool is_terminator = leaf == tree.terminator_leaf() && o == tree.terminator_offset();
            pa[k] = tree.entry_endpoint(leaf, o);
            lcs[k] = decoded[o];
            const std::uint32_t symbol = is_terminator ? 0 : tree.entry_symbol(leaf, o);
            // Symbols of a compact row are the tokens themselves; other rows look them up in the
            // dictionary. The terminator's 0 is only a filler, told from a real token 0 by the
            // flag.
            token[k] = is_terminator ? 0 : config_.compact ? symbol : r.dictionary.token(symbol);
            terminator[k] = is_terminator;
        }
    }
}

StorageAccount RlbwtState::account() const {
    StorageAccount a;
    a.rows.add(rows_.capacity(), sizeof(RlbwtRow));
    // Counts the per-row vector objects here and their heap arrays in the loop below. sizeof does
    // not evaluate its operand, so an empty vector is fine.
    a.outside.add(fingerprints_.capacity(), sizeof(fingerprints_[0]));
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const RlbwtRow& row = rows_[i];
        const RlbwtTree& tree = row.tree;
        a.history.add(history_bytes(row.history));
        // A prepared insertion lives only within an append: between
        // operations no prepared leaf or spare node is held.
        const RlbwtTree::Bytes t = tree.bytes();
        a.arenas.add(t.arenas);
        a.bwt.add(t.bwt);
        a.pa.add(t.pa);
        a.lcs.add(t.lcs);
        a.histograms.add(t.histograms);
        // A compact row holds a counter block of fixed size, which a reset zeroes but keeps.
        if (config_.compact)
            a.dictionary.add(kCompactCounters * sizeof(std::uint32_t));
        else
            a.dictionary.add(row.dictionary.bytes());
        for (std::uint32_t j = 0; j < config_.lanes; ++j)
            a.outside.add(fingerprints_[i][j].capacity(), sizeof(std::uint64_t));
    }
    // The power tables are shared by all rows, so they are counted once, outside the row loop.
    for (std::uint32_t j = 0; j < config_.lanes; ++j) a.outside.add(lane_powers_[j].capacity(), sizeof(std::uint64_t));
    return a;
}

}  // namespace tarn::rlbwt
