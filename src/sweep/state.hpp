// Where the fast sweep stands (Position) and the bound it keeps (Bound), the facts every way of
// taking a range stands on, and taking entries one by one as the reference does (position.cpp).
// The driver (driver.cpp) picks a way for each range and hands it both.
//
// The reference sweep merges, through an ordered set, the entries of every item: item i of value
// a and count c has the thresholds fl(a / m) for m = c - 1 down to 1. The fast sweep takes them
// in ranges (lo, hi] of thresholds, each in one of these ways:
// - by weight alone, in one pass over the items, where the whole range is proven harmless as one
//   bucket (BucketEpochs::take_by_weight, bucket_epoch.cpp);
// - in buckets of equal width in 1 / t, each proven harmless by its weight or taken entry by
//   entry, where many items share the range (BucketEpochs::take);
// - among few items that have all taken an entry: anchored on one item's thresholds, the other
//   items' phases proving the steps between (Anchor, anchor.cpp); in narrow buckets proven from
//   the sum of the items' phases (PhaseBuckets, phase_buckets.cpp); and, once the items' floors
//   prove that nothing left can lower ans, by count to the stop (ans_is_final, finish_by_count,
//   floors.cpp).
//
// Fact 0, the range. The engine runs only where f <= 2^900 (in_normal_range); the reference
// takes every other test. A threshold taken lies in [fl(a / (c - 1)), f] with c - 1 < fl(a * f),
// so it is above 1 / (f (1 + 2^-53)) and at most f: once any is taken, f >= 1 - 2^-53, the
// values of the items that take them lie in (2^-901, 2^53], the thresholds in (2^-901, 2^900]
// and their reciprocals below 2^901. sbor stays in [1, 2^53], so every candidate fl(sbor * t)
// lies below 2^953 and ans above 2^-901, and every fl(ans / s) above 2^-954. Each such result is
// a normal double at least 2^60 from both ends of the range, and its rounding error is at most
// 2^-53 of it. Every bound of the engine that counts a rounding error relative to a result (the
// facts below, the floors and sixteenths of floors.cpp, the phase bounds, the bucket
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

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "buckets.hpp"
#include "exact_sum.hpp"
#include "item.hpp"
#include "phase_bounds.hpp"
#include "velkarin/test.hpp"
#include "workers.hpp"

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

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The double next to x towards 0, as std::nextafter(x, 0.0) gives it, for x > 0 the double just
// below: positive doubles order like their bit patterns, so it is the pattern less one (the
// largest finite double below +infinity), with no call into the library.
inline double below(double x) {
  if (!(x > 0.0)) return std::nextafter(x, 0.0);
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) - 1);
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

// Where the sweep stands: every threshold at or below lo() has been taken. It owns lo, the items
// that still have entries (each at its next reduced count m), sbor = S(lo) (fact 4), and the
// items that have taken all theirs. Everything here is a function of lo alone: settle moves it to
// any later t in one pass over the items.
class Position {
 public:
  // Items a chunk of a pass holds, where no other size is set: many enough that a chunk's work
  // dwarfs handing it to a thread.
  static constexpr std::size_t kDefaultChunk = std::size_t{1} << 13;

  // `fixed_count` is the sum of the counts of the items that never take an entry (count 1, or a
  // first threshold above f): each of count c adds c * t to S(t) * t.
  Position(std::vector<Item> items, double f, std::int64_t sbor, std::int64_t fixed_count);

