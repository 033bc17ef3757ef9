// The merge's leap (leap.cpp) against a plain scan of every round it proves: the entries of those
// rounds, put in threshold order, are the ring's next ones, lie at or below hi, leave sbor at or
// above guard, and offer no candidate below ans. Rings of near-equal values at every small count,
// and at random large counts beside the ends of binades, with ans on, just above and just below
// the lowest candidate of the stretch, where the bound is tightest.
#include "sweep/leap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "describe.hpp"
#include "doubles.hpp"
#include "sweep/merge.hpp"

namespace velkarin::detail {
namespace {

using velkarin::testing::describe;
using velkarin::testing::down;
using velkarin::testing::up;

// A ring and the sweep's state around it.
struct Ring {
  std::vector<double> a;
  std::vector<std::int64_t> m;
  std::vector<std::int64_t> w;
  std::int64_t rest = 0;  // the counts of everything off the ring
  std::int64_t s() const {
    std::int64_t s = rest;
    for (std::size_t i = 0; i < a.size(); ++i) s += w[i] * (m[i] + 1);
    return s;
  }
};

std::string ring_text(const Ring& r, double ans, std::int64_t guard, double hi) {
  std::string out = "rest " + std::to_string(r.rest) + ", ans " + describe(ans) + ", guard " +
                    std::to_string(guard) + ", hi " + describe(hi) + "; items";
  for (std::size_t i = 0; i < r.a.size(); ++i) {
    out += " (" + describe(r.a[i]) + ", m " + std::to_string(r.m[i]) + ", w " +
           std::to_string(r.w[i]) + ")";
  }
  return out;
}

// The ring's items in the order of their heads, as the merge keeps them; false where a head lies
// above hi or an item has no entry.
bool in_ring_order(Ring& r, double hi) {
  std::vector<std::size_t> order(r.a.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto head = [&](std::size_t i) { return r.a[i] / static_cast<double>(r.m[i]); };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return head(x) < head(y); });
  Ring sorted;
  sorted.rest = r.rest;
  for (const std::size_t i : order) {
    if (r.m[i] < 1 || !(head(i) <= hi)) return false;
    sorted.a.push_back(r.a[i]);
    sorted.m.push_back(r.m[i]);
    sorted.w.push_back(r.w[i]);
  }
  r = sorted;
  return true;
}

struct Entry {
  double t;
  std::size_t item;
  std::int64_t count;
};

// The entries of rounds 0 to `rounds` of every item, in threshold order (ties in the ring's order,
// which fact 2 of state.hpp makes as good as any).
std::vector<Entry> entries_of(const Ring& r, std::int64_t rounds) {
  std::vector<Entry> e;
  for (std::size_t i = 0; i < r.a.size(); ++i) {
    for (std::int64_t k = 0; k <= rounds && r.m[i] - k >= 1; ++k) {
      const std::int64_t mu = r.m[i] - k;
      e.push_back({r.a[i] / static_cast<double>(mu), i, mu});
    }
  }
  std::stable_sort(e.begin(), e.end(), [](const Entry& x, const Entry& y) {
    return x.t < y.t || (x.t == y.t && x.item < y.item);
  });
  return e;
}

// The plain scan of the `rounds` rounds that the leap proves: "" where it holds.
std::string scan_disagrees(const Ring& r, double ans, std::int64_t guard, double hi,
                           std::int64_t rounds) {
  const std::string text = ring_text(r, ans, guard, hi) + ", leap " + std::to_string(rounds);
  for (const std::int64_t m : r.m) {
    if (rounds >= m) return text + ": an item is left without an entry";
  }
  // The rounds' entries, in threshold order, and no entry after them below any of them (ties
  // may go either way).
  std::vector<Entry> e = entries_of(r, rounds);
  const std::size_t n = r.a.size();
  const auto taken = static_cast<std::size_t>(rounds) * n;
  double after = std::numeric_limits<double>::infinity();
  for (const Entry& x : e) {
    if (x.count == r.m[x.item] - rounds) after = std::min(after, x.t);
  }
  std::erase_if(e, [&](const Entry& x) { return x.count == r.m[x.item] - rounds; });
  if (e.size() != taken) return text + ": the scan lost entries";
  std::int64_t s = r.s();
  for (std::size_t j = 0; j < taken; ++j) {
    if (e[j].t > after) {
      return text + ": entry " + std::to_string(j) + " (count " + std::to_string(e[j].count) +
             " of item " + std::to_string(e[j].item) + ") comes after an entry past the leap";
    }
    if (!(e[j].t <= hi)) return text + ": an entry above hi";
    s -= r.w[e[j].item];
    if (s < guard) return text + ": sbor below guard";
    const double cand = static_cast<double>(s) * e[j].t;
    if (cand < ans) {
      return text + ": entry " + std::to_string(j) + " (count " + std::to_string(e[j].count) +
             " of item " + std::to_string(e[j].item) + ") offers " + describe(cand);
    }
  }
  return {};
}

// The lowest candidate of the first `rounds` rounds, taken in threshold order.
double lowest_candidate(const Ring& r, std::int64_t rounds) {
  const std::vector<Entry> e = entries_of(r, rounds);
  double lowest = std::numeric_limits<double>::infinity();
  std::int64_t s = r.s();
  const auto taken = std::min(e.size(), static_cast<std::size_t>(rounds) * r.a.size());
  for (std::size_t j = 0; j < taken; ++j) {
    s -= r.w[e[j].item];
    lowest = std::min(lowest, static_cast<double>(s) * e[j].t);
  }
  return lowest;
}

// Leaps of the ring for ans on, beside and well off the lowest candidates of its next rounds,
// each checked by the scan; counts the leaps that proved some rounds.
void check_ring(Ring r, double hi, std::int64_t guard, std::int64_t look, int& leapt, int& tight) {
  if (!in_ring_order(r, hi)) return;
  std::vector<double> anses;
  for (const std::int64_t k : {look, look / 2, std::int64_t{1}}) {
    const double low = lowest_candidate(r, std::max<std::int64_t>(k, 1));
    anses.insert(anses.end(), {low, up(low), up(up(low)), down(low)});
  }
  anses.push_back(static_cast<double>(r.s()) * hi);
  for (const double ans : anses) {
    const std::int64_t rounds =
        leap_rounds({r.a.size(), r.a.data(), r.m.data(), r.w.data()}, r.s(), ans, guard, hi);
    ASSERT_GE(rounds, 0);
    if (rounds == 0) continue;
    ++leapt;
    // Tight: the leap proves rounds whose lowest candidate is ans itself.
    tight += lowest_candidate(r, rounds) == ans ? 1 : 0;
    const std::string wrong = scan_disagrees(r, ans, guard, hi, rounds);
    ASSERT_TRUE(wrong.empty()) << wrong;
  }
}

// Values near-equal to `base`: an ulp or a few apart, or a relative 2^-40, some repeated.
std::vector<double> near_equal(double base, std::size_t n, int apart, std::mt19937_64& rng) {
  std::vector<double> v = {base};
  while (v.size() < n) {
    double x = v.back();
    if (rng() % 5 != 0) {
      x = apart == 0 ? up(x) : x * (1.0 + static_cast<double>(1 + rng() % 3) * 0x1p-40);
      if (apart == 0 && rng() % 2 == 0) x = up(x);
    }
    v.push_back(x);
  }
  return v;
}

TEST(Leap, EveryRoundItProvesAtSmallCounts) {
  // Every count up to 96 of one to four items at the same count, or the first items one count
  // ahead, of values whose thresholds meet powers of two at small counts (integers, halves) or
  // not (a mantissa of all ones, the reals a reader makes of 1000.0000000000001 and 1.1), at
  // every hi from the next round to far on.
  const double bases[] = {1.0, 3.0, 1.5, 1.0000000000000002, 0.0011, 1.9999999999999998};
  std::mt19937_64 rng(60);
  int leapt = 0;
  int tight = 0;
  for (const double base : bases) {
    for (std::size_t n = 1; n <= 4; ++n) {
      for (int apart = 0; apart < 2; ++apart) {
        const std::vector<double> values = near_equal(base, n, apart, rng);
        for (std::int64_t m = 2; m <= 96; ++m) {
          for (int ahead = 0; ahead < 2; ++ahead) {
            Ring r;
            r.a = values;
            for (std::size_t i = 0; i < n; ++i) {
              r.m.push_back(m + (ahead == 1 && i + 1 < n ? 1 : 0));
              r.w.push_back(rng() % 4 == 0 ? 2 : 1);
            }
            r.rest = static_cast<std::int64_t>(rng() % 3);
            const double top = values.back();
            for (const std::int64_t look : {std::int64_t{3}, m / 2, m - 1}) {
              if (look < 1) continue;
              const double hi = top / static_cast<double>(std::max<std::int64_t>(m - look, 1));
              const std::int64_t guard = 1 + static_cast<std::int64_t>(rng() % 3) *
                                                 static_cast<std::int64_t>(rng() % (m + 1));
              check_ring(r, hi, guard, look, leapt, tight);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(leapt, 20000) << "the leap hardly proves anything";
  EXPECT_GT(tight, 5000) << "the leap hardly proves rounds whose lowest candidate is ans";
}

TEST(Leap, EveryRoundItProvesAtLargeCounts) {
  // One to ten items at counts of 2^10 to 2^40, up to a thousand rounds from either end of a binade
  // of their thresholds: from its bottom, where the division's rounding takes the most off a
  // candidate, and towards its top, where the leap ends.
  std::mt19937_64 rng(1060);
  int leapt = 0;
  int tight = 0;
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = 1 + rng() % 10;
    double base = velkarin::testing::with_mantissa(velkarin::testing::tight_mantissa(rng),
                                                   static_cast<int>(rng() % 20) - 5);
    if (rng() % 3 == 0) base = std::max(1.0, std::round(base * 1024.0));
    const std::vector<double> values = near_equal(base, n, static_cast<int>(rng() % 2), rng);
    // A power of two 2^p with base / 2^p of 2^10 to 2^40: the count where the thresholds cross it.
    const int e = std::ilogb(base) - 10 - static_cast<int>(rng() % 31);
    const double cross = std::floor(std::ldexp(base, -e));
    const auto off = static_cast<std::int64_t>(rng() % 1000);
    // Just past the crossing, at the binade's bottom, or a little before the next crossing.
    const auto m = static_cast<std::int64_t>(rng() % 2 == 0 ? cross - static_cast<double>(off)
                                                            : std::floor(cross / 2.0) +
                                                                  static_cast<double>(off) + 1);
    if (m < 2) continue;
    Ring r;
    r.a = values;
    for (std::size_t i = 0; i < n; ++i) {
      r.m.push_back(m + (rng() % 6 == 0 ? 1 : 0));
      r.w.push_back(rng() % 4 == 0 ? 1 + static_cast<std::int64_t>(rng() % 3) : 1);
    }
    r.rest = static_cast<std::int64_t>(rng() % 4);
    const auto look = std::min<std::int64_t>(1 + static_cast<std::int64_t>(rng() % 1000), m - 1);
    const double hi = values.back() / static_cast<double>(m - look);
    check_ring(r, hi, 1, look, leapt, tight);
  }
  EXPECT_GT(leapt, 500) << "the leap hardly proves anything";
  EXPECT_GT(tight, 200) << "the leap hardly proves rounds whose lowest candidate is ans";
}

}  // namespace
}  // namespace velkarin::detail
