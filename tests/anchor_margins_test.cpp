// The rounding margins of the anchor's phase tests (anchor.cpp), each pinned by fixed cases that
// fail once the margin they name is taken away: an item's cut checked against exact arithmetic
// (ExactSum), and the anchor's take of a range against the reference's steps over it. The margins
// that no case can pin are named as slack beside them in anchor.cpp and anchor.hpp, with the
// reason. Every failure prints its case in hexfloat and %.17g.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "describe.hpp"
#include "doubles.hpp"
#include "range_oracle.hpp"
#include "sweep/anchor.hpp"
#include "sweep/exact_sum.hpp"
#include "sweep/first_at_or_below.hpp"
#include "sweep/item.hpp"
#include "sweep/phase_bounds.hpp"
#include "sweep/state.hpp"

namespace velkarin::detail {
namespace {

using velkarin::testing::describe;
using velkarin::testing::down;
using velkarin::testing::show;
using velkarin::testing::tight_mantissa;
using velkarin::testing::up;
using velkarin::testing::with_mantissa;

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------
// One item's cut (anchor_cut, F4): where the item's phase at step k lies inside the cut, w * (K(t)
// * t - b) >= delta for every t in [T_k, R_k), T_k = fl(a0 / k) and R_k = (a0 + delta / w0) / k,
// exactly. K(t) * t grows with t between the item's thresholds, so its least values there are at
// T_k and at the item's thresholds fl(b / m) below R_k.

struct CutRow {
  const char* margin;
  double a0;
  std::int64_t w0;
  double b;
  std::int64_t w;
  std::int64_t k;
  double delta;
};

// The phase, rounded down by nearly 2^-52 of phi, just under hi_cut once eta leaves out item.err.
const CutRow kCutRows[] = {
    {"eta: item.err", 0x1.000000000000cp+5, 2, 0x1.4d3200c23cbb5p+1, 1, 4195163,
     0x1.c89055b8252d5p-21},
    {"eta: item.err", 0x1.f0961370ff33p+0, 1, 0x1.2951b78b0c70bp-1, 1, 67110764,
     0x1.adb28ef175683p-27},
};

std::string cut_case(const CutRow& r, std::int64_t step) {
  return show("a0", r.a0) + show("w0", r.w0) + show("b", r.b) + show("w", r.w) + show("k", r.k) +
         show("step", step) + show("delta", r.delta);
}

// The first t in [T_k, R_k) where w * (K(t) * t - b) < delta, or 0 where there is none.
double first_short(const CutRow& r, std::int64_t step) {
  const double t_k = r.a0 / static_cast<double>(step);
  const auto w = static_cast<std::uint64_t>(r.w);
  const auto short_at = [&](double t, std::int64_t m) {
    ExactSum s;  // w * (m * t - b) - delta
    s.add(t, w * static_cast<std::uint64_t>(m));
    s.sub(r.b, w);
    s.sub(r.delta);
    return s.sign() < 0;
  };
  const std::int64_t m = first_m_at_or_below(r.b, t_k, 1.0 / t_k, std::int64_t{1} << 60);
  if (short_at(t_k, m)) return t_k;
  for (std::int64_t mm = m - 1; mm >= 1; --mm) {
    const double t = r.b / static_cast<double>(mm);
    ExactSum below_r;  // t * step * w0 - (a0 * w0 + delta): below 0 where t < R_k
    below_r.add(t, static_cast<std::uint64_t>(step) * static_cast<std::uint64_t>(r.w0));
    below_r.sub(r.a0, static_cast<std::uint64_t>(r.w0));
    below_r.sub(r.delta);
    if (below_r.sign() >= 0) break;
    if (short_at(t, mm)) return t;
  }
  return 0.0;
}

// Whether the cut for the block from r.k proves step `step`, and if it does, that it is right.
bool expect_cut_holds(const CutRow& r, std::int64_t step) {
  AnchorCut cut;
  if (!anchor_cut(r.a0, static_cast<double>(r.w0), r.b, static_cast<double>(r.w),
                  static_cast<double>(r.k), r.delta, cut)) {
    return false;
  }
  const double fr = frac_of(static_cast<double>(step) * (r.b / r.a0));
  if (!(fr > cut.bound.lo_cut && fr < cut.hi_cut)) return false;
  const double t = first_short(r, step);
  EXPECT_EQ(t, 0.0) << r.margin << ": the cut proves the step, yet at t " << describe(t)
                    << " the item's excess is short of delta; " << show("phase", fr)
                    << show("lo_cut", cut.bound.lo_cut) << show("hi_cut", cut.hi_cut) << "\n"
                    << cut_case(r, step);
  return true;
}

TEST(AnchorMargins, CutProvesOnlyWhatHoldsExactly) {
  for (const CutRow& r : kCutRows) expect_cut_holds(r, r.k);
  // Tight cases: the anchor's value on a mantissa of all zeros or all ones but the last few,
  // counts near powers of two up to 2^44, and delta just inside the cut at the block's first step
  // or anywhere; the steps of the block below it too.
  std::mt19937_64 rng(120);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int proven = 0;
  for (int round = 0; round < 20000; ++round) {
    CutRow r{"batch",
             with_mantissa(tight_mantissa(rng), static_cast<int>(rng() % 20) - 10),
             1 + static_cast<std::int64_t>(rng() % 3),
             0.0,
             1 + static_cast<std::int64_t>(rng() % 2),
             0,
             0.0};
    r.b = r.a0 * (0.01 + 0.98 * unit(rng));
    if (rng() % 4 == 0) r.b = r.a0 / static_cast<double>(2 + rng() % 7);
    if (!(r.a0 * static_cast<double>(r.w0) > r.b * static_cast<double>(r.w))) continue;
    const int bits = 4 + static_cast<int>(rng() % 41);
    r.k = (std::int64_t{1} << bits) + static_cast<std::int64_t>(rng() % 64) - 32;
    if (r.k < 2) continue;
    const auto kd = static_cast<double>(r.k);
    const double fr = frac_of(kd * (r.b / r.a0));
    // delta that leaves the phase a little inside hi_cut, or a share of the item's step.
    const double step_gain = static_cast<double>(r.w) * (r.a0 / kd);
    r.delta = round % 2 == 0 ? step_gain * (1.0 - fr) * (1.0 - std::ldexp(unit(rng), -20))
                             : step_gain * std::ldexp(unit(rng), -static_cast<int>(rng() % 20));
    if (!(r.delta > 0.0)) continue;
    for (std::int64_t j = 0; j < 4 && r.k - j >= 1; ++j) proven += expect_cut_holds(r, r.k - j);
    if (HasFailure()) return;
  }
  EXPECT_GT(proven, 1000) << "the batch hardly reaches a cut that proves a step";
}

// ---------------------------------------------------------------------------------------------
// The anchor's take of a range (lo, hi], its items each at their count at lo, against the exact
// sweep of the entries it says it took: the same ans. ans is one ulp above the range's lowest
// candidate, which a margin taken away lets the anchor skip.

struct Valued {
  double a;
  std::int64_t w;
};

struct RangeRow {
  const char* margin;
  std::size_t block;
  double lo;
  double hi;
  double ans;
  Valued items[3];  // a = 0 past the last
};

// Values that share a factor, or nearly, so that the blocks are periodic and a residue's phase
// drifts over the block: into the cut from outside it, where the phase test of the residue's
// first step leaves out the drift (with a + d < hi_cut, - d > lo_cut, at(+ d) of the sum).
const RangeRow kRangeRows[] = {
    {"proven_by_all: fr + d < hi_cut",
     3,
     0x1.8671a870dc2f6p-21,
     0x1.86765d715948p-21,
     0x1.2555555144199p+6,
     {{0x1.ffffffffffff7p+3, 3}, {0x1.95555542d769p+4, 1}}},
    {"proven_by_all: fr + d < hi_cut",
     3,
     0x1.33046b20d85b8p-20,
     0x1.3304ac3604f38p-20,
     0x1.3333332b86483p+7,
     {{0x1.ffffffffffff5p+5, 2}, {0x1.9999995490221p+4, 1}}},
    {"proven_by_all: fr - d > lo_cut",
     3,
     0x1.e5a555b11a752p-20,
     0x1.e5a5d73fe8ba3p-20,
     0x1.200000f336bcp+5,
     {{0x1.000000000000fp+3, 3}, {0x1.800003cbd0babp+3, 1}}},
    {"proven_by_all: fr - d > lo_cut",
     3,
     0x1.9cfa03ea4bbfp-20,
     0x1.9cfa7501e707ap-20,
     0x1.2862849dab46dp+7,
     {{0x1.96787b54b07d7p+5, 2}, {0x1.74991bcab2969p+5, 1}}},
    {"proven_by_all: at(fr + d)",
     3,
     0x1.cf0b9e740cec9p-20,
     0x1.cf0c3b7e539fdp-20,
     0x1.7fffff1879e5ep+5,
     {{0x1.0000000000003p+3, 4}, {0x1.ffffffe106a6dp+1, 1}, {0x1.7ffffc5d922e1p+3, 1}}},
    {"proven_by_all: at(fr + d)",
     3,
     0x1.1e3001a4e59a1p-18,
     0x1.1e30f4190b1bcp-18,
     0x1.3ffffe52b6919p+7,
     {{0x1.ffffffffffff7p+4, 3}, {0x1.fffff264ef09dp+4, 1}, {0x1.ffffff863b081p+4, 1}}},
};

std::string range_case(const RangeRow& r) {
  std::string text = std::string(r.margin) + ": " +
                     show("block", static_cast<std::int64_t>(r.block)) + show("lo", r.lo) +
                     show("hi", r.hi) + show("ans", r.ans);
  for (const Valued& v : r.items) {
    if (v.a != 0.0) text += "\n  item " + show("a", v.a) + show("w", v.w);
  }
  return text;
}

TEST(AnchorMargins, TakeLeavesTheExactAns) {
  constexpr double f = 0x1p40;
  for (const RangeRow& r : kRangeRows) {
    std::vector<Item> items;
    for (const Valued& v : r.items) {
      if (v.a == 0.0) continue;
      // At its count at lo: the first m with fl(a / m) <= lo, less one.
      items.push_back({v.a, v.w, first_m_at_or_below(v.a, r.lo, 1.0 / r.lo, 1 << 30) - 1});
    }
    Position pos(items, f, sbor_at_start(items, 0), 0);
    Bound bound(f, r.ans);
    const Took took = Anchor(r.block).take(pos, bound, r.lo, r.hi);
    ASSERT_NE(took.why, Why::kStop2) << range_case(r);
    const double want = reference_range(items, 0, kInf, r.ans, r.lo, took.to).ans;
    // Each case is made so that the range's lowest candidate lowers ans: a case whose anchor
    // gives way before it shows nothing.
    EXPECT_LT(want, r.ans) << range_case(r) << "\nthe anchor took only to " << describe(took.to);
    EXPECT_TRUE(bound.ans() == want)
        << range_case(r) << "\ngot ans " << describe(bound.ans()) << ", exact " << describe(want)
        << ", to " << describe(took.to);
  }
}

}  // namespace
}  // namespace velkarin::detail
