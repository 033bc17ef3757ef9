// The bounds of the fast sweep that count a rounding error relative to a result, each tested on
// its own against exact arithmetic (ExactSum, or integers for fixed-point phases): the per-item
// floor (F1), the sixteenth-of-a-binade floor (F5), the phase bounds, the bucket placement and
// its shortcut test, next_below, and the periods of phases. Each runs a seeded
// batch aimed at the tight cases (edges of binades and sixteenths, counts near powers of two,
// all-ones and all-zeros mantissas, answers within an ulp of the floors) and a table of fixed
// cases, each of which fails once the margin it names is taken away or halved. Every failure prints
// its case in hexfloat and %.17g.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "describe.hpp"
#include "doubles.hpp"
#include "sweep/anchor.hpp"
#include "sweep/buckets.hpp"
#include "sweep/exact_sum.hpp"
#include "sweep/first_at_or_below.hpp"
#include "sweep/floors.hpp"
#include "sweep/item.hpp"
#include "sweep/lone.hpp"
#include "sweep/period.hpp"
#include "sweep/phase_bounds.hpp"
#include "sweep/phase_buckets.hpp"
#include "sweep/state.hpp"
#include "velkarin/test.hpp"

namespace velkarin::detail {
namespace {

using velkarin::testing::describe;
using velkarin::testing::down;
using velkarin::testing::show;
using velkarin::testing::tight_mantissa;
using velkarin::testing::up;
using velkarin::testing::with_mantissa;
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A count near a power of two, or anywhere below 2^bits.
std::int64_t tight_count(std::mt19937_64& rng, int bits) {
  if (rng() % 2 == 0) {
    const std::int64_t p = std::int64_t{1} << (1 + rng() % static_cast<std::uint64_t>(bits - 1));
    return std::max<std::int64_t>(1, p + static_cast<std::int64_t>(rng() % 7) - 3);
  }
  return 1 + static_cast<std::int64_t>(rng() % (std::uint64_t{1} << bits));
}

// A value a whose threshold fl(a / k) rounds down by nearly half an ulp from just above `edge`
// (or anywhere in its binade): the largest rounding error relative to the threshold.
double value_near_half_ulp(std::mt19937_64& rng, double edge, std::int64_t k) {
  double t0 = edge;
  for (std::uint64_t i = rng() % 4; i > 0; --i) t0 = up(t0);
  const double half = (up(t0) - t0) / 2.0;
  double a = static_cast<double>(k) * (t0 + half);
  for (std::uint64_t i = rng() % 4; i > 0; --i) a = down(a);
  return a;
}

// A rate that leaves every item started at its next reduced count m, with its count ceil(a * f)
// within 2^53 as the reader makes sure; and ans / 1 <= f where that count allows, so that stop 2
// never fires. (The single item's epoch, where it does not, never looks at stop 2.)
double rate_for(double a, std::int64_t m, double ans) {
  const double started = (static_cast<double>(m) + 3.0) / a;
  const double no_stop = std::ldexp(1.0, std::ilogb(std::max(started, ans)) + 2);
  if (a * no_stop <= 0x1p53) return no_stop;
  return std::ldexp(1.0, std::ilogb(started) + 2);
}

// ---------------------------------------------------------------------------------------------
// F6, the window floor: values that share a factor, windows just above each anchor threshold, and
// an ans one ulp above the smallest candidate of them all, so that some window lowers it. A window
// that windows_floor_hold proves must hold no candidate below ans, by the reference's own steps.

TEST(BoundsWindow, ProvenWindowsHoldNoLoweringCandidate) {
  std::mt19937_64 rng(6);
  std::size_t proven_in_all = 0;
  for (int c = 0; c < 300; ++c) {
    const double g = with_mantissa(tight_mantissa(rng), static_cast<int>(rng() % 6) - 2);
    const std::size_t n = 2 + rng() % 3;
    std::vector<Item> items;
    std::size_t z = 0;  // the anchor: the largest value times multiplicity
    for (std::size_t i = 0; i < n; ++i) {
      const double b = g * static_cast<double>(1 + rng() % 12);
      items.push_back({b, static_cast<std::int64_t>(1 + rng() % 2), 0});
      if (b * static_cast<double>(items[i].w()) > items[z].a * static_cast<double>(items[z].w()))
        z = i;
    }
    const double a0 = items[z].a;
    // Counts up to 2^36, or near 2^50, where an item's step is within a few ulps of the sum.
    const std::int64_t k0 = c % 4 == 3
                                ? (std::int64_t{1} << 50) - static_cast<std::int64_t>(rng() % 4096)
                                : 64 + tight_count(rng, 36);
    const double lo = down(a0 / static_cast<double>(k0));
    const std::int64_t fixed = static_cast<std::int64_t>(rng() % 4);
    std::int64_t sbor = fixed;
    std::int64_t most = 0;
    for (Item& it : items) {
      it = Item(it.a, it.w(), first_m_at_or_below(it.a, lo, 1.0 / lo, std::int64_t{1} << 53) - 1);
      sbor += it.w() * (it.m() + 1);
      most = std::max(most, it.m());
    }
    const double f = std::ldexp(1.0, std::ilogb(static_cast<double>(most + 3) / g) + 6);
    const Position pos(items, f, sbor, fixed);
    const auto count_at = [&](const Item& it, double t) {
      return first_m_at_or_below(it.a, t, 1.0 / t, it.m());
    };
    // The windows, and the smallest candidate in each, as the reference takes their entries.
    // Every window lies in one anchor step, so that half the cases can give the anchor's count
    // and threshold, as the anchor does.
    Windows windows;
    if (c % 2 == 1) windows.item = z;
    std::vector<double> least;
    for (std::int64_t j = 0; j < 48; ++j) {
      const auto k = static_cast<double>(k0 - j);
      const double x = j == 0 ? lo : down(a0 / k);
      double y = std::min(down(a0 / (k - 1.0)),
                          (a0 / k) * (1.0 + static_cast<double>(1 + rng() % 4096) * 0x1p-52));
      // At times the window ends exactly on a threshold, where a count taken one too high from
      // a / y would show.
      if (rng() % 4 == 0) {
        const Item& it = items[rng() % items.size()];
        const std::int64_t m = count_at(it, y);
        if (m <= it.m() && it.a / static_cast<double>(m) > x) y = it.a / static_cast<double>(m);
      }
      if (!(y > x)) continue;
      std::vector<std::pair<double, std::int64_t>> entries;
      std::int64_t s = fixed;
      for (const Item& it : items) {
        const std::int64_t kx = count_at(it, x);
        s += it.w() * kx;
        for (std::int64_t m = count_at(it, y); m < kx; ++m)
          entries.push_back({it.a / static_cast<double>(m), it.w()});
      }
      std::sort(entries.begin(), entries.end());
      double low = kInf;
      for (const auto& [t, w] : entries) {
        s -= w;
        low = std::min(low, static_cast<double>(s) * t);
      }
      windows.push(x, y, 1.0 / y * (1.0 - 0x1p-50), k, a0 / k);
      least.push_back(low);
    }
    if (windows.size() == 0) continue;
    const double smallest = *std::min_element(least.begin(), least.end());
    if (!(smallest < kInf)) continue;
    const double ans = rng() % 4 == 0 ? smallest : up(smallest);
    const Bound bound(f, ans);
    const double need = window_need(pos, bound, lo);
    WindowRoom room;
    std::vector<std::uint8_t> proven(windows.size(), 0);
    windows_floor_hold(pos, windows, need, room, proven);
    for (std::size_t w = 0; w < windows.size(); ++w) {
      if (proven[w] == 0) continue;
      ++proven_in_all;
      EXPECT_GE(least[w], ans) << "case " << c << " window " << w << ": " << show("x", windows.x[w])
                               << show("y", windows.y[w]) << show("least", least[w])
                               << show("ans", ans);
    }
  }
  EXPECT_GT(proven_in_all, 0u) << "the window floor proved nothing: the test shows nothing";
}

// F6's lift from the window alone: for an item whose threshold top = fl(a / m) lies in (x, y],
// w * ((m + 1) * x - a) is at least window_lift_floor, exactly. Counts up to 2^52, windows from
// one ulp to 2^40 ulps wide, values whose threshold rounds by nearly half an ulp.
TEST(BoundsWindow, LiftFloorBelowEveryTopItemsLift) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200000; ++round) {
    const std::int64_t m = tight_count(rng, 52);
    const int e = static_cast<int>(rng() % 40) - 20;
    const double a = round % 2 == 0 ? with_mantissa(tight_mantissa(rng), e)
                                    : value_near_half_ulp(rng, with_mantissa(rng() % 4, e), m);
    const double top = a / static_cast<double>(m);
    // x a few ulps or up to 2^40 of them below top, y at top or as far above.
    const double ulp = top - down(top);
    const double span = std::ldexp(1.0, static_cast<int>(rng() % 41));
    const double x =
        top - ulp * std::ceil(span * (0.5 + 0.5 * static_cast<double>(rng() >> 11) * 0x1p-53));
    const double y = top + ulp * std::floor(span * static_cast<double>(rng() >> 11) * 0x1p-53);
    if (!(x > 0.0 && x < top && top <= y)) continue;
    const auto w = static_cast<std::uint64_t>(1 + rng() % 3);
    const double least_w = static_cast<double>(1 + rng() % w);
    const double most_wa =
        static_cast<double>(w) * a * (1.0 + 0x1p-50) + (rng() % 2 == 0 ? 0.0 : a);
    const double floor = window_lift_floor(x, y, least_w, most_wa);
    if (!(floor > -kInf)) continue;  // it proves nothing
    ExactSum lift;                   // w * ((m + 1) * x - a) - floor
    lift.add(x, w * static_cast<std::uint64_t>(m + 1));
    lift.sub(a, w);
    lift.sub(floor);
    ASSERT_GE(lift.sign(), 0) << show("a", a) << show("m", m) << show("x", x) << show("y", y)
                              << show("w", static_cast<std::int64_t>(w)) << show("floor", floor);
  }
}

