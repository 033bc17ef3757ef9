// The test that the program solves: n items, each with a scaled value, and a rate f.
#pragma once

#include <cstdint>
#include <vector>

namespace velkarin {

struct Test {
  std::int64_t n = 0;     // number of items
  double f = 0.0;         // the rate: steps of length 1/f to begin with
  std::vector<double> a;  // a[i - 1] is item i's value divided by 1000, for i = 1 ... n; or, where
                          // the reader left out the values that never take an entry, the others
  std::int64_t left_out = 0;  // the counts of the values left out, added up
};

// 2^53: the largest total count that a double still counts exactly, one by one.
inline constexpr double kMaxTotalCount = 9007199254740992.0;

// An item's count: the number of steps of length 1/f that it needs, ceil(a * f) on the rounded
// product. A product that lands a hair above an integer counts one step more; that is intended.
// Callers make sure that 0 < a * f <= 2^53 (the reader rejects every other test). The ceiling is
// the truncation, one more where that falls short: the same as std::ceil for these products,
// without a call into the library where the processor has no rounding instruction.
inline std::int64_t count_of(double a, double f) {
  const double p = a * f;
  const auto c = static_cast<std::int64_t>(p);
  return static_cast<double>(c) < p ? c + 1 : c;
}

// True when a value a of count c never takes an entry of the sweep: count 1, whose one threshold
// fl(a / 0) is +infinity, or a first threshold fl(a / (c - 1)) above f, which stop 1 ends the
// sweep before. Such a value only adds its count to the total.
inline bool never_takes_entry(double a, std::int64_t c, double f) {
  return c == 1 || a / static_cast<double>(c - 1) > f;
}

}  // namespace velkarin
