// Each way of taking a range, run on its own from a position built directly, against the
// reference's steps over the same entries: the same ans, bit for bit, the same sbor, and the same
// stop; the anchor and the phase buckets, whose every proof is about entries that cannot lower
// ans, leave the ans of the exact sweep of the range they took. One oracle serves them all
// (range_oracle.hpp). Each failure prints its case in hexfloat and %.17g.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "describe.hpp"
#include "doubles.hpp"
#include "range_oracle.hpp"
#include "sweep/anchor.hpp"
#include "sweep/bucket_epoch.hpp"
#include "sweep/first_at_or_below.hpp"
#include "sweep/floors.hpp"
#include "sweep/item.hpp"
#include "sweep/lone.hpp"
#include "sweep/merge.hpp"
#include "sweep/phase_buckets.hpp"
#include "sweep/staircase.hpp"
#include "sweep/state.hpp"
#include "sweep/workers.hpp"

namespace velkarin::detail {
namespace {

using velkarin::testing::describe;
using velkarin::testing::down;
using velkarin::testing::show;
using velkarin::testing::tight_mantissa;
using velkarin::testing::up;
using velkarin::testing::with_mantissa;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A position among a few items of small counts, and a rate and ans to go with it.
struct Case {
  std::vector<Item> items;
  std::int64_t unit = 0;
  double f = 0.0;
  double ans = 0.0;
  double lo = 0.0;
  double hi = 0.0;
};

std::int64_t sbor_of(const Case& c) {
  return sbor_at_start(c.items, c.unit);
}

std::string show(const Case& c) {
  std::string text = "f " + describe(c.f) + ", ans " + describe(c.ans) + ", lo " + describe(c.lo) +
                     ", hi " + describe(c.hi) + ", unit " + std::to_string(c.unit) + ", items";
  for (const Item& it : c.items) {
    text += " (" + describe(it.a) + ", w " + std::to_string(it.w()) + ", m " +
            std::to_string(it.m()) + ")";
  }
  return text;
}

Case draw(std::mt19937_64& rng) {
  Case c;
  const std::size_t n = 1 + rng() % 40;
  double lowest = kInf;
  for (std::size_t i = 0; i < n; ++i) {
    double a = static_cast<double>(1 + rng() % 20000) / 1000.0;
    if (i > 0 && rng() % 4 == 0) a = c.items[rng() % i].a * static_cast<double>(1 + rng() % 3);
    const auto w = static_cast<std::int64_t>(1 + (rng() % 4 == 0 ? rng() % 3 : 0));
    const auto m = static_cast<std::int64_t>(1 + rng() % 300);
    c.items.push_back({a, w, m});
    lowest = std::min(lowest, a / static_cast<double>(m));
  }
  c.unit = static_cast<std::int64_t>(rng() % 3);
  c.lo = std::nextafter(lowest, 0.0);
  // hi a few times past lo, or on a threshold.
  c.hi = c.lo * (1.0 + static_cast<double>(1 + rng() % 400) / 100.0);
  if (rng() % 3 == 0) {
    const Item& it = c.items[rng() % n];
    c.hi = it.a / static_cast<double>(1 + rng() % static_cast<std::uint64_t>(it.m()));
    c.hi = std::max(c.hi, std::nextafter(c.lo, kInf));
  }
  // ans near what the range can reach, and f that lets stop 2 fire inside it at times.
  const double sbor = static_cast<double>(sbor_of(c));
  c.ans = sbor * c.lo * (1.0 + static_cast<double>(rng() % 100) / 400.0);
  c.f = c.hi * (rng() % 3 == 0 ? 1.0 + static_cast<double>(rng() % 50) / 1000.0 : 4.0);
  return c;
}

using Steps = RangeSteps;

// The reference's steps over every entry in (lo, hi], in threshold order.
Steps reference_steps(const Case& c) {
  return reference_range(c.items, c.unit, c.f, c.ans, c.lo, c.hi);
}

// A third of the cases run on a team of threads, in chunks of one to three items; with 20000
// buckets, the workers' weights are added up, and the buckets tried, in several stretches.
TEST(Ways, BucketEpochsTakeARangeAsTheReferenceDoes) {
  std::mt19937_64 rng(71);
  velkarin::detail::Workers team(3, nullptr, true);
  for (int round = 0; round < 3000; ++round) {
    const Case c = draw(rng);
    const Steps want = reference_steps(c);
    static constexpr std::size_t kBuckets[] = {1, 3, 64, 1000, 20000};
    const std::size_t buckets = kBuckets[rng() % 5];
    const bool few = rng() % 2 == 0;
    Position pos(c.items, c.f, sbor_of(c), c.unit);
    if (round % 3 == 0) pos.use_workers(&team, 1 + static_cast<std::size_t>(round % 4) % 3);
    Bound bound(c.f, c.ans);
    BucketEpochs epochs(rng() % 2 == 0 ? 0 : 1 + rng() % 8);
    const bool went_on = epochs.take(pos, bound, c.lo, c.hi, buckets, few);
    ASSERT_TRUE(went_on == !want.stopped && bound.ans() == want.ans && pos.sbor() == want.sbor &&
                (want.stopped || pos.lo() == c.hi))
        << show(c) << ", buckets " << buckets << (few ? ", few" : "") << ": got ans "
        << describe(bound.ans()) << ", sbor " << pos.sbor() << (went_on ? "" : ", stopped")
        << "; want ans " << describe(want.ans) << ", sbor " << want.sbor
        << (want.stopped ? ", stopped" : "");
  }
}

TEST(Ways, EntriesOneByOneAsTheReferenceTakesThem) {
  std::mt19937_64 rng(73);
  std::vector<Event> events;
  for (int round = 0; round < 3000; ++round) {
    const Case c = draw(rng);
    const Steps want = reference_steps(c);
    Position pos(c.items, c.f, sbor_of(c), c.unit);
    Bound bound(c.f, c.ans);
    const bool went_on = take_exactly(pos, bound, c.lo, c.hi, events);
    // Going on, sbor is left for the caller to move past the range.
    const std::int64_t sbor = went_on ? sbor_of(c) : want.sbor;
    ASSERT_TRUE(went_on == !want.stopped && bound.ans() == want.ans && pos.sbor() == sbor)
        << show(c) << ": got ans " << describe(bound.ans()) << ", sbor " << pos.sbor()
        << (went_on ? "" : ", stopped") << "; want ans " << describe(want.ans) << ", sbor " << sbor
        << (want.stopped ? ", stopped" : "");
  }
}

TEST(Ways, ByWeightOnlyWhereNothingInTheRangeMatters) {
  std::mt19937_64 rng(72);
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    Case c = draw(rng);
    // ans near the range's floor, so that the weight test passes about half the time.
    c.ans = static_cast<double>(sbor_of(c)) * c.lo * (rng() % 2 == 0 ? 0.5 : 1.0);
    const Steps want = reference_steps(c);
    Position pos(c.items, c.f, sbor_of(c), c.unit);
    const Bound bound(c.f, c.ans);
    const std::int64_t before = pos.sbor();
    BucketEpochs epochs(0);
    if (!epochs.take_by_weight(pos, bound, c.lo, c.hi)) {
      ASSERT_EQ(pos.sbor(), before) << show(c) << ": refused, yet sbor moved";
      continue;
    }
    ++taken;
    ASSERT_TRUE(!want.stopped && !want.lowered && pos.sbor() == want.sbor && pos.lo() == c.hi)
        << show(c) << ": taken by weight to sbor " << pos.sbor() << ", yet the reference "
        << (want.stopped   ? "stops"
            : want.lowered ? "lowers ans"
                           : "ends elsewhere")
        << ", sbor " << want.sbor;
  }
  EXPECT_GT(taken, 100) << "the batch hardly reaches the way it tests";
}

// A position among items whose values lie close together (or, at times, far apart), in value
// order, every item at its count at lo as a sweep leaves it: m + 1 = min(ceil(a * f), the
// smallest m' with fl(a / m') <= lo).
Case draw_clustered(std::mt19937_64& rng) {
  Case c;
  const auto uniform = [&](double from, double to) {
    return from + (to - from) * static_cast<double>(rng() >> 11) * 0x1p-53;
  };
  static constexpr double kWidths[] = {1e-5, 1e-3, 1e-2, 0.3};
  const double center = uniform(1.0, 200.0);
  const double width = center * kWidths[rng() % 4];
  const std::size_t n = 2 + rng() % 60;
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) {
    values.push_back(std::round((center + uniform(0.0, width)) * 1000.0) / 1000.0);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  c.f = uniform(1.0, 40.0) / center * (rng() % 4 == 0 ? 1.0 : 20.0);
  c.lo = center / std::floor(uniform(1.0, center * c.f));
  if (rng() % 2 == 0) c.lo = std::nextafter(c.lo, rng() % 2 == 0 ? 0.0 : kInf);
  for (const double a : values) {
    const std::int64_t count = count_of(a, c.f);
    const std::int64_t m = count < 2 ? 0 : first_m_at_or_below(a, c.lo, 1.0 / c.lo, count - 1) - 1;
    const auto w = static_cast<std::int64_t>(1 + (rng() % 4 == 0 ? rng() % 3 : 0));
    if (m >= 1) {
      c.items.push_back({a, w, m});
    } else {
      c.unit += w * std::max<std::int64_t>(count, 1);
    }
  }
  c.hi = c.lo * (1.0 + uniform(0.0, 1.0) * (rng() % 2 == 0 ? 0.05 : 2.0));
  const double sbor = static_cast<double>(sbor_of(c));
  c.ans = sbor * c.lo * (1.0 + uniform(-0.02, 0.1));
  if (rng() % 3 == 0) c.f = c.hi * (1.0 + uniform(0.0, 0.05));
  return c;
}

// A third of the cases run their passes, and the staircase's searches, on a team of threads.
TEST(Ways, StaircaseTakesClusteredValuesAsTheReferenceDoes) {
  std::mt19937_64 rng(74);
  velkarin::detail::Workers team(3, nullptr, true);
  int lowered = 0;
  int stopped = 0;
  for (int round = 0; round < 3000; ++round) {
    const Case c = draw_clustered(rng);
    if (c.items.empty()) continue;
    const Steps want = reference_steps(c);
    lowered += want.lowered ? 1 : 0;
    stopped += want.stopped ? 1 : 0;
    static constexpr std::size_t kGather[] = {1, 2, 16, 256};
    const std::size_t gather = kGather[rng() % 4];
    Position pos(c.items, c.f, sbor_of(c), c.unit);
    if (round % 3 == 0) pos.use_workers(&team, 1 + static_cast<std::size_t>(round % 4));
    pos.settle(c.lo);
    ASSERT_EQ(pos.sbor(), sbor_of(c)) << show(c) << ": the case is no position at lo";
    Bound bound(c.f, c.ans);
    // Where it stops paying and leaves the rest, bucket epochs take it.
    const bool always = rng() % 2 == 0;
    Staircase staircase(gather, always);
    const Took took = staircase.take(pos, bound, c.hi);
    bool went_on = took.why != Why::kStop2;
    ASSERT_TRUE(!went_on ||
                (took.to == pos.lo() && (took.why == Why::kRange) == (pos.lo() == c.hi)))
        << show(c) << ": the staircase says it took to " << describe(took.to) << ", and stands at "
        << describe(pos.lo());
    if (went_on && pos.lo() < c.hi) {
      ASSERT_FALSE(always) << show(c) << ": the staircase stopped short of hi";
      BucketEpochs epochs(0);
      went_on = epochs.take(pos, bound, pos.lo(), c.hi, 64, false);
    }
    ASSERT_TRUE(went_on == !want.stopped && bound.ans() == want.ans && pos.sbor() == want.sbor &&
                (want.stopped || pos.lo() == c.hi))
        << show(c) << ", gather " << gather << ": got ans " << describe(bound.ans()) << ", sbor "
        << pos.sbor() << (went_on ? "" : ", stopped") << "; want ans " << describe(want.ans)
        << ", sbor " << want.sbor << (want.stopped ? ", stopped" : "");
  }
  EXPECT_GT(lowered, 300) << "the batch hardly lowers ans";
  EXPECT_GT(stopped, 100) << "the batch hardly reaches stop 2";
}

// A few near-equal values (an ulp to a relative 2^-20 apart, whole or not, some repeated with a
// weight), every item at its count at lo or, now and then, one that has not started yet (its
// count a few lower), with counts of 2^5 to 2^20 so that rounds of the merge fit or do not; hi a
// few thousand entries on or on a threshold, and ans a few ulps about the range's lowest
// candidate or well above it, with f from hi up, so that stop 2 fires now and then.
Case draw_near_equal(std::mt19937_64& rng) {
  Case c;
  const auto uniform = [&](double from, double to) {
    return from + (to - from) * static_cast<double>(rng() >> 11) * 0x1p-53;
  };
  double base = with_mantissa(tight_mantissa(rng), static_cast<int>(rng() % 24) - 4);
  if (rng() % 3 == 0) base = std::max(1.0, std::round(base));
  const std::size_t n = 1 + rng() % kMergeMostItems;
  const int spread = static_cast<int>(rng() % 4);
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) {
    double a = base;
    switch (spread) {
      case 0:  // an ulp or a few apart
        for (std::uint64_t u = rng() % 6; u > 0; --u) a = up(a);
        break;
      case 1:  // a relative 2^-40 or so apart
        a = base * (1.0 + static_cast<double>(rng() % 8) * 0x1p-40);
        break;
      case 2:  // further apart, in steps of 2^-20
        a = base * (1.0 + static_cast<double>(rng() % 8) * 0x1p-20);
        break;
      default:  // up to a relative 2^-30 off, at random
        a = base * (1.0 + uniform(0.0, 0x1p-30));
        break;
    }
    values.push_back(a);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  // Now and then the range runs to a count of a few, where stop 2 comes with f near hi.
  const bool to_the_end = rng() % 3 == 0;
  const double count =
      std::ldexp(uniform(1.0, 2.0), 5 + static_cast<int>(rng() % (to_the_end ? 4 : 16)));
  c.lo = base / std::floor(count);
  if (rng() % 2 == 0) c.lo = rng() % 2 == 0 ? up(c.lo) : down(c.lo);
  for (const double a : values) {
    std::int64_t m = first_m_at_or_below(a, c.lo, 1.0 / c.lo, std::int64_t{1} << 40) - 1;
    if (rng() % 8 == 0) m = std::max<std::int64_t>(1, m - static_cast<std::int64_t>(rng() % 4));
    const auto w = static_cast<std::int64_t>(1 + (rng() % 4 == 0 ? rng() % 3 : 0));
    if (m >= 1) c.items.push_back({a, w, m});
  }
  c.unit = static_cast<std::int64_t>(rng() % 3);
  // About `entries` entries in (lo, hi]: each item has about a * (1 / lo - 1 / hi).
  const double entries = std::floor(uniform(1.0, 3000.0));
  const double u_hi = 1.0 / c.lo - entries / (base * static_cast<double>(c.items.size()));
  c.hi = u_hi > 0.0 ? 1.0 / u_hi : 2.0 * c.lo;
  if ((to_the_end || rng() % 3 == 0) && !c.items.empty()) {
    // Half the time the largest value's: the last threshold of its group at that count, where
    // the group's candidates are at their lowest.
    const Item& it = c.items[rng() % 2 == 0 ? c.items.size() - 1 : rng() % c.items.size()];
    const auto k =
        to_the_end
            ? static_cast<std::int64_t>(1 + rng() % 8)
            : it.m() - static_cast<std::int64_t>(rng() % std::min<std::uint64_t>(3000, it.m()));
    c.hi = it.a / static_cast<double>(std::min(k, it.m()));
  }
  if (!(c.hi > c.lo)) c.hi = up(c.lo);
  const RangeSteps all = reference_range(c.items, c.unit, kInf, kInf, c.lo, c.hi);
  c.ans = all.ans == kInf ? static_cast<double>(sbor_of(c)) * c.hi : all.ans;
  for (std::uint64_t i = rng() % 5; i > 0; --i) c.ans = up(c.ans);
  for (std::uint64_t i = rng() % 3; i > 0; --i) c.ans = down(c.ans);
  if (rng() % 6 == 0) c.ans *= uniform(1.0, 1.01);
  switch (rng() % 4) {
    case 0: {
      // Above hi by less than a share 1 / sbor, or by more.
      const auto bits = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(sbor_of(c))));
      c.f = c.hi * (1.0 + std::ldexp(1.0, -bits - static_cast<int>(rng() % 8)));
      break;
    }
    case 1:
      c.f = 4.0 * c.hi;
      break;
    default:
      c.f = c.hi;
      break;
  }
  return c;
}

