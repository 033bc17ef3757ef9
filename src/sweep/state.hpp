// The state of the fast sweep and the ways it takes a range of thresholds; shared by the driver
// (fast_sweep.cpp), the bucket epochs (bucket_epoch.cpp), the few-items epochs (few_items.cpp)
// and the phase buckets (phase_buckets.cpp).
//
// The reference sweep merges, through an ordered set, the entries of every item: item i of value
// a and count c has the thresholds fl(a / m) for m = c - 1 down to 1. The fast sweep takes them
// in ranges (lo, hi] of thresholds, each in one of these ways:
// - by weight alone, in one pass over the items, where the whole range is proven harmless as one
//   bucket (skip_epoch);
// - in buckets of equal width in 1 / t, each proven harmless by its weight or taken entry by
//   entry (run_epoch), where many items share the range;
// - among few items that have all taken an entry: anchored on one item's thresholds, the other
//   items' phases proving the steps between (anchored_epoch, single_item_epoch); in narrow
//   buckets proven from the sum of the items' phases (phase_epoch); and, once the items' floors
//   prove that nothing left can lower ans, by count to the stop (ans_is_final, finish_by_count).
//
// Fact 0, the range. The engine runs only where f <= 2^900 (in_normal_range); the reference
// takes every other test. A threshold taken lies in [fl(a / (c - 1)), f] with c - 1 < fl(a * f),
// so it is above 1 / (f (1 + 2^-53)) and at most f: once any is taken, f >= 1 - 2^-53, the
// values of the items that take them lie in (2^-901, 2^53], the thresholds in (2^-901, 2^900]
// and their reciprocals below 2^901. sbor stays in [1, 2^53], so every candidate fl(sbor * t)
// lies below 2^953 and ans above 2^-901, and every fl(ans / s) above 2^-954. Each such result is
// a normal double at least 2^60 from both ends of the range, and its rounding error is at most
// 2^-53 of it. Every bound of the engine that counts a rounding error relative to a result (the
// facts below, the floors and sixteenths of few_items.cpp, the phase bounds, the bucket
// placement, next_below) assumes this. It fails for a subnormal threshold, whose error is up to
// 2^-1075 however small the threshold is (f above 2^1021 makes them), and near 2^1024, where a
// product may overflow.
//
// Facts every way stands on (x, y, x', y' positive doubles; fl is round-to-nearest):
// 1. Rounding is monotone: x <= x' and y <= y' give fl(x * y) <= fl(x' * y'), and likewise
//    fl(x / y') <= fl(x' / y). Each operation's exact result is monotone in its operands and
//    rounding to nearest never reorders two reals.
// 2. Entries with equal thresholds give the same candidates in the same order whatever their tie
//    order, as each lowers `sbor` by one and offers sbor * t. So items of equal value are carried
//    as one item with a multiplicity, and entries are ordered by threshold alone.
// 3. An item's thresholds fl(a / m) fall as m grows (fact 1), so the thresholds of an item that
//    lie in (lo, hi] are those of one range of m, found from a / hi and checked by division
//    (first_m_at_or_below). A new threshold fl(a / (k - 1)) is always above the one just taken.
// 4. Let S(t) be the total count once every entry at or below t is taken: the sum of w * K(t)
//    over the items, where K(t) is the smallest m with fl(a / m) <= t (the count c when there is
//    none). An entry of threshold t offers sbor * t with sbor >= S(t), so by fact 1 its candidate
//    is at least fl(S(t) * t), and it lowers ans only if the exact S(t) * t is below ans.
// 5. Stop 1 means that no threshold above f is ever used: the last range ends at f. Stop 2 fires
//    at the first entry that leaves sbor below s_stop, the smallest s with fl(ans / s) <= f; as
//    ans only falls, s_stop only falls, so a range whose S(hi) is at least s_stop has no stop.
// 6. A run of w equal-threshold entries from sbor = s to s - w cannot fire stop 2 when s - w >=
//    s_stop (fact 5), and then its smallest candidate is the last one, fl((s - w) * t) (fact 1):
//    the run costs one multiplication, not w.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "buckets.hpp"
#include "exact_sum.hpp"
#include "item.hpp"
#include "phase_bounds.hpp"
#include "velkarin/test.hpp"

