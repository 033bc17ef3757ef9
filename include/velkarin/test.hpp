// The test that the program solves: n items, each with a scaled value, and a rate f.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace velkarin {

struct Test {
  std::int64_t n = 0;     // number of items
  double f = 0.0;         // the rate: steps of length 1/f to begin with
  std::vector<double> a;  // a[i - 1] is item i's value divided by 1000, for i = 1 ... n
};

// 2^53: the largest total count that a double still counts exactly, one by one.
inline constexpr double kMaxTotalCount = 9007199254740992.0;

// An item's count: the number of steps of length 1/f that it needs, ceil(a * f) on the rounded
// product. A product that lands a hair above an integer counts one step more; that is intended.
// Callers make sure that 1 <= a * f <= 2^53 (the reader rejects every other test).
inline std::int64_t count_of(double a, double f) {
  return static_cast<std::int64_t>(std::ceil(a * f));
}

}  // namespace velkarin
