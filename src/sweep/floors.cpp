// The floors: lower bounds of every later candidate from where each item stands in its own step,
// decided exactly, which prove that nothing left can lower ans, and then the rest of the sweep by
// count. They hold once every item has taken an entry.
//
// Let every item have taken an entry, and write floor_i = a_i * (1 - 2^-53).
// Every fact here that counts a rounding error as a share of its result (F1, F5, and F3 and F4 of
// anchor.cpp) holds in the range of fact 0 of state.hpp only, where every threshold and product is
// a normal double. F1. Per-item floor. After item i's entry of reduced count m, K_i(t) = m for a
// while and t >=
//     fl(a_i / m) >= (a_i / m) * (1 - 2^-53) (the relative error of a rounding, normal range), so
//     K_i(t) * t >= floor_i for every later t. Items whose entries are all taken add w * t >=
//     w * a, items that never take an entry (fixed_count) add c * t > c * lo.
// F2. Final ans. Every later candidate is >= fl(S(t) * t) >= fl(L) with L = sum of w_i * floor_i
//     (and the terms of F1 for finished items), by facts 1 and 4. When fl(L) >= ans, decided
//     exactly (ExactSum), no entry can lower ans: what is left is a count (finish_by_count).
// F5. One item. Where every threshold of a range lies in binades whose mantissa is at least s,
//     t = fl(A / k) is within ulp(t) / 2 <= 2^-53 * t / s of A / k, so W * k * t >= W * A * (1 -
//     2^-53 / (s * (1 - 2^-53))): a tighter floor than F1, at the ulp level where one item lives.
// F6. Window floor. For t in a window (x, y] an item of value a has count K(t) >= m = K(y), so
//     K(t) * t >= m * t. Let top be the largest threshold fl(a / m) in the window. For t >= top
//     every item is at its m or above: S(t) * t >= B + sum of w * (m * top - a). For t < top the
//     item of that threshold is still above its m: its part is more than (m + 1) * x, and every
//     other item's at least its F1 floor, a (1 - 2^-53). B is as in window_need: retired items
//     add w * t >= w * a, the fixed count c * t >= c * lo. Where both sums exceed mid(ans), every
//     candidate fl(S(t) * t) in the window rounds to ans or above (facts 1 and 4). Each excess of
//     an exact product over a is computed as (p - a) + e with p = fl(m * t) and e = m * t - p
//     exact (Dekker's product, or one fused multiply-add, which gives the same double), p - a
//     exact where p is within a factor 2 of a (Sterbenz) and rounded once otherwise, and (p - a)
//     + e rounded once; the weighted sum of n of them rounds by at most (n + 2) * 2^-53 of the
//     sum of the parts' sizes, which it is lowered by twice over. The second sum's lift is first
//     bounded from the window alone (window_lift_floor in floors.hpp). Where values share a
//     factor, windows hold a threshold of every item within a few ulps of each other, the
//     candidates land within a few ulps of the floors' sum, and F1's a * 2^-53 cannot tell them;
//     their exact roundings can.
#include "floors.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "exact_sum.hpp"
#include "first_at_or_below.hpp"
#include "margins.hpp"
#include "phase_bounds.hpp"
#include "state.hpp"

