// The floors (F1, F2, F5 of floors.cpp): proofs from where each item stands that no threshold of
// a stretch can lower ans, and the end of the sweep by count once none can.
#pragma once

#include <cstdint>

#include "exact_sum.hpp"
#include "state.hpp"

namespace velkarin::detail {

// r with r * 2^-63 >= 2^-53 / (s * (1 - 2^-53)): the relative rounding error of F5 for
// thresholds whose mantissa is at least s, as a multiple of 2^-63.
std::uint64_t rounding_share(double s);

// Within this of `base` (floor_below), ans may be at the level of single roundings, where
// piece_floor_holds may prove whole blocks.
double rounding_room(const Position& pos, double base);

// True when F5 proves, on the sixteenth of a binade [t_lo, top) whose smallest mantissa is
// `mantissa`, that no entry with its threshold in [t_lo, top) lowers ans.
bool piece_floor_holds(const Position& pos, const Bound& bound, double t_lo, double mantissa);

// Adds to `sum`, which holds the retired items, the floors of every other item's part of S(t) *
// t for t > lo (F1); false when an item has not taken an entry yet, so that its floor is not
// known.
bool add_floors(const Position& pos, ExactSum& sum, double lo);

// A double at or below the sum that add_floors makes.
double floor_below(const Position& pos, double lo);

// True when no entry above lo can lower ans any more: every candidate is proven at or above it.
bool ans_is_final(const Position& pos, const Bound& bound, double lo);

// Takes what is left, up to f, by count alone, once ans_is_final holds.
void finish_by_count(Position& pos, const Bound& bound);

// The largest threshold t <= hi, above lo, with S(t) >= s_stop: up to it no entry fires stop 2.
// lo when there is none.
double stop_free_end(const Position& pos, const Bound& bound, double lo, double hi);

}  // namespace velkarin::detail
