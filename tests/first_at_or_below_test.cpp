// first_m_at_or_below against a plain scan over m, on bounds that put a / hi just beside an
// integer (where the one-multiplication answer must be refused) and on a seeded random batch.
#include "sweep/first_at_or_below.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "describe.hpp"

namespace velkarin {
namespace {

// The smallest m in [1, m_max] with fl(a / m) <= hi, or m_max + 1: every m is tried.
std::int64_t scanned(double a, double hi, std::int64_t m_max) {
  for (std::int64_t m = 1; m <= m_max; ++m) {
    if (a / static_cast<double>(m) <= hi) return m;
  }
  return m_max + 1;
}

// The answer agrees with the scan, with and without the threshold above asked for, and that
// threshold, where it is given, is fl(a / (m - 1)) and lies above hi.
::testing::AssertionResult agrees(double a, double hi, std::int64_t m_max) {
  const std::int64_t want = scanned(a, hi, m_max);
  const std::int64_t got = first_m_at_or_below(a, hi, 1.0 / hi, m_max);
  double above = -1.0;
  const std::int64_t got_too = first_m_at_or_below(a, hi, 1.0 / hi, m_max, &above);
  const auto failure = [&] {
    return ::testing::AssertionFailure()
           << "a " << testing::describe(a) << ", hi " << testing::describe(hi) << ", m_max "
           << m_max << ": got " << got << " and " << got_too << ", scan " << want << ", above "
           << testing::describe(above);
  };
  if (want != got || want != got_too) return failure();
  if (above != 0.0 && !(want > 1 && above == a / static_cast<double>(want - 1) && above > hi)) {
    return failure();
  }
  return ::testing::AssertionSuccess();
}

// hi at the threshold of m = k itself and at its neighbouring doubles: a / hi is then within a
// rounding of the integer k.
TEST(FirstAtOrBelow, BoundsOnAThreshold) {
  for (const double a : {0.07, 0.15, 0.23, 0.626, 1.0, 1.066, 3.3, 99.999, 1234.567}) {
    for (std::int64_t k = 1; k <= 300; ++k) {
      const double t = a / static_cast<double>(k);
      for (const double hi : {t, std::nextafter(t, 0.0), std::nextafter(t, 1e300),
                              std::nextafter(std::nextafter(t, 0.0), 0.0)}) {
        for (const std::int64_t m_max : {k - 1, k, k + 1, std::int64_t{400}}) {
          if (m_max < 1) continue;
          ASSERT_TRUE(agrees(a, hi, m_max));
        }
      }
    }
  }
}

// Beside an integer, where the search divides, the threshold above comes with the answer.
TEST(FirstAtOrBelow, ThresholdAboveNearAnInteger) {
  std::int64_t given = 0;
  for (std::int64_t k = 2; k <= 300; ++k) {
    const double a = 1.066;
    double above = 0.0;
    const double hi = std::nextafter(a / static_cast<double>(k), 0.0);
    const std::int64_t m = first_m_at_or_below(a, hi, 1.0 / hi, 400, &above);
    if (above != 0.0) {
      ++given;
      EXPECT_EQ(above, a / static_cast<double>(m - 1)) << "k " << k;
    }
  }
  EXPECT_GT(given, 0) << "no search beside an integer divided";
}

TEST(FirstAtOrBelow, FarBounds) {
  EXPECT_TRUE(agrees(5.0, 100.0, 10));    // every threshold is below: m = 1
  EXPECT_TRUE(agrees(5.0, 1e-3, 10));     // none is: m_max + 1
  EXPECT_TRUE(agrees(5.0, 0.5, 10));      // exactly the last one
  EXPECT_TRUE(agrees(1e300, 1e-300, 5));  // a / hi overflows
  EXPECT_TRUE(agrees(1e-300, 1e300, 5));  // a / hi underflows
  EXPECT_TRUE(agrees(1.0, std::numeric_limits<double>::denorm_min(), 5));  // 1 / hi is infinite
}

TEST(FirstAtOrBelow, SeededRandomBounds) {
  constexpr std::uint64_t kSeed = 31;
  std::mt19937_64 rng(kSeed);
  const auto unit = [&] { return static_cast<double>(rng() >> 11) * 0x1p-53; };
  for (int i = 0; i < 20000; ++i) {
    const double a = std::exp(unit() * 20.0 - 10.0);
    const auto m_max = static_cast<std::int64_t>(1 + rng() % 1000);
    const double hi = a / (unit() * 1.2 * static_cast<double>(m_max) + 0.01);
    ASSERT_TRUE(agrees(a, hi, m_max)) << "seed " << kSeed << ", case " << i;
  }
}

}  // namespace
}  // namespace velkarin
