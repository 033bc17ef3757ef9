// A few items' entries merged one by one (merge.cpp): where no floor proves a stretch in bulk,
// the items' own thresholds merged in threshold order without an ordered set or a sort, and the
// stretches of rounds that the items' roundings prove (leap.cpp) taken by count.
#pragma once

#include <cstddef>

#include "state.hpp"

namespace velkarin::detail {

// The most items the merge takes: its ring of heads and the items' values, counts and weights
// are arrays of this size, kept on the stack.
inline constexpr std::size_t kMergeMostItems = 16;

// How a merge took its entries, which tells what it cost: in rounds (a division, a product and a
// minimum in vectors, for each), or in steps one by one, of which `shifted` moved heads of the
// ring to put the next one in place (the costliest, as where it goes is hard to foresee).
struct MergeCounts {
  std::int64_t rounds = 0;
  std::int64_t steps = 0;
  std::int64_t shifted = 0;
  std::int64_t leaped = 0;  // entries proven in bulk and taken by count (leap.cpp)
};

// Takes every entry in (pos.lo(), hi] one by one in threshold order, as the reference does, from
// sbor = S(lo): the whole range, leaving the position at hi (Why::kRange), or up to stop 2, where
// it finishes the position (Why::kStop2); `counts`, where given, gets how. Precondition: at most
// kMergeMostItems items, pos.lo() < hi <= f (no threshold above f is taken: stop 1).
Took take_merged(Position& pos, Bound& bound, double hi, MergeCounts* counts = nullptr);

// True when the items' thresholds take their turns in a fixed order from the position on, for as
// many rounds as the merge takes at once, as near-equal values do: the merge would take them in
// rounds.
bool merged_in_turns(const Position& pos);

}  // namespace velkarin::detail
