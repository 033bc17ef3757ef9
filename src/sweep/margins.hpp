// The safety factors of the engine's bounds, each named once, beside the roundings it covers.
//
// In the range of fact 0 (state.hpp) every double operation rounds to nearest with a relative
// error of at most kUnitRoundoff = 2^-53, so a value made by a few operations is within a few
// 2^-53 of the real it stands for. The factors below widen such a value to the safe side.
#pragma once

namespace velkarin::detail {

// The relative error of one rounding: fl(x) lies within x * 2^-53 of x.
inline constexpr double kUnitRoundoff = 0x1p-53;

// A product or quotient of up to six rounded operands and operations is within a relative
// 6 * 2^-53 < 2^-50 of its real value, less the rounding of this factor's own product: times
// kUp it is at or above the real value, times kDown at or below it.
// Outside the anchor and the floors, no use of kUp rounds more than twice, so 1 + 2^-51 would do
// for each (the buckets' shortcut says so beside it); without it the buckets' shortcut and the
// item phase bound's drop fail (tests/bounds_test.cpp, tests/phase_margins_test.cpp). kDown is
// needed whole: PhaseBound::at fails with 1 - 2^-51.
inline constexpr double kUp = 1.0 + 0x1p-50;
inline constexpr double kDown = 1.0 - 0x1p-50;

// A sum of up to 2^12 rounded terms, with its own roundings, is within a relative 2^12 * 2^-52 =
// 2^-40 of the real sum of the terms: times kSumUp it is at or above it.
// Only the sums of many bounds against need (phase_buckets.cpp, anchor.cpp) use its size: the
// item phase bound's cut needs 1 + 2^-52 of it, and fails without it
// (tests/phase_margins_test.cpp).
inline constexpr double kSumUp = 1.0 + 0x1p-40;

// An item's phase frac(phi), computed as the fraction of a rounded product, for phi < 2^52: the
// product is within phi * 2^-52 of phi and its fraction is exact, so the phase is within phi *
// 2^-51 of the real one, and 2^-48 more covers the rounding of the phases' own steps.
// phi * 2^-51 is twice what a phase from one product and one reciprocal needs (the phase buckets'
// second test: fl(b * U) against b / fl(1 / U), at most phi * 2^-52 apart); without it the bound
// at such a phase exceeds the excess at the exact one (tests/phase_margins_test.cpp). The phase
// buckets need none of the 2^-48: their second test's phases are single products, and the steps
// of their first test are covered by FixedPhaseBound's e.
inline double phase_error(double phi) {
  return phi * 0x1p-51 + 0x1p-48;
}

}  // namespace velkarin::detail
