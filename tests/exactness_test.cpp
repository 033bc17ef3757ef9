// The fast engine against the reference sweep: the same final double, bit for bit, and the same
// number of thresholds taken, over exhaustive grids of tiny tests, tests at the edges of the
// range of doubles, and a table of seeded batches, each drawn in one family of tests and run
// under the option sets that its row names.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sweep/driver.hpp"
#include "sweep/tuned_sweep.hpp"
#include "testkit/coinciding_shapes.hpp"
#include "testkit/draws.hpp"
#include "testkit/few_items_shapes.hpp"
#include "testkit/option_sets.hpp"
#include "velkarin/fast_sweep.hpp"
#include "velkarin/reference_sweep.hpp"

namespace velkarin {
namespace {

using testkit::TuningOnThreads;
using Sets = std::vector<TuningOnThreads>;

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

// Compares the engine with the reference on one test, under each of the given knob sets, on the
// threads that each names; the reference runs once.
::testing::AssertionResult same_as_reference(double f, const std::vector<double>& values,
                                             const Sets& sets) {
  const Test test = make_test(f, values);
  const SweepOutcome want = reference_sweep_outcome(test);
  for (const TuningOnThreads& run : sets) {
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

// The same on one thread, under one knob set.
::testing::AssertionResult same_as_reference(double f, const std::vector<double>& values,
                                             const detail::Tuning& tuning = {}) {
  return same_as_reference(f, values, Sets{{.tuning = tuning}});
}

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
          for (const detail::Tuning& tuning : {detail::Tuning{}, testkit::kTinyEpochs}) {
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
    for (const detail::Tuning& tuning :
         {detail::Tuning{}, testkit::kTinyEpochs, testkit::kSmallEpochs}) {
      EXPECT_TRUE(same_as_reference(f, values, tuning));
    }
  }
}

// The passes over many items run in chunks on several threads: chunks of one to a few items, so
// that small tests cross many, with the few-items ways off (the threads are for many items).
// Every count gives the same bits.
TEST(Exactness, SameBitsOnEveryThreadCountOnTinyTests) {
  // Every multiset of up to three values of the tiny grid, under rates that make stop 2 fire
  // with entries left at or below f.
  const std::vector<double> values = {70, 125, 150, 230, 500, 626, 1000, 1066, 1200, 2000, 3000};
  const std::vector<double> rates = {1.1, 1.2, 2, 3, 8, 24, 60};
  const Sets sets = {{.threads = 1, .tuning = testkit::in_chunks_of(1)},
                     {.threads = 3, .tuning = testkit::in_chunks_of(1)},
                     {.threads = 2, .tuning = testkit::in_chunks_of(2)}};
  for (const double f : rates) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (std::size_t j = i; j < values.size(); ++j) {
        for (std::size_t k = j; k < values.size(); ++k) {
          const std::vector<double> test = {values[i], values[j], values[k], values[k]};
          ASSERT_TRUE(same_as_reference(f, test, sets));
        }
      }
    }
  }
}

// Seeded draws by the batches' own rule, which fixes their tests on every platform and with every
// standard library (whose distributions differ): a whole number in [lo, hi] is lo plus one draw
// of a std::mt19937_64 mod the range's size, a real one is made of a draw's top 53 bits.
class ModuloDraws : public testkit::DrawSource {
 public:
  explicit ModuloDraws(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) override {
    const std::uint64_t r = hi - lo + 1;  // 0 stands for the full 2^64 range
    return r == 0 ? rng_() : lo + rng_() % r;
  }

 protected:
  double real(double lo, double hi) { return testkit::uniform_real(*this, lo, hi); }
  std::uint64_t below(std::uint64_t k) { return uniform(0, k - 1); }

 private:
  std::mt19937_64 rng_;
};

// A seeded batch of mixed tests: equal values, multiples, three-decimal values, counts of 1 and
// large counts, from one item to a few thousand.
class RandomTests : ModuloDraws {
 public:
  explicit RandomTests(std::uint64_t seed) : ModuloDraws(seed) {}

