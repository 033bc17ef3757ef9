// The fast engine against the reference sweep: the same final double, bit for bit, and the same
// number of thresholds taken, over an exhaustive grid of tiny tests and a seeded random batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sweep/driver.hpp"
#include "sweep/tuned_sweep.hpp"
#include "testkit/draws.hpp"
#include "testkit/few_items_shapes.hpp"
#include "testkit/option_sets.hpp"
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

// A knob set on one thread, or as it is.
testkit::TuningOnThreads on_threads(const detail::Tuning& tuning) {
  return {.tuning = tuning};
}
testkit::TuningOnThreads on_threads(const testkit::TuningOnThreads& set) {
  return set;
}

// Compares the engine with the reference on one test, under each of the given knob sets (on one
// thread, or on the threads that a set names); the reference runs once.
template <typename Set>
::testing::AssertionResult same_as_reference(double f, const std::vector<double>& values,
                                             std::initializer_list<Set> sets) {
  const Test test = make_test(f, values);
  const SweepOutcome want = reference_sweep_outcome(test);
  for (const Set& set : sets) {
    const testkit::TuningOnThreads run = on_threads(set);
    const detail::Tuning& t = run.tuning;
    const SweepOutcome got = detail::fast_sweep_outcome(test, {.threads = run.threads}, t);
    if (std::bit_cast<std::uint64_t>(want.ans) == std::bit_cast<std::uint64_t>(got.ans) &&
        want.taken == got.taken) {
      continue;
    }
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "reference ans %a (%.17g), taken %" PRId64 "\nengine    ans %a (%.17g), taken %" PRId64
        "\nepoch_entries %zu, entries_per_bucket %zu, gather_entries %zu, skip_room %g,"
        " bucket_room %g, few_items %zu, anchor_block %zu, lone_steps %zu, phase_entries %zu,"
        " phase_wraps %g, staircase_entries %zu%s, threads %zu, thread_chunk %zu\ntest:\n",
        want.ans, want.ans, want.taken, got.ans, got.ans, got.taken, t.epoch_entries,
        t.entries_per_bucket, t.gather_entries, t.skip_room, t.bucket_room, t.few_items,
        t.anchor_block, t.lone_steps, t.phase_entries, t.phase_wraps, t.staircase_entries,
        t.staircase_always ? " (always)" : "", run.threads, t.thread_chunk);
    std::string text = as_text(f, values);
    if (text.size() > 4000) text = text.substr(0, 4000) + "...\n";
    return ::testing::AssertionFailure() << buf << text;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_as_reference(double f, const std::vector<double>& values,
                                             const detail::Tuning& tuning = {}) {
  return same_as_reference<detail::Tuning>(f, values, {tuning});
}

// The option sets, as the tests here name them (testkit/option_sets.hpp says what each does).
const detail::Tuning kTiny = testkit::kTinyEpochs;
const detail::Tuning kSmall = testkit::kSmallEpochs;
using testkit::kBucketsOnly;
using testkit::kFewSmall;
using testkit::kFewTiny;
using testkit::kManyBuckets;
const detail::Tuning kStaircase = testkit::kStaircaseEverywhere;
using testkit::kStaircaseSmall;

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
          for (const detail::Tuning& tuning : {detail::Tuning{}, kTiny}) {
            ASSERT_TRUE(same_as_reference(f, test, tuning));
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
    for (const detail::Tuning& tuning : {detail::Tuning{}, kTiny, kSmall}) {
      EXPECT_TRUE(same_as_reference(f, values, tuning));
    }
  }
}

// Seeded draws, the same with every standard library (its distributions are not).
class Draws {
 protected:
  explicit Draws(std::uint64_t seed) : rng_(seed) {}
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(rng_() >> 11) * 0x1p-53;
  }
  std::uint64_t below(std::uint64_t k) { return rng_() % k; }

 private:
  std::mt19937_64 rng_;
};

// A seeded batch of mixed tests: equal values, multiples, three-decimal values, counts of 1 and
// large counts, from one item to a few thousand. The seed of a failing test is in its name.
class RandomTests : Draws {
 public:
  explicit RandomTests(std::uint64_t seed) : Draws(seed) {}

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
};

