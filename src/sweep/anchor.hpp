// Anchored epochs (F3, F4 of anchor.cpp): among few items that have all taken an entry, a range
// taken along one item's thresholds, the other items' phases proving the steps between.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "phase_bounds.hpp"
#include "state.hpp"

namespace velkarin::detail {

class Anchor {
 public:
  // `block`: anchor steps that share one set of phase cuts.
  explicit Anchor(std::size_t block) : block_(static_cast<std::int64_t>(block > 0 ? block : 1)) {}

  // Takes every entry in (lo, hi] anchored on one item's thresholds, where every item has taken
  // an entry and no entry in the range can fire stop 2. Returns the end of the range it took,
  // lo when it took nothing (the range does not suit it).
  double take(Position& pos, Bound& bound, double lo, double hi);

 private:
  // take for a single item, which is its own anchor, proven by F5.
  double single_item(Position& pos, Bound& bound, double hi);

  std::int64_t block_;
  std::vector<std::int64_t> unproven_;  // anchor steps left to the full phase test
  std::vector<Event> events_;           // take_exactly's room
  // Per anchor step of a run: its first test's sum. Aligned to a cache line, so that the
  // kernels' 32-byte loads and stores never split one.
  alignas(64) std::array<std::uint32_t, FixedPhaseBound::kMostSpan> acc_{};
};

}  // namespace velkarin::detail
