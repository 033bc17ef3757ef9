// Rounds of the merge's ring proven in bulk. Among a few near-equal values every candidate lies
// within an ulp or two of ans, so that no floor proves a range; yet how far a candidate can fall
// below its real value depends on where its threshold lies in its binade, and over most of each
// binade that is not far enough to lower ans. This proves, from the ring's state alone, a whole
// stretch of rounds at once, which the merge then takes by count.
//
// The ring p_1 ... p_n (in its order from the front) has counts m_i, weights w_i, W their sum,
// P_i = w_1 + ... + w_i, and sbor s before its heads' entries. Round r takes, in the ring's order,
// the entries (r, i) of threshold T(r, i) = fl(a_i / (m_i - r)), entry (r, i) leaving sbor at
// S = s - r W - P_i.
//
// L1, the order. If T(0, 1) <= ... <= T(0, n) <= T(1, 1) <= ... <= T(R, n) and T(R - 1, n) <= hi,
// rounds 0 to R - 1 are the next R n entries of the sweep, in the reference's order up to ties
// (fact 2 of state.hpp): each item's thresholds ascend, the sequence holds all of the ring's
// items' thresholds up to T(R, .), and the items off the ring have none at or below hi. By fact 1
// it is enough that the reals ascend: a_i / (M - r) <= a_j / (N - r) for p_i before p_j (the
// next item in the round, M = m_i and N = m_j; or the first item of the next round, N = m_1 - 1),
// which is a_i (N - r) <= a_j (M - r), linear in r: it holds over [0, R] (the next round's first
// over [0, R - 1]) when it holds at both ends. Each end is compared exactly (product_at_most).
//
// L2, no stop. Every entry leaves sbor at s - R W or above, at or above guard when
// R <= (s - guard) / W, and then no entry fires stop 2 (fact 5; guard is at or above s_stop).
//
// L3, the binade. Let t0 = fl(a_i / m_i) lie in [2^e, 2^(e + 1)). For every count mu of item i in
// the stretch, from m_i down to m_i - R + 1 >= mu_min = floor(a_i / 2^(e + 1)) + 1, the real
// a_i / mu lies at or above a_i / m_i >= 2^e - 2^(e - 54) (t0 >= 2^e is its rounding) and below
// 2^(e + 1) (mu > a_i / 2^(e + 1)), so fl(a_i / mu) = a_i / mu + d with |d| <= 2^(e - 53), half
// an ulp of the binade (fact 0 keeps every result normal).
//
// L4, the candidates. Entry (r, i) at count mu = m_i - r leaves sbor at S = W mu + C_i, with
// C_i = s - P_i - W m_i the same for every round, and S > 0 (L2). Its candidate is
// fl(S fl(a_i / mu)), and
//   S fl(a_i / mu) >= S a_i / mu - S 2^(e - 53)
//                   = W a_i - W mu 2^(e - 53) + C_i (a_i / mu - 2^(e - 53))
//                  >= W a_i - W m_i 2^(e - 53) + X_i = L_i,
// as mu <= m_i, with X_i a lower bound of C_i (a_i / mu - 2^(e - 53)) over the stretch:
//  - for C_i >= 0, C_i t0 - C_i 2^(e - 52), as a_i / mu >= a_i / m_i >= t0 - 2^(e - 53);
//  - for C_i < 0, C_i t_lo with t_lo = fl(a_i / (m_i - R + 1)): a_i / mu is at most
//    a_i / (m_i - R + 1) <= t_lo + 2^(e - 53), and C_i times that, less C_i 2^(e - 53), is C_i
//    t_lo.
// L_i is a sum of products of doubles and integers, held exactly (ExactSum); where every real at
// or above it rounds to ans or above (rounds_at_or_above), no entry of item i in the stretch
// lowers ans. W a_i is the entry's real value at the round's last entry; W m_i 2^(e - 53) is the
// most the division's rounding can take off it, which is near W a_i 2^-54 where t0 is near the top
// of its binade and near W a_i 2^-53 near its bottom: the bound fails only near the bottom, where
// the merge takes the rounds exactly.
//
// What the tests see (tests/leap_test.cpp, the merge's in ways_test.cpp, the near-equal rows of
// exactness_test.cpp): each of these makes a leap wrong, and a test red: half an ulp taken as a
// quarter (a candidate below ans), one round past hi or past the binade (an entry past the
// stretch, or a candidate below ans), one round past guard (a stop 2 missed), the far end of the
// stretch for C_i < 0 taken one count nearer, and the ring's order checked at the stretch's start
// alone. Three parts of the proof no test can see fail: W (m_i - 1) in place of W m_i moves L_i
// by W 2^(e - 53), 1 / m_i of the most the rounding takes off; 2^(e - 53) in place of the
// 2^(e - 52) for C_i >= 0 moves it by C_i 2^(e - 53), a share 1 / (2 S) of an ulp of the
// candidate; and the next round's first entry after the round's last fails only where the items
// lie a share 1 / m or more apart, where the first item's own candidates, which C_i lifts by a
// share 1 / m, fail L4 too. Each stays, as the proof needs it.
#include "leap.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>

