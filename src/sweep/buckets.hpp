// Placing thresholds in buckets: the B buckets of one epoch (lo, hi], of equal width in u = 1 / t,
// and the fixed-point walk that puts an item's thresholds in them without a division.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "item.hpp"
#include "margins.hpp"
#include "phase_bounds.hpp"

namespace velkarin::detail {

// The buckets of one epoch (lo, hi]: B buckets of equal width w in u = 1 / t, in which an item's
// thresholds are evenly spaced. Bucket j holds the thresholds t with lower(j) < t <= lower(j + 1),
// where lower(0) = lo, lower(B) = hi and lower(j) = fl(1 / fl(u_hi - fl(j * w))) in between.
//
// Fast placement. The position of t = fl(a / m) is P = (u_hi - 1 / t) / w, and bucket j holds the
// positions (P_j, P_j+1] of its boundaries, each within 3.1 * 2^-53 * u_hi / w of j. Rounding
// makes P within 1.1 * 2^-53 * u_hi / w of the line Q(m) = (u_hi - m / a) / w, which falls by
// 1 / (a w) per step of m. So the positions of a run of m are followed in 32.32 fixed point:
// start from p = fl(fl(u_hi - fl(m * fl(1 / a))) * fl(1 / w)), within 6.2 * 2^-53 * u_hi / w of
// P, and add D = fl(fl(1 / a) * fl(1 / w)) * 2^32, rounded, per step; D is within a relative
// 3.1 * 2^-53 of 1 / (a w), and the positions stay within [-1, B + 1], so over k steps the sum
// drifts by at most 3.1 * 2^-53 * (B + 1) + k * 2^-33 from Q. In all the fixed-point position is
// within 15 * 2^-53 * u_hi / w + (1 + k / 2) * 2^-32 of P, counting the boundaries' own errors,
// since B <= u_hi / w. Runs are restarted every kRun = 64 steps and `margin` is twice that bound:
// where the fixed-point position keeps margin away from every integer, its integer part is the
// bucket. Thresholds nearer to a boundary are divided out and compared exactly. The factor two is
// slack, as the bound counts every error at its worst: thresholds on and beside the boundaries
// are all placed right with the margin halved, not with it quartered. margin < 1e-3 also makes
// the boundaries rise strictly inside (lo, hi): consecutive ones differ by w, which is then above
// 10^-11 * u_hi, far beyond their roundings. The errors above are shares of normal results (fact
// 0 of state.hpp); outside the normal range of doubles (lo <= 1e-290 or hi >= 1e290), or with
// coarser geometry, every threshold is placed exactly against a boundary table.
class Buckets {
 public:
  std::size_t count() const { return count_; }

  void reset(double lo, double hi, std::size_t buckets) {
    assert(lo > 0.0 && hi > lo && buckets >= 1);
    count_ = buckets;
    lo_ = lo;
    u_hi_ = 1.0 / lo;
    w_ = (u_hi_ - 1.0 / hi) / static_cast<double>(buckets);
    inv_w_ = 1.0 / w_;
    const double margin = 2.0 * (15.0 * 0x1p-53 * u_hi_ * inv_w_ + (1 + kRun / 2) * 0x1p-32);
    fast_ = margin < 1e-3 && lo > 1e-290 && hi < 1e290 && w_ > 0.0 && buckets < (1u << 30);
    margin32_ = fast_ ? static_cast<std::uint32_t>(margin * 0x1p32) + 1 : 0;
    bound_.clear();
    if (fast_) return;
    bound_.resize(buckets + 1);
    bound_[0] = lo;
    bound_[buckets] = hi;
    for (std::size_t j = 1; j < buckets; ++j) {
      bound_[j] = std::clamp(boundary(j), bound_[j - 1], hi);
    }
  }

  // Every threshold in bucket j is above lower(j).
  double lower(std::size_t j) const {
    if (j == 0) return lo_;
    return fast_ ? boundary(j) : bound_[j];
  }

  // True when fl(s * lower(j)) >= ans is sure without the division: lower(j) = fl(1 / U) with U
  // = fl(u_hi - fl(j * w)) (and lo >= (1 - 2^-53) / u_hi), so lower(j) >= (1 - 2^-53) / U, and
  // s >= fl(fl(ans * U) * (1 + 2^-50)) >= ans * U * (1 + 2^-52) gives s * lower(j) >= ans.
  // Slack by a factor of two: (1 + 2^-51) still gives s >= ans * U * (1 + 2^-53), enough against
  // lower(j)'s 1 - 2^-53; without the factor the shortcut passes products that round below ans.
  bool surely_at_or_above(double s, std::size_t j, double ans) const {
    if (!fast_) return false;
    const double u = u_hi_ - static_cast<double>(j) * w_;
    return s >= ans * u * kUp;
  }

