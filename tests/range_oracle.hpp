// The one oracle of the tests of the ways of taking a range: the reference's steps over every
// entry of a range, in threshold order, from a position at its start, stop 2 included.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sweep/item.hpp"

namespace velkarin::detail {

// sbor at a position where every item stands at its count m + 1, and `unit` counts the values
// that never take an entry.
inline std::int64_t sbor_at_start(std::span<const Item> items, std::int64_t unit) {
  std::int64_t s = unit;
  for (const Item& it : items) s += it.w() * (it.m() + 1);
  return s;
}

struct RangeSteps {
  double ans;
  std::int64_t sbor;
  bool stopped;  // stop 2 fired, at sbor
  bool lowered;  // some entry lowered ans
};

// The reference's steps over every entry in (lo, hi], in threshold order, from ans and the sbor
// of sbor_at_start: each entry lowers sbor by one, stop 2 fires where ans / sbor exceeds f (never
// where f is +infinity), and otherwise a candidate sbor * t below ans becomes ans.
inline RangeSteps reference_range(std::span<const Item> items, std::int64_t unit, double f,
                                  double ans, double lo, double hi) {
  std::vector<std::pair<double, std::int64_t>> entries;
  for (const Item& it : items) {
    for (std::int64_t m = it.m(); m >= 1; --m) {
      const double t = it.a / static_cast<double>(m);
      if (t > hi) break;
      if (t > lo) entries.push_back({t, it.w()});
    }
  }
  std::sort(entries.begin(), entries.end());
  RangeSteps s{ans, sbor_at_start(items, unit), false, false};
  for (const auto& [t, w] : entries) {
    for (std::int64_t j = 0; j < w; ++j) {
      --s.sbor;
      if (s.ans / static_cast<double>(s.sbor) > f) {
        s.stopped = true;
        return s;
      }
      const double cand = static_cast<double>(s.sbor) * t;
      if (cand < s.ans) {
        s.ans = cand;
        s.lowered = true;
      }
    }
  }
  return s;
}

}  // namespace velkarin::detail
