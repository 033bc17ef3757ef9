// Lower bounds of the items' excess from their phases, summed over a run of buckets or anchor
// steps in 32-bit fixed point, eight at a time with AVX2: the inner loop of phase buckets and
// of the anchor's screen.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "margins.hpp"

namespace velkarin::detail {

// The fixed-point bounds count in units of 2^-20 of a gain: a 32-bit phase shifted right by 12.
// Sums of up to 1023 items' bounds stay below 2^30.
constexpr int kUnitShift = 12;
constexpr double kUnit = 0x1p-20;

// VELKARIN_NO_AVX2 leaves the plain loops to do all the work (the sanitizer build uses it, so
// that the tests check both).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(VELKARIN_NO_AVX2)
#define VELKARIN_AVX2_BOUNDS 1
// Whether the processor has AVX2, checked at run time: the kernels below use it where it has.
inline const bool kHasAvx2 = [] {
  __builtin_cpu_init();  // static initialisers may run before the library's own
  return __builtin_cpu_supports("avx2") != 0;
}();
// And whether it has fused multiply-adds, which some kernels use besides.
inline const bool kHasFma = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") != 0;
}();
#endif

#if defined(VELKARIN_AVX2_BOUNDS)
// first_above below, eight at a time.
__attribute__((target("avx2"))) inline std::size_t first_above_avx2(const std::uint32_t* acc,
                                                                    std::size_t from,
                                                                    std::size_t span,
                                                                    std::uint32_t limit) {
  // Unsigned acc > limit as max(acc, limit + 1) == acc; limit < 2^32 - 1 here.
  const __m256i bar = _mm256_set1_epi32(static_cast<int>(limit + 1));
  std::size_t r = from;
  for (; r + 7 < span; r += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + r));
    const __m256i above = _mm256_cmpeq_epi32(_mm256_max_epu32(v, bar), v);
    const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(above)));
    if (mask != 0) return r + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return r;
}
#endif

// The first r in [from, span) with acc[r] > limit; span when there is none.
inline std::size_t first_above(const std::uint32_t* acc, std::size_t from, std::size_t span,
                               std::uint32_t limit) {
  std::size_t r = from;
#if defined(VELKARIN_AVX2_BOUNDS)
  // It stops at the first r above limit, or where fewer than eight are left.
  if (kHasAvx2 && limit != UINT32_MAX) r = first_above_avx2(acc, from, span, limit);
#endif
  while (r < span && acc[r] <= limit) ++r;
  return r;
}

#if defined(VELKARIN_AVX2_BOUNDS)
// steps_outside below, eight at a time.
__attribute__((target("avx2"))) inline std::size_t steps_outside_avx2(
    std::int64_t* out, std::int64_t k0, std::size_t count, std::uint32_t q0, std::uint32_t step,
    std::uint32_t span, std::size_t& done) {
  const auto lane = [&](std::uint32_t r) { return static_cast<int>(q0 - r * step); };
  __m256i q =
      _mm256_set_epi32(lane(7), lane(6), lane(5), lane(4), lane(3), lane(2), lane(1), lane(0));
  const __m256i step8 = _mm256_set1_epi32(static_cast<int>(8 * step));
  // Unsigned q > span as signed q ^ 2^31 > span ^ 2^31.
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i bar = _mm256_set1_epi32(static_cast<int>(span ^ 0x80000000u));
  std::size_t left = 0;
  std::size_t r = 0;
  for (; r + 7 < count; r += 8) {
    const __m256i outside = _mm256_cmpgt_epi32(_mm256_xor_si256(q, flip), bar);
    auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(outside)));
    while (mask != 0) {
      out[left++] = k0 - static_cast<std::int64_t>(r) - std::countr_zero(mask);
      mask &= mask - 1;
    }
    q = _mm256_sub_epi32(q, step8);
  }
  done = r;
  return left;
}
#endif

