/*
 * Builds random tests, a rate with its values, sized by a budget: one branch draws the values
 * first and derives the rate from their sum, the other picks the rate first and derives the number
 * of values.
 */
#include "testkit/coinciding_shapes.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iterator>

namespace velkarin::testkit {

std::uint64_t draw_shared_factor(DrawSource& draws, std::uint64_t most) {
  assert(most >= 126);  // a factor that is no multiple of 125 is in the range
  std::uint64_t g = 0;
  do {
    g = draws.uniform(101, most);
  } while (g % 125 == 0);
  return g;
}

RatedValues draw_coinciding_test(DrawSource& draws, double budget) {
  assert(budget > 0.0);
  RatedValues test;
  double total = 0.0;  // of the values once divided by 1000
  const auto take = [&](FileValue v) {
    test.values.push_back(v);
    total += v.number() / 1000.0;
  };
  if (draws.uniform(0, 1) == 0) {
    const std::uint64_t g = draw_shared_factor(draws, 9999);
    const std::uint64_t n = draws.uniform(1, 6);
    const bool in_order = draws.uniform(0, 1) == 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t k = in_order ? i + 1 : draws.uniform(1, 20);
      take({k * g * 1000, false});
    }
    // About `budget` thresholds in all, and sometimes far fewer.
    const double f = std::round(budget / total * uniform_real(draws, 0.05, 1.0));
    // For the single value 101, total is 0.101, so a budget of 1000 and a draw of 0.5 give a rate
    // of 4950. The minimum matters for small budgets, where rounding could reach 0.
    test.f = std::max(f, 2.0);
    return test;
  }
  static constexpr double kWidths[] = {1e-4, 1e-3, 5e-3};
  static constexpr double kRates[] = {1.2, 2.0, 4.0, 12.0};
  const double center = std::round(uniform_real(draws, 10000.0, 200000.0));
  const double width = center * kWidths[draws.uniform(0, std::size(kWidths) - 1)];
  test.f = draws.uniform(0, 3) == 0 ? std::round(uniform_real(draws, 1.0, 20.0) * 10.0) / 10.0
                                    : kRates[draws.uniform(0, std::size(kRates) - 1)];
  // A value counts for about f * center / 1000 thresholds: 200 at f = 2 and center = 100000, so a
  // budget of 10000 gives 10 to 50 values. Small budgets still get 10.
  const auto n = static_cast<std::size_t>(std::clamp(
      budget / (test.f * center / 1000.0) * uniform_real(draws, 0.2, 1.0), 10.0, 3000.0));
  for (std::size_t i = 0; i < n; ++i) {
    const double thousandths = std::round((center + uniform_real(draws, 0.0, width)) * 1000.0);
    take({static_cast<std::uint64_t>(thousandths), true});
  }
  return test;
}

}  // namespace velkarin::testkit