// The merge, from a position at c.lo, against the reference's steps over (lo, hi]; "" where it
// agrees. hi is at most f, as the merge asks. `counts`, where given, gets how the merge took it.
std::string merge_disagrees(const Case& c, const Steps& want, MergeCounts* counts = nullptr) {
  Position pos(c.items, c.f, sbor_of(c), c.unit);
  pos.settle(c.lo);
  if (pos.sbor() != sbor_of(c)) return show(c) + ": the case is no position at lo";
  Bound bound(c.f, c.ans);
  const Took took = take_merged(pos, bound, c.hi, counts);
  const bool stopped = took.why == Why::kStop2;
  if (took.why != (stopped ? Why::kStop2 : Why::kRange) || stopped != want.stopped ||
      !(bound.ans() == want.ans) || pos.sbor() != want.sbor ||
      (!stopped && (pos.lo() != c.hi || took.to != c.hi)) || (stopped && !pos.done())) {
    return show(c) + ": got ans " + describe(bound.ans()) + ", sbor " + std::to_string(pos.sbor()) +
           (stopped ? ", stopped" : ", to " + describe(took.to)) + "; want ans " +
           describe(want.ans) + ", sbor " + std::to_string(want.sbor) +
           (want.stopped ? ", stopped" : "");
  }
  return {};
}

