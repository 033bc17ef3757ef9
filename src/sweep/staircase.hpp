// The staircase (staircase.cpp): a sweep over many items whose values lie close together, where
// S(t) comes from a few searches over the items in value order instead of a pass over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "state.hpp"

namespace velkarin::detail {

class Staircase {
 public:
  // `gather`: the most entries of a stretch taken one by one; wider risky stretches are halved.
  // `always`: the staircase goes on wherever the items' counts form no more steps than there are
  // items, even where it does not pay (for tests).
  Staircase(std::size_t gather, bool always) : gather_(gather), always_(always) {}

  // True when the items' counts at lo form few enough steps that S(t) by search costs a small
  // share of a pass over the items.
  bool pays(const Position& pos) const;

  // Takes every entry with its threshold in (pos.lo(), hi], in threshold order, exactly as the
  // reference would, and moves pos to hi; or, once its searches have come to cost more than
  // walking the entries they passed would, moves pos to where it stands and leaves the rest.
  // Returns false when stop 2 has fired, with sbor where it fired. Precondition: the items are in
  // value order (as grouping leaves them) and more than 0.
  bool take(Position& pos, Bound& bound, double hi);

 private:
  // S(t) for t >= the position's lo.
  std::int64_t total_at(double t);
  // The first item (in value order) whose count at t is at least k, k >= 2: the first with
  // m >= k - 1 and fl(a / (k - 1)) > t.
  std::size_t first_counted(std::int64_t k, double t) const;
  // The first item whose threshold fl(a / m) lies above t.
  std::size_t first_above(double t, std::int64_t m) const;
  // The first item that still has an entry of reduced count m.
  std::size_t first_with(std::int64_t m) const;
  // Takes the entries of (x, y] one by one, from sbor = S(x); they weigh `weight`.
  bool take_stretch(Position& pos, Bound& bound, double x, double y, std::int64_t weight);

  std::size_t gather_;
  bool always_;
  std::size_t searches_ = 0;  // searches over the items so far
  const std::vector<Item>* items_ = nullptr;
  std::vector<std::int64_t> weight_before_;  // per item: the multiplicities of those before it
  std::int64_t base_ = 0;                    // S(t) less the sum of w * K(t) over the items
  std::vector<Event> events_;
};

}  // namespace velkarin::detail
