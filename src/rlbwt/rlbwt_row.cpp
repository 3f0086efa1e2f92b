#include "rlbwt/rlbwt_row.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace tarn::rlbwt {

void construct_row(RlbwtRow& row, RlbwtTree&& tree, bool compact, std::uint32_t first_page_symbols) {
    row.tree = std::move(tree);
    row.history.first_page_start = static_cast<std::uint16_t>(first_page_symbols);
    row.history.first_page_symbols = static_cast<std::uint16_t>(first_page_symbols);
    if (compact) {
        row.compact_counts = std::make_unique<std::uint32_t[]>(kCompactCounters);  // zeroed
    }
}

void reset_row(RlbwtRow& row, RlbwtTree&& fresh) noexcept {
    row.tree = std::move(fresh);
    for (SymbolWidth code : kWidths) HistoryPages().swap(history_pages(row.history, code));
    row.history.history_length = 0;
    row.history.history_width = kWidth4;
    row.history.first_page_symbols = row.history.first_page_start;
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
// width, and blocks of either entry width: the widths are chosen once per
// search.
template <class Token, class Entry>
TokenDictionary::Place TokenDictionary::find_in(const Token* tokens, Token token,
                                                const std::vector<std::vector<Entry>>& blocks) const noexcept {
    const auto after = std::upper_bound(firsts_.begin(), firsts_.end(), std::int64_t{token});
    const std::size_t b = after == firsts_.begin() ? 0 : static_cast<std::size_t>(after - firsts_.begin()) - 1;
    const std::vector<Entry>& block = blocks[b];
    const auto at = std::lower_bound(block.begin(), block.end(), token,
                                     [tokens](const Entry& e, Token t) { return tokens[e.symbol] < t; });
    return {static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(at - block.begin()),
            at != block.end() && tokens[at->symbol] == token};
}

TokenDictionary::Place TokenDictionary::find(std::int64_t token) const noexcept {
    if (block_count() == 0) return {};
    if (wide_) {
        return wide_entries_ ? find_in(wide_tokens_.data(), token, wide_blocks_)
                             : find_in(wide_tokens_.data(), token, narrow_blocks_);
    }
    if (fits_32_bits(token)) {
        const auto narrow = static_cast<std::int32_t>(token);
        return wide_entries_ ? find_in(narrow_tokens_.data(), narrow, wide_blocks_)
                             : find_in(narrow_tokens_.data(), narrow, narrow_blocks_);
    }
    // Beyond every token of 32 bits: before the first entry, or after the last.
    if (token < 0) return {};
    const std::size_t last = block_count() - 1;
    const std::size_t entries = wide_entries_ ? wide_blocks_[last].size() : narrow_blocks_[last].size();
    return {static_cast<std::uint32_t>(last), static_cast<std::uint32_t>(entries), false};
}

namespace {

// The counts of entries [from, to) of a block.
template <class Entry>
std::uint64_t sum_counts(const std::vector<Entry>& block, std::size_t from, std::size_t to) noexcept {
    std::uint64_t sum = 0;
    for (std::size_t e = from; e < to; ++e) sum += block[e].count;
    return sum;
}

}  // namespace

std::uint64_t TokenDictionary::counts_below(Place at) const noexcept {
    if (block_count() == 0) return 0;
    std::uint64_t sum = 0;
    for (std::size_t i = at.block; i > 0; i &= i - 1) sum += fenwick_[i];
    // Within the block, the shorter side is summed.
    const std::size_t size = wide_entries_ ? wide_blocks_[at.block].size() : narrow_blocks_[at.block].size();
    const bool near_front = at.offset <= size / 2;
    const std::size_t from = near_front ? 0 : at.offset;
    const std::size_t to = near_front ? at.offset : size;
    const std::uint64_t part = wide_entries_ ? sum_counts(wide_blocks_[at.block], from, to)
                                             : sum_counts(narrow_blocks_[at.block], from, to);
    return near_front ? sum + part : sum + sums_[at.block] - part;
}

void TokenDictionary::count_added(Place at) noexcept {
    if (wide_entries_) {
        ++wide_blocks_[at.block][at.offset].count;
    } else {
        ++narrow_blocks_[at.block][at.offset].count;  // below the limit: count_needs_room said so
    }
    ++sums_[at.block];
    for (std::size_t i = std::size_t{at.block} + 1; i < fenwick_.size(); i += i & (~i + 1)) ++fenwick_[i];
}

// Every block with 32-bit entries, each with the room it has now, in a
// directory with room for `blocks`.
std::vector<std::vector<SymbolEntry>> TokenDictionary::widened_blocks(std::size_t blocks) const {
    std::vector<std::vector<SymbolEntry>> wide;
    wide.reserve(std::max(blocks, narrow_blocks_.capacity()));
    for (const std::vector<NarrowSymbolEntry>& block : narrow_blocks_) {
        std::vector<SymbolEntry>& w = wide.emplace_back();
        w.reserve(block.capacity());
        for (const NarrowSymbolEntry& e : block) w.push_back({e.symbol, e.count});
    }
    return wide;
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
    // The new token's symbol id is size(): past 16 bits, every entry widens.
    const bool widen = !wide_entries_ && size() > kNarrowEntryLimit;
    const bool wide_after = wide_entries_ || widen;
    auto reserve_left = [&](std::size_t slots) {
        if (wide_after) room.left.reserve(slots); else room.narrow_left.reserve(slots);
    };
    if (block_count() == 0) {
        grow_for(narrow_blocks_, 1);
        grow_for(firsts_, 1);
        grow_for(sums_, 1);
        grow_for(fenwick_, 2);
        reserve_left(kFirstBlockSlots);
        room.grown = true;
        return room;
    }
    const std::size_t size = wide_entries_ ? wide_blocks_[at.block].size() : narrow_blocks_[at.block].size();
    const std::size_t capacity =
        wide_entries_ ? wide_blocks_[at.block].capacity() : narrow_blocks_[at.block].capacity();
    const bool split = size == capacity && size >= kDictionaryBlock;
    if (widen) {
        room.wide_blocks = widened_blocks(block_count() + (split ? 1 : 0));
        room.entries_widened = true;
    }
    if (size < capacity) return room;
    if (!split) {
        reserve_left(std::min<std::size_t>(kDictionaryBlock, capacity + kDictionaryBlockStep));
        if (wide_after) {
            const std::vector<SymbolEntry>& from = widen ? room.wide_blocks[at.block] : wide_blocks_[at.block];
            room.left.assign(from.begin(), from.end());
        } else {
            room.narrow_left.assign(narrow_blocks_[at.block].begin(), narrow_blocks_[at.block].end());
        }
        room.grown = true;
        return room;
    }
    const std::size_t n = block_count() + 1;
    if (wide_entries_) {
        grow_for(wide_blocks_, n);
    } else if (!widen) {
        grow_for(narrow_blocks_, n);
    }
    grow_for(firsts_, n);
    grow_for(sums_, n);
    grow_for(fenwick_, n + 1);
    reserve_left(kSplitBlockSlots);
    if (wide_after) room.right.reserve(kSplitBlockSlots); else room.narrow_right.reserve(kSplitBlockSlots);
    room.split = true;
    return room;
}

TokenDictionary::Room TokenDictionary::reserve_wider_entries() const {
    Room room;
    if (wide_entries_) return room;
    room.wide_blocks = widened_blocks(narrow_blocks_.size());
    room.entries_widened = true;
    return room;
}

void TokenDictionary::install(Room&& room) noexcept {
    if (!room.entries_widened) return;
    wide_blocks_.swap(room.wide_blocks);
    std::vector<std::vector<NarrowSymbolEntry>>().swap(narrow_blocks_);  // released: nothing allocates here
    wide_entries_ = true;
    room.entries_widened = false;
}

// Inserts the entry of symbol size() - 1 (just given its token) at `at`.
template <class Entry>
TokenDictionary::Place TokenDictionary::insert_entry(std::vector<std::vector<Entry>>& blocks, Place at,
                                                     Room& room) noexcept {
    constexpr bool wide = std::is_same_v<Entry, SymbolEntry>;
    std::vector<Entry>& left = [&]() -> std::vector<Entry>& {
        if constexpr (wide) return room.left; else return room.narrow_left;
    }();
    std::vector<Entry>& right = [&]() -> std::vector<Entry>& {
        if constexpr (wide) return room.right; else return room.narrow_right;
    }();
    using Field = decltype(Entry::symbol);
    const Entry fresh{static_cast<Field>(size() - 1), 0};
    if (blocks.empty()) {
        left.push_back(fresh);
        blocks.push_back(std::move(left));
        firsts_.push_back(token(fresh.symbol));
        sums_.push_back(0);
        fenwick_.assign(2, 0);
        return {0, 0, true};
    }
    std::vector<Entry>& block = blocks[at.block];
    if (!room.split) {
        if (room.grown) block.swap(left);
        block.insert(block.begin() + at.offset, fresh);
        firsts_[at.block] = token(block.front().symbol);
        return {at.block, at.offset, true};
    }
    // The block's entries and the new one, cut in two halves.
    const std::size_t total = block.size() + 1;
    const std::size_t keep = total / 2;
    for (std::size_t i = 0, k = 0; i < total; ++i) {
        const Entry& e = i == at.offset ? fresh : block[k++];
        (i < keep ? left : right).push_back(e);
    }
    block.swap(left);
    blocks.insert(blocks.begin() + at.block + 1, std::move(right));
    firsts_.insert(firsts_.begin() + at.block + 1, token(blocks[at.block + 1].front().symbol));
    firsts_[at.block] = token(blocks[at.block].front().symbol);
    sums_.insert(sums_.begin() + at.block + 1, 0);
    for (std::uint32_t b = at.block; b <= at.block + 1; ++b) sums_[b] = sum_counts(blocks[b], 0, blocks[b].size());
    rebuild_sums();
    if (at.offset < keep) return {at.block, at.offset, true};
    return {at.block + 1, static_cast<std::uint32_t>(at.offset - keep), true};
}

TokenDictionary::Place TokenDictionary::insert(Place at, Room&& room, std::int64_t token) noexcept {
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
    install(std::move(room));
    return wide_entries_ ? insert_entry(wide_blocks_, at, room) : insert_entry(narrow_blocks_, at, room);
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
    std::uint64_t total = narrow_blocks_.capacity() * sizeof(std::vector<NarrowSymbolEntry>) +
                          wide_blocks_.capacity() * sizeof(std::vector<SymbolEntry>);
    for (const auto& block : narrow_blocks_) total += block.capacity() * sizeof(NarrowSymbolEntry);
    for (const auto& block : wide_blocks_) total += block.capacity() * sizeof(SymbolEntry);
    total += narrow_tokens_.capacity() * sizeof(std::int32_t) + wide_tokens_.capacity() * sizeof(std::int64_t);
    return total + (firsts_.capacity() + sums_.capacity() + fenwick_.capacity()) * sizeof(std::uint64_t);
}

void TokenDictionary::clear() noexcept {
    std::vector<std::vector<NarrowSymbolEntry>>().swap(narrow_blocks_);
    std::vector<std::vector<SymbolEntry>>().swap(wide_blocks_);
    wide_entries_ = false;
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