// Writes k0 - r to out, in order, for each r < count whose phase (q0 - r * step) mod 2^32 lies
// above span; returns how many it wrote.
inline std::size_t steps_outside(std::int64_t* out, std::int64_t k0, std::size_t count,
                                 std::uint32_t q0, std::uint32_t step, std::uint32_t span) {
  std::size_t left = 0;
  std::size_t r = 0;
#if defined(VELKARIN_AVX2_BOUNDS)
  if (kHasAvx2) {
    left = steps_outside_avx2(out, k0, count, q0, step, span, r);
    q0 -= static_cast<std::uint32_t>(r) * step;
  }
#endif
  for (; r < count; ++r) {
    out[left] = k0 - static_cast<std::int64_t>(r);
    left += q0 > span ? 1 : 0;
    q0 -= step;
  }
  return left;
}

// The fractional part of x, for 0 <= x < 2^63: exact, as a double's fraction is.
inline double frac_of(double x) {
  return x - static_cast<double>(static_cast<std::int64_t>(x));
}

// frac(x) * 2^32 truncated, for 0 <= x < 2^52: a phase in units of 2^-32, within 2^-32 of it.
inline std::int64_t fixed_phase(double x) {
  return static_cast<std::int64_t>(frac_of(x) * 0x1p32);
}

// frac(per) * 2^32 rounded, for 0 <= per < 2^52: a phase step in units of 2^-32, within 2^-33.
inline std::uint32_t fixed_step(double per) {
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(frac_of(per) * 0x1p32 + 0.5));
}

// One item's lower bound of its excess over its floor from its phase fr: where fr > lo_cut (the
// item has no step where the bound is to hold), gain * (top - fr) - drop, with top = 1 - err
// covering the phase's error; nothing elsewhere. An excess over a floor is never negative, so
// the bound is taken at 0 or above.
struct PhaseBound {
  double lo_cut;
  double gain;
  double top;
  double drop;

  // The bound at the double phase fr, rounded down: the factor (1 - 2^-50) covers the roundings
  // of top - fr, the product and the difference while the drop is at most half the product.
  // Where the product nearly cancels the drop, its rounding is up to 2^-53 of the drop above the
  // bound: what holds is gain * (top - fr) - drop * (1 - 2^-52). The callers' need is above 2^-53
  // of the floors' sum, so its 2^-40 margin covers 2^-52 of their drops, 2^-53 of the values.
  double at(double fr) const {
    if (!(fr > lo_cut)) return 0.0;
    const double g = (gain * (top - fr) - drop) * kDown;
    return g > 0.0 ? g : 0.0;
  }
};

// One item's phase bound for a block of anchor steps or phase buckets, made alike by both: phi
// (taken up) is its phase at the block's start, known within err = phase_error(phi); `width` is
// how far its phase may move inside a step of the block; gain is w times the block's smallest
// threshold, taken down; w and b are its weight and value, whose floor's own rounding the drop
// w * b * 2^-53 (taken up) covers. lo_cut = (width + err), widened by the sum's roundings: a phase
// at or below it may hold a step of the item. None where phi is past a double's fraction or the
// cut leaves no room for the bound.
struct ItemPhaseBound {
  PhaseBound bound;
  double err;
};

inline bool item_phase_bound(double phi, double width, double gain, double w, double b,
                             ItemPhaseBound& out) {
  if (!(phi < 0x1p52)) return false;
  const double err = phase_error(phi);
  const double lo_cut = (width + err) * kSumUp;
  if (!(lo_cut < 1.0 - err)) return false;
  out = {{lo_cut, gain, 1.0 - err, w * b * kUnitRoundoff * kUp}, err};
  return true;
}

// One item's term of add_phase_mins: min(((q0 - r * step) mod 2^32) >> kUnitShift, k) at r.
struct PhaseMin {
  std::uint32_t q0 = 0;
  std::uint32_t step = 0;
  std::uint32_t k = 0;
};