namespace velkarin::detail {

// An entry gathered to be taken one by one: its threshold, its multiplicity, its bucket.
struct Event {
  double t;
  std::int64_t w;
  std::size_t bucket;
};

// The largest rate for which the engine's bounds hold (fact 0).
inline constexpr double kMostEngineRate = 0x1p900;

inline bool in_normal_range(double f) {
  return f <= kMostEngineRate;
}

// The sixteenth of a binade that holds t > 0: [2^e * mantissa, top).
struct Sixteenth {
  double mantissa;
  double top;
};

inline Sixteenth sixteenth_of(double t) {
  int e = 0;
  const double mant = 2.0 * std::frexp(t, &e);  // t = mant * 2^(e - 1), 1 <= mant < 2
  const double s = std::floor((mant - 1.0) * 16.0);
  return {1.0 + s / 16.0, std::ldexp(1.0 + (s + 1.0) / 16.0, e - 1)};
}

// Phase buckets' width in u = 1 / t, and how many items their first test takes.
struct PhasePlan {
  double du = 0.0;
  std::size_t items = 0;
};

class SweepState {
 public:
  // `unit_weight` counts the items of count 1, which have no finite threshold but add their
  // step to every total.
  SweepState(std::vector<Item> items, double f, double ans, std::int64_t sbor,
             std::int64_t unit_weight, std::size_t gather_cap, std::size_t anchor_block);

  double ans() const { return ans_; }
  std::int64_t sbor() const { return sbor_; }
  bool done() const { return items_.empty(); }
  std::size_t item_count() const { return items_.size(); }
  // The sum of the values of the items that still have entries, each counted once, and counted
  // with its multiplicity.
  double value_sum() const { return value_sum_; }
  double weighted_sum() const { return weighted_sum_; }
  // A threshold below every item's next one: no entry lies in (taken, next_below()].
  double next_below() const { return next_below_; }
  // Stop 2 fires at the first entry that leaves sbor below this: the smallest s >= 1 with
  // fl(ans / s) <= f (fact 5).
  std::int64_t s_stop() const { return s_stop_; }

  // S(t), fact 4, for t >= the last threshold taken, from the state at that point.
  std::int64_t total_at(double t) const;

  // Harmless, for entries with thresholds above `lower` that leave sbor at s_end: none of them
  // lowers ans (fl(s_end * lower) >= ans, facts 1 and 4) and none fires stop 2 (s_end >= s_stop_,
  // fact 5).
  bool harmless(std::int64_t s_end, double lower) const {
    return static_cast<double>(s_end) * lower >= ans_ && s_end >= s_stop_;
  }

  // Takes every entry in (lo, hi] by weight alone, in one pass over the items, when the whole
  // range is harmless as one bucket whose lower boundary is lo. Returns false, having changed
  // nothing, when it is not. (bucket_epoch.cpp)
  bool skip_epoch(double lo, double hi);

  // Takes every entry with its threshold in (lo, hi], in threshold order, exactly as the
  // reference would, where all entries at or below lo have been taken. Returns false when stop 2
  // has fired. Among `few` items, few risky buckets are each taken on their own. (bucket_epoch.cpp)
  bool run_epoch(double lo, double hi, std::size_t buckets, bool few);

  // The largest first threshold of the items that have not taken an entry yet; 0 when every
  // item has.
  double start_end() const;

  // Takes every entry in (lo, hi] anchored on one item's thresholds, where every item has taken
  // an entry and no entry in the range can fire stop 2. Returns the end of the range it took,
  // lo when it took nothing (the range does not suit it). (few_items.cpp)
  double anchored_epoch(double lo, double hi);

  // Takes every entry in (lo, hi] in narrow buckets proven harmless from the items' phases,
  // about `wraps` items stepping inside each, where every item has taken an entry and no entry
  // in the range can fire stop 2. Returns hi, or lo when the range does not suit it.
  // (phase_buckets.cpp)
  double phase_epoch(double lo, double hi, double wraps);

  // The bucket width, `wraps` items stepping inside one times a power of two, and the number of
  // the first items in `order` for the first test of phase buckets, that cost least per
  // entry for bounds at lo to reach `need`; no items where bucket epochs are likely to do
  // better. (phase_buckets.cpp)
  PhasePlan plan_phase_buckets(const std::vector<std::size_t>& order, double wraps, double lo,
                               double need) const;

