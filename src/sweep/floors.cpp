// The floors: lower bounds of every later candidate from where each item stands in its own step,
// decided exactly, which prove that nothing left can lower ans, and then the rest of the sweep by
// count. They hold once every item has taken an entry.
//
// Let every item have taken an entry, and write floor_i = a_i * (1 - 2^-53).
// Every fact here that counts a rounding error as a share of its result (F1, F5, and F3 and F4 of
// anchor.cpp) holds in the range of fact 0 of state.hpp only, where every threshold and product is
// a normal double. F1. Per-item floor. After item i's entry of reduced count m, K_i(t) = m for a
// while and t >=
//     fl(a_i / m) >= (a_i / m) * (1 - 2^-53) (the relative error of a rounding, normal range), so
//     K_i(t) * t >= floor_i for every later t. Items whose entries are all taken add w * t >=
//     w * a, items that never take an entry (fixed_count) add c * t > c * lo.
// F2. Final ans. Every later candidate is >= fl(S(t) * t) >= fl(L) with L = sum of w_i * floor_i
//     (and the terms of F1 for finished items), by facts 1 and 4. When fl(L) >= ans, decided
//     exactly (ExactSum), no entry can lower ans: what is left is a count (finish_by_count).
// F5. One item. Where every threshold of a range lies in binades whose mantissa is at least s,
//     t = fl(A / k) is within ulp(t) / 2 <= 2^-53 * t / s of A / k, so W * k * t >= W * A * (1 -
//     2^-53 / (s * (1 - 2^-53))): a tighter floor than F1, at the ulp level where one item lives.
#include "floors.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "exact_sum.hpp"
#include "first_at_or_below.hpp"
#include "margins.hpp"
#include "state.hpp"

namespace velkarin::detail {

// r with r * 2^-63 >= 2^-53 / (s * (1 - 2^-53)): the relative rounding error of F5 for
// thresholds whose mantissa is at least s, as a multiple of 2^-63. The factors (1 - 2^-53) and
// (1 + 2^-50) and the + 1 are slack: k * t >= A / (1 + 2^-53 / s) >= A * (1 - 2^-53 / s) already,
// so ceil(1024 / s) would do (tests/bounds_test.cpp finds a miss once 1024 is halved).
std::uint64_t rounding_share(double s) {
  return static_cast<std::uint64_t>(std::ceil(1024.0 / (s * (1.0 - kUnitRoundoff)) * kUp)) + 1;
}

double rounding_room(const Position& pos, double base) {
  return base * static_cast<double>(pos.item_count() + pos.retired_count() + 16) * 0x1p-52;
}

bool piece_floor_holds(const Position& pos, const Bound& bound, double t_lo, double mantissa) {
  // For t in [t_lo, top) an item with no threshold in [t_lo, t] adds w * K(t_lo-) * t >= w *
  // K(t_lo-) * t_lo, and one with a threshold there adds at least w * a * (1 - r * 2^-63) (F5):
  // so at least the smaller of the two, or a * (1 - 2^-49) where the rounded products cannot tell
  // which is smaller. Both margins are slack: K(t_lo-) * t_lo > K * fl(a / K) >= a * (1 - 2^-53)
  // (F1), so the second branch is never taken and a * (1 - 2^-52) would do for the third; and
  // 2^-53 in the first would still make k * t_lo at least the F5 floor.
  const std::uint64_t r = rounding_share(mantissa);
  const double x = below(t_lo);
  const double inv = 1.0 / x;
  ExactSum sum = pos.retired();
  for (const Item& it : pos.items()) {
    const std::int64_t k = first_m_at_or_below(it.a, x, inv, it.m);
    const auto w = static_cast<std::uint64_t>(it.w);
    const double product = static_cast<double>(k) * t_lo;
    if (product >= it.a * (1.0 + 0x1p-52)) {
      sum.add(it.a, w);
      sum.sub(it.a, w * r, -63);
    } else if (product < it.a * kDown) {
      sum.add(t_lo, static_cast<std::uint64_t>(k * it.w));
    } else {
      sum.add(it.a, w);
      sum.sub(it.a, w, -49);
    }
  }
  sum.add(t_lo, static_cast<std::uint64_t>(pos.fixed_count()));
  return rounds_at_or_above(sum, bound.ans());
}

bool add_floors(const Position& pos, ExactSum& sum, double lo) {
  for (const Item& it : pos.items()) {
    if (!pos.started(it)) return false;  // F1 does not hold yet
    const auto w = static_cast<std::uint64_t>(it.w);
    sum.add(it.a, w);
    sum.sub(it.a, w, -53);
  }
  sum.add(lo, static_cast<std::uint64_t>(pos.fixed_count()));
  return true;
}

double floor_below(const Position& pos, double lo) {
  // A lower bound of the floors' sum in double: each of the N products and sums errs by at most
  // a relative 2^-53, so the computed sum is within N * 2^-52 of the exact one, and taking off
  // (N + 8) * 2^-52 of it also covers the 2^-53 of F1 and the rounding of this step.
  double s = 0.0;
  std::size_t terms = 1;
  for (const Item& it : pos.items()) s += static_cast<double>(it.w) * it.a;
  s += pos.retired_total();
  s += static_cast<double>(pos.fixed_count()) * lo;
  terms += pos.item_count() + 2 * pos.retired_count();
  return s - s * (static_cast<double>(terms + 8) * 0x1p-52);
}

bool ans_is_final(const Position& pos, const Bound& bound, double lo) {
  ExactSum sum = pos.retired();
  return add_floors(pos, sum, lo) && rounds_at_or_above(sum, bound.ans());
}

void finish_by_count(Position& pos, const Bound& bound) {
  // Stop 1 ends the sweep at the first threshold above f; stop 2 at the first entry that leaves
  // sbor below s_stop. sbor falls by one per entry, so that entry leaves it at s_stop - 1, or at
  // sbor - 1 when the very first entry already does.
  // The second branch is a backstop: once ans is final, stop 2 can fire only at the last entry at
  // or below f. Where it fires at sbor = s, ans / s > f exactly, so a later entry t <= f would
  // offer (s - 1) * t < ans - f, below ans by more than a rounding: f > ulp(ans) / 2, as the
  // firing entry's own candidate s * t is at least ans (1 - 2^-53) and s < 2^53. Then ans would
  // not have been final. So at_f = s_stop - 1 there, which the first branch gives.
  const std::int64_t at_f = pos.total_at(bound.f());
  if (at_f >= bound.s_stop() || at_f == pos.sbor()) {
    pos.finish(at_f);
  } else {
    pos.finish(std::min(pos.sbor(), bound.s_stop()) - 1);
  }
}

double stop_free_end(const Position& pos, const Bound& bound, double lo, double hi) {
  if (pos.sbor() < bound.s_stop() || !(hi > lo)) return lo;
  if (pos.total_at(hi) >= bound.s_stop()) return hi;
  // S falls as t grows; positive doubles order like their bit patterns.
  auto l = std::bit_cast<std::uint64_t>(lo);  // S(l) >= s_stop
  auto h = std::bit_cast<std::uint64_t>(hi);  // S(h) < s_stop
  while (h - l > 1) {
    const std::uint64_t mid = l + (h - l) / 2;
    if (pos.total_at(std::bit_cast<double>(mid)) >= bound.s_stop()) {
      l = mid;
    } else {
      h = mid;
    }
  }
  return std::bit_cast<double>(l);
}

}  // namespace velkarin::detail
