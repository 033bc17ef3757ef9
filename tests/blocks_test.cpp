// The blocks of near-equal values (blocks.cpp): each block's bound against exact arithmetic
// (ExactSum) at every threshold of its items in a stretch, where the sum of the items' parts of
// S(t) * t is least, on blocks drawn where the bound is tight (values a few ulps apart, whose
// phases turn together, lo on a threshold, reaches on both sides of the arc's end); and the way
// as a whole, run from a position built directly, against the reference's steps over the range
// it took. Every failure prints its case in hexfloat and %.17g.
#include "sweep/blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "describe.hpp"
#include "doubles.hpp"
#include "range_oracle.hpp"
#include "sweep/exact_sum.hpp"
#include "sweep/first_at_or_below.hpp"
#include "sweep/item.hpp"
#include "sweep/state.hpp"
#include "velkarin/test.hpp"

namespace velkarin::detail {
namespace {

using velkarin::testing::describe;
using velkarin::testing::up;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A block at rate f, with lo and the reach its bound is made for.
struct BlockCase {
  std::vector<Item> items;
  double f = 0.0;
  double lo = 0.0;
  double s_target = 0.0;
};

std::string show(const BlockCase& c) {
  std::string text = "f " + describe(c.f) + ", lo " + describe(c.lo) + ", s_target " +
                     describe(c.s_target) + ", items";
  for (const Item& it : c.items) {
    text += " (" + describe(it.a) + ", w " + std::to_string(it.w()) + ")";
  }
  return text;
}

// The item's count at t, as the reference has it: c = ceil(fl(a f)) before any entry, then the
// smallest m with fl(a / m) <= t.
std::int64_t count_at(double a, double f, double t) {
  const std::int64_t c = count_of(a, f);
  return first_m_at_or_below(a, t, 1.0 / t, c - 1);
}

// True when 1 / lo - 1 / t <= s, exactly: t - lo - s lo t <= 0.
bool within_reach(double lo, double t, double s) {
  ExactSum d;
  d.add(t);
  d.sub(lo);
  const double p = s * lo;
  const double e = std::fma(s, lo, -p);
  add_product(d, p, t, true);
  add_product(d, e, t, true);
  return d.sign() <= 0;
}

// The bound's claim at t with reach s, exactly: sum w K(t) t - (1 - 2^-53) sum w a - t (least -
// error - s drift) >= 0, least the block's phase where s is on its arc and its whole otherwise.
bool claim_holds(const BlockCase& c, const BlockBound& b, double t, double s) {
  ExactSum sum;
  for (const Item& it : c.items) {
    const auto w = static_cast<std::uint64_t>(it.w());
    sum.add(t, w * static_cast<std::uint64_t>(count_at(it.a, c.f, t)));
    sum.sub(it.a, w);
    sum.add(it.a, w, -53);
  }
  const double least = s <= c.s_target ? b.phase : b.whole;
  add_product(sum, t, least, true);
  add_product(sum, t, b.error, false);
  // + t s drift, as the exact product of three doubles.
  const double p = t * s;
  const double e = std::fma(t, s, -p);
  add_product(sum, p, b.drift, false);
  add_product(sum, e, b.drift, false);
  return sum.sign() >= 0;
}

// Blocks of values that turn together: a few ulps apart (so that the bound is tight at the
// thresholds of its least rotation), or a step of a thousandth apart, some repeated, with weights
// of one mostly; lo just below a threshold of one of them, or on one.
BlockCase draw_block(std::mt19937_64& rng) {
  BlockCase c;
  const std::size_t k = 1 + rng() % (rng() % 4 == 0 ? 100 : 24);
  const double base = static_cast<double>(1 + rng() % 100000) / 1000.0;
  const int style = static_cast<int>(rng() % 3);
  double a = base;
  for (std::size_t i = 0; i < k; ++i) {
    const auto w = static_cast<std::int64_t>(rng() % 5 == 0 ? 1 + rng() % 1000 : 1);
    c.items.push_back({a, w, 0});
    switch (style) {
      case 0:
        for (std::uint64_t u = rng() % 4; u > 0; --u) a = up(a);
        break;
      case 1:
        a += static_cast<double>(rng() % 3) / 1000.0;
        break;
      default:
        a = base * (1.0 + static_cast<double>(rng() % 1000) * 0x1p-40);
        break;
    }
  }
  std::shuffle(c.items.begin(), c.items.end(), rng);
  const Item& pick = c.items[rng() % k];
  // Counts of thousands, or of millions, where the phases' roundings pass their quantum.
  const auto m =
      static_cast<std::int64_t>(rng() % 4 == 0 ? (1 << 20) + rng() % (1 << 22) : 2 + rng() % 5000);
  c.lo = pick.a / static_cast<double>(m);
  if (rng() % 2 == 0) c.lo = std::nextafter(c.lo, 0.0);
  c.f = 4.0 / c.lo + static_cast<double>(rng() % 100);
  // Reaches short of one turn of the fastest item, and past it.
  const double turn = 1.0 / base;
  c.s_target = turn * static_cast<double>(1 + rng() % 400) / 100.0;
  if (rng() % 3 == 0) {
    // The arc's end on an item's turn to its next threshold, where it takes that item in or not.
    double a_max = 0.0;
    for (const Item& it : c.items) a_max = std::max(a_max, it.a);
    const double p = c.items[rng() % k].a * (1.0 / c.lo);
    c.s_target = (1.0 - (std::ceil(p) - p)) / a_max;
  }
  return c;
}

TEST(Blocks, BoundHoldsAtEveryThresholdOfTheStretch) {
  std::mt19937_64 rng(83);
  RotationRoom room;
  int tight = 0;  // cases within 2^-20 of the bound: the batch reaches where margins matter
  for (int round = 0; round < 1500; ++round) {
    const BlockCase c = draw_block(rng);
    const BlockBound b = block_bound(c.items, 1.0 / c.lo, c.s_target, room);
    ASSERT_TRUE(b.error > 0.0 && b.drift >= 0.0 && b.whole <= b.phase) << show(c);
    // The reach: the bound's own, or past it, where only the whole holds.
    const double s = rng() % 3 == 0 ? 2.0 * c.s_target : c.s_target;
    const double u_end = 1.0 / c.lo - s;
    const double hi = u_end > 0.0 ? std::min(1.0 / u_end, 2.0 * c.lo) : 2.0 * c.lo;
    std::vector<double> ts{c.lo};
    for (const Item& it : c.items) {
      const std::int64_t from = count_at(it.a, c.f, c.lo) - 1;
      for (std::int64_t m = from; m >= 1; --m) {
        const double t = it.a / static_cast<double>(m);
        if (t > hi) break;
        ts.push_back(t);
      }
    }
    for (const double t : ts) {
      if (!within_reach(c.lo, t, s)) continue;
      ASSERT_TRUE(claim_holds(c, b, t, s))
          << show(c) << ": fails at t " << describe(t) << ", reach " << describe(s) << ", phase "
          << describe(b.phase) << ", whole " << describe(b.whole) << ", error " << describe(b.error)
          << ", drift " << describe(b.drift);
      // How near: the claim with the bound raised by 2^-20 of a unit fails.
      BlockBound raised = b;
      raised.phase += 0x1p-20;
      raised.whole += 0x1p-20;
      if (!claim_holds(c, raised, t, s)) ++tight;
    }
  }
  EXPECT_GT(tight, 100) << "the batch no longer reaches tight cases";
}

// The phases' AVX2 kernel against its plain twin, lane by lane and over the tails: p = fl(a
// inv_lo) whole (phase 0), a hair above or below a whole number (phases near 2^32 and 0), beyond
// 2^52 (whole), and at the ends of the double range.
TEST(Blocks, PhasesMatchTheirPlainTwin) {
  std::mt19937_64 rng(101);
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = rng() % 40;
    const int scale = round % 4 == 0 ? static_cast<int>(rng() % 1700) - 850 : 0;
    const double inv_lo = std::ldexp(1.0 + static_cast<double>(rng() % 1000) / 1000.0, -scale);
    std::vector<Item> items;
    for (std::size_t i = 0; i < n; ++i) {
      // p about a whole m, of up to 60 bits, moved a few ulps or a fraction of a unit.
      const auto m = static_cast<double>(1 + (rng() >> (rng() % 64)));
      double p = m;
      switch (rng() % 4) {
        case 0:
          break;
        case 1:
          for (std::uint64_t u = 1 + rng() % 3; u > 0; --u) p = up(p);
          break;
        case 2:
          for (std::uint64_t u = 1 + rng() % 3; u > 0; --u) p = std::nextafter(p, 0.0);
          break;
        default:
          p += static_cast<double>(rng() % 1000) / 1000.0;
          break;
      }
      const double a = std::max(p, 0.5) / inv_lo;
      if (!(a * inv_lo >= 0.5)) continue;
      items.push_back({a, 1, 1});
    }
    std::vector<std::uint32_t> fast(items.size());
    std::vector<std::uint32_t> plain(items.size());
    block_phases(items, inv_lo, fast.data());
    block_phases_plain(items, inv_lo, plain.data());
    for (std::size_t i = 0; i < items.size(); ++i) {
      ASSERT_EQ(fast[i], plain[i]) << "item " << i << " of " << items.size() << ": a "
                                   << describe(items[i].a) << ", inv_lo " << describe(inv_lo);
    }
  }
}

// The buckets' least rotated sums, with AVX2 and without, against one sort of every phase: the
// same two integers on phases spread over the turn, crowded into a few buckets, tied, on the
// buckets' edges and at both ends of the turn, with weights of one, of thousands and near the
// block's limit (and a few of none), on arcs of none to every rotation, and ending on a phase.
TEST(Blocks, RotationLeastMatchesTheSortedWalk) {
  std::mt19937_64 rng(103);
  constexpr std::size_t kSizes[] = {1, 2, 31, 32, 33, 100, 511, 512, 1000, 4096, 8192};
  constexpr std::uint64_t kTurn = std::uint64_t{1} << 32;
  RotationRoom room;
  int looked = 0;  // cases where the buckets' lows alone miss the least: looked into
  for (int round = 0; round < 600; ++round) {
    const std::size_t n = kSizes[rng() % std::size(kSizes)];
    const int style = static_cast<int>(rng() % 6);
    const auto centre = static_cast<std::uint32_t>(rng());
    std::vector<std::uint32_t> q(n);
    for (std::size_t i = 0; i < n; ++i) {
      switch (style) {
        case 0:  // spread
          q[i] = static_cast<std::uint32_t>(rng());
          break;
        case 1:  // crowded near one phase, wrapping round the turn
          q[i] = centre + static_cast<std::uint32_t>(rng() % (1u << (rng() % 28)));
          break;
        case 2:  // a few phases, tied
          q[i] = static_cast<std::uint32_t>(centre * (1 + rng() % 5));
          break;
        case 3:  // evenly spread from a bucket's edge
          q[i] = static_cast<std::uint32_t>(i * (kTurn / n));
          break;
        case 4:  // at the ends of the turn
          q[i] = rng() % 2 == 0 ? static_cast<std::uint32_t>(rng() % 64)
                                : static_cast<std::uint32_t>(kTurn - 1 - rng() % 64);
          break;
        default:  // in order, like the phases of near-equal values
          q[i] = static_cast<std::uint32_t>(centre + i * (rng() % 4096));
          break;
      }
    }
    const int weights = static_cast<int>(rng() % 3);
    std::vector<std::uint32_t> w(n);
    const std::uint64_t most = ((std::uint64_t{1} << 31) - 1) / n;
    for (std::uint32_t& x : w) {
      if (weights == 0) x = rng() % 50 == 0 ? 0 : 1;
      if (weights == 1) x = static_cast<std::uint32_t>(rng() % 3000);
      if (weights == 2) x = static_cast<std::uint32_t>(most - rng() % (1 + most / 4));
    }
    std::uint64_t weight = 0;
    std::uint64_t sum_wq = 0;
    for (std::size_t i = 0; i < n; ++i) {
      weight += w[i];
      sum_wq += std::uint64_t{w[i]} * q[i];
    }
    std::uint64_t arc_units = 0;
    switch (rng() % 4) {
      case 0:
        arc_units = kTurn;
        break;
      case 1:
        arc_units = kTurn - q[rng() % n];  // on_arc on a phase
        break;
      case 2:
        arc_units = 1 + rng() % 1024;
        break;
      default:
        arc_units = 1 + rng() % kTurn;
        break;
    }
    const RotationLeast want = rotation_least_sorted(q, w, weight, sum_wq, arc_units, room);
    std::string text = std::to_string(n) + " phases, style " + std::to_string(style) +
                       ", weights " + std::to_string(weights) + ", arc " +
                       std::to_string(arc_units);
    for (const bool plain : {false, true}) {
      const RotationLeast got = rotation_least(q, w, weight, sum_wq, arc_units, room, plain);
      ASSERT_TRUE(got.least == want.least && got.round == want.round)
          << text << (plain ? ", plain" : ", fast") << ": least " << got.least << ", round "
          << got.round << "; sorted " << want.least << ", " << want.round;
    }
    if (!room.looked.empty()) ++looked;
  }
  EXPECT_GT(looked, 100) << "the cases no longer reach the buckets looked into";
}

// A position among many items at lo, every item at its count there.
struct WayCase {
  std::vector<Item> items;
  std::int64_t unit = 0;
  double f = 0.0;
  double lo = 0.0;
  double ans = 0.0;
};

std::string show(const WayCase& c) {
  std::string text = "f " + describe(c.f) + ", ans " + describe(c.ans) + ", lo " + describe(c.lo) +
                     ", unit " + std::to_string(c.unit) + ", " + std::to_string(c.items.size()) +
                     " items from " + describe(c.items.front().a);
  return text;
}

WayCase draw_way(std::mt19937_64& rng) {
  WayCase c;
  const std::size_t n = 100 + rng() % 400;
  const bool integers = rng() % 4 == 0;
  std::vector<double> values(n);
  for (double& v : values) {
    v = integers ? static_cast<double>(1 + rng() % 100) / 1000.0
                 : static_cast<double>(1 + rng() % 100000) / 1000.0;
  }
  std::sort(values.begin(), values.end());
  // lo where the items have taken some dozens of entries, and f past it: far, or near enough
  // that the stretch ends at f or stop 2 fires in it.
  const double mean = values[n / 2];
  c.lo = mean / static_cast<double>(20 + rng() % 200);
  if (integers) c.lo = 1.0 / static_cast<double>(1 + rng() % 8);
  c.f = rng() % 4 == 0 ? c.lo * (1.0 + static_cast<double>(1 + rng() % 50) / 100.0)
                       : 1.0 / c.lo * static_cast<double>(2 + rng() % 20);
  c.f = std::max(c.f, up(1.0 / c.lo) * 1.5);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j < n && values[j] == values[i]) ++j;
    const double a = values[i];
    const std::int64_t c_a = count_of(a, c.f);
    const std::int64_t m = first_m_at_or_below(a, c.lo, 1.0 / c.lo, c_a - 1) - 1;
    if (m >= 1) c.items.push_back({a, static_cast<std::int64_t>(j - i), m});
    i = j;
  }
  c.unit = static_cast<std::int64_t>(rng() % 5);
  // ans: the least candidate of a stretch from lo, short or up to 2 lo, or a little above it
  // (so that the way must end before that candidate) or below it.
  static constexpr double kStretches[] = {0.002, 0.01, 0.05, 0.2, 1.0};
  const double end = c.lo * (1.0 + kStretches[rng() % 5]);
  const RangeSteps least = reference_range(c.items, c.unit, kInf, 0x1p1000, c.lo, end);
  static constexpr double kShares[] = {0.0, 1e-9, 1e-4, 1e-2};
  c.ans = rng() % 2 == 0 ? up(least.ans) : least.ans * (1.0 - kShares[rng() % 4]);
  return c;
}

