// Appending one token to one row: the engine's single entry point.
#pragma once

#include <cstdint>

#include "rlbwt/rlbwt_row.hpp"

namespace tarn::rlbwt {

// Appends `token` at history index n (which must be the row's history
// length) and returns the token that followed the most recent earlier
// occurrence of the longest repeated suffix, or -1; leaves the row's
// last_lrs_length and last_source set.  Every step that can fail runs before
// the first commit, so a failure leaves what the row reports unchanged.  A
// compact state's token must lie in [0, vocabulary_size).  Without
// `find_source` the search for that occurrence is left out: last_lrs_length
// is set, last_source is -1 and -1 is returned.
std::int64_t append_token(const RlbwtConfig& config, RlbwtRow& row, const RowFingerprints& fp, std::uint64_t n,
                          std::int64_t token, bool find_source = true);

}  // namespace tarn::rlbwt
