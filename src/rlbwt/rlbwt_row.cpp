#include "rlbwt/rlbwt_row.hpp"

#include <algorithm>
#include <limits>

namespace tarn::rlbwt {

void construct_row(RlbwtRow& row, std::int64_t max_length, bool compact) {
    row.tree = RlbwtTree(static_cast<std::uint64_t>(max_length) + 1);
    if (compact) {
        row.compact_counts = std::make_unique<std::uint32_t[]>(kCompactCounters);  // zeroed
    }
}

void reset_row(RlbwtRow& row, RlbwtTree&& fresh) noexcept {
    row.tree = std::move(fresh);
    for (SymbolWidth code : kWidths) HistoryPages().swap(history_pages(row.history, code));
    row.history.history_length = 0;
    row.history.history_width = kWidth4;
    row.dictionary.clear();
    if (row.compact_counts) std::fill_n(row.compact_counts.get(), kCompactCounters, 0u);
    row.last_source = -1;
    row.last_lrs_length = 0;
}

namespace {

// Room for `needed` elements, growing by half at a time; a vector that
// cannot grow is left as it was.
template <class T>
void grow_for(std::vector<T>& v, std::size_t needed) {
    if (v.capacity() < needed) v.reserve(std::max(needed, v.capacity() + v.capacity() / 2));
}

// Slots of a block that a split leaves with about half of kDictionaryBlock
// entries: room for one step more before it grows again.
constexpr std::size_t kSplitBlockSlots = kDictionaryBlock / 2 + kDictionaryBlockStep;
constexpr std::size_t kFirstBlockSlots = kDictionaryBlockStep;

// The token array grows by an eighth (at least 4 tokens): the copy a growth
// makes costs about eight token copies per new token, and the array stands
// at most an eighth empty.
constexpr std::size_t kTokenGrowthMin = 4;

std::size_t grown_token_slots(std::size_t capacity) noexcept {
    return capacity + std::max(capacity / 8, kTokenGrowthMin);
}

// `from` copied into `to`, which gets `slots` of room.
template <class To, class From>
void copy_tokens(std::vector<To>& to, const std::vector<From>& from, std::size_t slots) {
    to.reserve(slots);
    to.assign(from.begin(), from.end());
}

bool fits_32_bits(std::int64_t token) noexcept {
    return token >= std::numeric_limits<std::int32_t>::min() && token <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

// The search over a token array of either width, for a token of that
// width: the width is chosen once per search.
template <class Token>
TokenDictionary::Place TokenDictionary::find_in(const Token* tokens, Token token) const noexcept {
    const auto after = std::upper_bound(firsts_.begin(), firsts_.end(), std::int64_t{token});
    const std::size_t b = after == firsts_.begin() ? 0 : static_cast<std::size_t>(after - firsts_.begin()) - 1;
    const std::vector<SymbolEntry>& block = blocks_[b];
    const auto at = std::lower_bound(block.begin(), block.end(), token,
                                     [tokens](const SymbolEntry& e, Token t) { return tokens[e.symbol] < t; });
    return {static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(at - block.begin()),
            at != block.end() && tokens[at->symbol] == token};
}

TokenDictionary::Place TokenDictionary::find(std::int64_t token) const noexcept {
    if (blocks_.empty()) return {};
    if (wide_) return find_in(wide_tokens_.data(), token);
    if (fits_32_bits(token)) return find_in(narrow_tokens_.data(), static_cast<std::int32_t>(token));
    // Beyond every token of 32 bits: before the first entry, or after the last.
    if (token < 0) return {};
    return {static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(blocks_.back().size()), false};
}

std::uint64_t TokenDictionary::counts_below(Place at) const noexcept {
    if (blocks_.empty()) return 0;
    std::uint64_t sum = 0;
    for (std::size_t i = at.block; i > 0; i &= i - 1) sum += fenwick_[i];
    // Within the block, the shorter side is summed.
    const std::vector<SymbolEntry>& block = blocks_[at.block];
    if (at.offset <= block.size() / 2) {
        for (std::uint32_t e = 0; e < at.offset; ++e) sum += block[e].count;
        return sum;
    }
    std::uint64_t after = 0;
    for (std::size_t e = at.offset; e < block.size(); ++e) after += block[e].count;
    return sum + sums_[at.block] - after;
}

void TokenDictionary::count_added(Place at) noexcept {
    ++blocks_[at.block][at.offset].count;
    ++sums_[at.block];
    for (std::size_t i = std::size_t{at.block} + 1; i < fenwick_.size(); i += i & (~i + 1)) ++fenwick_[i];
}

TokenDictionary::Room TokenDictionary::reserve(Place at, std::int64_t token) {
    Room room;
    if (wide_) {
        if (wide_tokens_.size() == wide_tokens_.capacity()) {
            copy_tokens(room.wide_tokens, wide_tokens_, grown_token_slots(wide_tokens_.capacity()));
            room.tokens_grown = true;
        }
    } else {
        const std::size_t capacity = narrow_tokens_.capacity();
        const bool full = narrow_tokens_.size() == capacity;
        if (!fits_32_bits(token)) {
            // The first token past 32 bits: the array is rewritten in 64
            // bits, as many slots as it has (more when it is full).
            copy_tokens(room.wide_tokens, narrow_tokens_, full ? grown_token_slots(capacity) : capacity);
            room.tokens_grown = true;
            room.tokens_widened = true;
        } else if (full) {
            copy_tokens(room.narrow_tokens, narrow_tokens_, grown_token_slots(capacity));
            room.tokens_grown = true;
        }
    }
    if (blocks_.empty()) {
        grow_for(blocks_, 1);
        grow_for(firsts_, 1);
        grow_for(sums_, 1);
        grow_for(fenwick_, 2);
        room.left.reserve(kFirstBlockSlots);
        room.grown = true;
        return room;
    }
    const std::vector<SymbolEntry>& block = blocks_[at.block];
    if (block.size() < block.capacity()) return room;
    if (block.size() < kDictionaryBlock) {
        room.left.reserve(std::min<std::size_t>(kDictionaryBlock, block.capacity() + kDictionaryBlockStep));
        room.left.assign(block.begin(), block.end());
        room.grown = true;
        return room;
    }
    const std::size_t n = blocks_.size() + 1;
    grow_for(blocks_, n);
    grow_for(firsts_, n);
    grow_for(sums_, n);
    grow_for(fenwick_, n + 1);
    room.left.reserve(kSplitBlockSlots);
    room.right.reserve(kSplitBlockSlots);
    room.split = true;
    return room;
}

TokenDictionary::Place TokenDictionary::insert(Place at, Room&& room, std::int64_t token) noexcept {
    const SymbolEntry fresh{static_cast<std::uint32_t>(size()), 0};
    if (room.tokens_widened) {
        wide_tokens_.swap(room.wide_tokens);
        narrow_tokens_.swap(room.narrow_tokens);  // the 32-bit array leaves with the room
        wide_ = true;
    } else if (room.tokens_grown) {
        if (wide_) {
            wide_tokens_.swap(room.wide_tokens);
        } else {
            narrow_tokens_.swap(room.narrow_tokens);
        }
    }
    // Within the capacity reserved; the 32-bit array takes only tokens that
    // fit, since a token that does not widened it.
    if (wide_) {
        wide_tokens_.push_back(token);
    } else {
        narrow_tokens_.push_back(static_cast<std::int32_t>(token));
    }
    if (blocks_.empty()) {
        room.left.push_back(fresh);
        blocks_.push_back(std::move(room.left));
        firsts_.push_back(token);
        sums_.push_back(0);
        fenwick_.assign(2, 0);
        return {0, 0, true};
    }
    std::vector<SymbolEntry>& block = blocks_[at.block];
    if (!room.split) {
        if (room.grown) block.swap(room.left);
        block.insert(block.begin() + at.offset, fresh);
        firsts_[at.block] = this->token(block.front().symbol);
        return {at.block, at.offset, true};
    }
    // The block's entries and the new one, cut in two halves.
    const std::size_t total = block.size() + 1;
    const std::size_t keep = total / 2;
    for (std::size_t i = 0, k = 0; i < total; ++i) {
        const SymbolEntry& e = i == at.offset ? fresh : block[k++];
        (i < keep ? room.left : room.right).push_back(e);
    }
    block.swap(room.left);
    blocks_.insert(blocks_.begin() + at.block + 1, std::move(room.right));
    firsts_.insert(firsts_.begin() + at.block + 1, this->token(blocks_[at.block + 1].front().symbol));
    firsts_[at.block] = this->token(blocks_[at.block].front().symbol);
    sums_.insert(sums_.begin() + at.block + 1, 0);
    for (std::uint32_t b = at.block; b <= at.block + 1; ++b) {
        std::uint64_t sum = 0;
        for (const SymbolEntry& e : blocks_[b]) sum += e.count;
        sums_[b] = sum;
    }
    rebuild_sums();
    if (at.offset < keep) return {at.block, at.offset, true};
    return {at.block + 1, static_cast<std::uint32_t>(at.offset - keep), true};
}

void TokenDictionary::rebuild_sums() noexcept {
    const std::size_t n = sums_.size();
    fenwick_.resize(n + 1);  // within the room reserved
    fenwick_[0] = 0;
    for (std::size_t i = 1; i <= n; ++i) fenwick_[i] = sums_[i - 1];
    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t j = i + (i & (~i + 1));
        if (j <= n) fenwick_[j] += fenwick_[i];
    }
}

std::uint64_t TokenDictionary::bytes() const noexcept {
    std::uint64_t total = blocks_.capacity() * sizeof(std::vector<SymbolEntry>);
    for (const std::vector<SymbolEntry>& block : blocks_) total += block.capacity() * sizeof(SymbolEntry);
    total += narrow_tokens_.capacity() * sizeof(std::int32_t) + wide_tokens_.capacity() * sizeof(std::int64_t);
    return total + (firsts_.capacity() + sums_.capacity() + fenwick_.capacity()) * sizeof(std::uint64_t);
}

void TokenDictionary::clear() noexcept {
    std::vector<std::vector<SymbolEntry>>().swap(blocks_);
    std::vector<std::int32_t>().swap(narrow_tokens_);
    std::vector<std::int64_t>().swap(wide_tokens_);
    wide_ = false;
    std::vector<std::int64_t>().swap(firsts_);
    std::vector<std::uint64_t>().swap(sums_);
    std::vector<std::uint64_t>().swap(fenwick_);
}

void derive_lane_bases(std::uint64_t seed, std::uint32_t lanes, std::uint64_t* bases) {
    std::uint64_t s = seed;
    for (std::uint32_t j = 0; j < lanes; ++j) {
        s += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        std::uint64_t b = z | 1u;
        if (b <= 256) b += 256;
        for (;;) {
            bool clash = false;
            for (std::uint32_t k = 0; k < j; ++k) clash = clash || bases[k] == b;
            if (!clash) break;
            const std::uint64_t b2 = b + 2;
            b = b2 <= 256 ? b + 258 : b2;  // past the top, wrap to above 256
        }
        bases[j] = b;
    }
}

}  // namespace tarn::rlbwt