  // The passes over the items that the bucket epochs make (total_at, settle, pass and the survey
  // after a move) run in chunks of `chunk` items, on `workers` where given, on
  // this thread otherwise; their results are the same either way. The workers must outlive their
  // use here.
  void use_workers(Workers* workers, std::size_t chunk);
  // Runs work(first, last, chunk, worker) for each chunk [first, last) of items(), the chunks
  // numbered from 0, on the workers where there are any; `most` limits the threads.
  template <class Work>
  void each_chunk(const Work& work,
                  std::size_t most = std::numeric_limits<std::size_t>::max()) const {
    const std::size_t n = item_count();
    const std::size_t chunks = chunk_count();
    const auto one = [&](std::size_t c, std::size_t worker) {
      work(c * chunk_, std::min(n, (c + 1) * chunk_), c, worker);
    };
    if (workers_ == nullptr || chunks <= 1) {
      for (std::size_t c = 0; c < chunks; ++c) one(c, 0);
      return;
    }
    workers_->run(chunks, one, most);
  }
  std::size_t chunk_count() const { return (item_count() + chunk_ - 1) / chunk_; }
  std::size_t chunk_size() const { return chunk_; }
  // Runs work(j, worker) for j in [0, count), on the workers where there are any: for passes
  // over other things than the chunks of the items, each j `share` of a chunk's work (for the
  // threads the pass is worth); `most` limits the threads.
  template <class Work>
  void each_stretch(std::size_t count, const Work& work,
                    std::size_t most = std::numeric_limits<std::size_t>::max(),
                    double share = 1.0) const {
    if (workers_ == nullptr || count <= 1) {
      for (std::size_t j = 0; j < count; ++j) work(j, std::size_t{0});
      return;
    }
    workers_->run(count, work, most, share);
  }
  // The threads that each_stretch(count, work, most, share) would run on, were it called now,
  // for buffers of each worker's own: its worker is below this. Starts the helpers it is worth.
  std::size_t stretch_threads(std::size_t count, std::size_t most, double share) const {
    if (workers_ == nullptr || count <= 1) return 1;
    return workers_->prepare(count, most, share);
  }

  double f() const { return f_; }
  // Every threshold at or below lo has been taken.
  double lo() const { return lo_; }
  std::int64_t sbor() const { return sbor_; }
  // In the order they were given; those that retire leave it.
  std::span<const Item> items() const { return {items_.data() + first_, items_.size() - first_}; }
  bool done() const { return item_count() == 0; }
  std::size_t item_count() const { return items_.size() - first_; }
  std::int64_t fixed_count() const { return fixed_count_; }
  // The sum of the values of the items that still have entries, each counted once, and counted
  // with its multiplicity.
  double value_sum() const { return value_sum_; }
  double weighted_sum() const { return weighted_sum_; }
  // A threshold below every item's next one: no entry lies in (taken, next_below()].
  double next_below() const { return next_below_; }

  // Items whose entries are all taken: each adds w * t >= w * a to S(t) * t, as its last
  // threshold was fl(a / 1) = a. Their sum of w * a, exactly and in double, and how many.
  const ExactSum& retired() const { return retired_; }
  double retired_total() const { return retired_total_; }
  std::size_t retired_count() const { return retired_count_; }

  // True once the item has taken an entry: its next reduced count is below its first count
  // less one, ceil(a * f) - 1.
  bool started(const Item& it) const { return it.m() < count_of(it.a, f_) - 1; }
  bool all_started() const;
  // The largest first threshold of the items that have not taken an entry yet; 0 when every
  // item has.
  double last_first_threshold() const;

  // S(t), fact 4, for t >= lo.
  std::int64_t total_at(double t) const;

  // Moves to `end`: sbor becomes S(end) and every item moves past it.
  void settle(double end);
  // Moves to hi once a way has taken the entries of (lo, hi] itself and left its own count of
  // sbor at `s_end`, which must be S(hi) (asserted where assertions are on); drops finished
  // items. Like settle, it keeps sbor = S(lo).
  void pass(double hi, std::int64_t s_end);
  // No threshold lies in (lo, next_below]: moves lo there.
  void skip_empty() { lo_ = std::max(lo_, next_below_); }
  // The sweep is over with sbor at `sbor`: stop 2 fired there, or the sweep ended by count. No
  // entry is left to take, so sbor no longer stands for any S(lo).
  void finish(std::int64_t sbor) {
    sbor_ = sbor;
    items_.clear();
  }

