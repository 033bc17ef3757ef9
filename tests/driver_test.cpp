// The driver: on every thread count it takes the same ranges in the same ways, as its log shows,
// and so the same bits (that these are the reference's, the exactness tests check); a test never
// goes another way because it has more threads, which is what kept clustered values from being
// slower on many threads than on one.
#include "sweep/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "describe.hpp"
#include "testkit/few_items_shapes.hpp"
#include "testkit/option_sets.hpp"
#include "velkarin/cores.hpp"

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
    case Way::kByWeight:
      return "by weight";
    case Way::kEpoch:
      return "epoch";
    case Way::kBlocks:
      return "blocks";
    case Way::kByCount:
      return "by count";
    case Way::kMerge:
      return "merge";
  }
  return "?";
}

const char* why_name(Why w) {
  switch (w) {
    case Why::kRange:
      return "range";
    case Why::kGaveWay:
      return "gave way";
    case Why::kStop2:
      return "stop 2";
    case Why::kFinal:
      return "final";
  }
  return "?";
}

std::string record_text(const WayRecord& r) {
  return std::string(way_name(r.way)) + " (" + why_name(r.why) + ") to " + describe(r.lo) +
         ", sbor " + std::to_string(r.sbor);
}

// The first record where two logs part, for the message.
std::string first_difference(const std::vector<WayRecord>& a, const std::vector<WayRecord>& b) {
  for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
    if (i >= a.size() || i >= b.size() || !(a[i] == b[i])) {
      const auto show = [&](const std::vector<WayRecord>& log) {
        return i < log.size() ? record_text(log[i]) : std::string("(the end)");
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
  // kUsableCores: the cores of the machine, counted where the sweep wants threads.
  const std::size_t thread_counts[] = {2, 3, 8, kUsableCores};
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

// What the driver does after each take, read off its log: the order in which it tries the ways
// and what it does with each reason a way gives for stopping.
//  - Nothing follows stop 2, the end by count, or a take that ended the sweep.
//  - A way that found ans final is followed by the end by count at once.
//  - The phase buckets come only right after the anchor gave way, and after the anchor gives way
//    neither the anchor nor the lone way comes next: the phase buckets, the end by count, or the
//    bucket epochs take over from where it stopped.
//  - After the phase buckets gave way, a bucket epoch (or a range by weight, or the merge in the
//    epoch's turn) comes next; where
//    neither they nor the anchor took anything, the anchor does not come right after it either.
//  - The merge comes only in a bucket epoch's turn (never right after the anchor, the staircase
//    or the phase buckets taking their range), and only once a bucket epoch has been weighed for
//    it.
//  - Once the staircase gave way, it never comes again.
//  - A test of few items from the start (they only get fewer) never goes the staircase's way.
//  - lo never falls and sbor never rises from one take to the next.
// Returns the first rule broken, or an empty string.
std::string broken_rule(const std::vector<WayRecord>& log, bool few) {
  bool staircase_gave_way = false;
  bool weighed = false;  // a bucket epoch has come after the first take
  for (std::size_t i = 0; i < log.size(); ++i) {
    const WayRecord& r = log[i];
    const WayRecord* const next = i + 1 < log.size() ? &log[i + 1] : nullptr;
    const auto at = [&](const std::string& rule) {
      return "take " + std::to_string(i) + ", " + record_text(r) + ": " + rule +
             (next != nullptr ? ", but next is " + record_text(*next) : std::string());
    };
    if (next != nullptr) {
      if (r.why == Why::kStop2) return at("nothing follows stop 2");
      if (r.way == Way::kByCount) return at("nothing follows the end by count");
      if (next->lo < r.lo || next->sbor > r.sbor) return at("lo never falls, sbor never rises");
    }
    if (r.why == Why::kFinal && (next == nullptr || next->way != Way::kByCount)) {
      return at("ans final: the end by count follows at once");
    }
    if (r.way == Way::kPhaseBuckets &&
        (i == 0 || log[i - 1].way != Way::kAnchor || log[i - 1].why != Why::kGaveWay)) {
      return "take " + std::to_string(i) + ", " + record_text(r) +
             ": the phase buckets come only after the anchor gave way";
    }
    if (r.way == Way::kAnchor && r.why == Why::kGaveWay && next != nullptr &&
        (next->way == Way::kAnchor || next->way == Way::kLone)) {
      return at("after the anchor gave way, another way goes on");
    }
    if (r.way == Way::kPhaseBuckets && r.why == Why::kGaveWay && next != nullptr &&
        next->way != Way::kEpoch && next->way != Way::kByWeight && next->way != Way::kMerge) {
      return at("after the phase buckets gave way, a bucket epoch or the merge in its turn");
    }
    if (r.way == Way::kPhaseBuckets && r.why == Why::kGaveWay && r.lo == log[i - 1].lo &&
        i + 2 < log.size() && log[i + 2].way == Way::kAnchor) {
      return at("where the anchor and the phase buckets took nothing, bucket epochs wait") +
             ", and the anchor comes right after it";
    }
    if (r.way == Way::kMerge) {
      const WayRecord& before = log[i - 1];
      if (!weighed || before.way == Way::kAnchor || before.way == Way::kStaircase ||
          (before.way == Way::kPhaseBuckets && before.why != Why::kGaveWay)) {
        return "take " + std::to_string(i) + ", " + record_text(r) +
               ": the merge comes only in a bucket epoch's turn, once an epoch was weighed";
      }
    }
    weighed = weighed || (r.way == Way::kEpoch && i > 0);
    if (r.way == Way::kStaircase) {
      if (staircase_gave_way) return at("the staircase never comes again once it gave way");
      staircase_gave_way = r.why == Why::kGaveWay;
    }
    if (few && r.way == Way::kStaircase) return at("few items never take the staircase");
  }
  return {};
}

TEST(Driver, TriesTheWaysInOrderAndHeedsWhyEachStopped) {
  // Few items of large counts in every shape that the exactness tests draw, on the default knobs
  // and on knobs that make every way give way often; and many clustered items, where the
  // staircase pays and then stops paying.
  struct Seen {
    const char* what;
    Way way;
    Why why;
    bool seen = false;
  };
  Seen seen[] = {
      {"the anchor giving way", Way::kAnchor, Why::kGaveWay},
      {"the anchor finding ans final", Way::kAnchor, Why::kFinal},
      {"the phase buckets giving way", Way::kPhaseBuckets, Why::kGaveWay},
      {"the phase buckets taking their range", Way::kPhaseBuckets, Why::kRange},
      {"the lone way finding ans final", Way::kLone, Why::kFinal},
      {"the staircase giving way", Way::kStaircase, Why::kGaveWay},
      {"stop 2 in a bucket epoch", Way::kEpoch, Why::kStop2},
      {"the merge taking its range", Way::kMerge, Why::kRange},
  };
  const auto check = [&](const std::vector<double>& a, double f, const Tuning& tuning,
                         const std::string& name) {
    std::vector<WayRecord> log;
    sweep_values(a, f, 0, {.threads = 1}, tuning, &log);
    const std::string broken = broken_rule(log, a.size() <= tuning.few_items);
    EXPECT_TRUE(broken.empty()) << name << ": " << broken;
    for (const WayRecord& r : log) {
      for (Seen& s : seen) s.seen = s.seen || (r.way == s.way && r.why == s.why);
    }
  };
  testkit::SeededDraws draws(20261231);
  constexpr double kRates[] = {1000, 60, 8, 1.5};
  const Tuning knobs[] = {Tuning{}, testkit::kFewTiny, testkit::kFewSmall};
  for (const testkit::FewItemsShape shape : testkit::kFewItemsShapes) {
    for (int i = 0; i < 8; ++i) {
      const bool single = shape == testkit::FewItemsShape::kSingle;
      const std::size_t n = single ? 1 : 2 + draws.uniform(0, 6);
      double f = kRates[draws.uniform(0, std::size(kRates) - 1)];
      const double count = std::exp(draws.real(std::log(1e3), std::log(3e4)));
      std::vector<double> a;
      for (const testkit::FileValue& x : testkit::few_items_values(
               shape, n, count * 1000.0 / f / static_cast<double>(n), draws)) {
        a.push_back(x.number() / 1000.0);
      }
      // At times f is a threshold of an item, so that stop 2 may fire in the sweep.
      if (i % 2 == 1 && a[0] >= f) f = a[0] / std::floor(a[0] / f);
      const std::string name = std::string(testkit::shape_name(shape)) + ", case " +
                               std::to_string(i) + ", " + std::to_string(n) + " items, f " +
                               describe(f);
      for (std::size_t k = 0; k < std::size(knobs); ++k) {
        check(a, f, knobs[k], name + ", knob set " + std::to_string(k));
      }
    }
  }
  // Tiny tests of small counts, at rates where stop 2 fires.
  const double tiny[] = {70, 125, 150, 230, 500, 626, 1000, 1066, 1500, 1234.5};
  for (const double f : {0.5, 1.1, 1.2, 2.0}) {
    for (const double x : tiny) {
      for (const double y : tiny) {
        check({x / 1000.0, y / 1000.0}, f, Tuning{},
              "tiny " + describe(x) + ", " + describe(y) + ", f " + describe(f));
      }
    }
  }
  // Near-equal values an ulp to a relative 2^-40 apart, of some 10^5 steps each, where the bucket
  // epochs take nearly every entry one by one and the merge takes their turns; at rates on and
  // beside the largest value's threshold of count 10, where the sweep ends.
  for (const int apart : {0, 46, 40}) {
    for (std::size_t n = 2; n <= 5; ++n) {
      std::vector<double> a = {1024.0};
      while (a.size() < n) {
        a.push_back(apart == 0 ? std::nextafter(a.back(), 2048.0)
                               : a.back() + std::ldexp(1024.0, -apart));
      }
      const double top = a.back() / 10.0;
      for (const double f : {100.0, top, std::nextafter(top, 0.0), std::nextafter(top, 1e3)}) {
        check(a, f, Tuning{},
              std::to_string(n) + " near-equal items, 2^-" + std::to_string(apart) + " apart, f " +
                  describe(f));
      }
    }
  }
  const Shape many[] = {
      {"clustered 1e-4", 6000, 1e6, 1e-4, 12.0},     {"clustered 1e-3", 5000, 1e5, 1e-3, 5.0},
      {"clustered 1e-2", 5000, 1e5, 1e-2, 1.2},      {"dense reals", 5000, 1.0, 1e4, 60.0},
      {"dense reals f2", 5000, 1.0, 1e4, 2.0},       {"small counts", 5000, 1500, 0.5, 1.1},
      {"small counts 2", 6000, 800, 3.0, 2.5},       {"clustered 3e-2", 6000, 1e5, 3e-2, 3.0},
      {"clustered 5e-2", 6000, 1e5, 5e-2, 8.0},      {"clustered 2e-2 f20", 6000, 1e4, 2e-2, 20.0},
      {"clustered 1e-2 f50", 6000, 1e4, 1e-2, 50.0},
  };
  for (const Shape& s : many) {
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      const std::vector<double> a = values_of(s, seed);
      const std::string name = s.name + ", seed " + std::to_string(seed);
      check(a, s.f, Tuning{}, name);
      check(a, s.f, testkit::kStaircaseSmall, name + ", small staircase");
      // A rate on a threshold, so that stop 2 fires in a bucket epoch.
      const double top = *std::max_element(a.begin(), a.end());
      if (top >= s.f) check(a, top / std::floor(top / s.f), Tuning{}, name + ", f on a threshold");
    }
  }
  for (const Seen& s : seen) EXPECT_TRUE(s.seen) << "no test reached " << s.what;
}

}  // namespace
}  // namespace velkarin::detail
