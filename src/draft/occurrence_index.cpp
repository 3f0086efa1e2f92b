#include "draft/occurrence_index.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tarn::draft {

namespace {

template <class T>
std::size_t capacity_bytes(const std::vector<T>& v) noexcept {
    return v.capacity() * sizeof(T);
}

}  // namespace

void OccurrenceIndex::Storage::allocate(std::int64_t S, std::int64_t T, std::int64_t H, std::int64_t R) {
    const auto s = static_cast<std::size_t>(S), t = static_cast<std::size_t>(T), h = static_cast<std::size_t>(H);
    const std::size_t r = s * static_cast<std::size_t>(R);
    // Each array starts on a cache line.  The arrays read at scattered places
    // come first, so that they lie in the block's huge pages; the transition
    // records, written in order, and the splay scratch come last, in what is
    // left of a block past its last whole huge page.  The first pass only
    // sums the sizes.
    auto layout = [&](std::byte* base) {
        std::size_t total = 0;
        auto place = [&](auto*& array, std::size_t count) {
            using Elem = std::remove_reference_t<decltype(*array)>;
            array = base ? reinterpret_cast<Elem*>(base + total) : nullptr;
            total += (count * sizeof(Elem) + 63) / 64 * 64;
        };
        place(table, h);
        place(left, s), place(right, s), place(parent, s), place(counters, s);
        place(head, s), place(suffix_link, s), place(length, s), place(lists, r);
        place(edges, t), place(stack, s);
        return total;
    };
    block = RowBlock(layout(nullptr));
    layout(block.data());
    // The block starts zeroed; -1 marks no state, transition or slot.
    for (std::int32_t* a : {head, suffix_link, left, right, parent}) std::fill_n(a, s, -1);
    for (std::size_t i = 0; i < h; ++i) table[i].state = -1;
    states = S;
    transitions = T;
    slots = H;
}

std::size_t OccurrenceIndex::Storage::bytes() const noexcept { return block.size(); }

OccurrenceIndex::OccurrenceIndex(std::int32_t recent) : recent_(recent) {
    if (recent < 1) throw std::invalid_argument("occurrences per match must be at least 1");
    sources_.resize(static_cast<std::size_t>(recent));
    source_length_.resize(static_cast<std::size_t>(recent));
    source_state_.resize(static_cast<std::size_t>(recent));
    source_frequency_.resize(static_cast<std::size_t>(recent));
    bind_row();
}

OccurrenceIndex::OccurrenceIndex(OccurrenceIndex&& other) noexcept : recent_(other.recent_) {
    *this = std::move(other);
}

OccurrenceIndex& OccurrenceIndex::operator=(OccurrenceIndex&& other) noexcept {
    if (this == &other) return *this;
    recent_ = other.recent_;
    store_ = std::move(other.store_);
    history_ = std::move(other.history_);
    last_ = other.last_;
    states_ = other.states_;
    edges_ = other.edges_;
    sources_ = std::move(other.sources_);
    source_length_ = std::move(other.source_length_);
    source_state_ = std::move(other.source_state_);
    source_frequency_ = std::move(other.source_frequency_);
    source_count_ = other.source_count_;
    match_length_ = other.match_length_;
    match_frequency_ = other.match_frequency_;
    bind_row();
    other.clear();
    return *this;
}

void OccurrenceIndex::bind_row() noexcept {
    Storage& s = store_;
    row_.automaton = {s.head, s.edges, s.table, s.suffix_link, s.length, s.states, s.transitions, s.slots};
    row_.tree.t = {s.left, s.right, s.parent, s.stack, s.states};
    row_.tree.payload = {s.left, s.right, s.counters, s.lists, recent_};
    row_.history = history_.data();
    row_.suffix_k = 1;
    row_.last = &last_;
    row_.size = &states_;
    row_.edge_count = &edges_;
}

OccurrenceIndex::Room OccurrenceIndex::room_for(std::int64_t more) const {
    const std::int64_t n = size() + more;
    if (more < 0 || n > kMaxTokens) throw std::length_error("a row cannot hold that many tokens");
    // A step adds at most two states.  The automaton of n tokens with S
    // states has at most S + n - 2 transitions (a spanning tree of S - 1,
    // and each other one starts a distinct proper suffix) and at most 3n;
    // the table holds them at a load below one.
    Room room;
    room.states = std::max<std::int64_t>(states_ + 2 * more, 2);
    room.transitions = std::min(3 * n + 3, room.states + n + 1);
    room.tokens = n;
    return room;
}