TEST(Exactness, SeededRandomBatch) {
  constexpr std::uint64_t kSeed = 20261222;
  RandomTests gen(kSeed);
  for (int i = 0; i < 3000; ++i) {
    const auto [f, values] = gen.next(20000.0);
    if (i % 3 == 2) {
      ASSERT_TRUE(same_as_reference(f, values, {detail::Tuning{}, kManyBuckets, kStaircase}))
          << "seed " << kSeed << ", test " << i;
    } else {
      ASSERT_TRUE(same_as_reference(f, values, i % 3 == 0 ? kTiny : kSmall))
          << "seed " << kSeed << ", test " << i;
    }
  }
}

// The values that never take an entry left out and only counted, as the reader leaves them out
// for the engine: the engine and the reference each give what the reference gives on every value.
TEST(Exactness, ValuesLeftOutOnlyCount) {
  constexpr std::uint64_t kSeed = 20261223;
  RandomTests gen(kSeed);
  for (int i = 0; i < 600; ++i) {
    const auto [f, values] = gen.next(20000.0);
    const velkarin::Test test = make_test(f, values);
    velkarin::Test held{test.n, test.f, {}, 0};
    for (const double x : test.a) {
      const std::int64_t c = count_of(x, f);
      if (never_takes_entry(x, c, f)) {
        held.left_out += c;
      } else {
        held.a.push_back(x);
      }
    }
    const SweepOutcome want = reference_sweep_outcome(test);
    for (const SweepOutcome& got : {reference_sweep_outcome(held), fast_sweep_outcome(held),
                                    detail::fast_sweep_outcome(held, {}, kTiny)}) {
      ASSERT_TRUE(std::bit_cast<std::uint64_t>(want.ans) == std::bit_cast<std::uint64_t>(got.ans) &&
                  want.taken == got.taken)
          << "seed " << kSeed << ", test " << i << ": want " << std::hexfloat << want.ans << " ("
          << std::setprecision(17) << std::defaultfloat << want.ans << "), taken " << want.taken
          << "; got " << std::hexfloat << got.ans << " (" << std::setprecision(17)
          << std::defaultfloat << got.ans << "), taken " << got.taken << "; " << held.a.size()
          << " of " << test.a.size() << " held";
    }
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

// Many one-entry buckets per epoch on many items with integer values: a run of buckets proven
// harmless as a whole comes before a risky bucket, and the risky ones must start from the sbor
// after that run.
TEST(Exactness, ManyBucketsPerEpoch) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    std::vector<double> values(1000);
    for (double& x : values) x = static_cast<double>(1 + rng() % 5000);
    EXPECT_TRUE(same_as_reference(116.5, values, kManyBuckets)) << "seed " << seed;
  }
}

// Few items with large counts, where the engine takes ranges along one item's thresholds, in
// phase buckets and by floors that end the sweep by count: one item, a handful, or a few hundred,
// with counts of 10^3 to 10^5 each, the values drawn in the shapes that the fuzz target and the
// generator draw them in too.
class FewItemsTests {
 public:
  explicit FewItemsTests(std::uint64_t seed) : draws_(seed) {}

  // A test whose reference sweep takes at most about `budget` thresholds, its values drawn in
  // `shape`.
  std::pair<double, std::vector<double>> next(testkit::FewItemsShape shape, double budget) {
    std::size_t n = 1;
    if (shape != testkit::FewItemsShape::kSingle) {
      n = below(6) == 0 ? 13 + below(288) : 2 + below(11);
    }
    static constexpr double kRates[] = {1000, 100, 60, 8, 1.5, 0.75};
    double f = kRates[below(std::size(kRates))];
    if (below(3) == 0) f = std::round(draws_.real(0.5, 2000.0) * 1000.0) / 1000.0;
    const double count = std::min(std::exp(draws_.real(std::log(1e3), std::log(1e5))),
                                  budget / static_cast<double>(n));
    const double v = count * 1000.0 / f;  // a value of about `count` steps, as the file holds it
    std::vector<double> values;
    for (const testkit::FileValue& x : testkit::few_items_values(shape, n, v, draws_)) {
      values.push_back(x.number());
    }
    // At times the rate is a threshold of one of the items exactly, the one nearest above it, so
    // that the last threshold taken lies on f and stop 2 may fire beside it.
    if (below(3) == 0) {
      const double a = values[below(values.size())] / 1000.0;
      const double m = std::floor(a / f);
      if (m >= 1.0) f = a / m;
    }
    return {f, values};
  }