#if defined(VELKARIN_AVX2_BOUNDS)
// add_phase_mins below for N items at once, eight buckets at a time: integer operations, so the
// same sums; one load and one store of acc for all N.
template <int N, bool kFresh>
__attribute__((target("avx2"))) inline std::size_t add_phase_mins_avx2(std::uint32_t* acc,
                                                                       std::size_t span,
                                                                       const PhaseMin* items) {
  __m256i q[N];
  __m256i step8[N];
  __m256i vk[N];
  for (int i = 0; i < N; ++i) {
    const PhaseMin& p = items[i];
    const auto lane = [&](std::uint32_t r) { return static_cast<int>(p.q0 - r * p.step); };
    q[i] = _mm256_set_epi32(lane(7), lane(6), lane(5), lane(4), lane(3), lane(2), lane(1), lane(0));
    step8[i] = _mm256_set1_epi32(static_cast<int>(8 * p.step));
    vk[i] = _mm256_set1_epi32(static_cast<int>(p.k));
  }
  std::size_t r = 0;
  for (; r + 7 < span; r += 8) {
    auto* const at = reinterpret_cast<__m256i*>(acc + r);
    __m256i sum = kFresh ? _mm256_setzero_si256() : _mm256_loadu_si256(at);
    for (int i = 0; i < N; ++i) {
      sum = _mm256_add_epi32(sum, _mm256_min_epu32(_mm256_srli_epi32(q[i], kUnitShift), vk[i]));
      q[i] = _mm256_sub_epi32(q[i], step8[i]);
    }
    _mm256_storeu_si256(at, sum);
  }
  return r;
}
#endif

// acc[r] += the sum over the `count` items of min(((q0 - r * step) mod 2^32) >> kUnitShift, k),
// for r < span; count from 1 to 8. With `fresh`, acc[r] = that sum instead.
inline void add_phase_mins(std::uint32_t* acc, std::size_t span, const PhaseMin* items, int count,
                           bool fresh = false) {
  std::size_t done = 0;
#if defined(VELKARIN_AVX2_BOUNDS)
  if (kHasAvx2) {
    const auto kernel = [&]<bool kFresh>() {
      switch (count) {
        case 1:
          return add_phase_mins_avx2<1, kFresh>(acc, span, items);
        case 2:
          return add_phase_mins_avx2<2, kFresh>(acc, span, items);
        case 3:
          return add_phase_mins_avx2<3, kFresh>(acc, span, items);
        case 4:
          return add_phase_mins_avx2<4, kFresh>(acc, span, items);
        case 5:
          return add_phase_mins_avx2<5, kFresh>(acc, span, items);
        case 6:
          return add_phase_mins_avx2<6, kFresh>(acc, span, items);
        case 7:
          return add_phase_mins_avx2<7, kFresh>(acc, span, items);
        default:
          return add_phase_mins_avx2<8, kFresh>(acc, span, items);
      }
    };
    done = fresh ? kernel.template operator()<true>() : kernel.template operator()<false>();
  }
#endif
  if (fresh) std::fill(acc + done, acc + span, 0u);
  for (int i = 0; i < count; ++i) {
    std::uint32_t q = items[i].q0 - static_cast<std::uint32_t>(done) * items[i].step;
    for (std::size_t r = done; r < span; ++r) {
      acc[r] += std::min(q >> kUnitShift, items[i].k);
      q -= items[i].step;
    }
  }
}

// PhaseBound's lower bound for a run of at most 1024 buckets or steps, in 32-bit fixed point
// and in kUnit of a common gain g <= the item's gain: about a fifth of the work a bucket. Where
// Q = (P_r - cut) mod 2^32 for the phase P_r * 2^-32, the item adds k - min(Q >> kUnitShift, k),
// which is at most (top - e - P_r * 2^-32) / kUnit and nothing unless P_r * 2^-32 > lo_cut + e
// (k = floor((top' - cut) / 2^12) - 1 for top' = (top - e) * 2^32 and cut both rounded inward).
// P_r = P_0 - r * step (mod 2^32), with P_0 frac(x0) * 2^32 truncated and step frac(per) * 2^32
// rounded: within 2^-32 + r * 2^-33 < e = 2^-22 of frac(x0 - r * per), so the bound stays below
// PhaseBound's there (whose err covers the rest). The kernel sums min(Q >> kUnitShift, k); the
// bound is the sum of the k less that. Each of e, the + 2 of the cut and the - 1 of the top is
// slack on its own (e / 2 would do, or the cut or the top without its units): over 1024 steps the
// phase drifts by at most 2^-32 + 1023 * 2^-33 < e / 2 + 2^-32. The - 1 of k is needed: it covers
// the truncation of Q >> kUnitShift.
struct FixedPhaseBound {
  static constexpr std::size_t kMostSpan = 1024;

