// A few items' entries merged one by one (merge.cpp): where nothing proves a stretch in bulk and
// every entry must be taken as the reference takes it, the items' own thresholds merged in
// threshold order without an ordered set or a sort.
#pragma once

#include <cstddef>

#include "state.hpp"

namespace velkarin::detail {

// The most items the merge takes: its ring of heads and the items' values, counts and weights
// are arrays of this size, kept on the stack.
inline constexpr std::size_t kMergeMostItems = 16;

// Takes every entry in (pos.lo(), hi] one by one in threshold order, as the reference does, from
// sbor = S(lo): the whole range, leaving the position at hi (Why::kRange), or up to stop 2, where
// it finishes the position (Why::kStop2). Precondition: at most kMergeMostItems items,
// pos.lo() < hi <= f (no threshold above f is taken: stop 1).
Took take_merged(Position& pos, Bound& bound, double hi);

}  // namespace velkarin::detail
