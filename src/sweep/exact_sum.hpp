// Exact sums of products of doubles and integers, and the one question the sweep asks of them:
// does every real at or above the sum round to a double at or above a given one?
//
// Technique: a long fixed-point accumulator (Kulisch). Every finite double is an integer times
// 2^e with e >= -1074, so c * x * 2^s, for a 64-bit integer c and a small s, is an integer of at
// most 117 bits placed at bit e + s. The accumulator holds the sum as one two's complement
// integer of kLimbs 64-bit limbs whose lowest bit weighs 2^kLowExp, wide enough for every term
// and every carry a sum of up to 2^32 terms can make. No operation rounds, so the sign of the
// sum is exact.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velkarin {

class ExactSum {
 public:
  // Adds c * x * 2^shift; x finite, -128 <= shift <= 128.
  void add(double x, std::uint64_t c = 1, int shift = 0) { put(x, c, shift, false); }
  // Subtracts c * x * 2^shift; x finite, -128 <= shift <= 128.
  void sub(double x, std::uint64_t c = 1, int shift = 0) { put(x, c, shift, true); }

  // Subtracts another sum.
  void sub(const ExactSum& other) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
      const std::uint64_t d = limb_[i] - other.limb_[i];
      const std::uint64_t b1 = limb_[i] < other.limb_[i] ? 1 : 0;
      const std::uint64_t b2 = d < borrow ? 1 : 0;
      limb_[i] = d - borrow;
      borrow = b1 | b2;
    }
  }

  // A double at or above the sum, within a relative 2^-49 of it (0 for 0): from its top 128
  // bits, each conversion and the sum of the two rounding by at most 2^-53, and everything below
  // them less than 2^-64 of it.
  double upper() const {
    const bool negative = sign() < 0;
    ExactSum mag = *this;
    if (negative) mag.negate();
    int top = kLimbs - 1;
    while (top >= 0 && mag.limb_[top] == 0) --top;
    if (top < 0) return 0.0;
    const double hi = static_cast<double>(mag.limb_[top]);
    const double lo = top > 0 ? static_cast<double>(mag.limb_[top - 1]) : 0.0;
    const double v = std::ldexp(hi, 64) + lo;  // the top limbs, as an integer of unit 2^e below
    const int e = 64 * (top - 1) + kLowExp;
    const double r = std::ldexp(v * (negative ? 1.0 - 0x1p-50 : 1.0 + 0x1p-50), e);
    // Far from the normal range the scaling rounds on its own: there any bound on the right side
    // does, with no claim to be near.
    if (r < 0x1p-1000) return negative ? 0.0 : 0x1p-999;
    if (negative && !(r <= std::numeric_limits<double>::max())) {
      return -std::numeric_limits<double>::max();
    }
    return negative ? -r : r;
  }

  // -1, 0 or 1: the sign of the sum.
  int sign() const {
    if (static_cast<std::int64_t>(limb_[kLimbs - 1]) < 0) return -1;
    for (const std::uint64_t l : limb_) {
      if (l != 0) return 1;
    }
    return 0;
  }

 private:
  static constexpr int kLowExp = -1074 - 53 - 128;  // weight of the lowest bit
  static constexpr int kLimbs = 40;  // 2560 bits: up to 2^1024 * 2^128 * 2^64 * 2^32, and a sign

  // The sum becomes its negation, in two's complement.
  void negate() {
    std::uint64_t carry = 1;
    for (std::uint64_t& l : limb_) {
      l = ~l + carry;
      carry = carry != 0 && l == 0 ? 1 : 0;
    }
  }

  void put(double x, std::uint64_t c, int shift, bool negative) {
    assert(std::isfinite(x));
    if (x == 0.0 || c == 0) return;
    if (x < 0.0) {
      negative = !negative;
      x = -x;
    }
    int e = 0;
    const double m = std::frexp(x, &e);  // x = m * 2^e, 0.5 <= m < 1
    // x = mant * 2^(e - 53), with mant below 2^53; subnormals keep their exact low bits.
    auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
    int low = e - 53 + shift - kLowExp;  // bit position of mant's lowest bit
    // The product c * mant, up to 117 bits, as (hi, lo) halves of 64 bits.
    const std::uint64_t a_lo = c & 0xffffffffu, a_hi = c >> 32;
    const std::uint64_t b_lo = mant & 0xffffffffu, b_hi = mant >> 32;
    const std::uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    const std::uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    const std::uint64_t p_lo = (mid << 32) | (ll & 0xffffffffu);
    const std::uint64_t p_hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    // Spread the 128-bit product over three limbs at bit offset `low`.
    const int limb = low / 64;
    const int bit = low % 64;
    std::uint64_t parts[3];
    if (bit == 0) {
      parts[0] = p_lo;
      parts[1] = p_hi;
      parts[2] = 0;
    } else {
      parts[0] = p_lo << bit;
      parts[1] = (p_hi << bit) | (p_lo >> (64 - bit));
      parts[2] = p_hi >> (64 - bit);
    }
    if (negative) {
      std::uint64_t borrow = 0;
      for (int i = limb; i < kLimbs; ++i) {
        const std::uint64_t v = i - limb < 3 ? parts[i - limb] : 0;
        if (i - limb >= 3 && borrow == 0) break;
        const std::uint64_t d = limb_[i] - v;
        const std::uint64_t b1 = limb_[i] < v ? 1 : 0;
        limb_[i] = d - borrow;
        const std::uint64_t b2 = d < borrow ? 1 : 0;
        borrow = b1 | b2;
      }
    } else {
      std::uint64_t carry = 0;
      for (int i = limb; i < kLimbs; ++i) {
        const std::uint64_t v = i - limb < 3 ? parts[i - limb] : 0;
        if (i - limb >= 3 && carry == 0) break;
        const std::uint64_t s = limb_[i] + v;
        const std::uint64_t c1 = s < v ? 1 : 0;
        limb_[i] = s + carry;
        const std::uint64_t c2 = limb_[i] < carry ? 1 : 0;
        carry = c1 | c2;
      }
    }
  }

  std::array<std::uint64_t, kLimbs> limb_{};
};

// Adds the exact product x * y to `sum`, or subtracts it where `negative`: the product and its
// rounding error, the two-product of one fused multiply-add, which is exact where the product is
// a normal double at least 2^-969 (fact 0 of state.hpp keeps the sweep's there).
inline void add_product(ExactSum& sum, double x, double y, bool negative) {
  const double p = x * y;
  const double e = std::fma(x, y, -p);
  if (negative) {
    sum.sub(p);
    sum.sub(e);
  } else {
    sum.add(p);
    sum.add(e);
  }
}

// True when every real x >= L, for the sum L that `sum` holds, rounds to nearest (ties to even)
// to a double >= ans, for a positive finite ans: that is, L lies above the midpoint of ans and the
// double below it, or on it when ans is the even one of the two. `sum` is taken by value: the
// midpoint is subtracted from the copy.
inline bool rounds_at_or_above(ExactSum sum, double ans) {
  const double below = std::nextafter(ans, 0.0);
  const double gap = ans - below;  // exact: the two are neighbours
  sum.sub(below);
  sum.sub(gap, 1, -1);
  const int s = sum.sign();
  if (s != 0) return s > 0;
  return (std::bit_cast<std::uint64_t>(ans) & 1) == 0;
}

}  // namespace velkarin
