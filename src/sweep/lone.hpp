// One item alone: a stretch of thresholds where only one item moves and every other count stands
// still, proven by that item's own roundings, bounded per binade (L1 of lone.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "state.hpp"

namespace velkarin::detail {

// A stretch (lo, hi] in which item z alone has thresholds.
struct LoneStretch {
  std::size_t z = 0;
  double hi = 0.0;
};

// The stretch from pos.lo() up to at most `hi` in which the item of the largest value (whose
// thresholds are the densest) is the only one to have thresholds, where it holds at least
// `least_steps` of them; none where it holds fewer, or lies outside (2^-900, 2^900). Items need
// not have taken an entry.
std::optional<LoneStretch> lone_stretch(const Position& pos, double hi, std::int64_t least_steps);

// Takes every entry in (pos.lo(), hi], where item z alone has thresholds and no entry can fire
// stop 2. Returns the end of the range it took: hi, or where ans became final (F2 of floors.cpp),
// the position settled there.
double take_lone(Position& pos, Bound& bound, std::size_t z, double hi);

}  // namespace velkarin::detail
