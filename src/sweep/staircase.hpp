// The staircase (staircase.cpp): a sweep over many items whose values lie close together, where
// S(t) comes from a few searches over the items in value order instead of a pass over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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
  // share of a pass over the items. Both costs are those of one thread: the rule is the same on
  // any number of threads, as passes on many threads are far from that many times faster where
  // the values cluster (their entries crowd into a few buckets).
  bool pays(const Position& pos) const;

  // Takes every entry with its threshold in (pos.lo(), hi], in threshold order, exactly as the
  // reference would, and moves pos to hi; or, once its searches have come to cost more than
  // walking the entries they passed would, moves pos to where it stands and gives way; or stops
  // where stop 2 fires, with sbor where it fired. Precondition: the items are in value order (as
  // grouping leaves them) and more than 0.
  Took take(Position& pos, Bound& bound, double hi);

  // Frees the buffers, which the next take makes again.
  void release() { *this = Staircase(gather_, always_); }

 private:
  // S(t) for t > x, the end of the stretch taken last, from where the steps of the staircase
  // begin at x; it keeps where they begin at t, for move_to_y. The steps' searches run on the
  // workers of `pos`, where there are many steps.
  std::int64_t total_at(const Position& pos, double t);
  // The stretch (x, t] of the last total_at is taken: x moves to t.
  void move_to_y();
  // The first item (in value order) counted k or more at x.
  std::size_t counted_at_x(std::int64_t k) const;
  // The first item whose threshold fl(a / m) lies above t, where that item is `from` or later,
  // and `from` otherwise (C1: the thresholds rise with a). The items it looks at are added to
  // `probes`.
  std::size_t first_above(double t, std::int64_t m, std::size_t from, std::size_t& probes) const;
  // The first item from `from` on for which before() fails, where it holds for a prefix: a
  // galloping search, which costs about twice the bits of the distance it covers.
  template <class Before>
  std::size_t gallop(std::size_t from, Before before, std::size_t& probes) const;
  // Takes the entries of (x, y] one by one, lowering `sbor` from S(x); they weigh `weight`.
  // False when stop 2 has fired, with sbor where it fired.
  bool take_stretch(Bound& bound, std::int64_t& sbor, double x, double y, std::int64_t weight);

  std::size_t gather_;
  bool always_;
  std::size_t probes_ = 0;  // items looked at by the searches so far
  // Where the steps of the staircase begin at x and at the t of the last total_at: entry k -
  // first - 1 is the first item counted k or more, for k from first + 1 to the largest count.
  std::vector<std::size_t> at_x_;
  std::int64_t first_x_ = 0;
  std::vector<std::size_t> at_y_;
  std::int64_t first_y_ = 0;
  std::span<const Item> items_;
  std::vector<std::int64_t> weight_before_;  // per item: the multiplicities of those before it
  std::int64_t base_ = 0;                    // S(t) less the sum of w * K(t) over the items
  std::vector<Event> events_;
  // Per group of steps of a total_at on the workers: its part of S(t), and its probes.
  std::vector<std::int64_t> group_total_;
  std::vector<std::size_t> group_probes_;
};

}  // namespace velkarin::detail
