// The driver: on every thread count it takes the same ranges in the same ways, as its log shows,
// and so the same bits (that these are the reference's, the exactness tests check); a test never
// goes another way because it has more threads, which is what kept clustered values from being
// slower on many threads than on one.
#include "sweep/driver.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "describe.hpp"

namespace velkarin::detail {
namespace {

using velkarin::testing::describe;

// A test's shape: n values center * (1 + width * r), r uniform in [0, 1), rounded to 1/1000 of
// the value's unit as a file writes three decimals, at rate f; the reader's division by 1000
// is done here.
struct Shape {
  std::string name;
  std::size_t n = 0;
  double center = 0.0;
  double width = 0.0;
  double f = 0.0;
  // Set for tests too small to be big on their own: the passes then use the threads anyway.
  std::size_t thread_chunk = 0;
};

std::vector<double> values_of(const Shape& s, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<double> a(s.n);
  for (double& x : a) {
    const double r = static_cast<double>(gen() >> 11) * 0x1p-53;
    const double v = s.center * (1.0 + s.width * r);
    x = static_cast<double>(static_cast<std::int64_t>(v * 1000.0)) / 1000.0 / 1000.0;
  }
  return a;
}

const char* way_name(Way w) {
  switch (w) {
    case Way::kLone:
      return "lone";
    case Way::kAnchor:
      return "anchor";
    case Way::kPhaseBuckets:
      return "phase buckets";
    case Way::kStaircase:
      return "staircase";
    case Way::kEpoch:
      return "epoch";
    case Way::kBlocks:
      return "blocks";
    case Way::kByCount:
      return "by count";
  }
  return "?";
}

// The first record where two logs part, for the message.
std::string first_difference(const std::vector<WayRecord>& a, const std::vector<WayRecord>& b) {
  for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
    if (i >= a.size() || i >= b.size() || !(a[i] == b[i])) {
      const auto show = [&](const std::vector<WayRecord>& log) {
        return i < log.size() ? std::string(way_name(log[i].way)) + " to " + describe(log[i].lo) +
                                    ", sbor " + std::to_string(log[i].sbor)
                              : std::string("(the end)");
      };
      return "take " + std::to_string(i) + ": " + show(a) + " against " + show(b);
    }
  }
  return "none";
}

TEST(Driver, SameBitsAndWaysOnEveryThreadCount) {
  // Clustered values, at relative widths where the staircase pays on one thread (and would not
  // if its cost were weighed against a pass shared by several), dense values (at a rate where
  // the blocks take most of the sweep, too), and ties; the
  // first is big on its own, the others have their passes put on the threads.
  const Shape shapes[] = {
      {"clustered 1e-5, big", 20000, 1e7, 1e-5, 3.0},
      {"clustered 1e-4", 6000, 1e6, 1e-4, 12.0, 512},
      {"clustered 1e-6", 8000, 1e8, 1e-6, 2.0, 512},
      {"clustered 1e-3", 5000, 1e5, 1e-3, 5.0, 256},
      {"clustered 1e-2", 5000, 1e5, 1e-2, 1.2, 256},
      {"dense reals", 5000, 1.0, 1e4, 60.0, 512},
      {"dense reals, long enough for the blocks", 5000, 1.0, 1e4, 400.0, 512},
      {"few dense reals", 300, 1.0, 1e4, 3.0, 16},
  };
  const std::size_t thread_counts[] = {2, 3, 8};
  for (const Shape& s : shapes) {
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(s.name + ", seed " + std::to_string(seed));
      const std::vector<double> a = values_of(s, seed);
      std::vector<WayRecord> one;
      const SweepOutcome base =
          sweep_values(a, s.f, 0, {.threads = 1}, {.thread_chunk = s.thread_chunk}, &one);
      for (const std::size_t threads : thread_counts) {
        std::vector<WayRecord> log;
        const SweepOutcome got =
            sweep_values(a, s.f, 0, {.threads = threads}, {.thread_chunk = s.thread_chunk}, &log);
        EXPECT_EQ(got.ans, base.ans) << threads << " threads: " << describe(got.ans)
                                     << " against one thread's " << describe(base.ans);
        EXPECT_EQ(got.taken, base.taken) << threads << " threads";
        EXPECT_TRUE(log == one) << threads << " threads, first difference at "
                                << first_difference(log, one) << " (one thread's second)";
      }
    }
  }
}

}  // namespace
}  // namespace velkarin::detail