namespace velkarin::detail {

// r with r * 2^-63 >= 2^-53 / (s * (1 - 2^-53)): the relative rounding error of F5 for
// thresholds whose mantissa is at least s, as a multiple of 2^-63. The factors (1 - 2^-53) and
// (1 + 2^-50) and the + 1 are slack: k * t >= A / (1 + 2^-53 / s) >= A * (1 - 2^-53 / s) already,
// so ceil(1024 / s) would do (tests/bounds_test.cpp finds a miss once 1024 is halved).
std::uint64_t rounding_share(double s) {
  return static_cast<std::uint64_t>(std::ceil(1024.0 / (s * (1.0 - kUnitRoundoff)) * kUp)) + 1;
}

// The floor needs only G' = (y - x) / y + 2^-53 x / y, as m * x >= m * top * x / y >= a (1 -
// 2^-53) x / y; G is above G' by 2^-53 at least, the 2^-52 (which tests/bounds_test.cpp pins).
// The factor (1 + 2^-48), the kUp of the product and the two kDown are each slack on their own,
// as the others cover what it covers: without (1 + 2^-48), kUp still covers the five roundings
// of g and of its product (5 * 2^-53 < 2^-50), and without kUp, (1 + 2^-48) does; without the
// first kDown, the rounding up of least_w * x, 2^-53 of it, is covered by 2^-53 of most_wa (at
// least least_w * x (1 - 2^-53), as w * a >= w * m * top (1 - 2^-53) and top > x), from G's 2^-53
// over G', with what the factors leave over; without the last, the rounding up of the
// difference, below 2^-53 of least_w * x, is covered by the first kDown.
double window_lift_floor(double x, double y, double least_w, double most_wa) {
  const double g = ((y - x) / x + 0x1p-52) * (1.0 + 0x1p-48);
  const double inner = least_w * x * kDown - most_wa * g * kUp;
  return inner > 0.0 ? inner * kDown : -kInf;
}

// Not a margin of any bound: it only chooses where piece_floor_holds is tried, which decides
// exactly, so its + 16 and 2^-52 move the work, never an answer.
double rounding_room(const Position& pos, double base) {
  return base * static_cast<double>(pos.item_count() + pos.retired_count() + 16) * 0x1p-52;
}

bool piece_floor_holds(const Position& pos, const Bound& bound, double t_lo, double mantissa) {
  // For t in [t_lo, top) an item with no threshold in [t_lo, t] adds w * K(t_lo-) * t >= w *
  // K(t_lo-) * t_lo, and one with a threshold there adds at least w * a * (1 - r * 2^-63) (F5):
  // so at least the smaller of the two, or a * (1 - 2^-49) where the rounded products cannot tell
  // which is smaller. Both margins are slack, and so is the first's 2^-52: where fl(a / K) <=
  // below(t_lo), a / K lies below t_lo, so K(t_lo-) * t_lo > a, above the F5 floor; otherwise K
  // is m + 1 and its threshold is t_lo = lo itself, in the piece, which the first branch takes
  // as it is. So the second branch is never taken, and the third's a * (1 - 2^-49) is only
  // weaker than the first's floor.
  const std::uint64_t r = rounding_share(mantissa);
  const double x = below(t_lo);
  const double inv = 1.0 / x;
  int e = 0;
  std::frexp(t_lo, &e);
  const double low = std::ldexp(mantissa, e - 1);  // the piece's smallest threshold
  ExactSum sum = pos.retired();
  for (const Item& it : pos.items()) {
    const std::int64_t k = first_m_at_or_below(it.a, x, inv, it.m());
    const auto w = static_cast<std::uint64_t>(it.w());
    const double product = static_cast<double>(k) * t_lo;
    // K(t_lo-) * t_lo >= K * fl(a / K), and where that threshold lies in the piece too, F5
    // bounds it as it bounds the thresholds after t_lo: the F5 floor is then the smaller.
    if (product >= it.a * (1.0 + 0x1p-52) || it.a / static_cast<double>(k) >= low) {
      sum.add(it.a, w);
      sum.sub(it.a, w * r, -63);
    } else if (product < it.a * kDown) {
      sum.add(t_lo, static_cast<std::uint64_t>(k * it.w()));
    } else {
      sum.add(it.a, w);
      sum.sub(it.a, w, -49);
    }
  }
  sum.add(t_lo, static_cast<std::uint64_t>(pos.fixed_count()));
  return rounds_at_or_above(sum, bound.ans());
}

namespace {

// Veltkamp's split: x = hi + lo exactly, each of at most 26 significant bits.
struct Halves {
  double hi;
  double lo;
};

inline Halves split(double x) {
  const double c = 134217729.0 * x;  // 2^27 + 1
  const double hi = c - (c - x);
  return {hi, x - hi};
}

// m * t - a, for normal products: `size` gets the sizes of its two parts, which bound its
// rounding (F6).
inline double excess(double m, double t, double a, double& size) {
  const double p = m * t;
  const Halves ts = split(t);
  double e = 0.0;
  if (m < 0x1p26) {
    // m has at most 26 significant bits: m * ts.hi and m * ts.lo are exact as they stand.
    e = (m * ts.hi - p) + m * ts.lo;
  } else {
    const Halves ms = split(m);
    e = ((ms.hi * ts.hi - p) + ms.hi * ts.lo + ms.lo * ts.hi) + ms.lo * ts.lo;
  }
  const double d = p - a;
  size += std::fabs(d) + std::fabs(e);
  return d + e;
}

// The constants of windows_floor_hold's test, the same for every window of a call.
struct WindowTest {
  double need;  // what the roundings must lift the floors' sum by
  // (n + 2) * 2^-52: the rounding of the weighted sum of n excesses, twice the (n + 2) * 2^-53
  // it can reach. The factor 2 is slack, and so is n for n + 2, which stays within it from two
  // items on (one item's sum rounds twice, at 2^-53 of itself, which window_need's upper bound,
  // 2^-50 above, covers); tests/floor_margins_test.cpp finds a miss at 2 * 2^-52.
  double terms;
  // 2^-52 of the items' sum of w * a: twice their F1 floors' shortfall, less than 2^-53 of it.
  // The factor 2 is slack but for a top item of w * a below n * 2^-53 of the sum: halved, it
  // still covers every item but the top one, whose share in it, 2^-53 of its w * a, is then
  // left for the rounding of the sum `floors` (below n * 2^-106 of it).
  double floor_room;
  double least_w;  // the smallest weight of an item
  double most_wa;  // the largest w * a of an item
};

// Window w of windows_floor_hold. ms and ts get each item's count at y and its threshold there.
bool window_holds(std::span<const Item> items, const Windows& windows, std::size_t w,
                  const WindowTest& test, double* ms, double* ts) {
  const double x = windows.x[w];
  const double y = windows.y[w];
  if (!(x < y)) return true;  // it holds no threshold
  double top = 0.0;
  bool lost = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Any m at or below K(y) gives a floor. q = fl(a * inv_y), inv_y <= 1 / y, is at most a / y
    // (1 + 2^-53), so m = max(ceil(q (1 - 2^-50)), 1) leaves a / (m - 1) above y (1 + 2^-51)
    // and fl(a / (m - 1)) above y: K(y) >= m. Where q (1 - 2^-50) is at least the item's count
    // at lo, its next threshold lies above y and that count is K(y). Where fl(a / m) > y after
    // all, the window is left to the sweep.
    const Item& it = items[i];
    double m = 0.0;
    double t = 0.0;
    if (i == windows.item) {
      m = windows.m[w];
      t = windows.t[w];
    } else {
      const auto most = static_cast<double>(it.m() + 1);
      const double q = it.a * windows.inv_y[w] * (1.0 - 0x1p-50);
      m = q < most ? std::max(std::ceil(q), 1.0) : most;
      t = it.a / m;
    }
    ms[i] = m;
    ts[i] = t;
    lost = lost || t > y;
    top = std::max(top, t > x ? t : 0.0);
  }
  if (lost) return false;
  if (top == 0.0) return true;  // no threshold in the window: it holds no entry
  // For t >= top every item has its count at y: K * t >= m * top. For t < top the item of the
  // largest threshold in the window still has a count above its m, and the others at least
  // their F1 floors.
  double total = 0.0;
  double size = 0.0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto wi = static_cast<double>(items[i].w());
    double part = 0.0;
    total += wi * excess(ms[i], top, items[i].a, part);
    size += wi * part;
  }
  if (!(total - size * test.terms > test.need)) return false;
  if (window_lift_floor(x, y, test.least_w, test.most_wa) - test.floor_room > test.need)
    return true;
  std::size_t i = 0;  // the item whose threshold is the largest in the window
  while (ts[i] != top) ++i;
  double part = 0.0;
  // The kDown covers the two roundings of the lift ((m + 1) x is within a factor 2 of a, so p - a
  // is exact), 2^-52 of it: slack on its own, as the lift is below w * a / m, and floor_room's
  // second 2^-53 covers 2^-52 of that for m >= 2, and for m = 1 it does, or need's upper bound
  // (2^-50 above) where the lift is most of w * a and need close to it.
  const double lift =
      static_cast<double>(items[i].w()) * excess(ms[i] + 1.0, x, items[i].a, part) * kDown;
  return lift - test.floor_room > test.need;
}

