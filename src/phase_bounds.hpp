// Lower bounds of the items' excess from their phases, summed over a run of buckets or anchor
// steps in fixed point, with SIMD: the inner loop of phase buckets and of the anchor's screen.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velkarin::detail {

// VELKARIN_NO_AVX2 leaves the SSE2 path to do all the work (the sanitizer build uses it, so that
// the tests check both).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(VELKARIN_NO_AVX2)
#define VELKARIN_AVX2_BOUNDS 1
// add_bounds below, four buckets at a time, where the processor has AVX2 (checked at run time):
// the same operations, each rounded on its own, so the same bounds.
__attribute__((target("avx2"))) inline std::size_t add_bounds_avx2(double* acc, std::size_t span,
                                                                   std::uint64_t from_cut,
                                                                   std::uint64_t step, double base,
                                                                   double slope) {
  __m256i fc = _mm256_set_epi64x(
      static_cast<long long>(from_cut - 3 * step), static_cast<long long>(from_cut - 2 * step),
      static_cast<long long>(from_cut - step), static_cast<long long>(from_cut));
  const __m256i step4 = _mm256_set1_epi64x(static_cast<long long>(4 * step));
  const __m256i exponent = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d two52 = _mm256_set1_pd(0x1p52);
  const __m256d vbase = _mm256_set1_pd(base);
  const __m256d vslope = _mm256_set1_pd(slope);
  const __m256d zero = _mm256_setzero_pd();
  std::size_t r = 0;
  for (; r + 3 < span; r += 4) {
    const __m256i bits = _mm256_or_si256(_mm256_srli_epi64(fc, 12), exponent);
    const __m256d v = _mm256_sub_pd(_mm256_castsi256_pd(bits), two52);
    const __m256d g = _mm256_max_pd(_mm256_sub_pd(vbase, _mm256_mul_pd(vslope, v)), zero);
    _mm256_storeu_pd(acc + r, _mm256_add_pd(_mm256_loadu_pd(acc + r), g));
    fc = _mm256_sub_epi64(fc, step4);
  }
  return r;
}

inline const bool kHasAvx2 = [] {
  __builtin_cpu_init();  // static initialisers may run before the library's own
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// acc[r] += max(0, base - slope * v_r) for r < span, where v_r is the top 52 bits of
// from_cut - r * step (mod 2^64) as a double: exactly, through the exponent of 2^52.
inline void add_bounds(double* acc, std::size_t span, std::uint64_t from_cut, std::uint64_t step,
                       double base, double slope) {
  std::size_t r = 0;
#if defined(VELKARIN_AVX2_BOUNDS)
  if (kHasAvx2) {
    r = add_bounds_avx2(acc, span, from_cut, step, base, slope);
    from_cut -= static_cast<std::uint64_t>(r) * step;
  }
#endif
#if defined(__SSE2__)
  // Two buckets at a time; the same operations, each rounded on its own, as below.
  const std::size_t first_sse = r;
  __m128i fc =
      _mm_set_epi64x(static_cast<long long>(from_cut - step), static_cast<long long>(from_cut));
  const __m128i step2 = _mm_set1_epi64x(static_cast<long long>(2 * step));
  const __m128i exponent = _mm_set1_epi64x(0x4330000000000000LL);
  const __m128d two52 = _mm_set1_pd(0x1p52);
  const __m128d vbase = _mm_set1_pd(base);
  const __m128d vslope = _mm_set1_pd(slope);
  const __m128d zero = _mm_setzero_pd();
  for (; r + 1 < span; r += 2) {
    const __m128i bits = _mm_or_si128(_mm_srli_epi64(fc, 12), exponent);
    const __m128d v = _mm_sub_pd(_mm_castsi128_pd(bits), two52);
    const __m128d g = _mm_max_pd(_mm_sub_pd(vbase, _mm_mul_pd(vslope, v)), zero);
    _mm_storeu_pd(acc + r, _mm_add_pd(_mm_loadu_pd(acc + r), g));
    fc = _mm_sub_epi64(fc, step2);
  }
  from_cut -= static_cast<std::uint64_t>(r - first_sse) * step;
#endif
  for (; r < span; ++r) {
    const double v = std::bit_cast<double>((from_cut >> 12) | 0x4330000000000000u) - 0x1p52;
    // max(g, 0) without a branch: a negative g has its sign bit set, and is cleared.
    const auto g = std::bit_cast<std::uint64_t>(base - slope * v);
    const auto negative = static_cast<std::uint64_t>(static_cast<std::int64_t>(g) >> 63);
    acc[r] += std::bit_cast<double>(g & ~negative);
    from_cut -= step;
  }
}

// The fractional part of x, for 0 <= x < 2^63: exact, as a double's fraction is.
inline double frac_of(double x) {
  return x - static_cast<double>(static_cast<std::int64_t>(x));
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

  // The bound at the double phase fr, rounded down.
  double at(double fr) const {
    if (!(fr > lo_cut)) return 0.0;
    const double g = (gain * (top - fr) - drop) * (1.0 - 0x1p-50);
    return g > 0.0 ? g : 0.0;
  }

  // Adds to acc[r], for r < span, the bound at the phase frac(x0 - r * per), followed in 64-bit
  // fixed point (within (span + 2) * 2^-64 + 2^-53 of the double phase, which err must cover).
  void add_to(double* acc, std::size_t span, double x0, double per) const {
    const auto ph = static_cast<std::uint64_t>((x0 - std::floor(x0)) * 0x1p64);
    const auto step = static_cast<std::uint64_t>((per - std::floor(per)) * 0x1p64);
    // Counted from the cut: below it, ph - cut wraps to near 2^64 and the bound goes negative,
    // which max(0, .) turns into nothing. The top 52 bits of ph - cut become a double exactly
    // through the exponent of 2^52; the truncation of the other 12 is covered by taking one more
    // 2^-52 off.
    const std::uint64_t cut = static_cast<std::uint64_t>(lo_cut * 0x1p64) + 1;
    const double cut_frac = static_cast<double>(cut) * 0x1p-64;
    const double slope = gain * (1.0 + 0x1p-50) * 0x1p-52;
    const double base = (gain * (top - cut_frac) - drop) * (1.0 - 0x1p-50) - slope;
    add_bounds(acc, span, ph - cut, step, base, slope);
  }
};

}  // namespace velkarin::detail
