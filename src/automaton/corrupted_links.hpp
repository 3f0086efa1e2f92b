// The one error for a row whose links were written over from outside.
//
// A row's arrays are plain memory that its creator (or anyone holding them)
// can overwrite.  Every loop over links (suffix links, transition lists, the
// link-cut tree's splay climbs and path walks) is bounded by the row's
// capacity, and every index such a loop reads from the arrays (suffix links,
// tree parents and children, transition indices from the hash table and from
// `edge_next`, transition targets) is checked to lie in range before it is
// used.  A violation raises std::runtime_error with this message, never an
// access outside the row or an endless loop.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace tarn::automaton {

inline constexpr const char* kLinksCorrupted = "suffix automaton links are corrupted";

[[noreturn, gnu::cold, gnu::noinline]] inline void throw_links_corrupted() {
    throw std::runtime_error(kLinksCorrupted);
}

// True when `index` is -1 (no node) or a node in [0, count).  One unsigned
// comparison.
inline bool is_link(std::int64_t index, std::int64_t count) noexcept {
    return static_cast<std::uint64_t>(index + 1) <= static_cast<std::uint64_t>(count);
}

// True when `index` is a node in [0, count).
inline bool is_node(std::int64_t index, std::int64_t count) noexcept {
    return static_cast<std::uint64_t>(index) < static_cast<std::uint64_t>(count);
}

// Raises the error unless `index` is -1 or in [0, count).
inline void require_link(std::int64_t index, std::int64_t count) {
    if (!is_link(index, count)) [[unlikely]]
        throw_links_corrupted();
}

// Raises the error unless `index` is in [0, count).
inline void require_node(std::int64_t index, std::int64_t count) {
    if (!is_node(index, count)) [[unlikely]]
        throw_links_corrupted();
}

}  // namespace tarn::automaton
