// The staircase: a sweep over many items whose values lie close together, where S(t) comes from
// a few searches over the items in value order instead of a pass over them.
//
// Facts (besides those of state.hpp):
// C1. In value order, an item's count at t, K(t) = min(m + 1, the smallest m' >= 1 with
//     fl(a / m') <= t), never falls from one item to the next: m + 1 is its count at the
//     position's lo, which is min(ceil(fl(a * f)), the smallest m' with fl(a / m') <= lo), and
//     fl(a * f) and fl(a / m') rise with a (fact 1). So the items with K(t) >= k (k >= 2) are
//     those from one index on: the first with m >= k - 1 and fl(a / (k - 1)) > t, as both hold
//     from some index on. Then S(t) = base + W * K_first(t) + the sum, over k from K_first(t) + 1
//     to K_last(t), of the weight from that index on, where W is the weight of all the items and
//     base the part of S that the items do not move: one search per step of the staircase. Where
//     the values span few steps of t, that is a few dozen probes instead of a pass over the items,
//     and the steps only get fewer as t grows.
// C2. Likewise the entries of reduced count m in (x, y] are those of the items from the first with
//     m at or below its own m and fl(a / m) > x, up to the first with fl(a / m) > y, and they come
//     in threshold order.
// C3. As t grows, counts only fall, so where each step begins only moves on: each search starts
//     where its step began at the end of the last stretch taken and gallops from there, and a
//     step that the stretch does not touch costs a probe or two.
// A stretch (x, y] is taken by weight when it is harmless (facts B1 and B2 of bucket_epoch.cpp
// with the stretch as one bucket), one by one (take_in_order) when it holds at most `gather`
// entries, and halved otherwise; after a harmless stretch the next one is twice as wide, in 1/t.
#include "staircase.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "first_at_or_below.hpp"
#include "state.hpp"

