// One item alone: a stretch of thresholds where only one item moves and every other count stands
// still, proven by that item's own roundings, bounded per binade (L1 of lone.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "state.hpp"

namespace velkarin::detail {

// Where the item of the largest value, z, stands against the others at lo.
struct LoneStretch {
  std::size_t z = 0;
  double hi = 0.0;    // the stretch (lo, hi] in which z alone has thresholds
  double next = 0.0;  // the first threshold of any other item (+infinity where there is none)
  bool long_enough = false;  // z has at least least_steps thresholds in (lo, hi]
};

// Where z (the item of the largest value, whose thresholds are the densest) alone has
// thresholds from pos.lo() up to at most `hi`: none where it has fewer than `least_steps` there
// and it does not dominate, its value 2 * least_steps times the others' sum or more (their
// thresholds are then so sparse that the stretches between them mostly are that long); none
// outside (2^-900, 2^900). Items need not have taken an entry.
std::optional<LoneStretch> lone_stretch(const Position& pos, double hi, std::int64_t least_steps);

// Takes every entry in (pos.lo(), hi], where item z alone has thresholds and no entry can fire
// stop 2: the whole range, or up to where ans became final (F2 of floors.cpp), the position
// settled there.
Took take_lone(Position& pos, Bound& bound, std::size_t z, double hi);

}  // namespace velkarin::detail