  // A test whose reference sweep stays below about `budget` thresholds.
  std::pair<double, std::vector<double>> next(double budget) {
    const std::size_t n = static_cast<std::size_t>(std::exp(real(0.0, std::log(3000.0))));
    static constexpr double kRates[] = {0.5, 1, 1.2, 2, 3, 8, 10, 24, 60, 100, 200, 1000};
    double f = kRates[below(std::size(kRates))];
    if (below(4) == 0) f = std::round(real(0.25, 100.0) * 1000.0) / 1000.0;
    const int kind = static_cast<int>(below(6));
    const double top = std::exp(real(std::log(50.0), std::log(100000.0)));
    std::vector<double> values;
    std::vector<double> pool;  // a few values that recur, for equal values
    for (int i = 0; i < 5; ++i) pool.push_back(std::round(real(1.0, top)));
    const double base = std::round(real(1.0, 500.0));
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
          x = std::round(real(1.0, top) * 1000.0) / 1000.0;
          break;
        case 3:  // counts of 1 next to large counts
          x = below(2) == 0 ? std::max(1.0, std::floor(real(1.0, 1000.0 / f)))
                            : std::round(real(1.0, top));
          break;
        default:  // a mixture of all the above
          x = below(3) == 0 ? pool[below(pool.size())] : std::round(real(1.0, top));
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
                                    detail::fast_sweep_outcome(held, {}, testkit::kTinyEpochs)}) {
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
class TopOfRangeTests : ModuloDraws {
 public:
  explicit TopOfRangeTests(std::uint64_t seed) : ModuloDraws(seed) {}

  std::pair<double, std::vector<double>> next(double budget) {
    double f = 0.0;
    switch (below(4)) {
      case 0:  // anywhere from 10^307 up to the largest double
        f = std::exp(real(std::log(1e307), std::log(std::numeric_limits<double>::max())));
        break;
      case 1:  // the last binades, where thresholds are subnormal
        f = std::ldexp(real(1.0, 2.0), 1020 + static_cast<int>(below(4)));
        break;
      case 2:  // around 2^900, on both sides
        f = std::ldexp(real(1.0, 2.0), 898 + static_cast<int>(below(4)));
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
    const auto steps = [&] { return std::exp(real(0.0, std::log(most))); };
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

// Few items with large counts whose values are multiples of one base g, some a few ulps off,
// with f within a few ulps of g. At t = g every item has a threshold and S(g) * g meets the sum
// of the values, so ans comes down to the items' floors while ans / sbor is within a rounding of
// f: the sweep ends by count, or by stop 2 beside the last thresholds at or below f.
class StopBesideTheFloorsTests : ModuloDraws {
 public:
  explicit StopBesideTheFloorsTests(std::uint64_t seed) : ModuloDraws(seed) {}

  std::pair<double, std::vector<double>> next(double budget) {
    static constexpr double kBases[] = {3, 1.5, 2.5, 0.75, 7, 1.25, 0.5, 2};
    double g = kBases[below(std::size(kBases))];
    if (below(3) == 0) g = std::round(real(0.5, 8.0) * 1000.0) / 1000.0;
    const std::size_t n = 1 + below(6);
    // About budget thresholds in all: an item k * g has about k * g * g of them.
    const double k_most = std::max(2.0, budget / (static_cast<double>(n) * g * g));
    std::vector<double> values;
    for (std::size_t i = 0; i < n; ++i) {
      const double k = std::floor(real(0.5 * k_most, k_most));
      double v = k * g * 1000.0;
      if (below(3) == 0) v = nudged(v, static_cast<int>(below(5)) - 2);
      values.push_back(v);
    }
    if (below(4) == 0 && n > 1) values[1] = values[0];  // equal values too
    return {nudged(g, static_cast<int>(below(7)) - 3), values};
  }
};

// A few near-equal values, one to ten, an ulp to a relative 2^-40 apart, some repeated, of about
// `budget` thresholds in all: the first k * g for a count k up to 20 and a base g in eighths (so
// that its threshold of count k is g itself), and the rate within a few ulps of g. Every item then
// has a threshold within ulps of f at count k, so that stop 1 ends the sweep among them at the
// level of an ulp, and ans / sbor lies within roundings of f there (stop 2 fires only where the
// last candidates would have been the lowest). Before it, the merge takes nearly every entry.
// With `any_mantissa`, the first value is whole or a real of any mantissa instead, and the rate
// within a few ulps of the last value's threshold of count k: thresholds then fall anywhere in
// their binades, and so do the starts and ends of the merge's leaps (leap.cpp).
class NearEqualTests : ModuloDraws {
 public:
  explicit NearEqualTests(std::uint64_t seed, bool any_mantissa = false)
      : ModuloDraws(seed), any_mantissa_(any_mantissa) {}

  std::pair<double, std::vector<double>> next(double budget) {
    const std::size_t n = 1 + below(10);
    const auto k = static_cast<double>(2 + below(19));
    // A value V = k * g (as the reader leaves it) at f = g has about V * g = k * g^2 thresholds.
    const double g = std::max(1.0, std::round(8.0 * std::sqrt(real(0.3, 1.0) * budget /
                                                              (static_cast<double>(n) * k)))) /
                     8.0;
    std::vector<double> values = {k * g * 1000.0};
    if (any_mantissa_) {
      values[0] *= real(0.9, 1.1);
      if (below(2) == 0) values[0] = std::round(values[0]);
    }
    const std::uint64_t apart = below(3);
    while (values.size() < n) {
      const double last = values.back();
      double next = last;
      if (below(5) != 0) {  // else the same value again
        switch (apart) {
          case 0:  // an ulp or a few
            next = nudged(last, 1 + static_cast<int>(below(3)));
            break;
          case 1:  // a relative 2^-40 or a few
            next = last * (1.0 + static_cast<double>(1 + below(3)) * 0x1p-40);
            break;
          default:  // a relative 2^-52 to 2^-41
            next = last * (1.0 + std::ldexp(1.0, -41 - static_cast<int>(below(12))));
            break;
        }
      }
      values.push_back(next);
    }
    const double rate = any_mantissa_ ? values.back() / 1000.0 / k : g;
    return {nudged(rate, static_cast<int>(below(7)) - 3), values};
  }

 private:
  bool any_mantissa_;
};

// The families of tests that the batches draw.
enum class Family {
  kMixed,                 // RandomTests
  kIntegersAtOneRate,     // 1000 integers in [1, 5000] at f = 116.5
  kFewItems,              // FewItemsTests, in the shapes of the row, one after another
  kTopOfRange,            // TopOfRangeTests
  kStopBesideTheFloors,   // StopBesideTheFloorsTests
  kCoinciding,            // testkit::draw_coinciding_test
  kNearEqual,             // NearEqualTests
  kNearEqualAnyMantissa,  // NearEqualTests of any mantissa
};

// A row of the table: `tests` tests drawn in one family from each seed, each compared with the
// reference under every set of one list of `sets`, test i under the list i mod their number.
struct Batch {
  const char* name = "";  // what the batch aims at
  Family family = Family::kMixed;
  std::vector<std::uint64_t> seeds = {};
  int tests = 0;
  double budget = 0.0;  // about the most thresholds a test's reference sweep takes
  // kFewItems: test i is drawn in the shape i mod their number.
  std::vector<testkit::FewItemsShape> shapes = {};
  std::vector<Sets> sets = {};
};

std::string batch_name(const ::testing::TestParamInfo<Batch>& param) {
  return param.param.name;
}

void PrintTo(const Batch& batch, std::ostream* os) {
  *os << batch.name;
}

// A test drawn for a batch; `note` says what the family drew it as, where it says more than the
// seed and the test's number.
struct Drawn {
  double f = 0.0;
  std::vector<double> values;
  std::string note;
};

// The tests of `batch` from `seed`, test i as the call with i gives it (i = 0, 1, ... in order).
std::function<Drawn(int)> draws_of(const Batch& batch, std::uint64_t seed) {
  const double budget = batch.budget;
  switch (batch.family) {
    case Family::kMixed:
      return [gen = RandomTests(seed), budget](int) mutable {
        auto [f, values] = gen.next(budget);
        return Drawn{f, std::move(values), ""};
      };
    case Family::kIntegersAtOneRate:
      return [draws = ModuloDraws(seed)](int) mutable {
        std::vector<double> values(1000);
        for (double& x : values) x = static_cast<double>(draws.uniform(1, 5000));
        return Drawn{116.5, std::move(values), ""};
      };
    case Family::kFewItems:
      return [gen = FewItemsTests(seed), shapes = batch.shapes, budget](int i) mutable {
        const testkit::FewItemsShape shape = shapes[static_cast<std::size_t>(i) % shapes.size()];
        auto [f, values] = gen.next(shape, budget);
        return Drawn{f, std::move(values), std::string(", ") + testkit::shape_name(shape)};
      };
    case Family::kTopOfRange:
      return [gen = TopOfRangeTests(seed), budget](int) mutable {
        auto [f, values] = gen.next(budget);
        return Drawn{f, std::move(values), ""};
      };
    case Family::kStopBesideTheFloors:
      return [gen = StopBesideTheFloorsTests(seed), budget](int) mutable {
        auto [f, values] = gen.next(budget);
        return Drawn{f, std::move(values), ""};
      };
    case Family::kNearEqual:
    case Family::kNearEqualAnyMantissa:
      return [gen = NearEqualTests(seed, batch.family == Family::kNearEqualAnyMantissa),
              budget](int) mutable {
        auto [f, values] = gen.next(budget);
        return Drawn{f, std::move(values), ""};
      };
    case Family::kCoinciding:
      return [draws = ModuloDraws(seed), budget](int) mutable {
        const testkit::RatedValues test = testkit::draw_coinciding_test(draws, budget);
        Drawn drawn{test.f, {}, ""};
        for (const testkit::FileValue& x : test.values) drawn.values.push_back(x.number());
        return drawn;
      };
  }
  return {};
}

// The lists of option sets that the rows run, each set on one thread unless it names threads.
// The defaults, and the few-items ways' sets beside buckets only.
const Sets kFewItemsSets = {{},
                            {.tuning = testkit::kBucketsOnly},
                            {.tuning = testkit::kFewTiny},
                            {.tuning = testkit::kFewSmall}};
// Every set of the buckets, of the few-items ways and of the blocks.
const Sets kBucketsAndFewItemsSets = {{},
                                      {.tuning = testkit::kTinyEpochs},
                                      {.tuning = testkit::kSmallEpochs},
                                      {.tuning = testkit::kManyBuckets},
                                      {.tuning = testkit::kBucketsOnly},
                                      {.tuning = testkit::kFewTiny},
                                      {.tuning = testkit::kFewSmall},
                                      {.tuning = testkit::kSmallBlocks}};
// Those and the staircase's.
Sets with_staircase(Sets sets) {
  sets.push_back({.tuning = testkit::kStaircaseEverywhere});
  sets.push_back({.tuning = testkit::kStaircaseSmall});
  return sets;
}
// `tuning` on 1, 2, 3 and 7 threads (the threads are at least one; the driver's tests take 8).
Sets on_every_thread_count(const detail::Tuning& tuning) {
  constexpr std::size_t kThreadCounts[] = {1, 2, 3, 7};
  Sets sets;
  for (const std::size_t threads : kThreadCounts)
    sets.push_back({.threads = threads, .tuning = tuning});
  return sets;
}

using testkit::FewItemsShape;

const Batch kBatches[] = {
    // Mixed tests across tiny and small epochs and buckets, and a third of them on the defaults,
    // many buckets per epoch and the staircase everywhere.
    {.name = "MixedTestsAcrossEpochsAndBuckets",
     .family = Family::kMixed,
     .seeds = {20261222},
     .tests = 3000,
     .budget = 20000.0,
     .sets = {{{.tuning = testkit::kTinyEpochs}},
              {{.tuning = testkit::kSmallEpochs}},
              {{}, {.tuning = testkit::kManyBuckets}, {.tuning = testkit::kStaircaseEverywhere}}}},
    // A few tests big enough for the engine's own epoch sizes to cross several epochs.
    {.name = "SeveralEpochs",
     .family = Family::kMixed,
     .seeds = {7},
     .tests = 6,
     .budget = 400000.0,
     .sets = {{{}, {.tuning = testkit::kMidEpochs}}}},
    // Many one-entry buckets per epoch on many items with integer values: a run of buckets proven
    // harmless as a whole comes before a risky bucket, and the risky ones must start from the
    // sbor after that run.
    {.name = "ManyBucketsPerEpoch",
     .family = Family::kIntegersAtOneRate,
     .seeds = {1, 2, 3},
     .tests = 1,
     .sets = {{{.tuning = testkit::kManyBuckets}}}},
    // Few items with large counts, where the engine takes ranges along one item's thresholds, in
    // phase buckets and by floors that end the sweep by count.
    {.name = "FewItemsLargeCounts",
     .family = Family::kFewItems,
     .seeds = {20261224},
     .tests = 150,
     .budget = 1e6,
     .shapes = {FewItemsShape::kThreeDecimals, FewItemsShape::kIntegers, FewItemsShape::kMultiples,
                FewItemsShape::kRepeated, FewItemsShape::kThousandthApart, FewItemsShape::kSingle},
     .sets = {kFewItemsSets}},
    // One value with nearly every step beside a few of a few steps each, some never started or
    // started late: stretches where the large one alone moves, from the sweep's start on.
    {.name = "OneDominantValue",
     .family = Family::kFewItems,
     .seeds = {20261225},
     .tests = 80,
     .budget = 1e6,
     .shapes = {FewItemsShape::kDominant},
     .sets = {kFewItemsSets}},
    // Thresholds below 2^-1022, on a fixed grid, and rates around 2^900.
    {.name = "RatesNearTheTopOfTheRange",
     .family = Family::kTopOfRange,
     .seeds = {20261223},
     .tests = 400,
     .budget = 20000.0,
     .sets = {kBucketsAndFewItemsSets}},
    // The sweep ending by count or by stop 2 beside the items' floors.
    {.name = "StopBesideTheFloors",
     .family = Family::kStopBesideTheFloors,
     .seeds = {20261225},
     .tests = 60,
     .budget = 300000.0,
     .sets = {kFewItemsSets}},
    // Thresholds of every item within a few ulps of each other, and values that cluster, where
    // the staircase may take the sweep.
    {.name = "CoincidingThresholdsAndClusteredValues",
     .family = Family::kCoinciding,
     .seeds = {20261226},
     .tests = 60,
     .budget = 200000.0,
     .sets = {with_staircase(kBucketsAndFewItemsSets)}},
    // A few near-equal values, where the merge takes nearly every entry, and stop 1 or stop 2
    // ends the sweep at the level of an ulp.
    {.name = "NearEqualValues",
     .family = Family::kNearEqual,
     .seeds = {20270101},
     .tests = 60,
     .budget = 100000.0,
     .sets = {kFewItemsSets}},
    // The same of any mantissa, where the merge leaps over most rounds from anywhere in a binade;
    // every other test on every thread count.
    {.name = "NearEqualValuesOfAnyMantissa",
     .family = Family::kNearEqualAnyMantissa,
     .seeds = {20270102},
     .tests = 60,
     .budget = 200000.0,
     .sets = {kFewItemsSets, on_every_thread_count({})}},
    // The passes over many items in chunks of 1, 3 and 16 items, so that small tests cross many,
    // on every thread count; every other test with tiny epochs too, so that the chunks' weights
    // are added up over many buckets.
    {.name = "SameBitsOnEveryThreadCount",
     .family = Family::kMixed,
     .seeds = {20261226},
     .tests = 600,
     .budget = 20000.0,
     .sets = {on_every_thread_count(testkit::in_chunks_of(1)),
              on_every_thread_count(testkit::tiny_epochs_in_chunks_of(3)),
              on_every_thread_count(testkit::in_chunks_of(16)),
              on_every_thread_count(testkit::tiny_epochs_in_chunks_of(1)),
              on_every_thread_count(testkit::in_chunks_of(3)),
              on_every_thread_count(testkit::tiny_epochs_in_chunks_of(16))}},
};

// The first failures of a batch are shown in full, the rest only counted.
constexpr int kFailuresShown = 3;

class ExactnessBatch : public ::testing::TestWithParam<Batch> {};

TEST_P(ExactnessBatch, SameAsReference) {
  const Batch& batch = GetParam();
  ASSERT_FALSE(batch.sets.empty());
  int failed = 0;
  for (const std::uint64_t seed : batch.seeds) {
    const std::function<Drawn(int)> draw = draws_of(batch, seed);
    for (int i = 0; i < batch.tests; ++i) {
      const Drawn test = draw(i);
      const Sets& sets = batch.sets[static_cast<std::size_t>(i) % batch.sets.size()];
      const ::testing::AssertionResult same = same_as_reference(test.f, test.values, sets);
      if (!same && ++failed <= kFailuresShown) {
        ADD_FAILURE() << same.message() << "seed " << seed << ", test " << i << test.note;
      }
    }
  }
  if (failed > kFailuresShown) {
    ADD_FAILURE() << failed - kFailuresShown << " more tests of the batch differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Seeded, ExactnessBatch, ::testing::ValuesIn(kBatches), batch_name);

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
    ASSERT_TRUE(same_as_reference(f, values, Sets{sets[0], sets[1], sets[2], sets[3]})) << where;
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