 private:
  // The weight of the entries in (lo, t].
  std::int64_t taken_at(double t) const;
  // Moves every item past `end` and lo to it; returns the weight of the entries in (lo, end].
  std::int64_t move_past(double end);
  // The sums a survey makes over one chunk of the items.
  struct Sums {
    double sum = 0.0;
    double weighted = 0.0;
    double u_max = 0.0;
    void add(const Item& it) {
      sum += it.a;
      weighted += it.a * static_cast<double>(it.w());
      u_max = std::max(u_max, static_cast<double>(it.m()) * (1.0 / it.a));
    }
  };
  // Recomputes value_sum_, weighted_sum_ and next_below_, chunk by chunk.
  void survey();
  // Sets them from the sums of each chunk, added in chunk order.
  void take_sums(const std::vector<Sums>& sums);
  // Moves the items with no entries left (m < 1) to the retired ones. Where the items are in
  // value order, as the driver gives them, those are the items of the lowest values, and they
  // leave from the front, in no time; otherwise the rest close up, and it returns true.
  bool retire();
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  std::vector<Item> items_;
  std::size_t first_ = 0;  // items_[first_, end) are the items that still have entries
  Workers* workers_ = nullptr;
  std::size_t chunk_ = kDefaultChunk;
  // Per chunk of a pass: what it took, and its survey's sums (only the calling thread starts
  // passes, so these are reused from one to the next).
  mutable std::vector<std::int64_t> taken_parts_;
  mutable std::vector<Sums> sum_parts_;
  std::vector<std::size_t> kept_from_;   // per chunk of the last move: its first item kept
  std::vector<std::size_t> dropped_to_;  // per chunk of the last move: its last item dropped
  double f_;
  double lo_ = 0.0;
  std::int64_t sbor_;
  std::int64_t fixed_count_;  // the counts of items without an entry to take: c * t to S(t) * t
  double value_sum_ = 0.0;
  double weighted_sum_ = 0.0;
  double next_below_ = 0.0;
  ExactSum retired_;
  double retired_total_ = 0.0;
  std::size_t retired_count_ = 0;
};

// The best ans so far, and the stop it sets: an ans at or above the true final one, which only
// falls.
class Bound {
 public:
  Bound(double f, double ans) : f_(f) { lower(ans); }

  double f() const { return f_; }
  double ans() const { return ans_; }
  // Stop 2 fires at the first entry that leaves sbor below this: the smallest s >= 1 with
  // fl(ans / s) <= f (fact 5).
  std::int64_t s_stop() const { return s_stop_; }

  // Sets ans and the sbor below which stop 2 fires with it.
  void lower(double ans);

  // Harmless, for entries with thresholds above `lower` that leave sbor at s_end: none of them
  // lowers ans (fl(s_end * lower) >= ans, facts 1 and 4) and none fires stop 2 (s_end >= s_stop,
  // fact 5).
  bool harmless(std::int64_t s_end, double lower) const {
    return static_cast<double>(s_end) * lower >= ans_ && s_end >= s_stop_;
  }

 private:
  double f_;
  double ans_ = 0.0;
  std::int64_t s_stop_ = 0;
};

// Takes w entries of threshold t one group at a time (fact 6), or one by one where stop 2 may
// fire, lowering `sbor`, the count of a way that takes a range entry by entry (the position's
// own sbor moves only once the way is past the range). Returns false when stop 2 has fired, with
// sbor where it fired.
bool take_entries(Bound& bound, std::int64_t& sbor, double t, std::int64_t w);

// How a way's take of a range ended. Every way returns it, so that the driver alone decides what
// comes next.
enum class Why : std::uint8_t {
  kRange,    // the whole range was taken: lo is its end
  kGaveWay,  // the way stopped where it stops paying (at the range's start where it took
             // nothing): another way goes on from lo
  kStop2,    // stop 2 fired: the sweep is over (pos.done())
  kFinal,    // ans fell where nothing above lo can lower it: the sweep may end by count
};

struct Took {
  double to = 0.0;  // where the way left the position: pos.lo(), or the range's end at stop 2
  Why why = Why::kRange;
};

// Takes the entries [first, last) of one stretch, which together are every entry of it, as the
// reference does in threshold order, from `sbor` = S(its start); `sorted` when they are
// in threshold order already. Where no entry of the stretch can fire stop 2 (s_end, sbor after
// it, at least s_stop), only its lowest thresholds can lower ans, and only they are put in order:
// fl(s_end * t) >= ans rules out every entry from some t on (fact 1), a prefix P in threshold
// order; the entries of P leave sbor at s_start - W(P) at the least, which rules out a shorter
// prefix, and so on until none drops out. Every entry ruled out at some round offers sbor * t with
// sbor at least that round's bound, as every entry at or below its threshold lies in the prefix of
// the round before, so its candidate is at least ans (fact 1). The entries may be reordered.
// Returns false when stop 2 has fired, with sbor where it fired; otherwise sbor ends at s_end.
bool take_in_order(Bound& bound, std::int64_t& sbor, Event* first, Event* last, bool sorted);

// Takes the entries of (x, y] one by one, in threshold order, from sbor = S(x), as the reference
// does, where lo <= x; `events` is room for them. Returns false when stop 2 has fired, having
// finished the position with sbor where it fired; otherwise the position is as it was, and the
// caller moves past the range.
bool take_exactly(Position& pos, Bound& bound, double x, double y, std::vector<Event>& events);

}  // namespace velkarin::detail
