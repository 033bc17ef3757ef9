// The fixed-point phase kernels against plain loops, and FixedPhaseBound against the exact phase:
// never above PhaseBound's bound there, and within a few of its units below it.
//
// Phases are kept exactly as 64-bit fractions: x0 and per are drawn with at most 64 fraction
// bits, so frac(x0 - r * per) * 2^64 is exact integer arithmetic modulo 2^64.
#include "sweep/phase_bounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace velkarin::detail {
namespace {

TEST(PhaseKernels, MatchPlainLoops) {
  std::mt19937_64 rng(20261222);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t span = rng() % 1040;
    // One to eight items in one pass.
    const int count = 1 + static_cast<int>(rng() % 8);
    PhaseMin terms[8];
    for (PhaseMin& t : terms) {
      t = {static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()),
           static_cast<std::uint32_t>(rng() % (std::uint32_t{1} << 20))};
    }
    std::vector<std::uint32_t> acc(span + 1);
    for (auto& v : acc) v = static_cast<std::uint32_t>(rng() % (std::uint32_t{1} << 28));
    // Fresh: written over, not added to.
    const bool fresh = rng() % 2 == 0;
    std::vector<std::uint32_t> want = acc;
    if (fresh) std::fill(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(span), 0u);
    for (int i = 0; i < count; ++i) {
      for (std::size_t r = 0; r < span; ++r) {
        const std::uint32_t q = terms[i].q0 - static_cast<std::uint32_t>(r) * terms[i].step;
        want[r] += std::min(q >> kUnitShift, terms[i].k);
      }
    }
    add_phase_mins(acc.data(), span, terms, count, fresh);
    ASSERT_EQ(acc, want) << "fresh " << fresh << " count " << count << " q0 " << terms[0].q0
                         << " step " << terms[0].step << " k " << terms[0].k << " span " << span;
    const std::uint32_t q0 = terms[0].q0;
    const std::uint32_t step = terms[0].step;

    // steps_outside: the steps whose phase lies above a span, in order.
    const auto in_span = static_cast<std::uint32_t>(rng());
    const std::int64_t k0 = 1000000 + static_cast<std::int64_t>(rng() % 1000);
    std::vector<std::int64_t> outside;
    for (std::size_t r = 0; r < span; ++r) {
      if (q0 - static_cast<std::uint32_t>(r) * step > in_span) {
        outside.push_back(k0 - static_cast<std::int64_t>(r));
      }
    }
    std::vector<std::int64_t> got(span + 1, -1);
    got.resize(steps_outside(got.data(), k0, span, q0, step, in_span));
    ASSERT_EQ(got, outside) << "q0 " << q0 << " step " << step << " span " << in_span;

    // first_above from every start, at a limit that some entries pass.
    const std::uint32_t limit = span == 0 ? 0 : acc[rng() % span];
    for (std::size_t from = 0; from <= span; ++from) {
      std::size_t r = from;
      while (r < span && acc[r] <= limit) ++r;
      ASSERT_EQ(first_above(acc.data(), from, span, limit), r)
          << "from " << from << " span " << span << " limit " << limit;
    }
  }
}

std::string replay(double x0, double per, double lo_cut, std::size_t r) {
  char text[160];
  std::snprintf(text, sizeof text, "x0 %a (%.17g) per %a (%.17g) lo_cut %a r %zu", x0, x0, per, per,
                lo_cut, r);
  return text;
}

TEST(FixedPhaseBound, BelowTheBoundAtTheExactPhaseAndClose) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  long long positive = 0;
  for (int round = 0; round < 2000; ++round) {
    // x0 in [1, 2^10) and per in [2^-8, 4), with 52 or fewer significant bits: both exact in
    // 2^-64 units.
    const double x0 = std::ldexp(std::floor(unit(rng) * 0x1p50), -40) + 1.0;
    const double per = std::ldexp(std::floor(unit(rng) * 0x1p50), -48) + 0x1p-8;
    const std::size_t span = 1 + rng() % FixedPhaseBound::kMostSpan;
    const auto x0_fx = static_cast<std::uint64_t>((x0 - std::floor(x0)) * 0x1p64);
    const auto per_fx = static_cast<std::uint64_t>((per - std::floor(per)) * 0x1p64);
    const auto phase = [&](std::size_t r) {  // within 2^-53 below the exact phase
      return static_cast<double>((x0_fx - static_cast<std::uint64_t>(r) * per_fx) >> 11) * 0x1p-53;
    };
    // Half the rounds put the cut just above one step's phase, where the fixed-point phase may
    // land on the wrong side of it.
    double lo_cut = unit(rng) * 0.5;
    if (round % 2 == 1) lo_cut = phase(rng() % span) + 0x1p-40;
    const double err = unit(rng) < 0.5 ? 0x1p-48 : 0x1p-30;
    const PhaseBound bound{lo_cut, 1.0, 1.0 - err, 0.0};
    FixedPhaseBound fixed;
    if (!fixed.make(bound, x0, per)) {
      ASSERT_GT(lo_cut, 0.99) << replay(x0, per, lo_cut, 0);
      continue;
    }
    std::vector<std::uint32_t> acc(span, 0);
    add_phase_mins(acc.data(), span, &fixed.term, 1);
    for (std::size_t r = 0; r < span; ++r) {
      const double fr = phase(r);
      const auto got = static_cast<double>(fixed.term.k - acc[r]);  // units of kUnit
      const double exact = fr > lo_cut ? (bound.top - fr) / kUnit : 0.0;
      ASSERT_LE(got, exact) << replay(x0, per, lo_cut, r);
      // Close where the phase keeps away from the cut and the top: the margins lose 2 * 2^-22,
      // half a unit, and the roundings of the cut, the top and the shift two more.
      if (fr > lo_cut + 0x1p-20 && fr < bound.top - 0x1p-20) {
        ASSERT_GE(got, exact - 3.0) << replay(x0, per, lo_cut, r);
      }
      positive += got > 0.0 ? 1 : 0;
    }
  }
  EXPECT_GT(positive, 0);
}

}  // namespace
}  // namespace velkarin::detail
