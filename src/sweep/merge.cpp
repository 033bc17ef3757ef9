// A few items' entries merged one by one, as the reference takes them, where nothing proves a
// stretch in bulk: among near-equal values, at each count m every item's threshold lies within
// an ulp of the others' and every candidate within an ulp or two of ans, so that no floor proves
// a range and every entry must be taken.
//
// The technique is a k-way merge of the items' ascending runs of thresholds fl(a / m), m falling,
// through a ring of heads kept in threshold order (a sorted array of heads that rotates). Its
// invariant, at the top of each step: the ring holds, in ascending order from its front, the
// next threshold of every item that still has one at or below hi, each item once; every entry
// below the front has been taken, and s is sbor after them. The front is the smallest entry left
// (each item's thresholds ascend, fact 3), so it is taken next; ties between items are taken in
// any order (fact 2). Its item's next threshold then goes back in its place: it stays at the
// front where it is still at or below the second head (one item far above the others), goes to
// the back where it is at or above the last one, and is shifted into place otherwise; an item
// whose next threshold lies above hi, or that has none (m = 0), leaves the ring. No threshold
// above hi is taken, and hi <= f keeps stop 1.
//
// Rounds. Near-equal values take their turns in a fixed order: each item's next threshold goes to
// the back of the ring. For the ring's items p_1 ... p_n in order, at counts m_i, let
// T(r, i) = fl(a_i / (m_i - r)). Taking R rounds by rotation alone is the merge's own order when
// the sequence T(0, 1..n), T(1, 1..n), ..., T(R, 1..n) is ascending: each rotation put its head at
// or above the back, which is the check each step makes. Then rounds 0 to R - 1 are the next R * n
// entries, round R the ring after them, and entry (r, i) leaves sbor at s - r * W - P_i, with W the
// ring's weight and P_i that of p_1 ... p_i. So R rounds cost (R + 1) * n divisions in vectors,
// as many comparisons and products, and no branch: `rounds` checks the order and, where it holds,
// keeps the candidates' least in `lowest`, one lane per round (no reordering of a reduction, so
// nothing but the exact products and minimums). Where the order fails, the steps one by one take
// over, for twice as many entries as the last time before rounds are tried again.
//
// Stop 2 is checked against `guard`, bound.s_stop() when it was last read: ans only falls, and
// with it s_stop (fact 5), so guard is at or above the true s_stop. An entry that leaves s at or
// above guard cannot fire stop 2, and its w entries' smallest candidate is the last one (fact 6):
// one multiplication and a minimum, with ans kept locally. Rounds are taken only where s after
// them is at or above guard. Only an entry that may leave s below guard is taken through the
// bound itself (take_entries), exactly, after which guard is read again.
//
// Leaps. Before rounds are tried, leap_rounds (leap.cpp) may prove a whole stretch of rounds from
// the ring's state: every entry of it in turn, at or below hi, at or above guard, and no lower
// than ans. Then each item's count falls by the stretch's rounds and s by their weight, with ans
// as it is, and the ring after them ascends as before. Where it proves nothing, the leap waits
// for twice as many tries of rounds as the last time before it is tried again.
#include "merge.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "leap.hpp"
#include "phase_bounds.hpp"
#include "state.hpp"