// ---------------------------------------------------------------------------------------------
// F1, the per-item floor: after item i's entry of reduced count k + 1, each later t gives
// K(t) * t >= k' * fl(a / k') for the k' <= k whose threshold it has passed, and that is at least
// a * (1 - 2^-53). Exactly: k * fl(a / k) - a + a * 2^-53 >= 0.

bool floor_holds(double a, std::int64_t k, int floor_shift) {
  ExactSum s;
  s.add(a / static_cast<double>(k), static_cast<std::uint64_t>(k));
  s.sub(a);
  s.add(a, 1, floor_shift);
  return s.sign() >= 0;
}

TEST(BoundsFloor, ItemPartAtLeastItsFloor) {
  std::mt19937_64 rng(53);
  for (int round = 0; round < 200000; ++round) {
    const std::int64_t k = tight_count(rng, 40);
    const int e = static_cast<int>(rng() % 120) - 60;
    const double a = round % 2 == 0 ? with_mantissa(tight_mantissa(rng), e)
                                    : value_near_half_ulp(rng, with_mantissa(rng() % 4, e), k);
    ASSERT_TRUE(floor_holds(a, k, -53)) << show("a", a) << show("k", k);
  }
}

// Single item cases where fl(k * fl(a / k)) is the double below a: ans = a is lowered by that
// candidate, so the floors must not call ans final. With the floor a * (1 - 2^-54) they would
// (add_floors with its 2^-53 halved).
struct FloorRow {
  double a;
  std::int64_t k;
};

const FloorRow kFloorRows[] = {
    {0x1.75a578b91204ap-3, 41826}, {0x1.a3a06f626e53cp-5, 48502},  {0x1.6905a2946cf31p-11, 88318},
    {0x1.bd789b8c57b41p-1, 23784}, {0x1.6ea09c6b9cfa2p+14, 43881},
};

// The floors call ans final at lo = fl(a / (k + 1)) only if no later candidate lowers it: with
// ans just above the candidate fl((w * k + unit) * fl(a / k)), they must not.
void expect_not_final(double a, std::int64_t k, std::int64_t w, std::int64_t unit) {
  const double t = a / static_cast<double>(k);
  const double cand = static_cast<double>(w * k + unit) * t;
  const double ans = up(cand);
  const double lo = a / static_cast<double>(k + 1);
  const double f = rate_for(a, k, ans);
  const Position pos({Item{a, w, k}}, f, w * (k + 1) + unit, unit);
  const Bound bound(f, ans);
  EXPECT_FALSE(ans_is_final(pos, bound, lo))
      << show("a", a) << show("k", k) << show("w", w) << show("unit", unit) << show("ans", ans);
}

