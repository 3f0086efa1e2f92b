// Seams through which the tests reach into the RLBWT tree: the allocation
// countdown that makes the k-th following allocation step fail, and a lower
// limit for nodes' 16-bit counts, so that small trees have nodes of both
// widths.  Production code calls allocation_point() at each allocation step
// and reads narrow_node_count_limit(); only tests set either.
#pragma once

#include <cstdint>

namespace tarn::rlbwt {

// Every allocation step of a prepare or a promotion passes through
// allocation_point(), which throws std::bad_alloc when the countdown reaches
// zero.  The countdown is per thread and 0 (off) unless a test sets it: with
// k > 0 the k-th following allocation step fails.  O(1).
void set_allocation_failure_countdown(int k) noexcept;
void allocation_point();

// Largest count a node's 16-bit histogram records hold: 65,535, unless a
// test lowers it (per thread, like the countdown); a larger value is taken
// as 65,535.  O(1).
void set_narrow_node_count_limit(std::uint32_t limit) noexcept;
std::uint32_t narrow_node_count_limit() noexcept;

}  // namespace tarn::rlbwt