TEST(Ways, MergeTakesARangeAsTheReferenceDoes) {
  // Near-equal values, where the merge takes rounds; and at most kMergeMostItems items of the
  // other ways' draws, where it takes its entries one by one.
  std::mt19937_64 rng(76);
  int lowered = 0;
  int stopped = 0;
  int leapt = 0;  // cases where the merge leapt over rounds (leap.cpp)
  for (int round = 0; round < 3000; ++round) {
    Case c;
    switch (round % 3) {
      case 0:
        c = draw_near_equal(rng);
        break;
      case 1:
        c = draw(rng);
        break;
      default:
        c = draw_clustered(rng);
        break;
    }
    if (c.items.empty() || c.items.size() > kMergeMostItems) continue;
    c.hi = std::min(c.hi, c.f);
    if (!(c.hi > c.lo)) continue;
    const Steps want = reference_steps(c);
    lowered += want.lowered ? 1 : 0;
    stopped += want.stopped ? 1 : 0;
    MergeCounts counts;
    const std::string wrong = merge_disagrees(c, want, &counts);
    ASSERT_TRUE(wrong.empty()) << wrong;
    leapt += counts.leaped > 0 ? 1 : 0;
  }
  EXPECT_GT(lowered, 500) << "the batch hardly lowers ans";
  EXPECT_GT(stopped, 40) << "the batch hardly reaches stop 2";
  EXPECT_GT(leapt, 500) << "the merge hardly leaps";
}