 private:
  std::uint64_t below(std::uint64_t k) { return draws_.uniform(0, k - 1); }

  testkit::SeededDraws draws_;
};

TEST(Exactness, FewItemsLargeCounts) {
  constexpr std::uint64_t kSeed = 20261224;
  FewItemsTests gen(kSeed);
  using testkit::FewItemsShape;
  constexpr FewItemsShape kShapes[] = {FewItemsShape::kThreeDecimals,   FewItemsShape::kIntegers,
                                       FewItemsShape::kMultiples,       FewItemsShape::kRepeated,
                                       FewItemsShape::kThousandthApart, FewItemsShape::kSingle};
  for (int i = 0; i < 150; ++i) {
    const FewItemsShape shape = kShapes[i % 6];
    const auto [f, values] = gen.next(shape, 1e6);
    EXPECT_TRUE(same_as_reference(f, values, {detail::Tuning{}, kBucketsOnly, kFewTiny, kFewSmall}))
        << "seed " << kSeed << ", test " << i << ", " << testkit::shape_name(shape);
  }
}

// One value with nearly every step beside a few of a few steps each, some never started or
// started late: stretches where the large one alone moves, from the sweep's start on.
TEST(Exactness, OneDominantValue) {
  constexpr std::uint64_t kSeed = 20261225;
  FewItemsTests gen(kSeed);
  for (int i = 0; i < 80; ++i) {
    const auto [f, values] = gen.next(testkit::FewItemsShape::kDominant, 1e6);
    EXPECT_TRUE(same_as_reference(f, values, {detail::Tuning{}, kBucketsOnly, kFewTiny, kFewSmall}))
        << "seed " << kSeed << ", test " << i;
  }
}

// Every option set above.
const std::initializer_list<detail::Tuning> kAllOptions = {
    detail::Tuning{}, kTiny,    kSmall,    kManyBuckets,
    kBucketsOnly,     kFewTiny, kFewSmall, testkit::kSmallBlocks};

// x moved by `ulps` steps to the next double up (or down, where negative).
double nudged(double x, int ulps) {
  const double to = ulps < 0 ? 0.0 : std::numeric_limits<double>::infinity();
  for (int i = 0; i < std::abs(ulps); ++i) x = std::nextafter(x, to);
  return x;
}

// Rates near the top of the range of doubles, where the thresholds a / m fall below 2^-1022 and
// are rounded to a fixed grid instead of to 53 bits, and around 2^900, the largest rate whose
// thresholds the engine takes itself. One to a few hundred items of 1 to a few thousand steps
// each, with equal values and exact multiples among them.
class TopOfRangeTests : Draws {
 public:
  explicit TopOfRangeTests(std::uint64_t seed) : Draws(seed) {}

