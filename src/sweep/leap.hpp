// Rounds of the merge's ring proven in bulk (leap.cpp): among a few near-equal values, the
// stretch of counts over which no candidate can lower ans, taken by count alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkarin::detail {

// The items of a merge's ring, in its order from the front: value, next reduced count (the
// count its next entry leaves it at) and weight. At most kMergeMostItems of merge.hpp.
struct LeapRing {
  std::size_t n = 0;
  const double* a = nullptr;
  const std::int64_t* m = nullptr;
  const std::int64_t* w = nullptr;
};

// The most rounds R >= 0 of the ring, from sbor `s` before its heads' entries, over which every
// entry is proven to be taken in turns, to lie at or below hi, to leave sbor at or above `guard`
// and to offer a candidate at or above `ans`: round r is the entries of counts m_i - r of the
// ring's items in its order, and R such rounds leave sbor at s - R * W (W the ring's weight), each
// item at count m_i - R, ans as it is and no stop fired. R is below every m_i, so that every item
// still has an entry after them. 0 where nothing is proven. Precondition: the ring's heads
// fl(a_i / m_i) ascend and lie at or below hi; every m_i >= 1; s is at most 2^53.
std::int64_t leap_rounds(const LeapRing& ring, std::int64_t s, double ans, std::int64_t guard,
                         double hi);

}  // namespace velkarin::detail