// The way's take of case c with blocks of `size` items (0: from the margin): where it takes a
// range, the reference's steps over it must neither lower ans nor fire stop 2, and must leave
// sbor where the way left it. The range's end, or nothing where the way gave way.
std::optional<double> checked_take(const WayCase& c, std::size_t size) {
  const std::int64_t sbor = sbor_at_start(c.items, c.unit);
  Position pos(c.items, c.f, sbor, c.unit);
  pos.settle(c.lo);
  EXPECT_EQ(pos.sbor(), sbor) << show(c);
  Bound bound(c.f, c.ans);
  Blocks blocks(size, 0.0);
  const Took got = blocks.take(pos, bound, c.f);
  if (got.why != Why::kRange) {
    EXPECT_TRUE(got.why == Why::kGaveWay && pos.lo() == c.lo && pos.sbor() == sbor &&
                bound.ans() == c.ans)
        << show(c);
    return std::nullopt;
  }
  const double hi = pos.lo();
  const RangeSteps want = reference_range(c.items, c.unit, c.f, c.ans, c.lo, hi);
  EXPECT_TRUE(!want.stopped && want.ans == c.ans && want.sbor == pos.sbor() &&
              bound.ans() == c.ans && hi > c.lo && hi <= c.f)
      << show(c) << ", blocks of " << size << ": took to " << describe(hi) << ", sbor "
      << pos.sbor() << "; the reference " << (want.stopped ? "stops" : "goes on") << " with ans "
      << describe(want.ans) << ", sbor " << want.sbor;
  return hi;
}