  // Calls visit(bucket, m) for m = m_hi down to m_lo, whose thresholds all lie in (lo, hi], in
  // that order, until visit returns false; every bucket is below count(). inv_a is fl(1 / a),
  // which the caller divides out ahead, where its latency hides behind the item before.
  template <class Visit>
  void place(const Item& it, double inv_a, std::int64_t m_hi, std::int64_t m_lo,
             Visit visit) const {
    assert(m_lo >= 1 && m_hi <= it.m());
    assert(inv_a == 1.0 / it.a);
    const double step = inv_a * inv_w_;
    if (!fast_ || !(step < 0x1p30)) {
      for (std::int64_t m = m_hi; m >= m_lo; --m) {
        if (!visit(exact_of(it, inv_a, m), m)) return;
      }
      return;
    }
    // Unsigned, so that the sum wraps instead of overflowing; a position just below 0 then shows
    // a fraction near 2^32, which the margin test refuses like any other.
    const auto d = static_cast<std::uint64_t>(step * 0x1p32 + 0.5);
    const std::uint32_t lo_frac = margin32_;
    const std::uint32_t span =
        ~std::uint32_t{0} - 2 * margin32_;  // frac in [margin, 2^32 - margin]
    for (std::int64_t m0 = m_hi; m0 >= m_lo; m0 -= kRun) {
      const std::int64_t m_end = std::max(m_lo, m0 - kRun + 1);
      const double p = (u_hi_ - static_cast<double>(m0) * inv_a) * inv_w_;
      auto x = static_cast<std::uint64_t>(static_cast<std::int64_t>(p * 0x1p32));
      for (std::int64_t m = m0; m >= m_end; --m, x += d) {
        const auto frac = static_cast<std::uint32_t>(x);
        const std::size_t b =
            frac - lo_frac <= span ? static_cast<std::size_t>(x >> 32) : exact_of(it, inv_a, m);
        assert(b < count_);
        if (!visit(b, m)) return;
      }
    }
  }

  // Adds each item's multiplicity to the bucket of each of its thresholds fl(a / m) for m =
  // m_hi[j] down to m_lo[j] (none where m_hi[j] < m_lo[j]), for the four items it[0..3], as
  // place does one by one; inv_a[j] is fl(1 / it[j].a). With AVX2, the four walks go in step
  // in the lanes of one vector for as many steps as they all have: each lane restarts its walk
  // every kRun steps from its own m, by the same product as place, and keeps place's margin, so
  // that every threshold lands in the same bucket; the steps that one item has beyond the others
  // are placed one by one.
  void add_weights4(const Item* it, const double* inv_a, const std::int64_t* m_hi,
                    const std::int64_t* m_lo, std::int64_t* weight) const {
    std::int64_t common = m_hi[0] - m_lo[0] + 1;
    for (int j = 1; j < 4; ++j) common = std::min(common, m_hi[j] - m_lo[j] + 1);
    std::int64_t done = 0;
#if defined(VELKARIN_AVX2_BOUNDS)
    if (kHasAvx2 && common >= kLeastInStep)
      done = add_weights4_avx2(it, inv_a, m_hi, common, weight);
#endif
    for (int j = 0; j < 4; ++j) {
      const std::int64_t w = it[j].w();
      if (m_hi[j] - done < m_lo[j]) continue;
      place(it[j], inv_a[j], m_hi[j] - done, m_lo[j], [weight, w](std::size_t b, std::int64_t) {
        weight[b] += w;
        return true;
      });
    }
  }

