// Where the fast sweep stands, each question it asks of its state checked against a naive oracle
// over exhaustive tiny inputs and a seeded batch: the stop count s_stop, the total S(t), the end
// of the stretch that stop 2 leaves alone, and whether a bucket is harmless. Each failure prints
// its case in hexfloat and %.17g.
#include "sweep/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "describe.hpp"
#include "sweep/floors.hpp"
#include "sweep/item.hpp"
#include "sweep/workers.hpp"

namespace velkarin::detail {
namespace {

using velkarin::testing::describe;

constexpr double kInf = std::numeric_limits<double>::infinity();

// An item of value a and weight w whose next entry has reduced count m.
struct Standing {
  double a;
  std::int64_t w;
  std::int64_t m;
};

std::vector<Item> items_of(const std::vector<Standing>& standings) {
  std::vector<Item> items;
  for (const Standing& s : standings) items.push_back({s.a, s.w, s.m});
  return items;
}

// sbor where every item stands at its next entry: each counts m + 1 steps, w times.
std::int64_t sbor_of(const std::vector<Standing>& standings, std::int64_t unit) {
  std::int64_t s = unit;
  for (const Standing& x : standings) s += x.w * (x.m + 1);
  return s;
}

// The sweep at the items' next entries, with ans as its bound.
struct State {
  Position pos;
  Bound bound;
};

State state_of(const std::vector<Standing>& standings, double f, double ans,
               std::int64_t unit = 0) {
  return {Position(items_of(standings), f, sbor_of(standings, unit), unit), Bound(f, ans)};
}

std::string show(const std::vector<Standing>& standings, double f, double ans) {
  std::string text = "f " + describe(f) + ", ans " + describe(ans) + ", items";
  for (const Standing& s : standings) {
    text +=
        " (" + describe(s.a) + ", w " + std::to_string(s.w) + ", m " + std::to_string(s.m) + ")";
  }
  return text;
}

// Stop 2 fires with sbor at s.
bool fires(double ans, std::int64_t s, double f) {
  return ans / static_cast<double>(s) > f;
}

// The smallest s >= 1 with fl(ans / s) <= f, by trying every s in turn.
std::int64_t naive_s_stop(double ans, double f) {
  std::int64_t s = 1;
  while (fires(ans, s, f)) ++s;
  return s;
}

// S(t) from the entries one by one: sbor less every entry at or below t.
std::int64_t naive_total(const std::vector<Standing>& standings, std::int64_t unit, double t) {
  std::int64_t s = sbor_of(standings, unit);
  for (const Standing& x : standings) {
    for (std::int64_t m = 1; m <= x.m; ++m) {
      if (x.a / static_cast<double>(m) <= t) s -= x.w;
    }
  }
  return s;
}

// below(x) is the double next to x towards 0, as std::nextafter gives it, bit for bit: at the
// edges (the smallest subnormal, the smallest normal, the largest double, infinity, zeros and
// negatives) and over a seeded batch of bit patterns.
TEST(State, BelowIsTheNextDoubleTowardsZero) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  std::vector<double> xs = {std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::min(),
                            std::nextafter(std::numeric_limits<double>::min(), 1.0),
                            1.0,
                            0x1p-900,
                            0x1p900,
                            std::numeric_limits<double>::max(),
                            kInfinity,
                            0.0,
                            -0.0,
                            -1.0,
                            -std::numeric_limits<double>::denorm_min()};
  std::mt19937_64 rng(20261223);
  for (int i = 0; i < 100000; ++i) {
    const double x = std::bit_cast<double>(rng() & 0x7fefffffffffffffULL);
    xs.push_back(x);
  }
  for (const double x : xs) {
    const double want = std::nextafter(x, 0.0);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(below(x)), std::bit_cast<std::uint64_t>(want))
        << "x = " << describe(x);
  }
}

TEST(State, StopCountIsTheFirstSborThatStopTwoSpares) {
  // Every ans and f of a small grid, with ans / f up to a few thousand: against every s in turn.
  for (int i = 1; i <= 60; ++i) {
    for (int j = 1; j <= 60; ++j) {
      const double ans = 0.7 * i;
      const double f = 0.013 * j * j;
      const State state = state_of({{1.0, 1, 1}}, f, ans);
      ASSERT_EQ(state.bound.s_stop(), naive_s_stop(ans, f)) << show({}, f, ans);
    }
  }
  // f at ans / s and a step either side, and ans / f up to and past 2^60, where every sbor up to
  // 2^53 fires stop 2: s_stop is then any value above 2^53.
  std::mt19937_64 rng(61);
  for (int round = 0; round < 20000; ++round) {
    const double ans = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52,
                                  static_cast<int>(rng() % 40) - 20);
    const int e = static_cast<int>(rng() % 66);
    const double s_real = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, e);
    double f = ans / std::round(s_real);
    if (rng() % 3 == 0) f = std::nextafter(f, rng() % 2 == 0 ? 0.0 : kInf);
    const State state = state_of({{1.0, 1, 1}}, f, ans);
    const std::int64_t s = state.bound.s_stop();
    if (s > (std::int64_t{1} << 53)) {
      EXPECT_TRUE(fires(ans, std::int64_t{1} << 53, f))
          << show({}, f, ans) << ", s_stop " << s << ": yet 2^53 spares stop 2";
    } else {
      EXPECT_TRUE(s >= 1 && !fires(ans, s, f) && (s == 1 || fires(ans, s - 1, f)))
          << show({}, f, ans) << ", s_stop " << s;
    }
    if (s < 1000000 && s <= (std::int64_t{1} << 53)) {
      EXPECT_EQ(s, naive_s_stop(ans, f)) << show({}, f, ans);
    }
    if (HasFailure()) return;
  }
}

