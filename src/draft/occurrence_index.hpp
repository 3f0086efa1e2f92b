// A growable index over one request's history: the candidate engine's suffix
// automaton and link-cut tree of bounded occurrence lists, over storage that
// the index owns and enlarges as the history grows.
//
// Memory follows the tokens held: states are reserved for the states in use
// plus the worst case of the tokens about to come, transitions and hash slots
// for the automaton bound of the states and tokens held after them; every
// enlargement adds at least a quarter, so a token costs amortised constant
// copying.  Enlarging builds
// the new storage first and swaps it in, so a failed allocation (bad_alloc)
// leaves the index as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "candidate/candidate_row.hpp"
#include "draft/row_block.hpp"

namespace tarn::draft {

class OccurrenceIndex {
public:
    // Keeps the `recent` (R >= 1) most recent earlier ends of the longest
    // repeated suffix.  Holds no storage until the first reserve: O(1).
    explicit OccurrenceIndex(std::int32_t recent);

    OccurrenceIndex(const OccurrenceIndex&) = delete;
    OccurrenceIndex& operator=(const OccurrenceIndex&) = delete;
    OccurrenceIndex(OccurrenceIndex&& other) noexcept;
    OccurrenceIndex& operator=(OccurrenceIndex&& other) noexcept;

    // Makes room for `more` tokens beyond those held; may throw bad_alloc or
    // std::length_error (a row past what state indices address), leaving the
    // index unchanged.
    // O(n) time and space when the storage grows, O(1) otherwise.
    void reserve(std::int64_t more);
    // The same, and gives back what the index holds beyond room for `more`
    // tokens (a built prompt keeps room for its response only).  O(n) time
    // and space.
    void fit(std::int64_t more);

    // Appends one token; room for it must have been reserved.  With `emit`
    // the sources of the new end are recorded (see sources()).  Time:
    // amortised O(R log n) for n tokens held; no allocation.
    void append(std::int64_t token, bool emit);

    // Empties the index and gives its storage back.  O(1) time beside the release.
    void clear() noexcept;

    std::int64_t size() const noexcept { return static_cast<std::int64_t>(history_.size()); }
    std::span<const std::int64_t> history() const noexcept { return history_; }
    // The earlier ends of the longest repeated suffix as of the last emitting
    // append, most recent first, and that suffix's length and frequency (how
    // often it occurred before).  Empty when it had no earlier occurrence.
    std::span<const std::int64_t> sources() const noexcept {
        return {sources_.data(), static_cast<std::size_t>(source_count_)};
    }
    std::int64_t match_length() const noexcept { return source_count_ ? match_length_ : 0; }
    std::int64_t match_frequency() const noexcept { return source_count_ ? match_frequency_ : 0; }
    std::int32_t recent() const noexcept { return recent_; }
    // States and transitions of the automaton in use.  O(1) time, no space.
    std::int64_t states() const noexcept { return states_; }
    std::int64_t transitions() const noexcept { return edges_; }

    // Bytes of storage the index holds (capacity, not just use).  O(1).
    std::size_t bytes_held() const noexcept;

    // The largest history a row can hold: states are 32-bit indices.
    static constexpr std::int64_t kMaxTokens = (std::int64_t{1} << 30) - 4;

private:
    // 32-bit end positions and counts: a row holds fewer than 2^30 tokens.
    using Payload = candidate::PackedOccurrencePayload;
    using Position = Payload::Position;
    static_assert(kMaxTokens < (std::int64_t{1} << 30));

    // The index's arrays, in one block (see row_block.hpp): per state 44
    // bytes and R positions, per transition a 16-byte record, per slot 8.
    struct Storage {
        std::int64_t states = 0, transitions = 0, slots = 0;
        RowBlock block;
        std::int32_t *head = nullptr, *suffix_link = nullptr, *length = nullptr;
        automaton::TransitionRecord* edges = nullptr;
        automaton::TransitionSlot* table = nullptr;
        std::int32_t *left = nullptr, *right = nullptr, *parent = nullptr, *stack = nullptr;
        Payload::Counters* counters = nullptr;
        Position* lists = nullptr;

        void allocate(std::int64_t S, std::int64_t T, std::int64_t H, std::int64_t R);
        std::size_t bytes() const noexcept;
    };

    // Room for `more` tokens beyond those held: states, transitions, tokens.
    struct Room {
        std::int64_t states = 0, transitions = 0, tokens = 0;
    };
    Room room_for(std::int64_t more) const;
    // Fresh storage of S states, T transitions, H slots and room for
    // `tokens` tokens, holding the index, swapped in; bad_alloc leaves the
    // index as it was.
    void rebuild(std::int64_t S, std::int64_t T, std::int64_t H, std::int64_t tokens);
    void bind_row() noexcept;

    std::int32_t recent_;
    Storage store_;
    std::vector<std::int64_t> history_;
    std::int32_t last_ = 0, states_ = 1, edges_ = 0;
    candidate::BasicCandidateRow<Payload> row_;
    // Sources of the last emitting append.
    std::vector<std::int64_t> sources_, source_length_, source_state_, source_frequency_;
    std::int32_t source_count_ = 0;
    std::int64_t match_length_ = 0, match_frequency_ = 0;
};

}  // namespace tarn::draft
