// ExactSum against a naive big-integer oracle: the sign of sums of c * x * 2^shift, and whether
// every real at or above such a sum rounds to a double at or above a given one.
//
// The oracle keeps the positive and the negative terms apart as two unsigned magnitudes, built
// one set bit at a time from the double's own bit pattern, and compares them; it shares nothing
// with the accumulator but the question.
#include "sweep/exact_sum.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "describe.hpp"

namespace velkarin {
namespace {

using velkarin::testing::describe;

// A non-negative integer times 2^kLow, in 32-bit digits.
class Magnitude {
 public:
  static constexpr int kLow = -1300;  // below 2^-1074 * 2^-128
  static constexpr int kDigits = 90;  // 2880 bits: above 2^1024 * 2^128 * 2^64 and a few carries

  // Adds c * x * 2^shift, x >= 0 finite: one 2^k for every pair of set bits of c and of x's
  // integer mantissa.
  void add(double x, std::uint64_t c, int shift) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const auto field = static_cast<int>(bits >> 52);
    std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
    int e = -1074;  // x = mant * 2^e
    if (field != 0) {
      mant |= std::uint64_t{1} << 52;
      e = field - 1075;
    }
    for (int i = 0; i < 53; ++i) {
      if ((mant >> i & 1) == 0) continue;
      for (int j = 0; j < 64; ++j) {
        if ((c >> j & 1) != 0) add_bit(e + shift + i + j - kLow);
      }
    }
  }