  PhaseMin term;

  // The fixed-point form of `bound` for the phases frac(x0 - r * per), 0 <= x0, per < 2^52;
  // false when it can add nothing.
  bool make(const PhaseBound& bound, double x0, double per) {
    constexpr double e = 0x1p-22;
    if (!(bound.lo_cut >= 0.0 && bound.top <= 1.0)) return false;
    // Truncations of values in [0, 2^33): floors, and conversions without a branch.
    const std::int64_t cut = static_cast<std::int64_t>((bound.lo_cut + e) * 0x1p32) + 2;
    const std::int64_t top = static_cast<std::int64_t>((bound.top - e) * 0x1p32) - 1;
    if (!(top > cut + (std::int64_t{4} << kUnitShift))) return false;
    term.k = static_cast<std::uint32_t>(((top - cut) >> kUnitShift) - 1);
    term.q0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(fixed_phase(x0) - cut));
    term.step = fixed_step(per);
    return true;
  }
};

// The first test of a run of at most kMostSpan buckets or steps: the FixedPhaseBounds of some
// items summed into acc, and whether an entry's sum proves a bound of at least `need`. With g at
// most every gain added, the items' bounds add up to at least g * kUnit * (k_sum - acc[r]) -
// drops, which reaches need where acc[r] <= limit(need, g).
class FixedPhaseSum {
 public:
  // acc[r] for r < span is written over, not read.
  FixedPhaseSum(std::uint32_t* acc, std::size_t span) : acc_(acc), span_(span) {
    assert(span >= 1 && span <= FixedPhaseBound::kMostSpan);
  }

  // Adds the bound for the phases frac(x0 - r * per), eight items to a pass over acc; false when
  // it adds nothing. At most kMostItems items, so that the sums stay below 2^30.
  static constexpr std::size_t kMostItems = 1023;
  bool add(const PhaseBound& bound, double x0, double per) {
    assert(items_ < kMostItems);
    FixedPhaseBound fixed;
    if (!fixed.make(bound, x0, per)) return false;
    pending_[pending_count_++] = fixed.term;
    if (pending_count_ == kBatch) flush();
    k_sum_ += fixed.term.k;
    drops_ += bound.drop;
    ++items_;
    return true;
  }

  std::size_t items() const { return items_; }

  // The largest acc[r] that proves need, below 2^30 (1023 items or fewer); -1 when none does.
  // acc holds every item's term from here on. Either the factors or one of the two units taken
  // off is slack: the factors round units up past the exact need, and - 1 past the truncation,
  // while units < 2^40 keeps their roundings below a unit.
  std::int64_t limit(double need, double g) {
    flush();
    const double units = (need + drops_ * kSumUp) * kUp / (g * kUnit);
    if (!(units < 0x1p40)) return -1;
    return static_cast<std::int64_t>(k_sum_) - static_cast<std::int64_t>(units) - 2;
  }

 private:
  std::uint32_t* acc_;
  std::size_t span_;
  std::uint64_t k_sum_ = 0;
  double drops_ = 0.0;
  std::size_t items_ = 0;
  static constexpr int kBatch = 8;
  PhaseMin pending_[kBatch];
  int pending_count_ = 0;

  bool fresh_ = true;  // acc holds nothing of ours yet

  void flush() {
    if (pending_count_ > 0) {
      add_phase_mins(acc_, span_, pending_, pending_count_, fresh_);
    } else if (fresh_) {
      std::fill(acc_, acc_ + span_, 0u);
    }
    fresh_ = false;
    pending_count_ = 0;
  }
};

}  // namespace velkarin::detail