TEST(BoundsFloor, FinalOnlyWhenNoCandidateLowersAns) {
  for (const FloorRow& r : kFloorRows) {
    // The row is tight: the halved floor is above the exact part.
    EXPECT_FALSE(floor_holds(r.a, r.k, -54)) << show("a", r.a) << show("k", r.k);
    expect_not_final(r.a, r.k, 1, 0);
  }
  std::mt19937_64 rng(54);
  for (int round = 0; round < 20000; ++round) {
    const std::int64_t k = tight_count(rng, 30);
    const double edge = with_mantissa(rng() % 4, static_cast<int>(rng() % 40) - 20);
    const double a = value_near_half_ulp(rng, edge, k);
    const auto w = static_cast<std::int64_t>(1 + (round % 3 == 0 ? rng() % 5 : 0));
    const auto unit = static_cast<std::int64_t>(round % 5 == 0 ? rng() % 3 : 0);
    expect_not_final(a, k, w, unit);
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// F5, the sixteenth-of-a-binade floor: a threshold t in [2^e * s, top) errs by at most ulp(t) / 2
// <= 2^-53 * t / s, so k * fl(a / k) >= a * (1 - 2^-53 / s).

// s = (16 + j) / 16 for the sixteenth of t.
std::uint64_t sixteenths(double t) {
  return static_cast<std::uint64_t>(sixteenth_of(t).mantissa * 16.0);
}

TEST(BoundsSixteenth, PieceHoldsItsThresholdAndBoundsItsRounding) {
  std::mt19937_64 rng(16);
  for (int round = 0; round < 200000; ++round) {
    const int e = static_cast<int>(rng() % 1800) - 900;
    const auto j = static_cast<double>(rng() % 17);  // 16: the next binade's edge
    double t = std::ldexp(1.0 + j / 16.0, e);
    const int steps = static_cast<int>(rng() % 7) - 3;
    for (int i = 0; i < steps; ++i) t = up(t);
    for (int i = 0; i > steps; --i) t = down(t);
    if (round % 4 == 0) t = with_mantissa(rng() >> 12, e);
    const Sixteenth piece = sixteenth_of(t);
    const int b = std::ilogb(t);
    const double bottom = std::ldexp(piece.mantissa, b);
    ASSERT_TRUE(bottom <= t && t < piece.top && piece.top - bottom == std::ldexp(0x1p-4, b))
        << show("t", t) << show("mantissa", piece.mantissa) << show("top", piece.top);
    const std::uint64_t s16 = sixteenths(t);
    ASSERT_TRUE(s16 >= 16 && s16 < 32 && static_cast<double>(s16) == piece.mantissa * 16.0)
        << show("t", t);
    // Both neighbours within 2^-52 * t / s: a real that rounds to t is within half of that.
    for (const double n : {up(t), down(t)}) {
      ExactSum s;
      s.add(t, 16, -52);
      s.sub(std::fabs(n - t), s16);
      ASSERT_GE(s.sign(), 0) << show("t", t) << show("neighbour", n);
    }
  }
}

// s * k * fl(a / k) - s * a + a * 2^-53 >= 0, in sixteenths, with s the mantissa of t's
// sixteenth (`share` in 2^-63 units of a: 1024 is 2^-53).
bool piece_floor_of(double a, std::int64_t k, std::uint64_t s16, std::uint64_t share) {
  ExactSum s;
  s.add(a / static_cast<double>(k), static_cast<std::uint64_t>(k) * s16);
  s.sub(a, s16);
  s.add(a, 16 * share, -63);
  return s.sign() >= 0;
}

TEST(BoundsSixteenth, ThresholdPartAtLeastThePieceFloor) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 200000; ++round) {
    const std::int64_t k = tight_count(rng, 40);
    const int e = static_cast<int>(rng() % 120) - 60;
    const double edge = std::ldexp(1.0 + static_cast<double>(rng() % 16) / 16.0, e);
    const double a = value_near_half_ulp(rng, edge, k);
    const double t = a / static_cast<double>(k);
    ASSERT_TRUE(piece_floor_of(a, k, sixteenths(t), 1024))
        << show("a", a) << show("k", k) << show("t", t);
  }
}

// Single item cases where the piece's lowest candidate is the double below a and a * (1 - 2^-53
// / s) rounds below a, but a * (1 - 2^-54 / s) does not: a floor with half the rounding's
// allowance (rounding_share's 1024 halved, or the lone floor's half ulp) skips the candidate.
const FloorRow kPieceRows[] = {
    {0x1.d9a9135d5afb2p+8, 919},  {0x1.a7721cdcbc394p-14, 645}, {0x1.604951bc70ebep-17, 602},
    {0x1.b6c20df4f9ef2p+7, 1299}, {0x1.ca8f7c8247e3cp-4, 1187}, {0x1.b753a8b15f43dp+15, 1735},
    {0x1.58b1ae4bd5de9p+7, 1265}, {0x1.8e5a567717014p+5, 1409},
};

// Takes a single item alone, its own roundings bounded step by step, over its entries up to hi
// (its next one fl(a / k)) from ans0 and compares its ans with the exact sweep of the same
// entries.
void expect_single_item_epoch(double a, std::int64_t k, std::int64_t w, std::int64_t unit,
                              double ans0, double hi) {
  const std::int64_t k_bot = first_m_at_or_below(a, hi, 1.0 / hi, k);
  double want = ans0;
  for (std::int64_t kk = k; kk >= k_bot; --kk) {
    want = std::min(want, static_cast<double>(w * kk + unit) * (a / static_cast<double>(kk)));
  }
  const double f = rate_for(a, k, ans0);
  Position pos({Item{a, w, k}}, f, w * (k + 1) + unit, unit);
  Bound bound(f, ans0);
  take_lone(pos, bound, 0, hi);
  EXPECT_TRUE(bound.ans() == want)
      << show("a", a) << show("k", k) << show("w", w) << show("unit", unit) << show("ans0", ans0)
      << show("hi", hi) << "ans " << describe(bound.ans()) << ", exact " << describe(want);
}