#include "exact_sum.hpp"
#include "first_at_or_below.hpp"
#include "merge.hpp"

namespace velkarin::detail {
namespace {

// x * mx <= y * my exactly, for positive doubles x, y and whole mx, my below 2^53 whose products
// are normal: with p = fl(x * mx) and q = fl(y * my), p < q puts x * mx at or below the midpoint
// above p, and y * my at or above the midpoint below q, which is no lower; p > q likewise the
// other way, where equal reals would have rounded alike. On p = q the rounding errors, each exact
// from a fused multiply-add, decide.
bool product_at_most(double x, double mx, double y, double my) {
  const double p = x * mx;
  const double q = y * my;
  if (p != q) return p < q;
  return std::fma(x, mx, -p) <= std::fma(y, my, -q);
}

// L1 at the round r: p_i's threshold at count m_i - r at or below p_j's at count n_j - r.
bool in_turn(double a_i, std::int64_t m_i, double a_j, std::int64_t n_j, std::int64_t r) {
  return product_at_most(a_i, static_cast<double>(n_j - r), a_j, static_cast<double>(m_i - r));
}

}  // namespace

std::int64_t leap_rounds(const LeapRing& ring, std::int64_t s, double ans, std::int64_t guard,
                         double hi) {
  const std::size_t n = ring.n;
  assert(n >= 1 && n <= kMergeMostItems && s <= (std::int64_t{1} << 53));
  std::int64_t weight = 0;
  std::int64_t rounds = INT64_MAX;
  int exponent[kMergeMostItems];
  double head[kMergeMostItems];
  for (std::size_t i = 0; i < n; ++i) {
    const double a = ring.a[i];
    const std::int64_t m = ring.m[i];
    assert(m >= 1);
    weight += ring.w[i];
    rounds = std::min(rounds, m - 1);  // every item keeps an entry
    head[i] = a / static_cast<double>(m);
    assert(i == 0 || head[i - 1] <= head[i]);
    int top = 0;
    std::frexp(head[i], &top);  // head in [2^(top - 1), 2^top)
    exponent[i] = top - 1;
    // L3: counts above a / 2^top, exactly (a scaling by a power of two, and its floor).
    const auto mu_min = static_cast<std::int64_t>(std::floor(std::ldexp(a, -top))) + 1;
    rounds = std::min(rounds, m - mu_min + 1);
  }
  // L2.
  if (s < guard) return 0;
  rounds = std::min(rounds, (s - guard) / weight);
  // L1's hi: the last entry, p_n's at count m_n - R + 1, at or below hi.
  const double a_last = ring.a[n - 1];
  const std::int64_t m_last = ring.m[n - 1];
  assert(head[n - 1] <= hi);
  rounds = std::min(rounds, m_last - first_m_at_or_below(a_last, hi, 1.0 / hi, m_last) + 1);
  if (rounds < 1) return 0;
  // L1's order, at both ends.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double a = ring.a[i];
    const double b = ring.a[i + 1];
    const std::int64_t m = ring.m[i];
    const std::int64_t k = ring.m[i + 1];
    if (!in_turn(a, m, b, k, 0) || !in_turn(a, m, b, k, rounds)) return 0;
  }
  const double a_first = ring.a[0];
  const std::int64_t m_next = ring.m[0] - 1;
  if (!in_turn(a_last, m_last, a_first, m_next, 0) ||
      !in_turn(a_last, m_last, a_first, m_next, rounds - 1)) {
    return 0;
  }
  // L4, item by item.
  std::int64_t before = 0;  // P_i
  for (std::size_t i = 0; i < n; ++i) {
    const double a = ring.a[i];
    const std::int64_t m = ring.m[i];
    before += ring.w[i];
    const std::int64_t c = s - before - weight * m;
    const double half_ulp = std::ldexp(1.0, exponent[i] - 53);
    ExactSum low;
    low.add(a, static_cast<std::uint64_t>(weight));
    low.sub(half_ulp, static_cast<std::uint64_t>(weight * m));
    if (c >= 0) {
      low.add(head[i], static_cast<std::uint64_t>(c));
      low.sub(half_ulp, static_cast<std::uint64_t>(c), 1);
    } else {
      low.sub(a / static_cast<double>(m - rounds + 1), static_cast<std::uint64_t>(-c));
    }
    if (!rounds_at_or_above(low, ans)) return 0;
  }
  return rounds;
}

}  // namespace velkarin::detail