// A few items of small counts: values with three decimals, equal thresholds among them.
std::vector<Standing> draw_items(std::mt19937_64& rng, std::int64_t most_m) {
  std::vector<Standing> standings;
  const std::size_t n = 1 + rng() % 5;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = static_cast<double>(1 + rng() % 20000) / 1000.0;
    const auto w = static_cast<std::int64_t>(1 + (rng() % 4 == 0 ? rng() % 3 : 0));
    const auto m = static_cast<std::int64_t>(1 + rng() % static_cast<std::uint64_t>(most_m));
    standings.push_back({i > 0 && rng() % 4 == 0 ? standings[0].a : a, w, m});
  }
  return standings;
}

// Every threshold still to come, and a step either side of each.
std::vector<double> thresholds_and_neighbours(const std::vector<Standing>& standings) {
  std::vector<double> ts;
  for (const Standing& x : standings) {
    for (std::int64_t m = 1; m <= x.m; ++m) {
      const double t = x.a / static_cast<double>(m);
      ts.insert(ts.end(), {std::nextafter(t, 0.0), t, std::nextafter(t, kInf)});
    }
  }
  std::sort(ts.begin(), ts.end());
  return ts;
}

// The double just below every threshold still to come: where the state stands.
double start_of(const std::vector<Standing>& standings) {
  double lo = kInf;
  for (const Standing& x : standings) lo = std::min(lo, x.a / static_cast<double>(x.m));
  return std::nextafter(lo, 0.0);
}

TEST(State, TotalAtCountsEveryEntryAtOrBelow) {
  std::mt19937_64 rng(62);
  for (int round = 0; round < 300; ++round) {
    const std::vector<Standing> standings = draw_items(rng, 200);
    const auto unit = static_cast<std::int64_t>(rng() % 3);
    const State state = state_of(standings, 1000.0, 1e9, unit);
    for (const double t : thresholds_and_neighbours(standings)) {
      if (t < start_of(standings)) continue;
      ASSERT_EQ(state.pos.total_at(t), naive_total(standings, unit, t))
          << show(standings, 1000.0, 1e9) << ", t " << describe(t);
    }
  }
}

// Moving the position on, step by step, with its passes on this thread or in chunks of one to a
// few items on workers: sbor is S(t), every item left has entries (its next m the first whose
// threshold lies above t), and those that took all theirs are counted as retired, in value order
// (they leave from the front) or shuffled (the rest close up).
TEST(State, SettleMovesEveryItemAndRetiresThoseDone) {
  std::mt19937_64 rng(63);
  Workers team(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<Standing> standings = draw_items(rng, 60);
    if (round % 2 == 0) {
      std::sort(standings.begin(), standings.end(),
                [](const Standing& l, const Standing& r) { return l.a < r.a; });
    }
    const auto unit = static_cast<std::int64_t>(rng() % 3);
    State state = state_of(standings, 1000.0, 1e9, unit);
    const std::size_t chunk = round % 4;  // 0: no workers
    if (chunk > 0) state.pos.use_workers(&team, chunk);
    const std::vector<double> ts = thresholds_and_neighbours(standings);
    // Retired in the order they leave: by the step they leave at, then in the items' order.
    std::vector<bool> gone(standings.size(), false);
    std::size_t done = 0;
    double done_total = 0.0;
    for (std::size_t i = 0; i < ts.size(); i += 1 + rng() % 7) {
      const double t = ts[i];
      if (t < start_of(standings) || t < state.pos.lo()) continue;
      state.pos.settle(t);
      const std::string where = show(standings, 1000.0, 1e9) + ", t " + describe(t);
      ASSERT_EQ(state.pos.sbor(), naive_total(standings, unit, t)) << where;
      std::vector<Item> left;
      for (std::size_t k = 0; k < standings.size(); ++k) {
        const Standing& x = standings[k];
        std::int64_t m = x.m;
        while (m >= 1 && x.a / static_cast<double>(m) <= t) --m;
        if (m >= 1) {
          left.push_back({x.a, x.w, m});
        } else if (!gone[k]) {
          gone[k] = true;
          ++done;
          done_total += static_cast<double>(x.w) * x.a;
        }
      }
      const std::span<const Item> items = state.pos.items();
      ASSERT_EQ(items.size(), left.size()) << where;
      for (std::size_t k = 0; k < left.size(); ++k) {
        ASSERT_EQ(items[k].a, left[k].a) << where << ", item " << k;
        ASSERT_EQ(items[k].m(), left[k].m()) << where << ", item " << k;
      }
      ASSERT_EQ(state.pos.retired_count(), done) << where;
      ASSERT_EQ(state.pos.retired_total(), done_total) << where;
    }
  }
}