  std::pair<double, std::vector<double>> next(double budget) {
    double f = 0.0;
    switch (below(4)) {
      case 0:  // anywhere from 10^307 up to the largest double
        f = std::exp(uniform(std::log(1e307), std::log(std::numeric_limits<double>::max())));
        break;
      case 1:  // the last binades, where thresholds are subnormal
        f = std::ldexp(uniform(1.0, 2.0), 1020 + static_cast<int>(below(4)));
        break;
      case 2:  // around 2^900, on both sides
        f = std::ldexp(uniform(1.0, 2.0), 898 + static_cast<int>(below(4)));
        break;
      default: {  // the edges themselves
        static constexpr double kEdges[] = {0x1p900, 0x1p1021, 0x1p1022, 0x1p1023};
        f = nudged(kEdges[below(std::size(kEdges))], static_cast<int>(below(5)) - 2);
        if (below(4) == 0) f = std::numeric_limits<double>::max();
        break;
      }
    }
    const std::size_t n = below(5) == 0 ? 7 + below(294) : 1 + below(6);
    const double most = std::min(3000.0, budget / static_cast<double>(n));
    const auto steps = [&] { return std::exp(uniform(0.0, std::log(most))); };
    // The file's value for a value of x steps of 1 / f.
    const auto value = [&](double x) { return 1000.0 * x / f; };
    std::vector<double> values;
    switch (below(3)) {
      case 0:  // any values
        for (std::size_t i = 0; i < n; ++i) values.push_back(value(steps()));
        break;
      case 1: {  // a few values, repeated
        const double pool[3] = {value(steps()), value(steps()), value(steps())};
        for (std::size_t i = 0; i < n; ++i) values.push_back(pool[below(3)]);
        break;
      }
      default: {  // exact multiples k * b of one value
        const double b = value(std::max(1.0, steps() / static_cast<double>(n)));
        for (std::size_t i = 0; i < n; ++i) {
          values.push_back(b * static_cast<double>(1 + below(n)));
        }
        break;
      }
    }
    return {f, values};
  }
};

TEST(Exactness, RatesNearTheTopOfTheRange) {
  constexpr std::uint64_t kSeed = 20261223;
  TopOfRangeTests gen(kSeed);
  for (int i = 0; i < 400; ++i) {
    const auto [f, values] = gen.next(20000.0);
    ASSERT_TRUE(same_as_reference(f, values, kAllOptions)) << "seed " << kSeed << ", test " << i;
  }
}

// Few items with large counts whose values are multiples of one base g, some a few ulps off,
// with f within a few ulps of g. At t = g every item has a threshold and S(g) * g meets the sum
// of the values, so ans comes down to the items' floors while ans / sbor is within a rounding of
// f: the sweep ends by count, or by stop 2 beside the last thresholds at or below f.
class StopBesideTheFloorsTests : Draws {
 public:
  explicit StopBesideTheFloorsTests(std::uint64_t seed) : Draws(seed) {}

  std::pair<double, std::vector<double>> next(double budget) {
    static constexpr double kBases[] = {3, 1.5, 2.5, 0.75, 7, 1.25, 0.5, 2};
    double g = kBases[below(std::size(kBases))];
    if (below(3) == 0) g = std::round(uniform(0.5, 8.0) * 1000.0) / 1000.0;
    const std::size_t n = 1 + below(6);
    // About budget thresholds in all: an item k * g has about k * g * g of them.
    const double k_most = std::max(2.0, budget / (static_cast<double>(n) * g * g));
    std::vector<double> values;
    for (std::size_t i = 0; i < n; ++i) {
      const double k = std::floor(uniform(0.5 * k_most, k_most));
      double v = k * g * 1000.0;
      if (below(3) == 0) v = nudged(v, static_cast<int>(below(5)) - 2);
      values.push_back(v);
    }
    if (below(4) == 0 && n > 1) values[1] = values[0];  // equal values too
    return {nudged(g, static_cast<int>(below(7)) - 3), values};
  }
};

TEST(Exactness, StopBesideTheFloors) {
  constexpr std::uint64_t kSeed = 20261225;
  StopBesideTheFloorsTests gen(kSeed);
  for (int i = 0; i < 60; ++i) {
    const auto [f, values] = gen.next(300000.0);
    EXPECT_TRUE(same_as_reference(f, values, {detail::Tuning{}, kBucketsOnly, kFewTiny, kFewSmall}))
        << "seed " << kSeed << ", test " << i;
  }
}

// Thresholds that coincide and values that cluster. Values k * g that share a factor g (in the
// file; no multiple of 125, so that g / 1000 is no binary fraction): at t near g / (1000 j) every
// item has a threshold within a few ulps of the others', and the candidates land within a few
// ulps of the floors' sum. And many values within a narrow range, at rates where the sweep ends by
// stop 2 among buckets that are risky.
class CoincidingTests : Draws {
 public:
  explicit CoincidingTests(std::uint64_t seed) : Draws(seed) {}