#if defined(VELKARIN_AVX2_BOUNDS)
// excess, four at a time: e = m * t - p exactly from one fused multiply-add, the same double as
// Dekker's product gives, as both are exact; then the same operations in the same order.
__attribute__((target("avx2,fma"))) inline __m256d excess_fma(__m256d m, __m256d t, __m256d a,
                                                              __m256d& part) {
  const __m256d p = _mm256_mul_pd(m, t);
  const __m256d e = _mm256_fmsub_pd(m, t, p);
  const __m256d d = _mm256_sub_pd(p, a);
  const __m256d sign = _mm256_set1_pd(-0.0);
  part = _mm256_add_pd(_mm256_andnot_pd(sign, d), _mm256_andnot_pd(sign, e));
  return _mm256_add_pd(d, e);
}

// window_holds for `groups` groups of four windows (at most kWindowGroups), with the same
// operations in the same order, so with the same answers: bit l of held[g] is window 4 g + l's,
// except where bit l of unsure[g] leaves it to window_holds (only the exact lift may tell).
// Each step runs across the groups, so that their divisions overlap. ms gets 4 * kWindowGroups
// counts per item.
constexpr std::size_t kWindowGroups = 8;

// Byte l of entry h is bit l of h.
constexpr std::array<std::array<std::uint8_t, 4>, 16> kHeldFlags = [] {
  std::array<std::array<std::uint8_t, 4>, 16> out{};
  for (unsigned h = 0; h < 16; ++h) {
    for (unsigned l = 0; l < 4; ++l) out[h][l] = static_cast<std::uint8_t>((h >> l) & 1u);
  }
  return out;
}();

