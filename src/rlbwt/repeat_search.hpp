// The longest repeated suffix of a row's history and where its most recent
// earlier occurrence ends.
//
// Prefixes sit in co-lexicographic order in the row's tree, so a prefix's
// longest common suffix with any other is reached at one of its two
// neighbours, and the prefixes sharing at least L final symbols with it form
// one interval of entries: the source interval.  Its ends are found with the
// subtrees' smallest LCS values, the most recent occurrence with their two
// largest PA values.
#pragma once

#include <cstdint>

#include "rlbwt/rlbwt_row.hpp"

namespace tarn::rlbwt {

// F[n + 1] = F[n] * B + c + 1 in every lane.
void update_fingerprints(const RlbwtConfig& config, const RowFingerprints& fp, std::uint64_t n,
                         std::uint32_t code) noexcept;

// Length of the longest common suffix of the history prefixes s[0..a) and
// s[0..b); min(a, b) when a == b.
std::uint64_t common_suffix_length(const RlbwtHistory& history, std::uint64_t a, std::uint64_t b) noexcept;

// The same, with a fingerprint binary search for prefixes longer than 64
// symbols when the state has lanes; a fingerprint length above 64 is taken
// without comparing symbols.
std::uint64_t fingerprint_suffix_length(const RlbwtConfig& config, const RowFingerprints& fp,
                                        const RlbwtHistory& history, std::uint64_t a, std::uint64_t b) noexcept;

struct NeighbourLcs {
    std::uint32_t prev;
    std::uint32_t next;
};

// Common suffixes of the new prefix s[0..n+1) with the entries that will sit
// before and after its insertion position p, read before the insertion.
NeighbourLcs neighbour_lcs(const RlbwtConfig& config, const RowFingerprints& fp, const RlbwtRow& row,
                           std::uint64_t n, std::uint64_t p);

// The same without comparing symbols, for rows whose LCS values are exact
// (no fingerprint lanes).  The new prefix s[0..n+1) ends with symbol c, so
// its neighbours are the LF images of the nearest entries holding c on
// either side of the terminator (the prefix s[0..n)), and their common
// suffixes are 1 + the smallest LCS value between those entries and the
// terminator.  `before` is the rank of c at the terminator, `total` the
// count of c in the row, p the insertion position.  Equals neighbour_lcs
// for every history; costs O(leaf + depth x children x histogram lookup),
// not the length of the common suffix.
NeighbourLcs neighbour_lcs_by_lf(const RlbwtTree& tree, std::uint32_t c, std::uint64_t before,
                                std::uint64_t total, std::uint64_t p);

// The largest position i <= p whose LCS value is below L; 0 when none.
std::uint64_t interval_start(const RlbwtTree& tree, std::uint64_t p, std::uint64_t L);
// The smallest position j >= q whose LCS value is below L; entry_count when none.
std::uint64_t interval_end(const RlbwtTree& tree, std::uint64_t q, std::uint64_t L);
// Both at once around the terminator, at position t (= terminator_position()):
// lo = interval_start(t, L), hi = interval_end(t + 1, L), found from the
// terminator's leaf without looking for it from the root.
struct EntryInterval {
    std::uint64_t lo, hi;
};
EntryInterval terminator_interval(const RlbwtTree& tree, std::uint64_t t, std::uint64_t L) noexcept;
// The largest PA value at positions lo..hi-1 other than `excluded`; 0 when none.
std::uint32_t max_endpoint(const RlbwtTree& tree, std::uint64_t lo, std::uint64_t hi, std::uint32_t excluded);

// The `count` largest PA values above 0 at positions lo..hi-1 other than
// `excluded`, largest first, written to out[0..); returns how many (at most
// count).  Depth first, children in decreasing order of their summaries'
// largest value, a subtree entered only while that value can still be among
// the `count`; a leaf wholly inside the range gives its two largest values
// from its summary (or the K the tree keeps) and is read only when one more
// can still be among them; a node wholly inside it, when the tree keeps at
// least `count` values per node, gives its kept values and is entered only
// when the excluded value is among them.
// O(count x depth x children + leaves read x leaf) time, leaves read about
// count + 2 at most; never the range's size.  No space.
std::uint32_t top_endpoints(const RlbwtTree& tree, std::uint64_t lo, std::uint64_t hi, std::uint32_t excluded,
                            std::uint32_t* out, std::uint32_t count);

}  // namespace tarn::rlbwt