 private:
  static constexpr int kRun = 64;
  // The fewest steps that all four items must have for their walks to go in step.
  static constexpr std::int64_t kLeastInStep = 8;

#if defined(VELKARIN_AVX2_BOUNDS)
  // add_weights4's walks in step, over the first `steps` thresholds of each item (steps >= 1,
  // each item has at least as many): the steps placed, 0 where the fast walk does not apply.
  __attribute__((target("avx2"))) std::int64_t add_weights4_avx2(const Item* it,
                                                                 const double* inv_a,
                                                                 const std::int64_t* m_hi,
                                                                 std::int64_t steps,
                                                                 std::int64_t* weight) const {
    if (!fast_) return 0;
    alignas(32) std::uint64_t d[4];
    for (int j = 0; j < 4; ++j) {
      const double step = inv_a[j] * inv_w_;
      if (!(step < 0x1p30)) return 0;
      d[j] = static_cast<std::uint64_t>(step * 0x1p32 + 0.5);
    }
    const std::int64_t w0 = it[0].w();
    const std::int64_t w1 = it[1].w();
    const std::int64_t w2 = it[2].w();
    const std::int64_t w3 = it[3].w();
    const __m256i dv = _mm256_load_si256(reinterpret_cast<const __m256i*>(d));
    // The low half of each lane is its position's fraction: frac - margin, wrapping, at most
    // span, as place tests it (unsigned: min(v, span) == v).
    const __m256i lo_frac = _mm256_set1_epi32(static_cast<int>(margin32_));
    const __m256i span = _mm256_set1_epi32(static_cast<int>(~std::uint32_t{0} - 2 * margin32_));
    alignas(32) std::uint64_t x[4];
    for (std::int64_t first = 0; first < steps; first += kRun) {
      const std::int64_t run = std::min<std::int64_t>(kRun, steps - first);
      for (int j = 0; j < 4; ++j) {
        const double p = (u_hi_ - static_cast<double>(m_hi[j] - first) * inv_a[j]) * inv_w_;
        x[j] = static_cast<std::uint64_t>(static_cast<std::int64_t>(p * 0x1p32));
      }
      __m256i xv = _mm256_load_si256(reinterpret_cast<const __m256i*>(x));
      for (std::int64_t r = 0; r < run; ++r) {
        const __m256i v = _mm256_sub_epi32(xv, lo_frac);
        const __m256i inside = _mm256_cmpeq_epi32(_mm256_min_epu32(v, span), v);
        const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(inside)) & 0x55;
        // The buckets taken out of the register, not through memory, where a wide store read back
        // in parts would stall.
        const __m256i bv = _mm256_srli_epi64(xv, 32);
        const __m128i low = _mm256_castsi256_si128(bv);
        const __m128i high = _mm256_extracti128_si256(bv, 1);
        std::uint64_t b[4] = {static_cast<std::uint64_t>(_mm_cvtsi128_si64(low)),
                              static_cast<std::uint64_t>(_mm_extract_epi64(low, 1)),
                              static_cast<std::uint64_t>(_mm_cvtsi128_si64(high)),
                              static_cast<std::uint64_t>(_mm_extract_epi64(high, 1))};
        if (mask != 0x55) {
          // A position within the margin of a boundary: that threshold divided out.
          for (int j = 0; j < 4; ++j) {
            if ((mask & (1 << (2 * j))) == 0) b[j] = exact_of(it[j], inv_a[j], m_hi[j] - first - r);
          }
        }
        assert(b[0] < count_ && b[1] < count_ && b[2] < count_ && b[3] < count_);
        weight[b[0]] += w0;
        weight[b[1]] += w1;
        weight[b[2]] += w2;
        weight[b[3]] += w3;
        xv = _mm256_add_epi64(xv, dv);
      }
    }
    return steps;
  }
#endif

  double boundary(std::size_t j) const {
    return 1.0 / (u_hi_ - static_cast<double>(j) * w_);
  }

  // The bucket of fl(a / m) by exact comparison with the boundaries; inv_a is fl(1 / a).
  std::size_t exact_of(const Item& it, double inv_a, std::int64_t m) const {
    const double t = it.a / static_cast<double>(m);
    if (!fast_) {
      // The first boundary at or above t closes t's bucket.
      const auto pos = std::lower_bound(bound_.begin() + 1, bound_.end() - 1, t);
      return static_cast<std::size_t>(pos - (bound_.begin() + 1));
    }
    // Near a boundary: start from the fast position and step to the bucket.
    const double p = (u_hi_ - static_cast<double>(m) * inv_a) * inv_w_;
    const double top = static_cast<double>(count_ - 1);
    auto j = static_cast<std::size_t>(std::min(std::max(p, 0.0), top));
    while (j > 0 && t <= lower(j)) --j;
    while (j + 1 < count_ && t > lower(j + 1)) ++j;
    return j;
  }

  std::size_t count_ = 0;
  double lo_ = 0.0;
  double u_hi_ = 0.0;
  double w_ = 0.0;
  double inv_w_ = 0.0;
  std::uint32_t margin32_ = 0;
  bool fast_ = false;
  std::vector<double> bound_;  // only for exact placement
};

}  // namespace velkarin::detail