__attribute__((target("avx2,fma"))) void windows_hold_avx2(std::span<const Item> items,
                                                           const Windows& windows, std::size_t w0,
                                                           std::size_t groups,
                                                           const WindowTest& test, double* ms,
                                                           unsigned* held, unsigned* unsure) {
  assert(groups <= kWindowGroups);
  constexpr std::size_t kStride = 4 * kWindowGroups;
  const __m256d shrink = _mm256_set1_pd(1.0 - 0x1p-50);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d zero = _mm256_setzero_pd();
  __m256d top[kWindowGroups];
  __m256d lost[kWindowGroups];
  const double* const xs = windows.x.data() + w0;
  const double* const ys = windows.y.data() + w0;
  const double* const inv_y = windows.inv_y.data() + w0;
  for (std::size_t g = 0; g < groups; ++g) {
    top[g] = zero;
    lost[g] = zero;
  }
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n; ++i) {
    const __m256d a = _mm256_set1_pd(items[i].a);
    const __m256d most = _mm256_set1_pd(static_cast<double>(items[i].m() + 1));
    const bool known = i == windows.item;
    for (std::size_t g = 0; g < groups; ++g) {
      __m256d m;
      __m256d t;
      if (known) {
        m = _mm256_loadu_pd(windows.m.data() + w0 + 4 * g);
        t = _mm256_loadu_pd(windows.t.data() + w0 + 4 * g);
      } else {
        const __m256d q = _mm256_mul_pd(_mm256_mul_pd(a, _mm256_loadu_pd(inv_y + 4 * g)), shrink);
        const __m256d up =
            _mm256_max_pd(_mm256_round_pd(q, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC), one);
        m = _mm256_blendv_pd(most, up, _mm256_cmp_pd(q, most, _CMP_LT_OQ));
        t = _mm256_div_pd(a, m);
      }
      _mm256_storeu_pd(ms + i * kStride + 4 * g, m);
      lost[g] = _mm256_or_pd(lost[g], _mm256_cmp_pd(t, _mm256_loadu_pd(ys + 4 * g), _CMP_GT_OQ));
      top[g] = _mm256_max_pd(
          top[g], _mm256_and_pd(_mm256_cmp_pd(t, _mm256_loadu_pd(xs + 4 * g), _CMP_GT_OQ), t));
    }
  }
  __m256d total[kWindowGroups];
  __m256d size[kWindowGroups];
  for (std::size_t g = 0; g < groups; ++g) {
    total[g] = zero;
    size[g] = zero;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const __m256d a = _mm256_set1_pd(items[i].a);
    const __m256d wi = _mm256_set1_pd(static_cast<double>(items[i].w()));
    for (std::size_t g = 0; g < groups; ++g) {
      __m256d part;
      const __m256d e = excess_fma(_mm256_loadu_pd(ms + i * kStride + 4 * g), top[g], a, part);
      total[g] = _mm256_add_pd(total[g], _mm256_mul_pd(wi, e));
      size[g] = _mm256_add_pd(size[g], _mm256_mul_pd(wi, part));
    }
  }
  const __m256d need = _mm256_set1_pd(test.need);
  const __m256d terms = _mm256_set1_pd(test.terms);
  const __m256d floor_room = _mm256_set1_pd(test.floor_room);
  const __m256d least_w = _mm256_set1_pd(test.least_w);
  const __m256d most_wa = _mm256_set1_pd(test.most_wa);
  const __m256d down = _mm256_set1_pd(kDown);
  const __m256d up = _mm256_set1_pd(kUp);
  for (std::size_t g = 0; g < groups; ++g) {
    const __m256d x = _mm256_loadu_pd(xs + 4 * g);
    const __m256d y = _mm256_loadu_pd(ys + 4 * g);
    const __m256d summed =
        _mm256_cmp_pd(_mm256_sub_pd(total[g], _mm256_mul_pd(size[g], terms)), need, _CMP_GT_OQ);
    // window_lift_floor, four at a time, with its factors, slack or pinned as they are there
    // (tests/floor_margins_test.cpp pins this 2^-52).
    const __m256d gap =
        _mm256_mul_pd(_mm256_add_pd(_mm256_div_pd(_mm256_sub_pd(y, x), x), _mm256_set1_pd(0x1p-52)),
                      _mm256_set1_pd(1.0 + 0x1p-48));
    const __m256d inner = _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(least_w, x), down),
                                        _mm256_mul_pd(_mm256_mul_pd(most_wa, gap), up));
    const __m256d lift = _mm256_blendv_pd(_mm256_set1_pd(-kInf), _mm256_mul_pd(inner, down),
                                          _mm256_cmp_pd(inner, zero, _CMP_GT_OQ));
    const __m256d lifted = _mm256_cmp_pd(_mm256_sub_pd(lift, floor_room), need, _CMP_GT_OQ);
    const auto lost_bits = static_cast<unsigned>(_mm256_movemask_pd(lost[g]));
    const auto empty_bits =
        static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(top[g], zero, _CMP_EQ_OQ)));
    // No window at all (y <= x) holds nothing, whatever its items' counts.
    const auto no_window_bits =
        static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(y, x, _CMP_LE_OQ)));
    const auto summed_bits = static_cast<unsigned>(_mm256_movemask_pd(summed));
    const auto lifted_bits = static_cast<unsigned>(_mm256_movemask_pd(lifted));
    held[g] = (no_window_bits | ((empty_bits | (summed_bits & lifted_bits)) & ~lost_bits)) & 0xFu;
    // Where only the exact lift may tell, the plain loop decides.
    unsure[g] = summed_bits & ~lifted_bits & ~(no_window_bits | empty_bits | lost_bits) & 0xFu;
  }
}
#endif

}  // namespace