constexpr std::size_t kBlockSizes[] = {0, 0, 2, 5, 32};

TEST(Blocks, WayTakesARangeAsTheReferenceDoes) {
  std::mt19937_64 rng(89);
  int took = 0;
  for (int round = 0; round < 800; ++round) {
    const WayCase c = draw_way(rng);
    if (c.items.empty()) continue;
    if (checked_take(c, kBlockSizes[rng() % 5])) ++took;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(took, 50) << "the way no longer takes enough of the cases to test it";
}

// The same cases moved to the ends of the double range, values times 2^-k and f times 2^k (every
// threshold, candidate and count moves exactly with them): near lo = 2^-899 the product lo hi
// underflows, and near lo = 2^900 the reciprocal of lo is near the subnormals, so the stretch's
// reach must be bounded without either.
TEST(Blocks, WayTakesARangeAsTheReferenceDoesAtTheEndsOfTheRange) {
  std::mt19937_64 rng(97);
  int took = 0;
  for (int round = 0; round < 200; ++round) {
    WayCase c = draw_way(rng);
    if (c.items.empty()) continue;
    const int k = round % 2 == 0 ? 899 + std::ilogb(c.lo) : -900 - std::ilogb(c.lo);
    for (Item& it : c.items) it.a = std::ldexp(it.a, -k);
    c.f = std::ldexp(c.f, k);
    c.lo = std::ldexp(c.lo, -k);
    c.ans = std::ldexp(c.ans, -k);
    if (checked_take(c, kBlockSizes[rng() % 5])) ++took;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(took, 10) << "the way no longer takes enough of the cases to test it";
}

// Odd whole values a, each many times: from lo = 1 / (K + 1/2) every phase is 1/2, each item
// wraps at its own thresholds (u = K + j / a), and at u = K all of them do at once, where S(t) t
// falls to the values' sum A, a hair below ans. Until then the item of value 1 keeps half its
// weight in the sum of phases, so the way may reach up to just before t = fl(1 / K), and must end
// before it: a take that reaches past what its bound proves lowers ans there.
TEST(Blocks, WayEndsBeforeThePointWhereEveryItemWrapsAtOnce) {
  int took = 0;
  for (const double k : {20.0, 60.0, 200.0}) {
    for (const std::int64_t w : {1, 50, 1000}) {
      WayCase c;
      c.f = 4.0 * k;
      c.lo = 1.0 / (k + 0.5);
      double sum = 0.0;  // whole and below 2^53: exact
      for (const double a : {1.0, 3.0, 5.0, 7.0, 9.0}) {
        const std::int64_t c_a = count_of(a, c.f);
        const std::int64_t m = first_m_at_or_below(a, c.lo, 1.0 / c.lo, c_a - 1) - 1;
        c.items.push_back({a, w, m});
        sum += a * static_cast<double>(w);
      }
      c.ans = sum * (1.0 + 0x1p-40);
      for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
        // Take after take, each aiming further than the last, until the way gives way.
        const std::int64_t sbor = sbor_at_start(c.items, c.unit);
        Position pos(c.items, c.f, sbor, c.unit);
        pos.settle(c.lo);
        Bound bound(c.f, c.ans);
        Blocks blocks(size, 0.0);
        for (int take = 0; take < 64 && blocks.take(pos, bound, c.f).why == Why::kRange; ++take) {
        }
        const double hi = pos.lo();
        if (hi == c.lo) continue;
        ++took;
        const RangeSteps want = reference_range(c.items, c.unit, c.f, c.ans, c.lo, hi);
        EXPECT_TRUE(!want.stopped && want.ans == c.ans && want.sbor == pos.sbor() &&
                    bound.ans() == c.ans && hi < 1.0 / k)
            << show(c) << ", blocks of " << size << ": took to " << describe(hi) << ", sbor "
            << pos.sbor() << "; the reference " << (want.stopped ? "stops" : "goes on")
            << " with ans " << describe(want.ans) << ", sbor " << want.sbor;
        // A good part of the way there, so that a take that reaches a few times further than
        // its bound proves passes the point.
        EXPECT_GT(hi - c.lo, 0.2 * (1.0 / k - c.lo)) << show(c) << ", blocks of " << size;
      }
    }
  }
  EXPECT_GT(took, 5) << "the way no longer takes these stretches";
}

}  // namespace
}  // namespace velkarin::detail