  friend int compare(const Magnitude& l, const Magnitude& r) {
    for (int i = kDigits - 1; i >= 0; --i) {
      if (l.d_[i] != r.d_[i]) return l.d_[i] < r.d_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  void add_bit(int pos) {
    ASSERT_GE(pos, 0);
    ASSERT_LT(pos, 32 * kDigits);
    int i = pos / 32;
    std::uint64_t carry = std::uint64_t{1} << (pos % 32);
    while (carry != 0) {
      ASSERT_LT(i, kDigits);
      const std::uint64_t s = d_[i] + carry;
      d_[i] = static_cast<std::uint32_t>(s);
      carry = s >> 32;
      ++i;
    }
  }

  std::uint32_t d_[kDigits] = {};
};

struct Term {
  double x;
  std::uint64_t c = 1;
  int shift = 0;
  bool minus = false;
};

std::string show(const std::vector<Term>& terms) {
  std::string s;
  for (const Term& t : terms) {
    s += (t.minus ? " - " : " + ") + describe(t.x) + " * " + std::to_string(t.c) + " * 2^" +
         std::to_string(t.shift) + "\n";
  }
  return s;
}

ExactSum sum_of(const std::vector<Term>& terms) {
  ExactSum sum;
  for (const Term& t : terms) {
    if (t.minus) {
      sum.sub(t.x, t.c, t.shift);
    } else {
      sum.add(t.x, t.c, t.shift);
    }
  }
  return sum;
}

// The oracle's sign of the sum; `extra` on the negative side, each term doubled when `twice`.
int oracle_sign(const std::vector<Term>& terms, const std::vector<Term>& extra = {},
                bool twice = false) {
  Magnitude plus;
  Magnitude minus;
  for (const Term& t : terms) {
    const bool negative = t.minus != std::signbit(t.x);
    (negative ? minus : plus).add(std::fabs(t.x), t.c, t.shift + (twice ? 1 : 0));
  }
  for (const Term& t : extra) minus.add(t.x, t.c, t.shift);
  return compare(plus, minus);
}

// The oracle's answer: 2L against (below + ans), the doubled midpoint; on a tie, ans's mantissa
// is even.
bool oracle_rounds_at_or_above(const std::vector<Term>& terms, double ans) {
  const double below = std::nextafter(ans, 0.0);
  const int s = oracle_sign(terms, {{below}, {ans}}, true);
  if (s != 0) return s > 0;
  return std::bit_cast<std::uint64_t>(ans) % 2 == 0;
}

constexpr std::uint64_t kMaxC = std::numeric_limits<std::uint64_t>::max();
constexpr double kMaxMant = 0x1.fffffffffffffp52;  // 2^53 - 1
constexpr double kTiny = 0x1p-1074;

struct SignCase {
  const char* what;
  std::vector<Term> terms;
  int sign;
};

TEST(ExactSum, SignTable) {
  const std::vector<SignCase> cases = {
      {"empty", {}, 0},
      {"exact cancellation", {{1.5, 3}, {4.5, 1, 0, true}}, 0},
      {"negative x", {{-1.5, 2}, {3.0}}, 0},
      {"the smallest subnormal", {{kTiny}}, 1},
      {"one ulp at 2^-1074", {{3 * kTiny}, {4 * kTiny, 1, 0, true}}, -1},
      {"one ulp at 2^1000", {{std::nextafter(0x1p1000, 1e308)}, {0x1p1000, 1, 0, true}}, 1},
      {"2^-1074 beside 2^1000", {{0x1p1000}, {kTiny}, {0x1p1000, 1, 0, true}}, 1},
      {"borrow across every limb", {{kTiny}, {0x1p1000, 1, 0, true}}, -1},
      {"2^-1202 below 2^1000", {{0x1p1000}, {kTiny, 1, -128, true}, {0x1p1000, 1, 0, true}}, -1},
      {"carry into the next limb", {{kTiny, kMaxC}, {kTiny}, {0x1p-1010, 1, 0, true}}, 0},
      {"117-bit product", {{kMaxMant, kMaxC}, {kMaxMant}, {kMaxMant * 0x1p64, 1, 0, true}}, 0},
      {"117-bit product, one short", {{kMaxMant, kMaxC}, {kMaxMant * 0x1p64, 1, 0, true}}, -1},
      {"shift +128", {{1.0, 1, 128}, {0x1p128, 1, 0, true}}, 0},
      {"shift -128", {{2 * kTiny, 1, -128}, {kTiny, 1, -127, true}}, 0},
      {"shift -128, one bit left", {{3 * kTiny, 1, -128}, {kTiny, 1, -127, true}}, 1},
      {"the top of the range",
       {{0x1.fffffffffffffp1023, kMaxC, 128},
        {0x1.fffffffffffffp1023, kMaxC, 128},
        {0x1.fffffffffffffp1023, kMaxC, 129, true}},
       0},
      {"the top of the range, less the bottom",
       {{0x1.fffffffffffffp1023, kMaxC, 128}, {kTiny, 1, -128, true}},
       1},
  };
  for (const SignCase& c : cases) {
    EXPECT_EQ(sum_of(c.terms).sign(), c.sign) << c.what << ":\n" << show(c.terms);
    EXPECT_EQ(oracle_sign(c.terms), c.sign) << "oracle, " << c.what << ":\n" << show(c.terms);
  }
}

struct RoundCase {
  const char* what;
  std::vector<Term> terms;
  double ans;
  bool at_or_above;
};

TEST(ExactSum, RoundsAtOrAboveTable) {
  const double one_up = std::nextafter(1.0, 2.0);         // 1 + 2^-52, odd
  const double two_up = std::nextafter(one_up, 2.0);      // 1 + 2^-51, even
  const double max = std::numeric_limits<double>::max();  // odd
  const std::vector<RoundCase> cases = {
      // ans a power of two: the gap below it is half the gap above.
      {"tie below 1, even", {{1.0}, {0x1p-54, 1, 0, true}}, 1.0, true},
      {"just below the tie below 1",
       {{1.0}, {0x1p-54, 1, 0, true}, {kTiny, 1, -128, true}},
       1.0,
       false},
      {"just above the tie below 1", {{1.0}, {0x1p-54, 1, 0, true}, {kTiny}}, 1.0, true},
      {"a full half gap above below 1", {{1.0}, {0x1p-53, 1, 0, true}}, 1.0, false},
      {"tie below an odd ans", {{1.0}, {0x1p-53}}, one_up, false},
      {"just above the tie below an odd ans", {{1.0}, {0x1p-53}, {kTiny, 1, -128}}, one_up, true},
      {"ans itself", {{one_up}}, one_up, true},
      {"tie below an even ans", {{1.0}, {0x1p-53, 3}}, two_up, true},
      {"just below the tie below an even ans",
       {{1.0}, {0x1p-53, 3}, {kTiny, 1, -128, true}},
       two_up,
       false},
      {"tie below the smallest subnormal", {{kTiny, 1, -1}}, kTiny, false},
      {"above the tie below the smallest subnormal",
       {{kTiny, 1, -1}, {kTiny, 1, -128}},
       kTiny,
       true},
      {"zero below the smallest subnormal", {}, kTiny, false},
      {"tie below 2^-1073", {{kTiny, 3, -1}}, 2 * kTiny, true},
      {"just below the tie below 2^-1073",
       {{kTiny, 3, -1}, {kTiny, 1, -128, true}},
       2 * kTiny,
       false},
      // 2^-1022 is a power of two, but the subnormals below it are as far apart as the normals
      // above: the tie is at 2^-1022 - 2^-1075, not at 2^-1022 - 2^-1076.
      {"tie below the smallest normal", {{0x1p-1022}, {kTiny, 1, -1, true}}, 0x1p-1022, true},
      {"between the two candidate ties below the smallest normal",
       {{0x1p-1022}, {kTiny, 3, -3, true}},
       0x1p-1022,
       true},
      {"just below the tie below the smallest normal",
       {{0x1p-1022}, {kTiny, 1, -1, true}, {kTiny, 1, -128, true}},
       0x1p-1022,
       false},
      {"tie below 2^1000", {{0x1p1000}, {0x1p946, 1, 0, true}}, 0x1p1000, true},
      {"just below the tie below 2^1000",
       {{0x1p1000}, {0x1p946, 1, 0, true}, {kTiny, 1, 0, true}},
       0x1p1000,
       false},
      {"tie below the largest double, odd", {{max}, {0x1p970, 1, 0, true}}, max, false},
      {"just above the tie below the largest double",
       {{max}, {0x1p970, 1, 0, true}, {kTiny}},
       max,
       true},
      {"a count near 2^64 times a step",
       {{0x1p-64, kMaxC}, {0x1p-54, 1, 0, true}, {0x1p-64, 1, 0}},
       1.0,
       true},
      {"a count near 2^64 times a step, one step short",
       {{0x1p-64, kMaxC}, {0x1p-54, 1, 0, true}},
       1.0,
       false},
  };
  for (const RoundCase& c : cases) {
    EXPECT_EQ(rounds_at_or_above(sum_of(c.terms), c.ans), c.at_or_above)
        << c.what << ", ans " << describe(c.ans) << ":\n"
        << show(c.terms);
    EXPECT_EQ(oracle_rounds_at_or_above(c.terms, c.ans), c.at_or_above)
        << "oracle, " << c.what << ", ans " << describe(c.ans) << ":\n"
        << show(c.terms);
  }
}

// Random dyadic terms over the whole range of exponents, coefficients and shifts, some built to
// cancel or to land on a midpoint exactly.
TEST(ExactSum, SeededRandomBatch) {
  constexpr std::uint64_t kSeed = 20261223;
  std::mt19937_64 rng(kSeed);
  const auto below = [&](std::uint64_t k) { return rng() % k; };
  const auto random_double = [&] {
    const int e =
        below(4) == 0 ? static_cast<int>(below(2098)) - 1074 : static_cast<int>(below(120)) - 60;
    const double m = static_cast<double>(rng() >> (11 + below(53)));
    const double x = std::ldexp(m, e - 52);
    return std::isfinite(x) ? x : 1.0;
  };
  const auto random_c = [&]() -> std::uint64_t {
    switch (below(4)) {
      case 0:
        return kMaxC - below(4);
      case 1:
        return rng();
      default:
        return 1 + below(1000);
    }
  };
  for (int i = 0; i < 2000; ++i) {
    std::vector<Term> terms;
    const auto count = static_cast<int>(below(7));
    for (int k = 0; k < count; ++k) {
      terms.push_back(
          {random_double(), random_c(), static_cast<int>(below(257)) - 128, below(2) == 0});
      if (below(3) == 0) {  // the same term back with the other sign: they cancel exactly
        Term back = terms.back();
        back.minus = !back.minus;
        terms.push_back(back);
      }
    }
    const ExactSum sum = sum_of(terms);
    ASSERT_EQ(sum.sign(), oracle_sign(terms)) << "seed " << kSeed << ", case " << i << ":\n"
                                              << show(terms);

    // ans positive: either random, or with the midpoint below it among the terms, so that ties
    // and their neighbours come up.
    double ans = std::fabs(random_double());
    if (ans == 0.0) ans = kTiny;
    std::vector<Term> at_mid = terms;
    if (below(2) == 0) {
      const double down = std::nextafter(ans, 0.0);
      if (below(2) == 0) {  // only a nudge of a fraction of the gap, or none, off the midpoint
        at_mid.clear();
        if (below(3) != 0) {
          at_mid.push_back({ans - down, 1, -static_cast<int>(below(128)), below(2) == 0});
        }
      }
      at_mid.push_back({down});
      at_mid.push_back({ans - down, 1, -1});
    }
    ASSERT_EQ(rounds_at_or_above(sum_of(at_mid), ans), oracle_rounds_at_or_above(at_mid, ans))
        << "seed " << kSeed << ", case " << i << ", ans " << describe(ans) << ":\n"
        << show(at_mid);
  }
}

// upper() is at or above the sum and within a relative 2^-49 of it; subtracting a sum is
// subtracting its terms. Seeded sums of a few terms of mixed signs and scales, near cancelling.
TEST(ExactSum, UpperAndSubtractedSums) {
  std::mt19937_64 rng(49);
  for (int c = 0; c < 2000; ++c) {
    ExactSum left;
    ExactSum right;
    ExactSum both;  // left's terms, less right's
    const double base = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52,
                                   static_cast<int>(rng() % 200) - 100);
    for (int t = 0; t < 4; ++t) {
      const double x = std::ldexp(base, -static_cast<int>(rng() % 80));
      const std::uint64_t k = 1 + rng() % 1000;
      const int shift = static_cast<int>(rng() % 100) - 50;
      if (rng() % 2 == 0) {
        left.add(x, k, shift);
        both.add(x, k, shift);
      } else {
        right.add(x, k, shift);
        both.sub(x, k, shift);
      }
    }
    ExactSum diff = left;
    diff.sub(right);
    ExactSum same = diff;
    same.sub(both);
    EXPECT_EQ(same.sign(), 0) << "case " << c;
    const double u = diff.upper();
    ExactSum over = diff;  // the sum less its upper bound: not positive
    over.sub(u);
    EXPECT_LE(over.sign(), 0) << "case " << c << " upper " << std::hexfloat << u;
    if (u != 0.0 && std::fabs(u) > 0x1p-990) {
      ExactSum near = diff;  // the sum less a bound 2^-49 below upper: not negative
      near.sub(u - std::fabs(u) * 0x1p-49);
      EXPECT_GE(near.sign(), 0) << "case " << c << " upper " << std::hexfloat << u;
    }
  }
}

}  // namespace
}  // namespace velkarin
