// Where the sweep stands and the bound it keeps (state.hpp), and taking entries one by one as the
// reference does.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "first_at_or_below.hpp"
#include "margins.hpp"
#include "state.hpp"

namespace velkarin::detail {

Position::Position(std::vector<Item> items, double f, std::int64_t sbor, std::int64_t fixed_count)
    : items_(std::move(items)), f_(f), sbor_(sbor), fixed_count_(fixed_count) {
  survey();
}

void Position::use_workers(Workers* workers, std::size_t chunk) {
  workers_ = workers;
  chunk_ = std::max<std::size_t>(chunk, 1);
}

bool Position::all_started() const {
  const std::span<const Item> live = items();
  return std::all_of(live.begin(), live.end(), [&](const Item& it) { return started(it); });
}

double Position::last_first_threshold() const {
  double end = 0.0;
  for (const Item& it : items()) {
    if (!started(it)) end = std::max(end, it.a / static_cast<double>(it.m()));
  }
  return end;
}

std::int64_t Position::taken_at(double t) const {
  const double inv = 1.0 / t;
  const std::span<const Item> live = items();
  std::vector<std::int64_t>& parts = taken_parts_;
  parts.assign(chunk_count(), 0);
  each_chunk([&](std::size_t first, std::size_t last, std::size_t c, std::size_t) {
    std::int64_t taken = 0;
    for (std::size_t k = first; k < last; ++k) {
      const Item& it = live[k];
      taken += it.w() * (it.m() + 1 - first_m_at_or_below(it.a, t, inv, it.m()));
    }
    parts[c] = taken;
  });
  std::int64_t taken = 0;
  for (const std::int64_t part : parts) taken += part;
  return taken;
}

std::int64_t Position::total_at(double t) const {
  return sbor_ - taken_at(t);
}

std::int64_t Position::move_past(double end) {
  // Each item's first m at or below end is its next m at once. Each chunk also notes its first
  // item that keeps entries and its last one that has none left, so that retire knows whether
  // those are all in front, and the survey's sums over the items it keeps.
  const double inv = 1.0 / end;
  const std::size_t chunks = chunk_count();
  std::vector<std::int64_t>& parts = taken_parts_;
  parts.assign(chunks, 0);
  std::vector<Sums>& sums = sum_parts_;
  sums.assign(chunks, Sums{});
  kept_from_.assign(chunks, kNone);
  dropped_to_.assign(chunks, kNone);
  Item* const live = items_.data() + first_;
  each_chunk([&](std::size_t first, std::size_t last, std::size_t c, std::size_t) {
    std::int64_t taken = 0;
    Sums p;
    for (std::size_t k = first; k < last; ++k) {
      Item& it = live[k];
      const std::int64_t m = first_m_at_or_below(it.a, end, inv, it.m());
      taken += it.w() * (it.m() + 1 - m);
      it.set_m(m - 1);
      if (it.m() >= 1) {
        if (kept_from_[c] == kNone) kept_from_[c] = k;
        p.add(it);
      } else {
        dropped_to_[c] = k;
      }
    }
    parts[c] = taken;
    sums[c] = p;
  });
  lo_ = std::max(lo_, end);
  if (retire()) {
    survey();  // the rest closed up: the chunks are not those of the sums
  } else {
    take_sums(sums);
  }
  std::int64_t taken = 0;
  for (const std::int64_t part : parts) taken += part;
  return taken;
}

void Position::settle(double end) {
  sbor_ -= move_past(end);
}

void Position::pass(double hi, std::int64_t s_end) {
  [[maybe_unused]] const std::int64_t taken = move_past(hi);
  assert(sbor_ - taken == s_end);
  sbor_ = s_end;
}

bool Position::retire() {
  std::size_t kept_from = kNone;
  std::size_t dropped_to = kNone;
  for (std::size_t c = 0; c < kept_from_.size(); ++c) {
    if (kept_from == kNone) kept_from = kept_from_[c];
    if (dropped_to_[c] != kNone) dropped_to = dropped_to_[c];
  }
  kept_from_.clear();
  dropped_to_.clear();
  if (dropped_to == kNone) return false;
  const auto add = [&](const Item& it) {
    retired_.add(it.a, static_cast<std::uint64_t>(it.w()));
    retired_total_ += static_cast<double>(it.w()) * it.a;
    ++retired_count_;
  };
  if (kept_from == kNone || dropped_to < kept_from) {
    // Every item without entries lies before every item with some.
    const std::size_t front = dropped_to + 1;
    for (std::size_t k = 0; k < front; ++k) add(items_[first_ + k]);
    first_ += front;
    return false;
  }
  for (const Item& it : items()) {
    if (it.m() < 1) add(it);
  }
  items_.erase(std::remove_if(items_.begin() + static_cast<std::ptrdiff_t>(first_), items_.end(),
                              [](const Item& it) { return it.m() < 1; }),
               items_.end());
  return true;
}

void Position::survey() {
  std::vector<Sums>& sums = sum_parts_;
  sums.assign(chunk_count(), Sums{});
  const std::span<const Item> live = items();
  each_chunk([&](std::size_t first, std::size_t last, std::size_t c, std::size_t) {
    Sums p;
    for (std::size_t k = first; k < last; ++k) p.add(live[k]);
    sums[c] = p;
  });
  take_sums(sums);
}

void Position::take_sums(const std::vector<Sums>& sums) {
  // The next threshold of an item is fl(a / m); the largest u = fl(m * fl(1 / a)) is within a
  // relative 2^-51 of the largest m / a, so fl(1 / u) * (1 - 2^-50) lies below every next
  // threshold (normal range, fact 0). The margin is needed: with 2^-52 it is not always below.
  // The chunks' sums are added in order, so that they are the same doubles whatever the workers.
  Sums all;
  for (const Sums& p : sums) {
    all.sum += p.sum;
    all.weighted += p.weighted;
    all.u_max = std::max(all.u_max, p.u_max);
  }
  value_sum_ = all.sum;
  weighted_sum_ = all.weighted;
  next_below_ = (1.0 / all.u_max) * kDown;
}

void Bound::lower(double ans) {
  ans_ = ans;
  // fl(ans / s) falls as s grows (fact 1): find the smallest s with fl(ans / s) <= f, starting
  // from ceil(ans / f), which is within a step or two of it.
  const auto fires = [&](std::int64_t s) { return ans_ / static_cast<double>(s) > f_; };
  const double q = std::ceil(ans_ / f_);
  if (!(q < 0x1p60)) {
    // ans / s > f for every s up to 2^53 (sbor never exceeds it): every entry fires stop 2.
    s_stop_ = std::numeric_limits<std::int64_t>::max();
    return;
  }
  std::int64_t s = std::max<std::int64_t>(1, static_cast<std::int64_t>(q));
  while (s > 1 && !fires(s - 1)) --s;
  while (fires(s)) ++s;
  s_stop_ = s;
}

bool take_entries(Bound& bound, std::int64_t& sbor, double t, std::int64_t w) {
  assert(w >= 1 && t > 0.0);
  const std::int64_t s_end = sbor - w;
  if (s_end >= bound.s_stop()) {
    const double cand = static_cast<double>(s_end) * t;
    if (cand < bound.ans()) bound.lower(cand);
    sbor = s_end;
    return true;
  }
  for (std::int64_t j = 0; j < w; ++j) {
    --sbor;
    if (sbor < bound.s_stop()) return false;
    const double cand = static_cast<double>(sbor) * t;
    if (cand < bound.ans()) bound.lower(cand);
  }
  return true;
}

bool take_exactly(Position& pos, Bound& bound, double x, double y, std::vector<Event>& events) {
  assert(x >= pos.lo());
  const double inv = 1.0 / x;
  std::int64_t s = pos.sbor();
  events.clear();
  for (const Item& it : pos.items()) {
    double above = 0.0;  // fl(a / (k - 1)), where the search for k divided it out already
    const std::int64_t k = first_m_at_or_below(it.a, x, inv, it.m(), &above);
    s -= it.w() * (it.m() + 1 - k);
    for (std::int64_t m = k - 1; m >= 1; --m) {
      const double t = m == k - 1 && above > 0.0 ? above : it.a / static_cast<double>(m);
      if (t > y) break;
      events.push_back({t, it.w(), 0});
    }
  }
  // s = S(x): the count once every entry at or below x is taken.
  if (!take_in_order(bound, s, events.data(), events.data() + events.size(), false)) {
    pos.finish(s);
    return false;
  }
  return true;
}

bool take_in_order(Bound& bound, std::int64_t& sbor, Event* first, Event* last, bool sorted) {
  const auto by_threshold = [](const Event& l, const Event& r) { return l.t < r.t; };
  const std::int64_t s_start = sbor;
  std::int64_t weight = 0;
  for (const Event* e = first; e != last; ++e) weight += e->w;
  const std::int64_t s_end = s_start - weight;
  Event* end = last;  // the entries that may lower ans are [first, end)
  if (s_end >= bound.s_stop()) {
    const double ans = bound.ans();
    std::int64_t s = s_end;
    std::int64_t kept_weight = weight;  // of [first, end)
    while (end != first) {
      const auto lowers = [&](const Event& e) { return static_cast<double>(s) * e.t < ans; };
      Event* const kept =
          sorted ? std::partition_point(first, end, lowers) : std::partition(first, end, lowers);
      if (kept == end) break;
      for (const Event* e = kept; e != end; ++e) kept_weight -= e->w;
      end = kept;
      s = s_start - kept_weight;
    }
  }
  if (!sorted && end - first > 1) std::sort(first, end, by_threshold);
  for (const Event* e = first; e != end; ++e) {
    if (!take_entries(bound, sbor, e->t, e->w)) return false;  // sbor stays where stop 2 left it
  }
  sbor = s_end;
  return true;
}

}  // namespace velkarin::detail