// The largest t <= hi with S(t) >= s_stop, from the entries in threshold order: just below the
// first threshold past which S falls short, hi where none does, lo where the first is lo's next.
double naive_stop_free_end(const std::vector<Standing>& standings, std::int64_t unit, double lo,
                           double hi, std::int64_t s_stop) {
  if (sbor_of(standings, unit) < s_stop || !(hi > lo)) return lo;
  for (const double t : thresholds_and_neighbours(standings)) {
    if (t <= lo || t > hi) continue;
    if (naive_total(standings, unit, t) < s_stop) return std::max(lo, std::nextafter(t, 0.0));
  }
  return hi;
}

TEST(State, StopFreeEndIsJustBelowTheFirstEntryThatFires) {
  std::mt19937_64 rng(63);
  for (int round = 0; round < 600; ++round) {
    const std::vector<Standing> standings = draw_items(rng, 60);
    const auto unit = static_cast<std::int64_t>(rng() % 3);
    const double lo = start_of(standings);
    const std::vector<double> ts = thresholds_and_neighbours(standings);
    const double hi = ts[rng() % ts.size()] * (rng() % 4 == 0 ? 2.0 : 1.0);
    // ans and f such that stop 2 spares sbor down to about a random point of the stretch.
    const std::int64_t sbor = sbor_of(standings, unit);
    const std::int64_t spare =
        1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(sbor));
    const double ans = 3.0 * static_cast<double>(sbor);
    double f = ans / static_cast<double>(spare);
    if (rng() % 3 == 0) f = std::nextafter(f, rng() % 2 == 0 ? 0.0 : kInf);
    const State state = state_of(standings, f, ans, unit);
    const double want = naive_stop_free_end(standings, unit, lo, hi, state.bound.s_stop());
    const double got = stop_free_end(state.pos, state.bound, lo, hi);
    ASSERT_TRUE(got == want) << show(standings, f, ans) << ", lo " << describe(lo) << ", hi "
                             << describe(hi) << ", s_stop " << state.bound.s_stop() << ": got "
                             << describe(got) << ", want " << describe(want);
  }
}

// Entries of the given thresholds (ascending, all above `lower`), taken one by one from sbor as
// the reference takes them: whether any lowers ans or fires stop 2.
bool some_entry_matters(const std::vector<double>& ts, std::int64_t sbor, double ans, double f) {
  for (const double t : ts) {
    --sbor;
    if (fires(ans, sbor, f)) return true;
    const double cand = static_cast<double>(sbor) * t;
    if (cand < ans) return true;
  }
  return false;
}

TEST(State, HarmlessBucketsHoldNoCandidateAndNoStop) {
  std::mt19937_64 rng(64);
  for (int round = 0; round < 50000; ++round) {
    const auto sbor = static_cast<std::int64_t>(3 + rng() % 1000);
    const auto count = static_cast<std::int64_t>(1 + rng() % static_cast<std::uint64_t>(sbor - 1));
    const std::int64_t s_end = sbor - count;
    // ans near s_end * lower, and stop 2 sparing sbor down to about s_end, a step either side.
    const double lower = static_cast<double>(1 + rng() % 100000) / 997.0;
    double ans = static_cast<double>(s_end) * lower;
    for (std::uint64_t i = rng() % 5; i > 0; --i) ans = std::nextafter(ans, rng() % 2 ? 0.0 : kInf);
    const std::int64_t spare =
        std::max<std::int64_t>(1, s_end + static_cast<std::int64_t>(rng() % 3) - 1);
    double f = ans / static_cast<double>(spare);
    if (rng() % 3 == 0) f = std::nextafter(f, rng() % 2 == 0 ? 0.0 : kInf);
    // The bucket's thresholds: just above lower, or spread above it.
    std::vector<double> ts;
    double t = std::nextafter(lower, kInf);
    for (std::int64_t i = 0; i < count; ++i) {
      ts.push_back(t);
      if (rng() % 2 == 0) t = std::nextafter(t, kInf);
      if (rng() % 8 == 0) t *= 1.0 + static_cast<double>(rng() % 100) / 1000.0;
    }
    const State state = state_of({{1.0, 1, sbor - 2}}, f, ans, 1);
    if (state.bound.harmless(s_end, lower)) {
      ASSERT_FALSE(some_entry_matters(ts, sbor, ans, f))
          << "harmless, yet an entry lowers ans or fires stop 2: ans " << describe(ans) << ", f "
          << describe(f) << ", sbor " << sbor << ", s_end " << s_end << ", lower "
          << describe(lower) << ", s_stop " << state.bound.s_stop();
    }
  }
}

}  // namespace
}  // namespace velkarin::detail