namespace velkarin::detail {
namespace {

// Rounds taken at once, in vectors of four lanes where the processor has AVX2 and of two (the
// plain processor's) otherwise, the same operations either way; a lane per round.
constexpr std::size_t kRounds = 32;
constexpr std::size_t kMostLanes = 4;
static_assert(kRounds % kMostLanes == 0);
// A row of T(r, i): rounds 0 to kRounds, padded to whole vectors.
constexpr std::size_t kRow = kRounds + kMostLanes;

// Vectors of L doubles, their comparisons' masks, and the same vectors at any double's address,
// as the processor's unaligned loads and stores take them.
template <std::size_t L>
struct Lanes {
  typedef double Vec __attribute__((vector_size(L * sizeof(double))));
  typedef std::int64_t Mask __attribute__((vector_size(L * sizeof(double))));
  typedef double Unaligned __attribute__((vector_size(L * sizeof(double)), aligned(8), may_alias));
};

#define VELKARIN_AT(p) (*reinterpret_cast<typename Lanes<L>::Unaligned*>(p))
#define VELKARIN_AT_CONST(p) (*reinterpret_cast<const typename Lanes<L>::Unaligned*>(p))

// The steps one by one after rounds failed, per item, at first and at the most.
constexpr std::size_t kFirstFallback = 4;
constexpr std::size_t kMostFallback = 4096;
// The tries of rounds to wait before the leap is tried again after it proved nothing, at first
// and at the most: a try costs about as much as some dozens of rounds.
constexpr std::size_t kFirstLeapWait = 1;
constexpr std::size_t kMostLeapWait = 4096;

// The items of the ring in its order: value, count, and sbor after its entry of round 0.
struct RoundItems {
  double a[kMergeMostItems];
  double m[kMergeMostItems];
  double c[kMergeMostItems];
};

// T(r, i) for r = 0 ... kRounds into col[i]; true when the sequence of rounds is ascending and
// every entry of rounds 0 to kRounds - 1 is at or below hi, and then every candidate of those
// rounds is kept in lowest[r], `step` being the ring's weight W. Every m_i is above kRounds.
template <std::size_t L>
[[gnu::always_inline]] inline bool rounds_body(std::size_t n, const RoundItems& in, double step,
                                               double hi, double (*col)[kRow], double* lowest) {
  using Vec = typename Lanes<L>::Vec;
  using Mask = typename Lanes<L>::Mask;
  constexpr std::size_t kLanes = L;
  constexpr std::size_t kVectors = kRounds / L;
  Vec lane;  // r within a vector
  for (std::size_t l = 0; l < kLanes; ++l) lane[l] = static_cast<double>(l);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = in.a[i];
    const double m = in.m[i];
    double* const t = col[i];
    for (std::size_t v = 0; v < kVectors; ++v) {
      const Vec r = lane + static_cast<double>(v * kLanes);
      VELKARIN_AT(t + v * kLanes) = a / (m - r);
    }
    t[kRounds] = a / (m - static_cast<double>(kRounds));
  }
  // Within each round the items ascend; from a round's last item to the next round's first too.
  Mask out = {};
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double* const t = col[i];
    const double* const u = col[i + 1];
    for (std::size_t v = 0; v < kVectors; ++v)
      out |= VELKARIN_AT_CONST(t + v * kLanes) > VELKARIN_AT_CONST(u + v * kLanes);
    if (t[kRounds] > u[kRounds]) return false;
  }
  const double* const last = col[n - 1];
  const double* const first = col[0];
  for (std::size_t v = 0; v < kVectors; ++v) {
    out |= VELKARIN_AT_CONST(last + v * kLanes) > VELKARIN_AT_CONST(first + v * kLanes + 1);
  }
  bool out_of_order = false;
  for (std::size_t l = 0; l < kLanes; ++l) out_of_order |= out[l] != 0;
  if (out_of_order || last[kRounds - 1] > hi) return false;
  Vec least[kVectors];
  for (std::size_t v = 0; v < kVectors; ++v) least[v] = VELKARIN_AT_CONST(lowest + v * kLanes);
  for (std::size_t i = 0; i < n; ++i) {
    const double* const t = col[i];
    const double c = in.c[i];
    for (std::size_t v = 0; v < kVectors; ++v) {
      const Vec r = lane + static_cast<double>(v * kLanes);
      const Vec cand = (c - r * step) * VELKARIN_AT_CONST(t + v * kLanes);
      least[v] = cand < least[v] ? cand : least[v];
    }
  }
  for (std::size_t v = 0; v < kVectors; ++v) VELKARIN_AT(lowest + v * kLanes) = least[v];
  return true;
}

bool rounds_plain(std::size_t n, const RoundItems& in, double step, double hi, double (*col)[kRow],
                  double* lowest) {
  return rounds_body<2>(n, in, step, hi, col, lowest);
}

#if VELKARIN_AVX2_BOUNDS
__attribute__((target("avx2"))) bool rounds_avx2(std::size_t n, const RoundItems& in, double step,
                                                 double hi, double (*col)[kRow], double* lowest) {
  return rounds_body<4>(n, in, step, hi, col, lowest);
}
#endif

bool rounds(std::size_t n, const RoundItems& in, double step, double hi, double (*col)[kRow],
            double* lowest) {
#if VELKARIN_AVX2_BOUNDS
  if (kHasAvx2) return rounds_avx2(n, in, step, hi, col, lowest);
#endif
  return rounds_plain(n, in, step, hi, col, lowest);
}

}  // namespace

