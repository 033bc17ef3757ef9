// One item alone: where only item z (value A, weight W) has thresholds in (lo, hi], every other
// count stands still there, whether or not its item has taken an entry, and S(t) = rest + W * K(t)
// with rest = S(lo) - W * K(lo) fixed.
//
// L1. Lone floor. A threshold T_k = fl(A / k) in the binade [2^e, 2^(e+1)) is within half its
//     ulp, 2^(e-53), of A / k (fact 0 of state.hpp: it is normal), so k * T_k >= A - k * 2^(e-53).
//     For the steps k <= k' whose thresholds lie in that binade, T_k >= T_k' (fact 3), and the
//     last of the W entries of T_k offers the smallest of their candidates (fact 6),
//         (rest + W * k) * T_k >= rest * T_k' + W * A - W * k' * 2^(e-53) = L(k'),
//     exactly. When every real at or above L(k') rounds to ans or above (ExactSum), none of those
//     steps lowers ans (facts 1 and 4). L(k') rises as k' falls, so the steps it proves are the
//     binade's from some k' down, found by bisection; those above k' are taken one by one, and
//     where they lower ans the bisection starts again from there.
//
// L(k') is the worst case of the roundings themselves, step by step, with nothing else given
// away. Where one item dominates, ans comes within a rounding of W * A + rest * t, and the
// candidates' lowest lies near the start of the stretch, where the rest's part is smallest: the
// floor passes ans soon after it. A floor that counts the rounding as a relative 2^-53 of A (F1
// of floors.cpp), or with a sixteenth's smallest mantissa (F5), leaves up to half an ulp of ans
// to the rest's slow rise, which on `2 10` / `9007199254740992 230` is 10^11 steps and more.
#include "lone.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <span>

#include "exact_sum.hpp"
#include "first_at_or_below.hpp"
#include "floors.hpp"

namespace velkarin::detail {
namespace {

// Steps taken one by one before the floor is tried again, at first; the chunks double up to the
// most.
constexpr std::int64_t kFirstChunk = 1024;
constexpr std::int64_t kMostChunk = std::int64_t{1} << 40;

}  // namespace

std::optional<LoneStretch> lone_stretch(const Position& pos, double hi, std::int64_t least_steps) {
  const std::span<const Item> items = pos.items();
  const double lo = pos.lo();
  if (items.empty() || least_steps <= 0 || !(lo > 0x1p-900) || !(hi < 0x1p900) || !(hi > lo)) {
    return std::nullopt;
  }
  std::size_t z = 0;
  double all = 0.0;  // every item's value, summed
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].a > items[z].a) z = i;
    all += items[i].a;
  }
  const Item& it = items[z];
  const bool dominated = it.a >= 2.0 * static_cast<double>(least_steps) * (all - it.a);
  // The stretch must reach the threshold of z's least_steps-th step: where another item's next
  // threshold comes first, it is too short, and most often the first item looked at tells.
  const double need =
      it.m() >= least_steps ? it.a / static_cast<double>(it.m() - least_steps + 1) : kInf;
  double next = kInf;
  for (std::size_t j = 0; j < items.size(); ++j) {
    if (j == z) continue;
    assert(items[j].m() >= 1);
    next = std::min(next, items[j].a / static_cast<double>(items[j].m()));
    if (next <= need && !dominated) return std::nullopt;
  }
  LoneStretch lone{z, std::min(hi, below(next)), next, false};
  if (lone.hi > lo && next > need) {
    const std::int64_t k_end = first_m_at_or_below(it.a, lone.hi, 1.0 / lone.hi, it.m());
    lone.long_enough = it.m() - k_end + 1 >= least_steps;
  }
  if (!lone.long_enough && !dominated) return std::nullopt;
  return lone;
}

Took take_lone(Position& pos, Bound& bound, std::size_t z, double hi) {
  const std::span<const Item> items = pos.items();
  assert(z < items.size() && hi > pos.lo());
  const Item it = items[z];
  const double a = it.a;
  const std::int64_t w = it.w();
  const std::int64_t rest = pos.sbor() - w * (it.m() + 1);  // every other count, fixed
  assert(rest >= 0);
#ifndef NDEBUG
  for (std::size_t j = 0; j < items.size(); ++j) {
    assert(j == z || items[j].a / static_cast<double>(items[j].m()) > hi);
  }
#endif
  // L1: the floor of the binade's steps from kp down, whose half ulp is `half`.
  const auto proves = [&](std::int64_t kp, double half) {
    ExactSum sum;
    sum.add(a, static_cast<std::uint64_t>(w));
    sum.sub(half, static_cast<std::uint64_t>(w * kp));
    sum.add(a / static_cast<double>(kp), static_cast<std::uint64_t>(rest));
    return rounds_at_or_above(sum, bound.ans());
  };
  const std::int64_t k_bot = first_m_at_or_below(a, hi, 1.0 / hi, it.m());
  std::int64_t k = it.m();
  while (k >= k_bot) {
    int e = 0;
    std::frexp(a / static_cast<double>(k), &e);  // T_k in [2^(e-1), 2^e)
    const double top_below = below(std::ldexp(1.0, e));
    const std::int64_t k_end =
        std::max(k_bot, first_m_at_or_below(a, top_below, 1.0 / top_below, k));
    const double half = std::ldexp(1.0, e - 54);
    std::int64_t chunk = kFirstChunk;
    while (k >= k_end) {
      // The largest k' in [k_end, k] whose floor proves the binade's steps from k' down, k_end - 1
      // where none does.
      std::int64_t good = k_end - 1;
      if (proves(k, half)) {
        good = k;
      } else if (proves(k_end, half)) {
        good = k_end;
        std::int64_t bad = k;
        while (bad - good > 1) {
          const std::int64_t mid = good + (bad - good) / 2;
          (proves(mid, half) ? good : bad) = mid;
        }
      }
      // The steps above it, one by one, in chunks that grow: ans falls most at the start, and
      // each fall moves k' down, so the floor is tried again after a chunk that lowers it. No
      // entry of the stretch fires stop 2, so only a chunk's least candidate matters.
      bool lowered = false;
      while (k > good && !lowered) {
        const std::int64_t stop = std::max(good, k - chunk);
        chunk = std::min(2 * chunk, kMostChunk);
        double least = bound.ans();
        double t = 0.0;
        for (; k > stop; --k) {
          t = a / static_cast<double>(k);
          least = std::min(least, static_cast<double>(rest + w * k) * t);
        }
        if (least < bound.ans()) {
          bound.lower(least);
          if (ans_is_final(pos, bound, t)) {
            pos.settle(t);
            return {t, Why::kFinal};
          }
          lowered = true;  // the floor is tried again, from k, against the lowered ans
        }
      }
      if (!lowered) k = k_end - 1;  // proven down to the binade's end
    }
  }
  pos.settle(hi);
  return {hi, Why::kRange};
}

}  // namespace velkarin::detail