void OccurrenceIndex::reserve(std::int64_t more) {
    const Room need = room_for(more);
    const std::int64_t need_slots =
        static_cast<std::int64_t>(std::bit_ceil(static_cast<std::uint64_t>(need.transitions)));
    Storage& old = store_;
    const std::int64_t n = need.tokens;
    if (old.states >= need.states && old.transitions >= need.transitions && old.slots >= need_slots) {
        if (history_.capacity() < static_cast<std::size_t>(n))
            history_.reserve(std::max(static_cast<std::size_t>(n), history_.capacity() + history_.capacity() / 4));
        return;
    }
    // Every enlargement adds at least a quarter: a token costs amortised
    // constant copying, and a row holds at most a quarter more than it needs.
    const std::int64_t S = std::max(need.states, old.states + old.states / 4);
    const std::int64_t T = std::max(need.transitions, old.transitions + old.transitions / 4);
    const std::int64_t H = std::max<std::int64_t>(std::bit_ceil(static_cast<std::uint64_t>(T)), old.slots);
    rebuild(S, T, H, std::max(n, size() + size() / 4));
}

void OccurrenceIndex::fit(std::int64_t more) {
    const Room need = room_for(more);
    const std::int64_t H = static_cast<std::int64_t>(std::bit_ceil(static_cast<std::uint64_t>(need.transitions)));
    if (need.states >= store_.states && need.transitions >= store_.transitions && H >= store_.slots &&
        history_.capacity() <= static_cast<std::size_t>(need.tokens))
        return reserve(more);
    rebuild(need.states, need.transitions, H, need.tokens);
}

void OccurrenceIndex::rebuild(std::int64_t S, std::int64_t T, std::int64_t H, std::int64_t tokens) {
    Storage& old = store_;
    const std::int64_t R = recent_;
    Storage fresh;
    fresh.allocate(S, T, H, R);
    std::vector<std::int64_t> history;
    history.reserve(static_cast<std::size_t>(tokens));
    history.assign(history_.begin(), history_.end());
    // Nothing below allocates: the states and transitions in use are copied,
    // and the transitions are hashed again into the new table.
    if (old.states) {
        const auto s = static_cast<std::size_t>(states_), e = static_cast<std::size_t>(edges_);
        auto copy = [](const auto* from, auto* to, std::size_t count) { std::copy_n(from, count, to); };
        const auto r = static_cast<std::size_t>(R);
        for (auto m : {&Storage::head, &Storage::suffix_link, &Storage::length, &Storage::left, &Storage::right,
                       &Storage::parent})
            copy(old.*m, fresh.*m, s);
        copy(old.counters, fresh.counters, s);
        copy(old.lists, fresh.lists, s * r);
        copy(old.edges, fresh.edges, e);
        const std::uint64_t mask = static_cast<std::uint64_t>(H - 1);
        for (std::int32_t state = 0; state < states_; ++state) {
            for (std::int32_t t = fresh.head[static_cast<std::size_t>(state)]; t != -1;
                 t = fresh.edges[static_cast<std::size_t>(t)].next) {
                std::uint64_t h = automaton::hash_mix(state, fresh.edges[static_cast<std::size_t>(t)].token) & mask;
                while (fresh.table[h].state != -1) h = (h + 1) & mask;
                fresh.table[h] = {state, t};
            }
        }
    }
    store_ = std::move(fresh);
    history_.swap(history);
    bind_row();
}

void OccurrenceIndex::append(std::int64_t token, bool emit) {
    const std::int64_t pos = size();
    history_.push_back(token);  // within the reserved capacity: no reallocation
    row_.history = history_.data();
    const candidate::CandidateSlots out{sources_.data(), source_length_.data(), source_state_.data(),
                                        source_frequency_.data()};
    const std::int32_t count = candidate::advance_row(row_, token, pos, emit, out, true);
    if (emit) {
        source_count_ = count;
        match_length_ = count ? source_length_[0] : 0;
        match_frequency_ = count ? source_frequency_[0] : 0;
    }
}

void OccurrenceIndex::clear() noexcept {
    store_ = Storage{};
    history_ = std::vector<std::int64_t>{};
    last_ = 0;
    states_ = 1;
    edges_ = 0;
    source_count_ = 0;
    match_length_ = 0;
    match_frequency_ = 0;
    bind_row();
}

std::size_t OccurrenceIndex::bytes_held() const noexcept {
    return store_.bytes() + capacity_bytes(history_) + capacity_bytes(sources_) + capacity_bytes(source_length_) +
           capacity_bytes(source_state_) + capacity_bytes(source_frequency_);
}

}  // namespace tarn::draft
