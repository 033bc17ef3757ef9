// The sweep split into ranges that threads take at the same time.
//
// S1. A position at any t is one pass over the items (Position::settle, fact 3), so each range
//     (t_i, t_i+1] starts from a position of its own, made without taking the thresholds before
//     it.
// S2. A range may be taken with any bound B at or above the true ans at its start. Every
//     harmless proof against B holds against the true ans (fl(s * L) >= B >= ans, and s_stop only
//     falls with ans, fact 5), and the candidates are the same doubles, fl(S(t) * t), as S(t) is
//     a function of t alone. So the range ends with min(B, its candidates), and the true ans at
//     its end is min(true ans at its start, that) (ans is a running minimum).
// S3. Stop 2 against the true ans implies stop 2 against B >= ans at the same entry: fl(B / s) >=
//     fl(ans / s) > f. So a range that ends without stop 2 against B has none against the true
//     ans either; one that stops against B is taken again, in order, from the true ans.
// S4. Any candidate of an entry before t_i is at or above the true ans at t_i, if the sweep
//     reaches t_i at all (if not, what the range finds is never used): so the first entry after
//     each t_j, and the ans a range ends with, bound every later range. They only make a range's
//     work smaller; what it finds is the same by S2.
// So the result does not depend on the bounds each range was given, nor on which thread took it,
// nor when: the same bits for every number of threads.
#include "split.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../run_on_threads.hpp"

namespace velkarin::detail {
namespace {

// Takes every entry in (pos.lo(), end] with bucket epochs. Returns false when stop 2 has fired.
bool take_range(Position& pos, Bound& bound, BucketEpochs& epochs, double end,
                const EpochPlan& plan) {
  while (!pos.done()) {
    pos.skip_empty();  // no threshold lies in (lo, next_below]
    if (pos.lo() >= end) return true;
    if (!take_epoch(pos, bound, epochs, end, false, plan)) return false;
  }
  return true;
}

// Lowers `x` to `v` where v is smaller.
void lower_to(std::atomic<double>& x, double v) {
  double seen = x.load(std::memory_order_relaxed);
  while (v < seen && !x.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

// The candidate of the first entries past the position, fl(S(t) * t) for their threshold t,
// where that is at most `end`; +infinity otherwise.
double first_candidate(const Position& pos, double end) {
  double t = kInf;
  for (const Item& it : pos.items()) t = std::min(t, it.a / static_cast<double>(it.m));
  if (!(t <= end)) return kInf;
  return static_cast<double>(pos.total_at(t)) * t;
}

enum class Taken : std::uint8_t { kNot, kWhole, kStopped };

struct RangeResult {
  Taken taken = Taken::kNot;
  double ans = kInf;
};

// One round: ranges from `first` on, in order, on up to `threads` threads, each from its own
// position and the best bound known for it (S4); none past the first that stops.
void take_round(const Position& start, const std::vector<double>& t, std::size_t first, double ans,
                const SplitPlan& plan, std::vector<RangeResult>& results,
                std::atomic<std::size_t>& taken) {
  const std::size_t count = t.size() - 1;
  std::vector<std::atomic<double>> bounds(count);  // for the ranges after each one (S4)
  for (auto& b : bounds) b.store(kInf, std::memory_order_relaxed);
  std::atomic<std::size_t> next{first};
  std::atomic<std::size_t> stopped_at{count};
  const auto take_ranges = [&] {
    BucketEpochs epochs(plan.gather_cap);
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count || i > stopped_at.load(std::memory_order_relaxed)) return;
      Position pos = start;
      pos.settle(t[i]);
      double b = ans;
      for (std::size_t j = first; j < i; ++j) b = std::min(b, bounds[j].load());
      lower_to(bounds[i], first_candidate(pos, t[i + 1]));
      Bound bound(start.f(), b);
      const bool whole = take_range(pos, bound, epochs, t[i + 1], plan.epochs);
      lower_to(bounds[i], bound.ans());
      results[i] = {whole ? Taken::kWhole : Taken::kStopped, bound.ans()};
      const std::size_t so_far = taken.fetch_add(1, std::memory_order_relaxed) + 1;
      if (plan.progress != nullptr) {
        plan.progress->store(static_cast<double>(so_far) / static_cast<double>(count),
                             std::memory_order_relaxed);
      }
      if (!whole) {
        std::size_t seen = stopped_at.load(std::memory_order_relaxed);
        while (i < seen && !stopped_at.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  // What a thread throws is thrown again here once every thread has ended, and no range is
  // claimed after it.
  const std::size_t threads = std::max<std::size_t>(1, std::min(plan.threads, count - first));
  run_on_threads(threads, take_ranges, [&] { next.store(count); });
}

}  // namespace

namespace {

double entries_in_range(const Position& start) {
  const double du = 1.0 / start.lo() - 1.0 / start.f();
  return du > 0.0 ? start.weighted_sum() * du : 0.0;
}

}  // namespace

std::size_t expected_entries(const Position& start) {
  return static_cast<std::size_t>(std::min(entries_in_range(start), 0x1p62));
}

std::size_t split_count(const Position& start, std::size_t entries) {
  if (entries == 0) return 1;
  const double count = std::ceil(entries_in_range(start) / static_cast<double>(entries));
  return static_cast<std::size_t>(std::clamp(count, 1.0, 65536.0));
}

SweepOutcome take_split(const Position& start, double ans, std::int64_t sbor0,
                        const SplitPlan& plan) {
  const double f = start.f();
  const std::size_t count = plan.ranges > 0 ? plan.ranges : split_count(start, plan.entries);
  // The boundaries, of equal width in u = 1 / t, where every item's thresholds are evenly
  // spaced: t[0] = lo, t[count] = f, rising.
  std::vector<double> t(count + 1);
  const double u_lo = 1.0 / start.lo();
  const double du = (u_lo - 1.0 / f) / static_cast<double>(count);
  t[0] = start.lo();
  for (std::size_t i = 1; i < count; ++i) {
    t[i] = std::clamp(1.0 / (u_lo - static_cast<double>(i) * du), t[i - 1], f);
  }
  t[count] = f;

  std::vector<RangeResult> results(count);
  std::atomic<std::size_t> taken{0};  // ranges taken so far, for the progress
  BucketEpochs epochs(plan.gather_cap);
  for (std::size_t i = 0; i < count; ++i) {
    // ans is the true ans at t[i] here.
    if (results[i].taken == Taken::kNot) take_round(start, t, i, ans, plan, results, taken);
    if (results[i].taken == Taken::kWhole) {
      ans = std::min(ans, results[i].ans);  // S2
      continue;
    }
    // Stopped against its bound: again from the true ans (S3), which the range's own first
    // bound was if it is the round's first.
    Position pos = start;
    pos.settle(t[i]);
    Bound bound(f, ans);
    if (!take_range(pos, bound, epochs, t[i + 1], plan.epochs)) {
      return {bound.ans(), sbor0 - pos.sbor()};  // stop 2
    }
    ans = bound.ans();
  }
  return {ans, sbor0 - start.total_at(f)};
}

}  // namespace velkarin::detail