bool merged_in_turns(const Position& pos) {
  const std::span<const Item> items = pos.items();
  const std::size_t n = items.size();
  if (n == 0 || n > kMergeMostItems) return false;
  // The items in the order of their next thresholds, as the ring holds them; the test of rounds
  // on them, whose candidates are thrown away.
  RoundItems in;
  double next[kMergeMostItems];
  for (std::size_t k = 0; k < n; ++k) {
    const auto m = static_cast<double>(items[k].m());
    if (!(m > static_cast<double>(kRounds))) return false;
    const double t = items[k].a / m;
    std::size_t j = k;
    for (; j > 0 && next[j - 1] > t; --j) {
      next[j] = next[j - 1];
      in.a[j] = in.a[j - 1];
      in.m[j] = in.m[j - 1];
    }
    next[j] = t;
    in.a[j] = items[k].a;
    in.m[j] = m;
  }
  std::fill(in.c, in.c + n, 0.0);
  double col[kMergeMostItems][kRow];
  double thrown[kRounds];
  std::fill(thrown, thrown + kRounds, kInf);
  return rounds(n, in, 0.0, kInf, col, thrown);
}

Took take_merged(Position& pos, Bound& bound, double hi, MergeCounts* counts) {
  const std::span<const Item> items = pos.items();
  assert(items.size() <= kMergeMostItems);
  assert(pos.lo() < hi && hi <= bound.f());
  constexpr std::size_t kRing = kMergeMostItems;
  static_assert((kRing & (kRing - 1)) == 0, "the ring's index wraps by a mask");
  constexpr std::size_t kMask = kRing - 1;
  double a[kMergeMostItems];
  double m[kMergeMostItems];  // the item's next reduced count, exact in double (below 2^53)
  std::int64_t w[kMergeMostItems];
  double head_t[kRing];
  std::uint8_t head_x[kRing];
  // The ring starts at slot 0, its heads put in order by insertion.
  std::size_t live = 0;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const Item& it = items[k];
    a[k] = it.a;
    m[k] = static_cast<double>(it.m());
    w[k] = it.w();
    const double t = it.a / m[k];
    if (!(t <= hi)) continue;
    std::size_t j = live++;
    for (; j > 0 && head_t[j - 1] > t; --j) {
      head_t[j] = head_t[j - 1];
      head_x[j] = head_x[j - 1];
    }
    head_t[j] = t;
    head_x[j] = static_cast<std::uint8_t>(k);
  }
  std::size_t h = 0;
  std::int64_t s = pos.sbor();
  double ans = bound.ans();
  std::int64_t guard = bound.s_stop();
  // The rounds' least candidate in each lane, and their buffers.
  double lowest[kRounds];
  std::fill(lowest, lowest + kRounds, kInf);
  const auto lowest_of_rounds = [&] {
    for (const double l : lowest) ans = l < ans ? l : ans;
    std::fill(lowest, lowest + kRounds, kInf);
  };
  RoundItems ring_items;
  double col[kMergeMostItems][kRow];
  std::size_t fallback = 0;  // steps one by one before rounds are tried again
  std::size_t fallback_next = kFirstFallback;
  MergeCounts taken;
  const auto count = [&] {
    if (counts != nullptr) *counts = taken;
  };
  std::size_t leap_wait = 0;  // tries of rounds before the leap is tried again
  std::size_t leap_wait_next = kFirstLeapWait;
  while (live > 0) {
    if (fallback == 0 && leap_wait == 0) {
      // A leap over the rounds that leap_rounds proves (leap.cpp): each item's count falls by
      // them, sbor by their weight, and ans stays.
      lowest_of_rounds();
      double ring_a[kMergeMostItems];
      std::int64_t ring_m[kMergeMostItems];
      std::int64_t ring_w[kMergeMostItems];
      std::int64_t weight = 0;
      for (std::size_t i = 0; i < live; ++i) {
        const std::size_t x = head_x[(h + i) & kMask];
        ring_a[i] = a[x];
        ring_m[i] = static_cast<std::int64_t>(m[x]);
        ring_w[i] = w[x];
        weight += w[x];
      }
      const std::int64_t leap = leap_rounds({live, ring_a, ring_m, ring_w}, s, ans, guard, hi);
      if (leap > 0) {
        s -= leap * weight;
        taken.leaped += leap * static_cast<std::int64_t>(live);
        std::size_t kept = 0;  // the ring after the leap ascends: the heads above hi are the last
        for (std::size_t i = 0; i < live; ++i) {
          const std::size_t slot = (h + i) & kMask;
          const std::size_t x = head_x[slot];
          m[x] -= static_cast<double>(leap);
          head_t[slot] = a[x] / m[x];
          if (head_t[slot] <= hi) kept = i + 1;
        }
        live = kept;
        leap_wait_next = kFirstLeapWait;
        continue;
      }
      leap_wait = leap_wait_next;
      leap_wait_next = std::min(2 * leap_wait_next, kMostLeapWait);
    }
    if (fallback == 0) {
      --leap_wait;
      // Rounds, where every count is above kRounds and no stop can fire in them.
      std::int64_t weight = 0;
      double least_m = kInf;
      for (std::size_t i = 0; i < live; ++i) {
        const std::size_t x = head_x[(h + i) & kMask];
        weight += w[x];
        least_m = std::min(least_m, m[x]);
        ring_items.a[i] = a[x];
        ring_items.m[i] = m[x];
        ring_items.c[i] = static_cast<double>(s - weight);
      }
      const auto rounds_weight = static_cast<std::int64_t>(kRounds) * weight;
      if (least_m > static_cast<double>(kRounds) && s - rounds_weight >= guard &&
          rounds(live, ring_items, static_cast<double>(weight), hi, col, lowest)) {
        s -= rounds_weight;
        taken.rounds += static_cast<std::int64_t>(kRounds * live);
        std::size_t kept = 0;  // round kRounds ascends: the heads above hi are the last ones
        for (std::size_t i = 0; i < live; ++i) {
          const std::size_t slot = (h + i) & kMask;
          m[head_x[slot]] -= static_cast<double>(kRounds);
          head_t[slot] = col[i][kRounds];
          if (col[i][kRounds] <= hi) kept = i + 1;
        }
        live = kept;
        fallback_next = kFirstFallback;
        continue;
      }
      fallback = fallback_next * live;
      fallback_next = std::min(2 * fallback_next, kMostFallback);
    }
    --fallback;
    ++taken.steps;
    const std::size_t x = head_x[h];
    const double t = head_t[h];
    const std::int64_t wx = w[x];
    if (s - wx >= guard) [[likely]] {
      s -= wx;
      const double cand = static_cast<double>(s) * t;
      ans = cand < ans ? cand : ans;
    } else {
      lowest_of_rounds();
      if (ans < bound.ans()) bound.lower(ans);
      std::int64_t sbor = s;  // s itself stays in a register
      if (!take_entries(bound, sbor, t, wx)) {
        pos.finish(sbor);
        count();
        return {hi, Why::kStop2};
      }
      s = sbor;
      ans = bound.ans();
      guard = bound.s_stop();
    }
    const double mx = m[x] - 1.0;
    m[x] = mx;
    const double next = a[x] / std::max(mx, 1.0);
    if (mx < 1.0 || next > hi) {  // the item has no entry left in the range: it leaves the ring
      h = (h + 1) & kMask;
      --live;
      continue;
    }
    if (live == 1 || next <= head_t[(h + 1) & kMask]) {
      head_t[h] = next;  // still the smallest
      continue;
    }
    if (next >= head_t[(h + live - 1) & kMask]) {
      const std::size_t tail = (h + live) & kMask;  // the slot after the back: free, or h itself
      head_t[tail] = next;
      head_x[tail] = static_cast<std::uint8_t>(x);
      h = (h + 1) & kMask;
      continue;
    }
    // Between the second and the last: the heads below it move one slot towards the front.
    ++taken.shifted;
    std::size_t to = h;
    std::size_t from = (h + 1) & kMask;
    while (head_t[from] < next) {
      head_t[to] = head_t[from];
      head_x[to] = head_x[from];
      to = from;
      from = (from + 1) & kMask;
    }
    head_t[to] = next;
    head_x[to] = static_cast<std::uint8_t>(x);
  }
  lowest_of_rounds();
  if (ans < bound.ans()) bound.lower(ans);
  pos.pass(hi, s);
  count();
  return {pos.lo(), Why::kRange};
}

#undef VELKARIN_AT
#undef VELKARIN_AT_CONST

}  // namespace velkarin::detail