double window_need(const Position& pos, const Bound& bound, double lo) {
  ExactSum need;
  const double ans = bound.ans();
  const double under = below(ans);
  need.add(under);
  need.add(ans - under, 1, -1);  // the midpoint: ans - under is exact, as they are neighbours
  need.sub(pos.retired());
  for (const Item& it : pos.items()) need.sub(it.a, static_cast<std::uint64_t>(it.w()));
  need.sub(lo, static_cast<std::uint64_t>(pos.fixed_count()));
  return need.upper();
}

void windows_floor_hold(const Position& pos, const Windows& windows, double need, WindowRoom& room,
                        std::vector<std::uint8_t>& proven) {
  const std::span<const Item> items = pos.items();
  const std::size_t n = items.size();
  const std::size_t count = windows.size();
  assert(proven.size() == count);
  assert(windows.item == Windows::kNoItem || windows.item < n);
  double floors = 0.0;  // the items' sum of w * a: their F1 floors' shortfall is below 2^-53 of it
  double least_w = kInf;
  double most_wa = 0.0;
  for (const Item& it : items) {
    floors += static_cast<double>(it.w()) * it.a;
    least_w = std::min(least_w, static_cast<double>(it.w()));
    // At or above every w * a; the kUp is slack on its own, as window_lift_floor's (1 + 2^-48)
    // covers a most_wa 2^-53 short.
    most_wa = std::max(most_wa, static_cast<double>(it.w()) * it.a * kUp);
  }
  const WindowTest test{need, static_cast<double>(n + 2) * 0x1p-52, floors * 0x1p-52, least_w,
                        most_wa};
  std::size_t w = 0;
#if defined(VELKARIN_AVX2_BOUNDS)
  // Four windows a vector, up to kWindowGroups vectors at a time: their divisions overlap, where
  // one window alone waits on each.
  if (kHasAvx2 && kHasFma) {
    // The kernel's counts, and after them room for window_holds.
    room.m.resize(4 * kWindowGroups * n + n);
    room.t.resize(n);
    std::array<unsigned, kWindowGroups> held;
    std::array<unsigned, kWindowGroups> unsure;
    while (w + 3 < count) {
      const std::size_t groups = std::min(kWindowGroups, (count - w) / 4);
      windows_hold_avx2(items, windows, w, groups, test, room.m.data(), held.data(), unsure.data());
      for (std::size_t g = 0; g < groups; ++g) {
        // The four windows' flags at once, byte l from bit l of held[g].
        const std::array<std::uint8_t, 4>& flags = kHeldFlags[held[g]];
        for (unsigned l = 0; l < 4; ++l) proven[w + 4 * g + l] |= flags[l];
        for (unsigned l = 0; l < 4; ++l) {
          if (((unsure[g] >> l) & 1u) != 0 &&
              window_holds(items, windows, w + 4 * g + l, test,
                           room.m.data() + 4 * kWindowGroups * n, room.t.data())) {
            proven[w + 4 * g + l] = 1;
          }
        }
      }
      w += 4 * groups;
    }
  }
#endif
  room.m.resize(std::max(room.m.size(), n));
  room.t.resize(std::max(room.t.size(), n));
  for (; w < count; ++w) {
    if (window_holds(items, windows, w, test, room.m.data(), room.t.data())) proven[w] = 1;
  }
}

