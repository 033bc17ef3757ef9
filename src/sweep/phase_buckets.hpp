// Phase buckets (P1 to P3 of phase_buckets.cpp): among few items that have all taken an entry, a
// range split into narrow buckets, each proven harmless from the sum of the items' phases at its
// top.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "phase_bounds.hpp"
#include "state.hpp"

namespace velkarin::detail {

// Phase buckets' width in u = 1 / t, and how many items their first test takes.
struct PhasePlan {
  double du = 0.0;
  std::size_t items = 0;
};

class PhaseBuckets {
 public:
  // Takes every entry in (lo, hi] in narrow buckets proven harmless from the items' phases,
  // about `wraps` items stepping inside each, where every item has taken an entry and no entry
  // in the range can fire stop 2. Returns hi, or the end of the part it took where bucket
  // epochs do better past it, or lo when the range does not suit it.
  double take(Position& pos, Bound& bound, double lo, double hi, double wraps);

  // The bucket width, `wraps` items stepping inside one times a power of two, and the number of
  // the first items in `order` for the first test of phase buckets, that cost least per entry
  // for bounds at lo to reach `need`; no items where bucket epochs are likely to do better.
  static PhasePlan plan(const Position& pos, const std::vector<std::size_t>& order, double wraps,
                        double lo, double need);

 private:
  std::vector<Event> events_;  // take_exactly's room
  // Per phase bucket of a block: its first test's sum. Aligned to a cache line, so that the
  // kernels' 32-byte loads and stores never split one.
  alignas(64) std::array<std::uint32_t, FixedPhaseBound::kMostSpan> acc_{};
};

}  // namespace velkarin::detail