  // The largest threshold t <= hi, above lo, with S(t) >= s_stop: up to it no entry fires stop
  // 2. lo when there is none. (few_items.cpp)
  double stop_free_end(double lo, double hi) const;

  // True when no entry above lo can lower ans any more: every candidate is proven at or above it.
  // (few_items.cpp)
  bool ans_is_final(double lo) const;

  // Takes what is left, up to f, by count alone, once ans_is_final holds. (few_items.cpp)
  void finish_by_count(double f);

 private:
  // Takes w entries of threshold t one group at a time (fact 6), or one by one where stop 2 may
  // fire. Returns false when stop 2 has fired.
  bool take(double t, std::int64_t w);

  // Sets ans and the sbor below which stop 2 fires with it.
  void lower_ans(double ans);

  // Ends a range at `end`: sbor becomes S(end) and every item moves past it.
  void settle(double end);

  // Moves every item past the range whose first m are in first_m_; drops finished items.
  void advance();

  // True once the item has taken an entry: its next reduced count is below its first count
  // less one, ceil(a * f) - 1.
  bool started(const Item& it) const { return it.m < count_of(it.a, f_) - 1; }

  // Recomputes value_sum_, weighted_sum_ and next_below_.
  void survey();

  // Adds to `sum`, which holds retired_, the floors of every other item's part of S(t) * t for
  // t > lo (few_items.cpp, F1); false when an item has not taken an entry yet, so that its floor
  // is not known.
  bool add_floors(ExactSum& sum, double lo) const;

  // True when F5 proves, on the sixteenth of a binade [t_lo, top) whose smallest mantissa is
  // `mantissa`, that no entry with its threshold in [t_lo, top) lowers ans. (few_items.cpp)
  bool piece_floor_holds(double t_lo, double mantissa) const;

  // Within this of `base` (floor_below), ans may be at the level of single roundings, where
  // piece_floor_holds may prove whole blocks. (few_items.cpp)
  double rounding_room(double base) const;

  // A double at or below the sum that add_floors makes.
  double floor_below(double lo) const;

  // anchored_epoch for a single item, which is its own anchor. (few_items.cpp)
  double single_item_epoch(double hi);

  // Takes the entries of (x, y] one by one, in threshold order, from sbor = S(x). Returns false
  // when stop 2 has fired. (few_items.cpp)
  bool take_exactly(double x, double y);

  bool sweep_risky(std::size_t buckets, std::size_t last_risky);
  void order_events();

  std::vector<Item> items_;
  double f_;
  double ans_;
  std::int64_t sbor_;
  std::int64_t unit_weight_;   // items of count 1: each adds t to S(t) * t
  std::size_t gather_cap_;     // most entries of risky buckets gathered at once; 0: automatic
  std::int64_t anchor_block_;  // anchor steps that share one set of phase cuts
  double value_sum_ = 0.0;
  double weighted_sum_ = 0.0;
  double next_below_ = 0.0;

  Buckets buckets_;
  std::vector<std::int64_t> first_m_;  // per item: the smallest m whose threshold is in the range
  std::vector<std::int64_t> cursor_;   // per item: the next m to gather in sweep_risky
  std::vector<std::int64_t> weight_;   // per bucket: entries, multiplicities counted
  std::vector<std::uint8_t> risky_;
  std::vector<Event> events_;
  std::vector<Event> merged_;
  std::vector<std::size_t> runs_;       // where each item's ascending run starts in events_
  std::vector<std::int64_t> unproven_;  // anchor steps left to the full phase test
  // Per phase bucket or anchor step of a run: its first test's sum. Aligned to a cache line, so
  // that the kernels' 32-byte loads and stores never split one.
  alignas(64) std::array<std::uint32_t, FixedPhaseBound::kMostSpan> acc_{};
  std::int64_t s_stop_ = 0;  // stop 2 fires once sbor < s_stop_, for the current ans

  // Items whose entries are all taken: each adds w * t >= w * a to S(t) * t, as its last
  // threshold was fl(a / 1) = a. Their sum of w * a, exactly and in double, and how many.
  ExactSum retired_;
  double retired_total_ = 0.0;
  std::size_t retired_count_ = 0;
};

}  // namespace velkarin::detail