  std::pair<double, std::vector<double>> next(double budget) {
    std::vector<double> values;
    double total = 0.0;  // of the values once divided by 1000
    const auto take = [&](double v) {
      values.push_back(v);
      total += v / 1000.0;
    };
    if (below(2) == 0) {
      std::uint64_t g = 0;
      do {
        g = 101 + below(9899);
      } while (g % 125 == 0);
      const std::size_t n = 1 + below(6);
      const bool in_order = below(2) == 0;
      for (std::size_t i = 0; i < n; ++i) {
        take(static_cast<double>((in_order ? i + 1 : 1 + below(20)) * g));
      }
      // About `budget` thresholds in all, and sometimes far fewer.
      const double f = std::round(budget / total * uniform(0.05, 1.0));
      return {std::max(f, 2.0), values};
    }
    static constexpr double kWidths[] = {1e-4, 1e-3, 5e-3};
    static constexpr double kRates[] = {1.2, 2.0, 4.0, 12.0};
    const double center = std::round(uniform(10000.0, 200000.0));
    const double width = center * kWidths[below(std::size(kWidths))];
    const double f = below(4) == 0 ? std::round(uniform(1.0, 20.0) * 10.0) / 10.0
                                   : kRates[below(std::size(kRates))];
    const auto n = static_cast<std::size_t>(
        std::clamp(budget / (f * center / 1000.0) * uniform(0.2, 1.0), 10.0, 3000.0));
    for (std::size_t i = 0; i < n; ++i) {
      take(std::round((center + uniform(0.0, width)) * 1000.0) / 1000.0);
    }
    return {f, values};
  }
};

TEST(Exactness, CoincidingThresholdsAndClusteredValues) {
  constexpr std::uint64_t kSeed = 20261226;
  CoincidingTests gen(kSeed);
  for (int i = 0; i < 60; ++i) {
    const auto [f, values] = gen.next(200000.0);
    EXPECT_TRUE(same_as_reference(f, values, kAllOptions)) << "seed " << kSeed << ", test " << i;
    EXPECT_TRUE(same_as_reference(f, values, {kStaircase, kStaircaseSmall}))
        << "seed " << kSeed << ", test " << i;
  }
}

// The passes over many items run in chunks on several threads: chunks of one to a few items, so
// that small tests cross many, on 1, 2, 3, 7 and all the cores' threads, with the few-items ways
// off (the threads are for many items). Every count gives the same bits.
TEST(Exactness, SameBitsOnEveryThreadCountOnTinyTests) {
  // Every multiset of up to three values of the tiny grid, under rates that make stop 2 fire
  // with entries left at or below f.
  const std::vector<double> values = {70, 125, 150, 230, 500, 626, 1000, 1066, 1200, 2000, 3000};
  const std::vector<double> rates = {1.1, 1.2, 2, 3, 8, 24, 60};
  for (const double f : rates) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (std::size_t j = i; j < values.size(); ++j) {
        for (std::size_t k = j; k < values.size(); ++k) {
          const std::vector<double> test = {values[i], values[j], values[k], values[k]};
          const auto chunked = [&](std::size_t threads, std::size_t chunk) {
            return testkit::TuningOnThreads{.threads = threads,
                                            .tuning = {.few_items = 0, .thread_chunk = chunk}};
          };
          ASSERT_TRUE(same_as_reference(f, test, {chunked(1, 1), chunked(3, 1), chunked(2, 2)}));
        }
      }
    }
  }
}