bool add_floors(const Position& pos, ExactSum& sum, double lo) {
  for (const Item& it : pos.items()) {
    if (!pos.started(it)) return false;  // F1 does not hold yet
    const auto w = static_cast<std::uint64_t>(it.w());
    sum.add(it.a, w);
    sum.sub(it.a, w, -53);
  }
  sum.add(lo, static_cast<std::uint64_t>(pos.fixed_count()));
  return true;
}

double floor_below(const Position& pos, double lo) {
  // A lower bound of the floors' sum in double: each of the N products and sums errs by at most
  // a relative 2^-53, so the computed sum is within N * 2^-52 of the exact one, and taking off
  // (N + 8) * 2^-52 of it also covers the 2^-53 of F1 and the rounding of this step.
  // That is more than twice what the roundings reach: the products err together by 2^-53 of s,
  // each of the n + 1 additions after the first by 2^-53 of s, the retired total by r * 2^-53
  // of s, F1 and this step by 2^-53 of s each: (n + r + 4) * 2^-53 in all, one less with nothing
  // retired, where the retired total adds exactly. So the factor 2 and the 2 of the retired
  // count are slack, and the + 8 too but for one item and nothing retired, where N * 2^-52
  // meets that bound and the + 8 covers its terms of order 2^-106; tests/floor_margins_test.cpp
  // finds a miss at 2^-52 of s.
  double s = 0.0;
  std::size_t terms = 1;
  for (const Item& it : pos.items()) s += static_cast<double>(it.w()) * it.a;
  s += pos.retired_total();
  s += static_cast<double>(pos.fixed_count()) * lo;
  terms += pos.item_count() + 2 * pos.retired_count();
  return s - s * (static_cast<double>(terms + 8) * 0x1p-52);
}

