// The rounding margins of the phase buckets' bounds (P1 and P2 of phase_buckets.cpp) and of the
// item phase bound they share with the anchor (phase_bounds.hpp, margins.hpp), each against exact
// arithmetic (ExactSum): tables of fixed cases, each row naming the margin it pins, which fails
// once that margin is removed, and seeded batches aimed at the tight cases (mantissas of all
// zeros or all ones, buckets far from lo where q * du rounds the most, phases far past 2^-48).
// The margins that no case can remove are named as slack beside them, with the reason. Every
// failure prints its case in hexfloat and %.17g.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "doubles.hpp"
#include "sweep/exact_sum.hpp"
#include "sweep/margins.hpp"
#include "sweep/phase_bounds.hpp"
#include "sweep/phase_buckets.hpp"

namespace velkarin::detail {
namespace {

using velkarin::testing::down;
using velkarin::testing::show;
using velkarin::testing::tight_mantissa;
using velkarin::testing::up;
using velkarin::testing::with_mantissa;

// d = mantissa * 2^shift with the mantissa an integer below 2^53, for ExactSum's products of two
// doubles.
struct Split {
  std::uint64_t mantissa;
  int shift;
};

Split split(double d) {
  int e = 0;
  const double m = std::frexp(d, &e);
  return {static_cast<std::uint64_t>(std::ldexp(m, 53)), e - 53};
}

// ---------------------------------------------------------------------------------------------
// P1, the bucket's width: an item of value b with a threshold fl(b / m) in the bucket (B_q,
// B_q+1] has its phase frac(b / B_q) = b / B_q - m at B_q at or below the width, exactly, so that
// its cut takes it out. The boundaries as take makes them: U_q = fl(u_top - fl(q * du)), B_q =
// fl(1 / U_q) and B_0 = lo; the block starts at q and ends after it, where the width is least.

struct WidthRow {
  const char* pins;
  double lo;
  double du;
  std::int64_t q;
  std::int64_t m;
  double b;
};

const WidthRow kWidthRows[] = {
    // Far from lo, where fl(q * du) rounds by more than the other terms cover.
    {"the (q_end * 2^-51) term", 0x1.ffffffffffff1p-4, 0x1.e840314dba8c4p-13, 32772, 62,
     0x1.4f35a1ef688acp+7},
    {"the (q_end * 2^-51) term", 0x1.27d311922cf4ap+3, 0x1.b2ee9814765e3p-21, 131101, 6,
     0x1.7dfee705a9a2bp+11},
    // Near lo, where the roundings of U_q, U_q+1, B_q and B_q+1 add up.
    {"the phi * 2^-50 term", 0x1.000000000000ap+0, 0x1.0000000000009p-26, 0, 23644926,
     0x1.68cafe5a32c08p+24},
    {"the phi * 2^-50 term", 0x1.0000000000004p+2, 0x1.90e38d14cf57ep-25, 2, 1814127,
     0x1.bae700416fbc7p+22},
};

// Bucket q of lo and du, and an item of count m whose threshold fl(b / m) lies in it.
void expect_width_covers(const WidthRow& r) {
  const double u_top = 1.0 / r.lo;
  const auto u_at = [&](std::int64_t q) { return u_top - static_cast<double>(q) * r.du; };
  const double b_q = r.q == 0 ? r.lo : 1.0 / u_at(r.q);
  const double b_next = 1.0 / u_at(r.q + 1);
  const double phi = r.b * u_at(r.q) * kUp;
  const double width = bucket_phase_width(r.b, r.du, r.q + 1, phi);
  const double t = r.b / static_cast<double>(r.m);
  const auto what = [&] {  // only where a check fails
    return std::string("pins ") + r.pins + ": " + show("lo", r.lo) + show("du", r.du) +
           show("q", r.q) + show("m", r.m) + show("b", r.b) + show("B_q", b_q) +
           show("B_q+1", b_next) + show("width", width);
  };
  ASSERT_TRUE(t > b_q && t <= b_next) << what() << ": the threshold lies outside the bucket";
  ExactSum phase;  // (b / B_q - m) * B_q, with m = floor(b / B_q) as the next check makes sure
  phase.add(r.b);
  phase.sub(b_q, static_cast<std::uint64_t>(r.m));
  ASSERT_GT(phase.sign(), 0) << what();
  const Split w = split(width);
  phase.sub(b_q, w.mantissa, w.shift);
  EXPECT_LE(phase.sign(), 0) << what() << ": the phase at B_q lies above the width";
}

// 52 mantissa bits in [1, 2): all zeros or all ones but the last few, or random.
double tight_unit(std::mt19937_64& rng) {
  return with_mantissa(tight_mantissa(rng), 0);
}

TEST(PhaseMargins, WidthCoversEveryStepInsideTheBucket) {
  for (const WidthRow& r : kWidthRows) expect_width_covers(r);
  // Buckets far from lo (q near a power of two, q * du from half of u_top to nearly all of it),
  // and buckets next to lo with du tiny beside U, as the rows; the item's value the largest
  // whose threshold b / m is at most B_q+1, so that its phase at B_q is as large as it gets.
  std::mt19937_64 rng(120);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int checked = 0;
  for (int round = 0; round < 20000 && !HasFailure(); ++round) {
    WidthRow r{"the width as a whole",
               std::ldexp(tight_unit(rng), static_cast<int>(rng() % 9) - 4),
               0.0,
               0,
               0,
               0.0};
    const double u_top = 1.0 / r.lo;
    if (round % 2 == 0) {
      r.q = (std::int64_t{1} << (12 + rng() % 8)) + static_cast<std::int64_t>(rng() % 64) - 32;
      r.du = std::ldexp(1.0 + unit(rng),
                        std::ilogb(u_top * (0.5 + 0.49 * unit(rng)) / static_cast<double>(r.q)));
    } else {
      r.q = static_cast<std::int64_t>(rng() % 3);
      r.du = std::ldexp(tight_unit(rng), std::ilogb(u_top) - 14 - static_cast<int>(rng() % 12));
    }
    const double u_next = u_top - static_cast<double>(r.q + 1) * r.du;
    if (!(u_next > 0.0)) continue;
    const double b_q = r.q == 0 ? r.lo : 1.0 / (u_top - static_cast<double>(r.q) * r.du);
    const double b_next = 1.0 / u_next;
    // At most 0.95 of the bucket's steps from its top, so that the phase moves by less than one.
    const double most_m = 0.95 / (b_next * r.du);
    if (!(most_m >= 2.0)) continue;
    r.m = 1 + static_cast<std::int64_t>(unit(rng) * (most_m - 1.0));
    const double mm = static_cast<double>(r.m);
    r.b = mm * b_next;
    while (r.b / mm > b_next) r.b = down(r.b);
    while (up(r.b) / mm <= b_next) r.b = up(r.b);
    if (!(r.b / mm > b_q)) continue;
    expect_width_covers(r);
    ++checked;
  }
  EXPECT_GT(checked, 10000) << "the batch hardly reaches the bound it tests";
}

// ---------------------------------------------------------------------------------------------
// P2 at the second test's phase: fr = frac(fl(b * U)) for the bucket's B = fl(1 / U), or B = lo
// and U = fl(1 / lo) in the first bucket. The item's bound at fr must be at most its excess at
// the exact phase, B * (1 - frac(b / B)), less its drop (at most 2^-52 of which the bound's own
// rounding may take, as in PhaseBound::at).

struct PhaseRow {
  const char* pins;
  double big_b;  // B
  double u;
  double b;
};

const PhaseRow kPhaseRows[] = {
    {"phase_error's phi * 2^-51, and top = 1 - err", 0x1.647c72c63386bp-2, 0x1.6fad7dee146e8p+1,
     0x1.000000000000ep+5},
    {"phase_error's phi * 2^-51, and top = 1 - err", 0x1.0000000000004p+2, 0x1.ffffffffffff8p-3,
     0x1.73262a1d394fdp+29},
    {"phase_error's phi * 2^-51, and top = 1 - err", 0x1.618b36be6a6f8p+1, 0x1.72bcd6cc59859p-2,
     0x1.0000000000007p+13},
};

// Whether there was a bound to check.
bool expect_bound_below_excess(const PhaseRow& r) {
  const double product = r.b * r.u;
  const double fr = frac_of(product);
  ItemPhaseBound item{};
  const bool made = item_phase_bound(product * kUp, 0.0, r.big_b, 1.0, r.b, item);
  const double v = made ? item.bound.at(fr) : 0.0;
  const auto what = [&] {  // only where a check fails
    return std::string("pins ") + r.pins + ": " + show("B", r.big_b) + show("U", r.u) +
           show("b", r.b) + show("fr", fr) + show("err", item.err) + show("bound", v);
  };
  if (!(v > 0.0)) return false;
  // n = floor(b / B), exactly: the integer part of the product, or one off it.
  auto n = static_cast<std::uint64_t>(product);
  ExactSum rest;
  rest.add(r.b);
  rest.sub(r.big_b, n);
  if (rest.sign() < 0) {
    --n;
  } else {
    ExactSum next = rest;
    next.sub(r.big_b);
    if (next.sign() >= 0) ++n;
  }
  // (n + 1) * B - b - drop * (1 - 2^-52) - bound >= 0
  ExactSum s;
  s.add(r.big_b, n + 1);
  s.sub(r.b);
  s.sub(item.bound.drop);
  s.add(item.bound.drop, 1, -52);
  s.sub(v);
  EXPECT_GE(s.sign(), 0) << what() << ": the bound exceeds the excess at the exact phase";
  return true;
}

TEST(PhaseMargins, BoundAtTheComputedPhaseBelowTheExcessAtTheExactOne) {
  for (const PhaseRow& r : kPhaseRows) {
    const double product = r.b * r.u;
    ItemPhaseBound item{};
    ASSERT_TRUE(item_phase_bound(product * kUp, 0.0, r.big_b, 1.0, r.b, item) &&
                item.bound.at(frac_of(product)) > 0.0)
        << r.pins << ": " << show("B", r.big_b) << show("U", r.u) << show("b", r.b)
        << ": no bound to check";
    expect_bound_below_excess(r);
  }
  // Tight values and boundaries, half of them the first bucket's B = lo, with phases of 2^4 to
  // 2^30, where the roundings of the product and the reciprocal outgrow 2^-48.
  std::mt19937_64 rng(121);
  int checked = 0;
  for (int round = 0; round < 20000 && !HasFailure(); ++round) {
    PhaseRow r{"phase_error and top as a whole", 0.0, 0.0, 0.0};
    const double x = std::ldexp(tight_unit(rng), static_cast<int>(rng() % 9) - 4);
    if (round % 2 == 0) {
      r.big_b = x;
      r.u = 1.0 / x;
    } else {
      r.u = x;
      r.big_b = 1.0 / x;
    }
    r.b = std::ldexp(tight_unit(rng), std::ilogb(r.big_b) + 4 + static_cast<int>(rng() % 26));
    checked += expect_bound_below_excess(r) ? 1 : 0;
  }
  EXPECT_GT(checked, 10000) << "the batch hardly reaches the bound it tests";
}

// ---------------------------------------------------------------------------------------------
// The item phase bound's cut and drop, as its contract states them: lo_cut at or above width +
// err, and the drop at or above w * b * 2^-53, the floor's own rounding, both exactly.

struct CutRow {
  const char* pins;
  double phi;
  double width;
  double w;
  double b;
};

const CutRow kCutRows[] = {
    // fl(width + err) rounds below the exact sum.
    {"kSumUp in lo_cut", 0x1.81cd6c8b43958p+13, 0x1.3333333333333p-2, 1.0, 1.0},
    // fl(3 * b) rounds below 3 * b.
    {"kUnitRoundoff, and kUp in the drop", 0x1.f44p+9, 0x1.999999999999ap-4, 3.0,
     0x1.b333333333333p+0},
};

TEST(PhaseMargins, CutAndDropCoverTheirSums) {
  for (const CutRow& r : kCutRows) {
    ItemPhaseBound item{};
    const bool made = item_phase_bound(r.phi, r.width, 1.0, r.w, r.b, item);
    const std::string what = std::string("pins ") + r.pins + ": " + show("phi", r.phi) +
                             show("width", r.width) + show("w", r.w) + show("b", r.b) +
                             show("err", item.err) + show("lo_cut", item.bound.lo_cut) +
                             show("drop", item.bound.drop);
    ASSERT_TRUE(made) << what << ": no bound to check";
    ExactSum cut;
    cut.add(item.bound.lo_cut);
    cut.sub(r.width);
    cut.sub(item.err);
    EXPECT_GE(cut.sign(), 0) << what << ": lo_cut below width + err";
    ExactSum drop;
    drop.add(item.bound.drop);
    drop.sub(r.b, static_cast<std::uint64_t>(r.w), -53);
    EXPECT_GE(drop.sign(), 0) << what << ": the drop below w * b * 2^-53";
  }
}

}  // namespace
}  // namespace velkarin::detail
