// The fast engine against the reference sweep: the same final double, bit for bit, and the same
// number of thresholds taken, over an exhaustive grid of tiny tests and a seeded random batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "velkarin/fast_sweep.hpp"
#include "velkarin/reference_sweep.hpp"

namespace velkarin {
namespace {

// The test as the file would hold it (values before the division by 1000), so that a failure
// can be replayed with the program itself.
std::string as_text(double f, const std::vector<double>& values) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%zu %.17g\n", values.size(), f);
  std::string text = buf;
  for (const double v : values) {
    std::snprintf(buf, sizeof buf, "%.17g\n", v);
    text += buf;
  }
  return text;
}

Test make_test(double f, const std::vector<double>& values) {
  Test t;
  t.n = static_cast<std::int64_t>(values.size());
  t.f = f;
  for (const double v : values) t.a.push_back(v / 1000.0);
  return t;
}

// Compares the engine with the reference on one test, under the given options.
::testing::AssertionResult same_as_reference(double f, const std::vector<double>& values,
                                             const FastSweepOptions& options = {}) {
  const Test test = make_test(f, values);
  const SweepOutcome want = reference_sweep_outcome(test);
  const SweepOutcome got = fast_sweep_outcome(test, options);
  if (std::bit_cast<std::uint64_t>(want.ans) == std::bit_cast<std::uint64_t>(got.ans) &&
      want.taken == got.taken) {
    return ::testing::AssertionSuccess();
  }
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "reference ans %a (%.17g), taken %" PRId64
                "\nengine    ans %a (%.17g), taken %" PRId64
                "\nepoch_entries %zu, entries_per_bucket %zu, gather_entries %zu, skip_room %g"
                "\ntest:\n",
                want.ans, want.ans, want.taken, got.ans, got.ans, got.taken, options.epoch_entries,
                options.entries_per_bucket, options.gather_entries, options.skip_room);
  std::string text = as_text(f, values);
  if (text.size() > 4000) text = text.substr(0, 4000) + "...\n";
  return ::testing::AssertionFailure() << buf << text;
}

// Tiny epochs and buckets, so that small tests cross many boundaries of both.
// The ranges taken by weight alone aim beyond the room they are allowed, so that the exact check
// refuses some of them.
const FastSweepOptions kTiny{16, 1, 1, 3.0};
const FastSweepOptions kSmall{200, 4, 16, 1.0};

// Every multiset of up to three values from a set rich in equal values, exact multiples and
// thresholds that land on f, under rates that put thresholds exactly on f and make stop 2 fire.
TEST(Exactness, ExhaustiveTinyTests) {
  const std::vector<double> values = {70,   125,  150,  230,  250,  500,  626,    670,
                                      1000, 1066, 1200, 1500, 2000, 3000, 1234.5, 4000};
  const std::vector<double> rates = {0.5, 1, 1.1, 1.2, 2, 3, 4, 8, 10, 24, 60, 100};
  const std::size_t v = values.size();
  for (const double f : rates) {
    for (std::size_t i = 0; i < v; ++i) {
      for (std::size_t j = i; j <= v; ++j) {
        for (std::size_t k = j; k <= v; ++k) {
          std::vector<double> test = {values[i]};
          if (j < v) test.push_back(values[j]);
          if (j < v && k < v) test.push_back(values[k]);
          if (j == v && k < v) continue;  // the same tests come with j < v
          for (const FastSweepOptions& options : {FastSweepOptions{}, kTiny}) {
            ASSERT_TRUE(same_as_reference(f, test, options));
          }
        }
      }
    }
  }
}

// Rates and values at the edges of the range of doubles, where the engine places thresholds by
// exact comparison instead of by its fast positions.
TEST(Exactness, ExtremeScales) {
  const std::vector<std::pair<double, std::vector<double>>> cases = {
      {1e300, {1e-295, 3e-295, 7.5e-295}},
      {1e200, {1e-195, 2.5e-195, 1e-194}},
      {1e-200, {1e206, 3e205, 1.5e206}},
      {1e-290, {5e295, 1e296, 7e295}},
      {6e7, {1, 2, 3.5}},
      {1e-3, {2.5e9, 7e9, 1.25e10}},
  };
  for (const auto& [f, values] : cases) {
    for (const FastSweepOptions& options : {FastSweepOptions{}, kTiny, kSmall}) {
      EXPECT_TRUE(same_as_reference(f, values, options));
    }
  }
}