TEST(Exactness, SameBitsOnEveryThreadCount) {
  constexpr std::uint64_t kSeed = 20261226;
  RandomTests gen(kSeed);
  for (int i = 0; i < 600; ++i) {
    const auto [f, values] = gen.next(20000.0);
    const std::size_t chunk = i % 3 == 0 ? 1 : i % 3 == 1 ? 3 : 16;
    // Tiny epochs among them, so that the chunks' weights are added up over many buckets.
    const auto chunked = [&](std::size_t threads) {
      return i % 2 == 0
                 ? testkit::TuningOnThreads{.threads = threads,
                                            .tuning = {.few_items = 0, .thread_chunk = chunk}}
                 : testkit::TuningOnThreads{.threads = threads,
                                            .tuning = {.epoch_entries = 16,
                                                       .entries_per_bucket = 1,
                                                       .gather_entries = 1,
                                                       .few_items = 0,
                                                       .thread_chunk = chunk}};
    };
    ASSERT_TRUE(
        same_as_reference(f, values, {chunked(1), chunked(2), chunked(3), chunked(7), chunked(0)}))
        << "seed " << kSeed << ", test " << i << ", chunks of " << chunk << " items";
  }
}

// Many items at small rates, where the blocks of near-equal values take most of the sweep:
// reals of three decimals over a wide or a narrow span, whole values (every a f whole, so that
// ans is the values' sum and only the points where every item is at a threshold at once are
// tight), and values of few distinct ones repeated; with the engine's defaults (past its few
// items), short epochs, small blocks, and on threads, each of which but the defaults must take
// some stretch by the blocks.
TEST(Exactness, ManyItemsThroughTheBlocks) {
  constexpr std::uint64_t kSeed = 20270101;
  std::mt19937_64 rng(kSeed);
  const testkit::TuningOnThreads sets[] = {
      {},
      {.tuning = {.epoch_entries = 3000, .block_rest = 0.0}},
      {.tuning = testkit::kSmallBlocks},
      testkit::kBlocksOnThreeThreads,
      {.threads = 2, .tuning = {.epoch_entries = 3000, .thread_chunk = 700, .block_rest = 0.0}},
  };
  std::size_t reached[std::size(sets)] = {};
  for (int i = 0; i < 12; ++i) {
    const int family = i % 4;
    const std::size_t n = i < 4 ? 4500 + rng() % 4000 : 1000 + rng() % 9000;
    std::vector<double> values(n);
    double f = 0.0;
    for (double& v : values) {
      switch (family) {
        case 0:  // reals in [0.001, 20]
          v = static_cast<double>(1 + rng() % 20000000) / 1000.0;
          break;
        case 1:  // reals in [5, 5.5]
          v = 5000.0 + static_cast<double>(rng() % 500000) / 1000.0;
          break;
        case 2:  // whole values in [1, 20]
          v = 1000.0 * static_cast<double>(1 + rng() % 20);
          break;
        default:  // reals, some repeated
          v = static_cast<double>(1 + rng() % 2000) * 3.125;
          break;
      }
    }
    f = family == 2 ? static_cast<double>(2 + rng() % 5)
                    : 1.5 + static_cast<double>(rng() % 60) / 10.0;
    if (family == 1) f *= 0.2;
    if (i == 0 || i == 2)
      f = 16.0;  // long enough for the defaults' epochs to leave the blocks room
    const std::string where = "seed " + std::to_string(kSeed) + ", test " + std::to_string(i) +
                              ", " + std::to_string(n) + " values at f " + std::to_string(f);
    ASSERT_TRUE(same_as_reference<testkit::TuningOnThreads>(f, values,
                                                            {sets[0], sets[1], sets[2], sets[3]}))
        << where;
    for (std::size_t k = 0; k < std::size(sets); ++k) {
      std::vector<double> a = values;
      for (double& x : a) x /= 1000.0;
      std::vector<detail::WayRecord> log;
      detail::sweep_values(std::move(a), f, 0, {.threads = sets[k].threads}, sets[k].tuning, &log);
      reached[k] += static_cast<std::size_t>(
          std::count_if(log.begin(), log.end(),
                        [](const detail::WayRecord& r) { return r.way == detail::Way::kBlocks; }));
    }
  }
  // The defaults leave sweeps this short to the bucket epochs; every other set takes stretches by
  // the blocks.
  for (std::size_t k = 1; k < std::size(sets); ++k) {
    EXPECT_GT(reached[k], 0u) << "set " << k << " never takes a stretch by the blocks";
  }
}

}  // namespace
}  // namespace velkarin