TEST(BoundsSixteenth, SingleItemEpochTakesEveryLoweringCandidate) {
  for (const FloorRow& r : kPieceRows) {
    const Sixteenth piece = sixteenth_of(r.a / static_cast<double>(r.k));
    // The row is tight: a * (1 - 2^-54 / s) rounds to a (with 2^-54 / s rounded up to 2^-63
    // units), above the piece's lowest candidate.
    const std::uint64_t s16 = sixteenths(r.a / static_cast<double>(r.k));
    ExactSum halved;
    halved.add(r.a);
    halved.sub(r.a, (8192 + s16 - 1) / s16, -63);
    double lowest = kInf;
    for (std::int64_t k = r.k; r.a / static_cast<double>(k) < piece.top; --k) {
      lowest = std::min(lowest, static_cast<double>(k) * (r.a / static_cast<double>(k)));
    }
    EXPECT_TRUE(rounds_at_or_above(halved, r.a) && lowest < r.a) << show("a", r.a);
    expect_single_item_epoch(r.a, r.k, 1, 0, r.a, down(piece.top));
  }
  std::mt19937_64 rng(18);
  for (int round = 0; round < 3000; ++round) {
    const std::int64_t k = 2 + static_cast<std::int64_t>(rng() % 3000);
    const int e = static_cast<int>(rng() % 80) - 40;
    const double edge = std::ldexp(1.0 + static_cast<double>(rng() % 16) / 16.0, e);
    const double a = value_near_half_ulp(rng, edge, k);
    const auto w = static_cast<std::int64_t>(1 + (round % 4 == 0 ? rng() % 4 : 0));
    const auto unit = static_cast<std::int64_t>(round % 6 == 0 ? rng() % 3 : 0);
    const Sixteenth piece = sixteenth_of(a / static_cast<double>(k));
    const double hi = round % 3 == 0 ? piece.top * (1.0 + 0x1p-3) : down(piece.top);
    // ans at a, just above the piece's lowest candidate, or at the candidate of T_k.
    double ans0 = static_cast<double>(w) * a;
    if (round % 3 == 1) {
      ans0 = kInf;
      for (std::int64_t kk = k; a / static_cast<double>(kk) < piece.top && kk >= 1; --kk) {
        ans0 = std::min(ans0, static_cast<double>(w * kk + unit) * (a / static_cast<double>(kk)));
      }
      ans0 = up(ans0);
    }
    expect_single_item_epoch(a, k, w, unit, ans0, hi);
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// next_below: fl(1 / max fl(m * fl(1 / a))) * (1 - 2^-50) lies below every item's next
// threshold fl(a / m).

struct NextRow {
  double a;
  std::int64_t m;
};

// With 2^-52 in place of 2^-50, next_below lands on the threshold itself.
const NextRow kNextRows[] = {
    {0x1.0000000000001p-10, 26548317168},
    {0x1.54b7446292343p+16, 33554431},
    {0x1.9eb8e292c20ecp-7, 68719476738},
};

void expect_below_next(const std::vector<Item>& items) {
  std::int64_t sbor = 0;
  for (const Item& it : items) sbor += it.w() * (it.m() + 1);
  const Position pos(items, 1.0, sbor, 0);
  for (const Item& it : items) {
    const double t = it.a / static_cast<double>(it.m());
    EXPECT_LT(pos.next_below(), t)
        << show("a", it.a) << show("m", it.m()) << show("next_below", pos.next_below());
  }
}

TEST(BoundsNextBelow, BelowEveryNextThreshold) {
  for (const NextRow& r : kNextRows) expect_below_next({Item{r.a, 1, r.m}});
  std::mt19937_64 rng(50);
  for (int round = 0; round < 100000; ++round) {
    std::vector<Item> items;
    const std::size_t n = 1 + rng() % 3;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = with_mantissa(tight_mantissa(rng), static_cast<int>(rng() % 40) - 20);
      const std::int64_t m = tight_count(rng, 40);
      items.push_back({a, 1, m});
    }
    expect_below_next(items);
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Buckets::surely_at_or_above: s >= fl(fl(ans * U) * (1 + 2^-50)) must make fl(s * lower(j)) >=
// ans.

struct SurelyRow {
  double lo;
  double hi;
  std::size_t buckets;
  std::size_t j;
  double s;
  double ans;
};

// Without the factor (1 + 2^-50) the shortcut would pass these, where fl(s * lower(j)) < ans.
const SurelyRow kSurelyRows[] = {
    {0x1.742e2fa6aa0a4p+9, 0x1.79fa60ff953c4p+9, 660, 302, 0x1.09cp+10, 0x1.851608bbc2e31p+19},
    {0x1.c668082322c8ap+10, 0x1.f944dcbb9daeap+10, 632, 453, 0x1.b01863daba8p+47,
     0x1.9d4fd312f5248p+58},
};

void expect_surely(const Buckets& b, double lo, double hi, std::size_t buckets, std::size_t j,
                   double s, double ans) {
  if (!b.surely_at_or_above(s, j, ans)) return;
  EXPECT_GE(s * b.lower(j), ans) << show("lo", lo) << show("hi", hi)
                                 << show("buckets", static_cast<std::int64_t>(buckets))
                                 << show("j", static_cast<std::int64_t>(j)) << show("s", s)
                                 << show("ans", ans);
}

TEST(BoundsBuckets, SurelyAtOrAboveOnlyWhereTheProductIs) {
  for (const SurelyRow& r : kSurelyRows) {
    Buckets b;
    b.reset(r.lo, r.hi, r.buckets);
    // The row is tight: the shortcut without its factor would pass it.
    const double u = 1.0 / r.lo - static_cast<double>(r.j) *
                                      ((1.0 / r.lo - 1.0 / r.hi) / static_cast<double>(r.buckets));
    EXPECT_TRUE(r.s >= r.ans * u && r.s * b.lower(r.j) < r.ans) << show("ans", r.ans);
    expect_surely(b, r.lo, r.hi, r.buckets, r.j, r.s, r.ans);
  }
  std::mt19937_64 rng(60);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 20000; ++round) {
    const double lo = std::ldexp(1.0 + unit(rng), static_cast<int>(rng() % 120) - 60);
    const double hi = lo * (1.0 + std::ldexp(unit(rng), -static_cast<int>(rng() % 24)));
    if (!(hi > lo)) continue;
    const std::size_t buckets = 1 + rng() % 2000;
    Buckets b;
    b.reset(lo, hi, buckets);
    const std::size_t j = rng() % buckets;
    const double w = (1.0 / lo - 1.0 / hi) / static_cast<double>(buckets);
    const double u = 1.0 / lo - static_cast<double>(j) * w;
    const double s = std::floor(std::ldexp(1.0 + unit(rng), static_cast<int>(rng() % 52) + 1));
    // ans from the largest the shortcut can pass upward: a few ulps around s / u.
    double ans = s / u;
    for (int i = 0; i < 6; ++i) ans = down(ans);
    for (int i = 0; i < 12; ++i, ans = up(ans)) expect_surely(b, lo, hi, buckets, j, s, ans);
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Buckets::place: every threshold is given the bucket j that holds it, lower(j) < t <=
// lower(j + 1) (hi for the last), whether the fixed-point walk places it or the margin sends it
// to an exact division.

struct PlaceRow {
  double lo;
  double hi;
  std::size_t buckets;
  double a;
};

// Each is misplaced by the fixed-point walk with a weaker margin: none at all (the first), a
// quarter of it (the second and third), its 15 * 2^-53 * u_hi / w taken as 2^-53 * u_hi / w (the
// fourth and fifth), its drift (1 + kRun / 2) * 2^-32 as (1 + kRun / 8) * 2^-32 (the third and
// sixth), or the factor 2 dropped with the drift halved (the seventh).
const PlaceRow kPlaceRows[] = {
    {0x1.a91a59e0afa2p-65, 0x1.acf0a4a8d6436p-65, 3, 0x1.84e666bb7a609p-53},
    {0x1.e8eb6bb312e08p+13, 0x1.f68f123610f28p+13, 28, 0x1.4a3d4d7a3f8cap+25},
    {0x1.d30908bde4edp+34, 0x1.dd35b7e90ed5cp+34, 52, 0x1.d3157fb20ad7bp+46},
    {0x1.6691c76c0a0f1p-61, 0x1.6692c679832acp-61, 85071, 0x1.71c6d6cc48ef8p-50},
    {0x1.b155a51c7ebe3p+37, 0x1.b155abaff9eecp+37, 77297, 0x1.573294b0a17dep+47},
    {0x1.4067d3f111e05p+32, 0x1.4d1c8d2ef0668p+32, 38, 0x1.fd532b04abd79p+43},
    {0x1.0c2ad683cb8efp+59, 0x1.131a7daef244cp+59, 17, 0x1.4d6e893b4ddd9p+70},
};

// The thresholds of a that lie in (lo, hi], placed, each checked against the boundaries.
void expect_placed(double lo, double hi, std::size_t buckets, double a) {
  Buckets b;
  b.reset(lo, hi, buckets);
  const std::int64_t big = std::int64_t{1} << 52;
  const std::int64_t m_lo = first_m_at_or_below(a, hi, 1.0 / hi, big);
  const std::int64_t m_hi = first_m_at_or_below(a, lo, 1.0 / lo, big) - 1;
  if (m_hi < m_lo || m_hi - m_lo > 100000) return;
  const Item it{a, 1, m_hi};
  std::int64_t next = m_hi;
  b.place(it, 1.0 / it.a, m_hi, m_lo, [&](std::size_t j, std::int64_t m) {
    EXPECT_EQ(m, next);
    --next;
    const double t = a / static_cast<double>(m);
    const double top = j + 1 < buckets ? b.lower(j + 1) : hi;
    const bool holds = j < buckets && b.lower(j) < t && t <= top;
    EXPECT_TRUE(holds) << show("lo", lo) << show("hi", hi)
                       << show("buckets", static_cast<std::int64_t>(buckets)) << show("a", a)
                       << show("m", m) << show("t", t) << show("j", static_cast<std::int64_t>(j));
    return holds;
  });
}

TEST(BoundsBuckets, PlaceFindsTheBucketThatHoldsEachThreshold) {
  for (const PlaceRow& r : kPlaceRows) expect_placed(r.lo, r.hi, r.buckets, r.a);
  std::mt19937_64 rng(70);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 4000; ++round) {
    const double lo = std::ldexp(1.0 + unit(rng), static_cast<int>(rng() % 200) - 100);
    // Narrow epochs with many buckets make u_hi / w large: the placement's errors grow with it.
    const double hi = lo * (1.0 + std::ldexp(1.0 + unit(rng), -static_cast<int>(4 + rng() % 24)));
    if (!(hi > lo)) continue;
    const std::size_t buckets = 1 + rng() % (round % 2 == 0 ? 64 : 100000);
    Buckets b;
    b.reset(lo, hi, buckets);
    // A value with one threshold on or within an ulp or two of a boundary, and its other
    // thresholds wherever they fall.
    const std::size_t j = 1 + rng() % std::max<std::size_t>(1, buckets - 1);
    const double edge = j < buckets ? b.lower(j) : hi;
    const std::int64_t m = 1 + static_cast<std::int64_t>(rng() % 4096);
    double a = edge * static_cast<double>(m);
    const int steps = static_cast<int>(rng() % 9) - 4;
    for (int i = 0; i < steps; ++i) a = up(a);
    for (int i = 0; i > steps; --i) a = down(a);
    expect_placed(lo, hi, buckets, a);
    if (HasFailure()) return;
  }
}

// Buckets::add_weights4: four items' weights in the same buckets as place gives them one by
// one, whether their walks go in step or not. Each case is an epoch and four neighbouring values
// from a base, one of them with a threshold on or within an ulp or two of a boundary, so that
// the walks in step divide it out; the neighbours' steps differ by a few, or by many (the spread).
void expect_weighed_as_placed(double lo, double hi, std::size_t buckets, const double* a,
                              const std::int64_t* w) {
  Buckets b;
  b.reset(lo, hi, buckets);
  const std::int64_t big = std::int64_t{1} << 52;
  Item items[4];
  double inv_a[4];
  std::int64_t m_hi[4];
  std::int64_t m_lo[4];
  std::vector<std::int64_t> want(buckets, 0);
  for (int j = 0; j < 4; ++j) {
    m_lo[j] = first_m_at_or_below(a[j], hi, 1.0 / hi, big);
    m_hi[j] = first_m_at_or_below(a[j], lo, 1.0 / lo, big) - 1;
    if (m_hi[j] < 1 || m_hi[j] - m_lo[j] > 100000) return;
    items[j] = Item{a[j], w[j], m_hi[j]};
    inv_a[j] = 1.0 / a[j];
    if (m_hi[j] < m_lo[j]) continue;
    b.place(items[j], inv_a[j], m_hi[j], m_lo[j], [&](std::size_t k, std::int64_t) {
      want[k] += w[j];
      return true;
    });
  }
  std::vector<std::int64_t> got(buckets, 0);
  b.add_weights4(items, inv_a, m_hi, m_lo, got.data());
  for (std::size_t k = 0; k < buckets; ++k) {
    ASSERT_EQ(got[k], want[k]) << "bucket " << k << show("lo", lo) << show("hi", hi)
                               << show("buckets", static_cast<std::int64_t>(buckets))
                               << show("a0", a[0]) << show("a1", a[1]) << show("a2", a[2])
                               << show("a3", a[3]);
  }
}

TEST(BoundsBuckets, WeighsFourItemsAsPlaceDoesOneByOne) {
  std::mt19937_64 rng(71);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 2000; ++round) {
    const double lo = std::ldexp(1.0 + unit(rng), static_cast<int>(rng() % 200) - 100);
    const double hi = lo * (1.0 + std::ldexp(1.0 + unit(rng), -static_cast<int>(4 + rng() % 20)));
    if (!(hi > lo)) continue;
    const std::size_t buckets = 1 + rng() % (round % 2 == 0 ? 64 : 100000);
    Buckets b;
    b.reset(lo, hi, buckets);
    // Each value has about base * (1 / lo - 1 / hi) thresholds in the epoch: from a few to a few
    // hundred.
    const double per = std::ldexp(1.0 + unit(rng), static_cast<int>(rng() % 9));
    const double base = per / (1.0 / lo - 1.0 / hi);
    const double spread = round % 3 == 0 ? 0.5 : 0x1p-20;
    double a[4];
    std::int64_t w[4];
    for (int j = 0; j < 4; ++j) {
      a[j] = base * (1.0 + spread * unit(rng));
      w[j] = 1 + static_cast<std::int64_t>(rng() % 5);
    }
    // One threshold of one value on or beside a boundary.
    const std::size_t edge_bucket = 1 + rng() % std::max<std::size_t>(1, buckets - 1);
    const double edge = edge_bucket < buckets ? b.lower(edge_bucket) : hi;
    const int lane = static_cast<int>(rng() % 4);
    const double m = std::max(1.0, std::round(a[lane] / edge));
    a[lane] = edge * m;
    const int steps = static_cast<int>(rng() % 9) - 4;
    for (int i = 0; i < steps; ++i) a[lane] = up(a[lane]);
    for (int i = 0; i > steps; --i) a[lane] = down(a[lane]);
    expect_weighed_as_placed(lo, hi, buckets, a, w);
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// PhaseBound::at: a lower bound, at the double phase fr, of gain * (top - fr) - drop. Where the
// product nearly cancels the drop, its rounding (2^-53 of the product, about the drop) is not
// covered by the factor (1 - 2^-50): the bound holds with the drop counted as drop * (1 - 2^-52),
// and exactly wherever the drop is at most half the product.

// The sign of gain * (top - fr) - drop * (1 - 2^-drop_shift) - v, exactly; drop_shift 0 counts
// the whole drop.
int at_slack_sign(double gain, double top, double fr, double drop, int drop_shift, double v) {
  // gain = g * 2^(ge - 53) with g an integer below 2^53.
  int ge = 0;
  const double gm = std::frexp(gain, &ge);
  const auto g = static_cast<std::uint64_t>(std::ldexp(gm, 53));
  ExactSum s;
  s.add(std::ldexp(top, ge - 53), g);
  s.sub(std::ldexp(fr, ge - 53), g);
  s.sub(drop);
  if (drop_shift != 0) s.add(drop, 1, -drop_shift);
  s.sub(v);
  return s.sign();
}

struct AtRow {
  double gain;
  double top;
  double fr;
  double drop;
};

// Above gain * (top - fr) - drop, with the drop at most half the product, once the factor (1 -
// 2^-50) is dropped (the first), or taken as (1 - 2^-51) (the second) or (1 - 2^-52) (the third):
// the roundings of top - fr, the product and the difference, the last doubled by the drop.
const AtRow kAtRows[] = {
    {0x1.90205612a5bc7p+17, 0x1.ffffffcp-1, 0x1.169759ee18001p-4, 0.0},
    {0x1.e0caf269febd9p+5, 0x1.ffffffffffcp-1, 0x1.b41b5b8b28001p-2, 0x1.fe6911cba47cdp+3},
    {0x1.ffffffffffff6p+15, 0x1.ffffffffep-1, 0x1.aa8decd4a0001p-5, 0x1.c0da8bc71b1abp+14},
};

void expect_at(const PhaseBound& bound, double fr, bool exact_claim) {
  const double v = bound.at(fr);
  const std::string what = show("lo_cut", bound.lo_cut) + show("gain", bound.gain) +
                           show("top", bound.top) + show("drop", bound.drop) + show("fr", fr) +
                           show("at", v);
  if (!(fr > bound.lo_cut)) {
    EXPECT_EQ(v, 0.0) << what;
    return;
  }
  EXPECT_GE(at_slack_sign(bound.gain, bound.top, fr, bound.drop, 52, v), 0) << what;
  if (exact_claim) {
    EXPECT_GE(at_slack_sign(bound.gain, bound.top, fr, bound.drop, 0, v), 0) << what;
  }
}

TEST(BoundsPhase, AtNeverAboveItsBound) {
  for (const AtRow& r : kAtRows) expect_at({0.0, r.gain, r.top, r.drop}, r.fr, true);
  std::mt19937_64 rng(80);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 200000; ++round) {
    const double lo_cut = std::ldexp(std::floor(unit(rng) * 0x1p40), -41);
    const double top = 1.0 - std::ldexp(1.0, -20 - static_cast<int>(rng() % 30));
    const double gain = with_mantissa(tight_mantissa(rng), static_cast<int>(rng() % 60) - 30);
    double fr = lo_cut + (top - lo_cut) * unit(rng);
    if (round % 3 == 0) fr = down(top) - std::ldexp(unit(rng), -10 - static_cast<int>(rng() % 40));
    if (round % 7 == 0) fr = up(lo_cut);
    const double product = gain * (top - fr);
    double drop = 0.0;
    switch (round % 4) {
      case 1:
        drop = product * unit(rng) * 0.5;
        break;
      case 2:  // nearly cancels the product
        drop = product * (1.0 - std::ldexp(unit(rng), -static_cast<int>(rng() % 50)));
        break;
      case 3:
        drop = product * unit(rng);
        break;
      default:
        break;
    }
    const bool small_drop = at_slack_sign(gain, top, fr, 0.0, 0, 2.0 * drop) >= 0;
    expect_at({lo_cut, gain, top, drop}, fr, small_drop);
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// FixedPhaseBound: k - min(Q >> 12, k) units of 2^-20, at step r of a run, must be at most top -
// frac(x0 - r * per) at the exact phase, and nothing where that phase is at or below lo_cut.
// Phases are exact 64-bit fractions: x0 in [1, 2) and per below 2^-7 carry at most 64 fraction
// bits.

struct FixedRow {
  double x0;
  double per;
  double lo_cut;
  double top;
  std::size_t span;
};

// Above the bound at the exact phase once k is not one less than the units between the cut and
// the top (the first), once e is dropped from the cut (the second) or from the top (the third).
const FixedRow kFixedRows[] = {
    {0x1.a4c18c06ed2dep+0, 0x1.825190000002p-13, 0x1.9455cef0d6p-2, 0x1.fffffffcp-1, 1024},
    {0x1.3ccf5248012a6p+0, 0x1.24a021ffffffcp-10, 0x1.c42fce5534p-3, 0x1.17c54737p-2, 32},
    {0x1.3495281b3af3p+0, 0x1.826f9a000000cp-10, 0x1.f38994068cp-3, 0x1.fffffp-1, 1024},
};

std::string fixed_case(const FixedRow& r, std::size_t step) {
  return show("x0", r.x0) + show("per", r.per) + show("lo_cut", r.lo_cut) + show("top", r.top) +
         show("span", static_cast<std::int64_t>(r.span)) +
         show("r", static_cast<std::int64_t>(step));
}

void expect_fixed_bound(const FixedRow& r) {
  const PhaseBound bound{r.lo_cut, 1.0, r.top, 0.0};
  FixedPhaseBound fixed;
  if (!fixed.make(bound, r.x0, r.per)) return;
  std::vector<std::uint32_t> acc(r.span, 0);
  add_phase_mins(acc.data(), r.span, &fixed.term, 1);
  const auto x_fx = static_cast<std::uint64_t>((r.x0 - 1.0) * 0x1p64);
  const auto per_fx = static_cast<std::uint64_t>(r.per * 0x1p64);
  const auto cut_fx = static_cast<u128>(r.lo_cut * 0x1p64);
  const auto top_fx = static_cast<u128>(std::ldexp(r.top, 32)) << 32;  // top has 53 bits
  for (std::size_t step = 0; step < r.span; ++step) {
    const std::uint64_t phase = x_fx - static_cast<std::uint64_t>(step) * per_fx;
    const std::uint32_t got = fixed.term.k - acc[step];
    if (got == 0) continue;
    ASSERT_GT(phase, cut_fx) << fixed_case(r, step);
    ASSERT_LE(static_cast<u128>(got) << 44, top_fx - phase) << fixed_case(r, step);
  }
}

TEST(BoundsPhase, FixedBoundBelowTheBoundAtTheExactPhase) {
  for (const FixedRow& r : kFixedRows) expect_fixed_bound(r);
  std::mt19937_64 rng(90);
  constexpr double e = 0x1p-22;
  for (int round = 0; round < 3000; ++round) {
    FixedRow r{};
    r.span = round % 2 == 0 ? FixedPhaseBound::kMostSpan : 1 + rng() % 64;
    r.lo_cut = std::ldexp(static_cast<double>(rng() >> 24), -41);  // [0, 0.5), 40 bits
    const auto cut = static_cast<std::int64_t>((r.lo_cut + e) * 0x1p32) + 2;
    // A top whose fixed-point form lies a whole number of units above the cut, so that k's
    // rounding is at its tightest, or anywhere.
    const std::int64_t units = 16 + static_cast<std::int64_t>(rng() % (std::uint64_t{1} << 19));
    const double rest = static_cast<double>(rng() % 8) / 8.0;
    r.top = (static_cast<double>(cut + units * 4096 + 1) + rest) * 0x1p-32 + e;
    if (round % 3 == 0) r.top = 1.0 - std::ldexp(1.0, -20 - static_cast<int>(rng() % 30));
    if (!(r.top <= 1.0)) continue;
    // A step whose fixed-point form rounds by nearly half a unit, up or down, so that the phases
    // drift from the exact ones as fast as they can.
    const std::uint64_t low = (std::uint64_t{1} << 31) +
                              (rng() % 2 == 0 ? 16 : -16) * static_cast<std::uint64_t>(rng() % 4);
    const std::uint64_t per_fx = ((rng() >> 40) << 32) + low;
    r.per = std::ldexp(static_cast<double>(per_fx), -64);
    // x0 with the phase at some step near the cut or near the top, or anywhere.
    const auto at = static_cast<std::uint64_t>(rng() % r.span);
    std::uint64_t target = rng();
    if (round % 4 == 1) target = static_cast<std::uint64_t>(r.lo_cut * 0x1p64) - (rng() >> 30);
    if (round % 4 == 2) target = static_cast<std::uint64_t>((r.top - e) * 0x1p64) - (rng() >> 22);
    const std::uint64_t x_fx =
        (target + at * static_cast<std::uint64_t>(r.per * 0x1p64)) & ~std::uint64_t{0xfff};
    r.x0 = 1.0 + std::ldexp(static_cast<double>(x_fx), -64);
    expect_fixed_bound(r);
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// FixedPhaseSum::limit: where acc[r] <= limit(need, g), g * 2^-20 * (k_sum - acc[r]) - the drops
// must reach need, exactly.

struct LimitRow {
  double need;
  double g;
  double drop;  // each item's
  std::size_t items;
};

// Short of need once limit keeps floor(units) instead of floor(units) + 2 below k_sum (the first
// two), or once it drops both the factors and one of the two (the last two). Each item is
// PhaseBound{0.25, g, 1 - 2^-30, drop}.
const LimitRow kLimitRows[] = {
    {0x1.7bbe3c5e4a2bbp-10, 0x1.f30567547a34cp-15, 0x1.b7e1e3ea0b814p-40, 39},
    {0x1.cad2a240ab3fp-8, 0x1.b7c8aabd2e11cp-9, 0x0p+0, 7},
    {0x1.5cbf035bc7c7p-15, 0x1.a534675596366p-16, 0x1.58c191ecc3ba7p-20, 29},
    {0x1.c0987816f62d8p+26, 0x1.3350f7c348455p+25, 0x1.4227238ac0e82p+22, 7},
};

void expect_limit(double need, double g, const std::vector<PhaseBound>& bounds) {
  std::uint32_t acc[1];
  FixedPhaseSum sum(acc, 1);
  std::uint64_t k_sum = 0;
  std::vector<double> drops;
  for (const PhaseBound& b : bounds) {
    FixedPhaseBound fixed;
    if (!fixed.make(b, 1.5, 0.25)) continue;
    ASSERT_TRUE(sum.add(b, 1.5, 0.25));
    k_sum += fixed.term.k;
    drops.push_back(b.drop);
  }
  const std::int64_t limit = sum.limit(need, g);
  if (limit < 0) return;
  ExactSum s;
  s.add(g, k_sum - static_cast<std::uint64_t>(limit), -20);
  for (const double d : drops) s.sub(d);
  s.sub(need);
  EXPECT_GE(s.sign(), 0) << show("need", need) << show("g", g)
                         << show("items", static_cast<std::int64_t>(drops.size()))
                         << show("drop", drops.empty() ? 0.0 : drops[0]) << show("limit", limit);
}

TEST(BoundsPhase, LimitProvesNeed) {
  for (const LimitRow& r : kLimitRows) {
    expect_limit(r.need, r.g,
                 std::vector<PhaseBound>(r.items, PhaseBound{0.25, r.g, 1.0 - 0x1p-30, r.drop}));
  }
  std::mt19937_64 rng(100);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 20000; ++round) {
    const double g = with_mantissa(tight_mantissa(rng), static_cast<int>(rng() % 80) - 40);
    std::vector<PhaseBound> bounds(1 + rng() % 40);
    for (PhaseBound& b : bounds) {
      b.lo_cut = std::ldexp(std::floor(unit(rng) * 0x1p30), -31);
      b.top = 1.0 - std::ldexp(1.0, -20 - static_cast<int>(rng() % 30));
      b.gain = g * (1.0 + unit(rng));
      b.drop = round % 3 == 0 ? 0.0 : g * std::ldexp(unit(rng), -static_cast<int>(rng() % 60));
    }
    // need at a whole number of units less the drops, give or take an ulp or two, or anywhere.
    const double n_units = std::floor(unit(rng) * 0x1p20 * static_cast<double>(bounds.size()));
    double drops = 0.0;
    for (const PhaseBound& b : bounds) drops += b.drop;
    double need = g * 0x1p-20 * n_units - drops;
    if (round % 4 == 0) need = g * unit(rng) * static_cast<double>(bounds.size());
    const int steps = static_cast<int>(rng() % 5) - 2;
    for (int i = 0; i < steps; ++i) need = up(need);
    for (int i = 0; i > steps; --i) need = down(need);
    if (!(need > 0.0)) continue;
    expect_limit(need, g, bounds);
    if (HasFailure()) return;
  }
}

// F4', the periods of phases: betas near p / q (exactly as doubles, a few ulps off, or off by a
// relative 2^-44 to 2^-20) and some unrelated. Where phase_period finds a period, every move of
// the real phase over the block, j * (q * beta - P) for j < periods, is checked against the drift
// it gives, exactly: beta = M * 2^E, so q * M - P * 2^-E is an integer.
TEST(BoundsPeriod, DriftBoundsEveryMoveOverTheBlock) {
  std::mt19937_64 rng(112);
  std::size_t found = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::int64_t q0 = 1 + static_cast<std::int64_t>(rng() % 500);
    const std::size_t count = 1 + rng() % 4;
    std::vector<double> betas;
    for (std::size_t c = 0; c < count; ++c) {
      double b = static_cast<double>(1 + rng() % static_cast<std::uint64_t>(3 * q0)) /
                 static_cast<double>(q0);
      switch (rng() % 4) {
        case 0:
          for (std::uint64_t u = rng() % 3; u > 0; --u) b = std::nextafter(b, kInf);
          break;
        case 1:
          b *= 1.0 + std::ldexp(1.0, -20 - static_cast<int>(rng() % 25));
          break;
        case 2:
          if (rng() % 8 == 0) b = 0.5 + std::ldexp(static_cast<double>(rng() >> 11), -54);
          break;
        default:
          break;
      }
      betas.push_back(b);
    }
    const std::int64_t least = 1 + static_cast<std::int64_t>(rng() % 2000);
    std::vector<double> per;
    PhasePeriod period;
    if (!phase_period(
            count, [&](std::size_t c) { return betas[c]; }, 4096, 0x1p-16, 8, least, per, period)) {
      continue;
    }
    ++found;
    ASSERT_GE(period.periods, 8);
    ASSERT_GE(period.periods * period.q, least);
    // A block of any number of periods up to the most, as the anchor takes them.
    const std::int64_t periods =
        8 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(period.periods - 7));
    for (std::size_t c = 0; c < count; ++c) {
      int e = 0;
      const double mant = std::frexp(betas[c], &e);  // beta = mant * 2^e, 1/2 <= mant < 1
      const auto m = static_cast<std::int64_t>(std::ldexp(mant, 53));
      const int shift = 53 - e;  // beta = m * 2^-shift
      ASSERT_LT(shift, 100);
      const auto qm = static_cast<i128>(period.q) * m;
      const i128 unit = static_cast<i128>(1) << shift;
      const i128 p = (qm + unit / 2) / unit;  // nearest integer to q * beta, ties up
      i128 d = qm - p * unit;                 // (q * beta - p) * 2^shift, exactly
      if (d < 0) d = -d;
      // The largest move, (periods - 1) * |d| * 2^-shift, may not pass the block's drift less its
      // 2^-50, nor the room.
      const double move =
          std::ldexp(static_cast<double>(d * static_cast<i128>(periods - 1)), -shift);
      const double drift = block_drift(per[c], periods);
      EXPECT_LE(move * (1.0 + 0x1p-50), drift - 0x1p-50)
          << "round " << round << show("beta", betas[c]) << show("q", period.q)
          << show("periods", periods) << show("drift", drift);
      EXPECT_LE(move, 0x1p-16 / static_cast<double>(period.q))
          << "round " << round << show("beta", betas[c]) << show("q", period.q);
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(found, 100u) << "hardly a period found: the test shows little";
}

// A periodic block's rounds of steps, against a plain scan: every step from `first` down to k_far
// whose distance from first is one of the residues, in order, each once, over exhaustive small
// blocks, residue sets and round sizes.
TEST(BoundsPeriod, RoundsWalkEveryRiskyStepOnce) {
  for (std::int64_t q = 1; q <= 5; ++q) {
    for (std::uint32_t set = 1; set < (1u << q); ++set) {
      std::vector<std::int64_t> risky;
      for (std::int64_t r = 0; r < q; ++r) {
        if ((set >> r) & 1u) risky.push_back(r);
      }
      for (std::int64_t len = 1; len <= 23; ++len) {
        for (std::size_t per_round = 1; per_round <= 4; ++per_round) {
          const std::int64_t k = 100;
          const std::int64_t k_far = k - len + 1;
          std::vector<double> want;
          for (std::int64_t step = k; step >= k_far; --step) {
            const std::int64_t r = (k - step) % q;
            if ((set >> r) & 1u) want.push_back(static_cast<double>(step));
          }
          std::vector<double> got;
          std::vector<double> out(per_round * risky.size());
          std::int64_t first = k;
          for (int rounds = 0; first >= k_far && rounds < 1000; ++rounds) {
            const std::size_t count = periodic_round(first, k_far, q, risky, per_round, out.data());
            got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count));
          }
          ASSERT_EQ(got, want) << "q " << q << " residues " << set << " steps " << len
                               << " periods a round " << per_round;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velkarin::detail