// A seeded batch of mixed tests: equal values, multiples, three-decimal values, counts of 1 and
// large counts, from one item to a few thousand. The seed of a failing test is in its name.
class RandomTests {
 public:
  explicit RandomTests(std::uint64_t seed) : rng_(seed) {}

  // A test whose reference sweep stays below about `budget` thresholds.
  std::pair<double, std::vector<double>> next(double budget) {
    const std::size_t n = static_cast<std::size_t>(std::exp(uniform(0.0, std::log(3000.0))));
    static constexpr double kRates[] = {0.5, 1, 1.2, 2, 3, 8, 10, 24, 60, 100, 200, 1000};
    double f = kRates[below(std::size(kRates))];
    if (below(4) == 0) f = std::round(uniform(0.25, 100.0) * 1000.0) / 1000.0;
    const int kind = static_cast<int>(below(6));
    const double top = std::exp(uniform(std::log(50.0), std::log(100000.0)));
    std::vector<double> values;
    std::vector<double> pool;  // a few values that recur, for equal values
    for (int i = 0; i < 5; ++i) pool.push_back(std::round(uniform(1.0, top)));
    const double base = std::round(uniform(1.0, 500.0));
    for (std::size_t i = 0; i < n; ++i) {
      double x = 0.0;
      switch (kind) {
        case 0:  // integers, many equal
          x = pool[below(pool.size())];
          break;
        case 1:  // multiples of one base
          x = base * static_cast<double>(1 + below(static_cast<std::uint64_t>(top / base) + 1));
          break;
        case 2:  // three decimals, almost none equal
          x = std::round(uniform(1.0, top) * 1000.0) / 1000.0;
          break;
        case 3:  // counts of 1 next to large counts
          x = below(2) == 0 ? std::max(1.0, std::floor(uniform(1.0, 1000.0 / f)))
                            : std::round(uniform(1.0, top));
          break;
        default:  // a mixture of all the above
          x = below(3) == 0 ? pool[below(pool.size())] : std::round(uniform(1.0, top));
          break;
      }
      values.push_back(x);
    }
    // Keep the reference quick: scale the rate down until the thresholds fit the budget.
    double sum = 0.0;
    for (const double x : values) sum += x / 1000.0;
    while (f * sum > budget && f > 1e-3) f /= 2.0;
    return {f, values};
  }

 private:
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(rng_() >> 11) * 0x1p-53;
  }
  std::uint64_t below(std::uint64_t k) { return rng_() % k; }

  std::mt19937_64 rng_;
};

TEST(Exactness, SeededRandomBatch) {
  constexpr std::uint64_t kSeed = 20261222;
  RandomTests gen(kSeed);
  for (int i = 0; i < 3000; ++i) {
    const auto [f, values] = gen.next(20000.0);
    const FastSweepOptions& options = i % 3 == 0 ? kTiny : i % 3 == 1 ? kSmall : FastSweepOptions{};
    ASSERT_TRUE(same_as_reference(f, values, options)) << "seed " << kSeed << ", test " << i;
  }
}

// A few tests big enough for the engine's own epoch sizes to cross several epochs.
TEST(Exactness, SeveralEpochs) {
  constexpr std::uint64_t kSeed = 7;
  RandomTests gen(kSeed);
  for (int i = 0; i < 6; ++i) {
    const auto [f, values] = gen.next(400000.0);
    EXPECT_TRUE(same_as_reference(f, values)) << "seed " << kSeed << ", test " << i;
    EXPECT_TRUE(same_as_reference(f, values, {4096, 8, 64, 2.0}))
        << "seed " << kSeed << ", test " << i;
  }
}

}  // namespace
}  // namespace velkarin