bool ans_is_final(const Position& pos, const Bound& bound, double lo) {
  ExactSum sum = pos.retired();
  return add_floors(pos, sum, lo) && rounds_at_or_above(sum, bound.ans());
}

void finish_by_count(Position& pos, const Bound& bound) {
  // Stop 1 ends the sweep at the first threshold above f; stop 2 at the first entry that leaves
  // sbor below s_stop. sbor falls by one per entry, so that entry leaves it at s_stop - 1, or at
  // sbor - 1 when the very first entry already does.
  // The second branch is a backstop: once ans is final, stop 2 can fire only at the last entry at
  // or below f. Where it fires at sbor = s, ans / s > f exactly, so a later entry t <= f would
  // offer (s - 1) * t < ans - f, below ans by more than a rounding: f > ulp(ans) / 2, as the
  // firing entry's own candidate s * t is at least ans (1 - 2^-53) and s < 2^53. Then ans would
  // not have been final. So at_f = s_stop - 1 there, which the first branch gives.
  const std::int64_t at_f = pos.total_at(bound.f());
  if (at_f >= bound.s_stop() || at_f == pos.sbor()) {
    pos.finish(at_f);
  } else {
    pos.finish(std::min(pos.sbor(), bound.s_stop()) - 1);
  }
}

double stop_free_end(const Position& pos, const Bound& bound, double lo, double hi) {
  if (pos.sbor() < bound.s_stop() || !(hi > lo)) return lo;
  if (pos.total_at(hi) >= bound.s_stop()) return hi;
  // S falls as t grows; positive doubles order like their bit patterns.
  auto l = std::bit_cast<std::uint64_t>(lo);  // S(l) >= s_stop
  auto h = std::bit_cast<std::uint64_t>(hi);  // S(h) < s_stop
  while (h - l > 1) {
    const std::uint64_t mid = l + (h - l) / 2;
    if (pos.total_at(std::bit_cast<double>(mid)) >= bound.s_stop()) {
      l = mid;
    } else {
      h = mid;
    }
  }
  return std::bit_cast<double>(l);
}

}  // namespace velkarin::detail