TEST(Ways, MergeRoundsStopWhereTheirOrderDoes) {
  // Two items whose thresholds take their turns in order for 32 rounds from counts 64 and 65, and
  // no longer at the 33rd (1.0308 / 33 below 1 / 32): rounds may take the first 32 only, and the
  // ring after them must be put in order, or 1.0308 / 33 is taken after 1 / 32.
  Case c;
  c.items = {{1.0, 1, 64}, {1.0308, 1, 65}};
  c.lo = down(1.0 / 64.0);
  for (const double hi : {1.0 / 32.0, 1.0308 / 33.0, 1.0 / 16.0, 1.0308}) {
    c.hi = hi;
    for (std::int64_t unit = 0; unit < 40; ++unit) {
      c.unit = unit;
      c.ans = 2.0 * static_cast<double>(sbor_of(c)) * c.lo;
      c.f = 4.0 * hi;
      const std::string wrong = merge_disagrees(c, reference_steps(c));
      EXPECT_TRUE(wrong.empty()) << wrong;
    }
  }
}

TEST(Ways, MergeOfEveryTinyCase) {
  // Every pair and triple of a few values (an ulp apart, a relative 2^-40, an exact multiple, and
  // further), at small counts, up to every threshold of the case and just below it, from ans on
  // the range's lowest candidate, an ulp above and well above, at f from hi to well above: every
  // turn of the ring, where its heads tie, and stop 2 at each entry.
  const double values[] = {1.0, up(1.0), up(up(1.0)), 1.0 + 0x1p-40, 1.5, 2.0, 3.25};
  const std::int64_t counts[] = {1, 2, 3, 5};
  const std::size_t v = std::size(values);
  int stopped = 0;
  for (std::size_t i = 0; i < v; ++i) {
    for (std::size_t j = i + 1; j <= v; ++j) {
      for (std::size_t k = j + 1; k <= v + 1; ++k) {
        if (j == v && k <= v) continue;
        std::vector<double> a = {values[i]};
        if (j < v) a.push_back(values[j]);
        if (k < v) a.push_back(values[k]);
        for (std::size_t mix = 0; mix < std::size_t{1} << (2 * a.size()); ++mix) {
          Case c;
          c.lo = kInf;
          for (std::size_t x = 0; x < a.size(); ++x) {
            const std::int64_t m = counts[(mix >> (2 * x)) & 3];
            c.items.push_back({a[x], 1 + static_cast<std::int64_t>(x == 1), m});
            c.lo = std::min(c.lo, a[x] / static_cast<double>(m));
          }
          c.lo = down(c.lo);
          std::vector<double> ends;
          for (const Item& it : c.items) {
            for (std::int64_t m = it.m(); m >= 1; --m) {
              const double t = it.a / static_cast<double>(m);
              ends.push_back(t);
              if (down(t) > c.lo) ends.push_back(down(t));
            }
          }
          for (const double hi : ends) {
            c.hi = hi;
            const double lowest = reference_range(c.items, c.unit, kInf, kInf, c.lo, hi).ans;
            for (const double ans : {lowest, up(lowest), 2.0 * lowest}) {
              for (const double f : {hi, up(hi), hi * 1.25, 4.0 * hi}) {
                c.ans = ans;
                c.f = f;
                const Steps want = reference_steps(c);
                stopped += want.stopped ? 1 : 0;
                const std::string wrong = merge_disagrees(c, want);
                ASSERT_TRUE(wrong.empty()) << wrong;
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(stopped, 1000) << "the cases hardly reach stop 2";
}

// One item of a large count beside a few of small ones whose next thresholds lie past most of its
// stretch (now and then one inside it), some of them not yet started, and ans within a few ulps
// of the stretch's first candidate: where the item's own roundings, up to 2^36 steps from its
// start, decide which of its candidates lower ans.
Case draw_lone(std::mt19937_64& rng) {
  Case c;
  const auto uniform = [&](double from, double to) {
    return from + (to - from) * static_cast<double>(rng() >> 11) * 0x1p-53;
  };
  const int bits = 8 + static_cast<int>(rng() % 29);
  const std::int64_t k = (std::int64_t{1} << bits) + static_cast<std::int64_t>(rng() % (1u << 20));
  const double a =
      uniform(1.0, 2.0) * std::ldexp(1.0, static_cast<int>(rng() % 30)) * static_cast<double>(k);
  const auto w = static_cast<std::int64_t>(1 + (rng() % 4 == 0 ? rng() % 3 : 0));
  const std::int64_t steps = std::min<std::int64_t>(
      k - 1, 1 + static_cast<std::int64_t>(rng() % (rng() % 2 == 0 ? 64 : 1u << 16)));
  const double end = a / static_cast<double>(k - steps + 1);
  // The others: past the stretch's end, or one of them a step inside it.
  const std::size_t others = rng() % 4;
  for (std::size_t i = 0; i < others; ++i) {
    const double b = end * uniform(1.5, 300.0);
    auto m = static_cast<std::int64_t>(b / end);
    while (m > 1 && b / static_cast<double>(m) <= end) --m;
    if (rng() % 5 == 0) ++m;  // its next threshold inside the stretch, or near its end
    c.items.push_back({b, 1 + static_cast<std::int64_t>(rng() % 2), m});
  }
  c.items.push_back({a, w, k});
  c.unit = static_cast<std::int64_t>(rng() % 3);
  c.lo = kInf;
  for (const Item& it : c.items) c.lo = std::min(c.lo, it.a / static_cast<double>(it.m()));
  c.lo = std::nextafter(c.lo, 0.0);
  // hi at the stretch's end or up to as many steps again past it.
  const std::int64_t past = std::min(k - 1, steps + static_cast<std::int64_t>(rng() % 2) * steps);
  c.hi = a / static_cast<double>(k - past + 1);
  // ans a few ulps about the first candidate of the lone item, or further above.
  const double first = static_cast<double>(sbor_of(c) - w) * (a / static_cast<double>(k));
  c.ans = first;
  for (std::uint64_t i = rng() % 8; i > 0; --i) c.ans = std::nextafter(c.ans, kInf);
  for (std::uint64_t i = rng() % 3; i > 0; --i) c.ans = std::nextafter(c.ans, 0.0);
  if (rng() % 8 == 0) c.ans = first * uniform(1.0, 1.01);
  // Where f lies near hi, stop 2 cuts the stretch short.
  c.f = c.hi * (rng() % 4 == 0 ? uniform(1.0, 1.001) : 4.0);
  return c;
}

TEST(Ways, OneItemAloneAsTheReferenceTakesIt) {
  std::mt19937_64 rng(75);
  int alone = 0;
  int lowered = 0;
  for (int round = 0; round < 3000; ++round) {
    Case c = draw_lone(rng);
    Position pos(c.items, c.f, sbor_of(c), c.unit);
    pos.skip_empty();
    const std::optional<LoneStretch> lone = lone_stretch(pos, c.hi, 1 + rng() % 64);
    if (!lone) continue;
    Bound bound(c.f, c.ans);
    const double end = stop_free_end(pos, bound, pos.lo(), lone->hi);
    if (!(end > pos.lo())) continue;
    ++alone;
    c.lo = pos.lo();
    c.hi = end;
    const Steps want = reference_steps(c);
    lowered += want.lowered ? 1 : 0;
    const Took took = take_lone(pos, bound, lone->z, end);
    const double got_end = took.to;
    ASSERT_TRUE(took.why == Why::kRange ? got_end == end : took.why == Why::kFinal)
        << show(c) << ": a range taken alone ends at its end or where ans became final";
    // Where ans became final, the range taken ends early, and nothing after it lowers ans.
    Case part = c;
    part.hi = got_end;
    const Steps upto = reference_steps(part);
    ASSERT_TRUE(!want.stopped && bound.ans() == want.ans && got_end <= end && pos.lo() == got_end &&
                pos.sbor() == upto.sbor)
        << show(c) << ", alone " << lone->z << ": got ans " << describe(bound.ans()) << ", sbor "
        << pos.sbor() << " at " << describe(got_end) << "; want ans " << describe(want.ans)
        << ", sbor " << upto.sbor << (want.stopped ? ", stopped" : "");
  }
  EXPECT_GT(alone, 1000) << "the batch hardly reaches the way it tests";
  EXPECT_GT(lowered, 300) << "the batch hardly lowers ans";
}

// ---------------------------------------------------------------------------------------------
// The anchor and the phase buckets as a whole: every proof they make (the floors' sum below
// ans, the phase cuts, the fixed-point and summed bounds, the pieces of F5) is about entries
// that cannot lower ans. So the ans they leave after a range is the one the exact sweep of the
// same entries leaves. ans is put just above the range's lowest candidate, where one step holds
// the only candidate that lowers it, or on it, where none does.

struct FewCase {
  std::vector<Item> items;
  std::int64_t unit;
  double lo;
  double hi;
};

std::int64_t sbor_of(const FewCase& c) {
  return sbor_at_start(c.items, c.unit);
}

// The exact sweep of (c.lo, end] from ans: every entry in threshold order, with no stop 2.
double exact_range_ans(const FewCase& c, double end, double ans) {
  return reference_range(c.items, c.unit, kInf, ans, c.lo, end).ans;
}

std::string few_case(const FewCase& c, double ans) {
  std::string text = show("lo", c.lo) + show("hi", c.hi) + show("unit", c.unit) + show("ans", ans);
  for (const Item& it : c.items) text += "\n  item " + show("a", it.a) + show("w", it.w());
  return text;
}

// A value for the case, unless an item has it already.
void add_distinct(FewCase& c, double a, std::int64_t w) {
  for (const Item& it : c.items) {
    if (it.a == a) return;
  }
  c.items.push_back({a, w, 0});
}

// Every item at its count at c.lo.
void start_at_lo(FewCase& c) {
  for (Item& it : c.items) {
    it = Item(it.a, it.w(), first_m_at_or_below(it.a, c.lo, 1.0 / c.lo, 1 << 30) - 1);
  }
}

FewCase few_case_of(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  FewCase c;
  const std::size_t n = 2 + rng() % 10;
  const double base = with_mantissa(tight_mantissa(rng), static_cast<int>(rng() % 6));
  for (std::size_t i = 0; i < n; ++i) {
    double a = base * (0.5 + unit(rng));
    switch (rng() % 4) {
      case 0:  // a multiple of the first
        a = base * static_cast<double>(1 + rng() % 5);
        break;
      case 1:  // an ulp or two from the first
        a = std::nextafter(base, rng() % 2 == 0 ? kInf : 0.0);
        break;
      default:
        break;
    }
    add_distinct(c, a, 1 + static_cast<std::int64_t>(rng() % 3));
  }
  c.unit = static_cast<std::int64_t>(rng() % 3);
  c.lo = base / static_cast<double>(256 + rng() % 8192);
  c.hi = c.lo * (1.0 + std::ldexp(1.0, -1 - static_cast<int>(rng() % 6)));
  start_at_lo(c);
  return c;
}

// A way of taking a range, run on its own from a position at c.lo with ans0, leaves the exact ans
// of the range it says it took.
template <class Take>
void expect_exact_ans(const FewCase& c, double ans0, const char* way, const Take& take) {
  constexpr double f = 0x1p40;
  Position pos(c.items, f, sbor_of(c), c.unit);
  Bound bound(f, ans0);
  const Took took = take(pos, bound, c);
  const double end = took.to;
  // A way that gives way at the range's start leaves the position as it was made.
  const bool untouched = took.why == Why::kGaveWay && end == c.lo;
  EXPECT_TRUE(took.why != Why::kStop2 && (untouched || pos.lo() == end) &&
              (took.why != Why::kRange || end == c.hi))
      << way << ": took to " << describe(end) << ", stands at " << describe(pos.lo()) << "\n"
      << few_case(c, ans0);
  const double want = exact_range_ans(c, end, ans0);
  EXPECT_TRUE(bound.ans() == want) << way << ", end " << describe(end) << ": ans "
                                   << describe(bound.ans()) << ", exact " << describe(want) << "\n"
                                   << few_case(c, ans0);
}

TEST(Ways, AnchorAndPhaseBucketsLeaveTheExactAns) {
  std::mt19937_64 rng(110);
  for (int round = 0; round < 600; ++round) {
    const FewCase c = few_case_of(rng);
    const double lowest = exact_range_ans(c, c.hi, kInf);
    const double ans0 = round % 3 == 0 ? lowest : up(lowest);
    expect_exact_ans(c, ans0, "anchor", [](Position& pos, Bound& bound, const FewCase& fc) {
      return Anchor(4096).take(pos, bound, fc.lo, fc.hi);
    });
    expect_exact_ans(c, ans0, "phase buckets", [](Position& pos, Bound& bound, const FewCase& fc) {
      return PhaseBuckets().take(pos, bound, fc.lo, fc.hi, 2.5);
    });
    if (HasFailure()) return;
  }
}

// Values that share a factor which is no binary fraction, or nearly (a few ulps off, or a
// relative 2^-30 or so): the anchor's blocks are periodic, whole residues are proven at once
// with their phases' drift, the windows at the clusters are proven by F6, and where ans lies
// within roundings of the floors' sum, sixteenths of a binade prove whole pieces. Small anchor
// blocks, so that many periodic blocks and pieces fit in a range of some 10^4 steps.
FewCase shared_factor_case_of(std::mt19937_64& rng) {
  FewCase c;
  const double g = with_mantissa(tight_mantissa(rng), static_cast<int>(rng() % 6) - 3);
  const std::size_t n = 2 + rng() % 3;
  for (std::size_t i = 0; i < n; ++i) {
    double a = g * static_cast<double>(1 + rng() % 12);
    switch (i == 0 ? 3 : rng() % 4) {
      case 0:  // a few ulps off
        for (std::uint64_t u = rng() % 4; u > 0; --u) a = std::nextafter(a, kInf);
        break;
      case 1:
      case 2:  // off by a relative 2^-40 to 2^-24: the phases drift over a block
        a *= 1.0 + std::ldexp(rng() % 2 == 0 ? 1.0 : -1.0, -24 - static_cast<int>(rng() % 17));
        break;
      default:
        break;
    }
    add_distinct(c, a, 1 + static_cast<std::int64_t>(rng() % 3));
  }
  c.unit = static_cast<std::int64_t>(rng() % 2);
  c.lo = g / static_cast<double>(2000 + rng() % 12000);
  c.hi = c.lo * (1.0 + std::ldexp(1.0, -static_cast<int>(rng() % 4)));
  start_at_lo(c);
  return c;
}

TEST(Ways, PeriodicBlocksLeaveTheExactAns) {
  std::mt19937_64 rng(111);
  for (int round = 0; round < 200; ++round) {
    const FewCase c = shared_factor_case_of(rng);
    if (c.items.size() < 2) continue;
    const double lowest = exact_range_ans(c, c.hi, kInf);
    const double ans0 = round % 3 == 0 ? lowest : up(lowest);
    for (const std::size_t block : {std::size_t{3}, std::size_t{16}, std::size_t{64}}) {
      const std::string way = "anchor blocks of " + std::to_string(block);
      expect_exact_ans(c, ans0, way.c_str(),
                       [block](Position& pos, Bound& bound, const FewCase& fc) {
                         return Anchor(block).take(pos, bound, fc.lo, fc.hi);
                       });
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace velkarin::detail