namespace velkarin::detail {
namespace {

// A search over the items costs about one probe per bit of their number, and S(t) takes three
// searches per step of the staircase: the staircase pays while that stays below this share of a
// pass over the items.
constexpr std::size_t kProbesPerPass = 16;
// A probe costs about as much as walking this many entries in a bucket epoch: once the probes
// come to more than this many times the entries passed (and a pass over the items), the bucket
// epochs take the rest.
constexpr std::size_t kEntriesPerProbe = 2;
// The steps of a total_at that one thread searches at a time: some microseconds' worth, each
// worth a thread, as the helpers still look for the next round between the staircase's.
constexpr std::size_t kStepsPerGroup = 16;

}  // namespace

bool Staircase::pays(const Position& pos) const {
  const std::span<const Item> items = pos.items();
  if (items.size() < 2) return false;
  const auto steps = static_cast<std::size_t>(items.back().m() - items.front().m()) + 2;
  if (always_) return steps <= items.size();
  return steps * 3 * std::bit_width(items.size()) * kProbesPerPass <= items.size();
}

template <class Before>
std::size_t Staircase::gallop(std::size_t from, Before before, std::size_t& probes) const {
  const std::span<const Item> items = items_;
  const std::size_t n = items.size();
  ++probes;
  if (from >= n || !before(items[from])) return from;
  std::size_t lo = from;  // before(items[lo])
  std::size_t step = 1;
  while (lo + step < n) {
    ++probes;
    if (!before(items[lo + step])) break;
    lo += step;
    step *= 2;
  }
  std::size_t hi = std::min(lo + step, n);  // !before(items[hi]), or hi == n
  while (lo + 1 < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    ++probes;
    if (before(items[mid])) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

std::size_t Staircase::first_above(double t, std::int64_t m, std::size_t from,
                                   std::size_t& probes) const {
  // fl(a / m) > t holds for every a above fl(fl(t * m) * (1 + 2^-50)) and fails for every a at or
  // below fl(fl(t * m) * (1 - 2^-50)): those bounds are within a relative 2^-50 + 2^-52 of t * m,
  // so a / m is then beyond t by a relative 2^-51, two ulps of t or more (normal range, fact 0).
  // Only the values in between are divided.
  const std::span<const Item> items = items_;
  const auto d = static_cast<double>(m);
  const double near = t * d;
  const double low = near * (1.0 - 0x1p-50);
  const double high = near * (1.0 + 0x1p-50);
  std::size_t i = gallop(
      from, [low](const Item& item) { return item.a <= low; }, probes);
  const std::size_t end = gallop(
      i, [high](const Item& item) { return item.a <= high; }, probes);
  while (i != end && !(items[i].a / d > t)) {
    ++probes;
    ++i;
  }
  return i;
}

std::size_t Staircase::counted_at_x(std::int64_t k) const {
  // At x every item's count is at least K_first(x): below that, every item is counted.
  return k <= first_x_ ? 0 : at_x_[static_cast<std::size_t>(k - first_x_ - 1)];
}

std::int64_t Staircase::total_at(const Position& pos, double t) {
  const std::span<const Item> items = items_;
  const double inv = 1.0 / t;
  const std::int64_t first = first_m_at_or_below(items.front().a, t, inv, items.front().m());
  const std::int64_t last = first_m_at_or_below(items.back().a, t, inv, items.back().m());
  const std::int64_t all = weight_before_.back();
  first_y_ = first;
  const auto steps = static_cast<std::size_t>(last - first);
  at_y_.resize(steps);
  // The steps k = first + 1 ... last, in groups of kStepsPerGroup: each group's searches and its
  // part of S(t), added up after, integers all, so the same on any number of threads.
  const std::size_t groups = (steps + kStepsPerGroup - 1) / kStepsPerGroup;
  group_total_.assign(groups, 0);
  group_probes_.assign(groups, 0);
  pos.each_stretch(
      groups,
      [&](std::size_t g, std::size_t) {
        std::int64_t s = 0;
        std::size_t probes = 0;
        const std::size_t end = std::min(steps, (g + 1) * kStepsPerGroup);
        for (std::size_t j = g * kStepsPerGroup; j < end; ++j) {
          const std::int64_t k = first + 1 + static_cast<std::int64_t>(j);
          // The items counted at k or more at t are among those at x (t >= x), so the search
          // starts from where they begin at x, which is also past every item with m < k - 1.
          const std::size_t from = first_above(t, k - 1, counted_at_x(k), probes);
          at_y_[j] = from;
          s += all - weight_before_[from];
        }
        group_total_[g] = s;
        group_probes_[g] = probes;
      },
      groups, 0.0);
  std::int64_t s = base_ + all * first;
  for (std::size_t g = 0; g < groups; ++g) {
    s += group_total_[g];
    probes_ += group_probes_[g];
  }
  return s;
}

void Staircase::move_to_y() {
  at_x_.swap(at_y_);
  first_x_ = first_y_;
}

bool Staircase::take_stretch(Bound& bound, std::int64_t& sbor, double x, double y,
                             std::int64_t weight) {
  const std::span<const Item> items = items_;
  // Entries of reduced count m lie in (x, y] only for m from K_first(y) to K_last(x) - 1; from
  // the largest m down, each run of C2 comes in threshold order, and so do the runs where they do
  // not overlap. The run of m starts at the first item counted m + 1 or more at x.
  const std::int64_t m_low = first_m_at_or_below(items.front().a, y, 1.0 / y, items.front().m());
  const std::int64_t m_high = first_m_at_or_below(items.back().a, x, 1.0 / x, items.back().m()) - 1;
  events_.clear();
  bool sorted = true;
  std::int64_t gathered = 0;
  for (std::int64_t m = m_high; m >= m_low; --m) {
    const std::size_t from = counted_at_x(m + 1);
    const std::size_t to = first_above(y, m, from, probes_);
    const auto d = static_cast<double>(m);
    for (std::size_t k = from; k < to; ++k) {
      const double t = items[k].a / d;
      if (!events_.empty() && t < events_.back().t) sorted = false;
      events_.push_back({t, items[k].w(), 0});
      gathered += items[k].w();
    }
  }
  assert(gathered == weight);
  static_cast<void>(weight);
  static_cast<void>(gathered);
  return take_in_order(bound, sbor, events_.data(), events_.data() + events_.size(), sorted);
}

Took Staircase::take(Position& pos, Bound& bound, double hi) {
  const std::span<const Item> items = pos.items();
  assert(!items.empty());
  assert(std::is_sorted(items.begin(), items.end(),
                        [](const Item& l, const Item& r) { return l.a < r.a; }));
  assert(std::is_sorted(items.begin(), items.end(),
                        [](const Item& l, const Item& r) { return l.m() < r.m(); }));
  items_ = items;
  weight_before_.resize(items.size() + 1);
  weight_before_[0] = 0;
  std::int64_t counted = 0;  // the sum of w * K(lo) = w * (m + 1)
  for (std::size_t k = 0; k < items.size(); ++k) {
    weight_before_[k + 1] = weight_before_[k] + items[k].w();
    counted += items[k].w() * (items[k].m() + 1);
  }
  const std::int64_t start = pos.sbor();
  base_ = start - counted;

  double x = pos.lo();
  std::int64_t s_x = start;
  // At lo an item's count is m + 1, so those counted k or more are those from the first with
  // m >= k - 1.
  first_x_ = items.front().m() + 1;
  at_x_.clear();
  for (std::int64_t k = first_x_ + 1; k <= items.back().m() + 1; ++k) {
    at_x_.push_back(static_cast<std::size_t>(
        std::partition_point(items.begin(), items.end(),
                             [k](const Item& it) { return it.m() < k - 1; }) -
        items.begin()));
  }
  assert(total_at(pos, x) == s_x);
  probes_ = 0;
  // The stretch tried next, in u = 1 / t: the items have about w * a entries per unit of u.
  double du = static_cast<double>(gather_) / pos.weighted_sum();
  while (x < hi) {
    if (!always_ &&
        probes_ > kEntriesPerProbe * static_cast<std::size_t>(start - s_x) + items.size()) {
      break;  // the searches cost more than the entries they passed
    }
    const double u = 1.0 / x - du;
    double y = u > 1.0 / hi ? std::min(1.0 / u, hi) : hi;
    if (!(y > x)) y = std::nextafter(x, kInf);
    const std::int64_t s_y = total_at(pos, y);
    if (s_y == s_x || bound.harmless(s_y, x)) {
      du *= 2.0;
    } else if (s_x - s_y <= static_cast<std::int64_t>(gather_) || y == std::nextafter(x, kInf)) {
      std::int64_t s = s_x;
      if (!take_stretch(bound, s, x, y, s_x - s_y)) {
        pos.finish(s);  // stop 2 fired there
        return {x, Why::kStop2};
      }
    } else {
      du *= 0.5;
      continue;
    }
    move_to_y();
    x = y;
    s_x = s_y;
  }
  pos.settle(x);
  assert(pos.sbor() == s_x);
  return {x, x < hi ? Why::kGaveWay : Why::kRange};
}

}  // namespace velkarin::detail
