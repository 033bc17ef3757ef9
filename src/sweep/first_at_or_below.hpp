// Where an item's thresholds cross a bound: the first m whose threshold fl(a / m) is at or below
// hi, found by one multiplication in nearly every case.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace velkarin {

// The smallest m in [1, m_max + 1] with fl(a / m) <= hi, for hi > 0; m_max + 1 when no m <= m_max
// has its threshold at or below hi. The predicate is monotone in m, as fl(a / m) falls as m grows.
// It holds for m >= a / hi and fails below, but for m within a relative 2^-51 of a / hi. q = fl(a *
// fl(1 / hi)) is within a relative 2^-52 of a / hi, so when q keeps a relative 2^-50 away from both
// neighbouring integers, ceil(q) is the answer. Otherwise the search starts from q and divides.
//
// `above`, where given, becomes fl(a / (m - 1)) for the m returned when the search divided by
// m - 1 on its way (as it does near an integer), and 0 otherwise: the threshold just above hi,
// which a caller that takes the entries above hi needs next.
inline std::int64_t first_m_at_or_below(double a, double hi, double inv_hi, std::int64_t m_max,
                                        double* above = nullptr) {
  assert(a > 0.0 && hi > 0.0 && m_max >= 0);
  if (above != nullptr) *above = 0.0;
  const double q = a * inv_hi;
  if (q >= 1.0 && q < static_cast<double>(m_max)) {
    auto c = static_cast<std::int64_t>(q);
    if (static_cast<double>(c) < q) ++c;
    const double slack = q * 0x1p-50;
    if (static_cast<double>(c) - q > slack && q - static_cast<double>(c - 1) > slack) return c;
  }
  std::int64_t failed_m = 0;  // the last m divided by whose threshold lies above hi
  double failed_t = 0.0;
  const auto holds = [&](std::int64_t m) {
    const double t = a / static_cast<double>(m);
    if (t <= hi) return true;
    failed_m = m;
    failed_t = t;
    return false;
  };
  // Gallop from the estimate to a bracket [lo_m, hi_m] with !holds(lo_m - 1) and holds(hi_m),
  // then bisect; near the estimate, as is the rule, this takes a step or two.
  std::int64_t e = q >= 1.0 && q < static_cast<double>(m_max) ? static_cast<std::int64_t>(q) : 1;
  if (!(q < static_cast<double>(m_max))) e = m_max;
  std::int64_t lo_m = 1;          // holds(m) fails for every m < lo_m
  std::int64_t hi_m = m_max + 1;  // holds(hi_m), or hi_m = m_max + 1
  if (holds(e)) {
    hi_m = e;
    for (std::int64_t step = 1; hi_m - step >= 1; step *= 2) {
      if (!holds(hi_m - step)) {
        lo_m = hi_m - step + 1;
        break;
      }
      hi_m -= step;
    }
  } else {
    lo_m = e + 1;
    for (std::int64_t step = 1; lo_m + step - 1 <= m_max; step *= 2) {
      if (holds(lo_m + step - 1)) {
        hi_m = lo_m + step - 1;
        break;
      }
      lo_m += step;
    }
    lo_m = std::min(lo_m, hi_m);
  }
  while (lo_m < hi_m) {
    const std::int64_t mid = lo_m + (hi_m - lo_m) / 2;
    if (holds(mid)) {
      hi_m = mid;
    } else {
      lo_m = mid + 1;
    }
  }
  // lo_m was last raised past a failing m, and only hi_m came down after it, to lo_m: so the
  // last m that failed, if any did, is hi_m - 1.
  assert(failed_m == 0 || failed_m == hi_m - 1);
  if (above != nullptr && failed_m >= 1) *above = failed_t;
  return hi_m;
}

}  // namespace velkarin
