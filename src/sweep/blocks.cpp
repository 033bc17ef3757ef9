// Blocks of near-equal values (blocks.hpp): rotation bounds on blocks of phases, proving long
// stretches among many items harmless in one pass over the items.
//
// Item i's count at t is K_i(t) = min(c_i, m_i(t)), m_i(t) the smallest m >= 1 with fl(a_i / m)
// <= t and c_i = ceil(fl(a_i f)) its count before any entry. Write u = 1 / t (a real), u1 = 1 /
// lo and sigma = u1 - u >= 0 for the stretch's t, a'_i = (1 - 2^-53) a_i (a real), g(y) = ceil(y)
// - y = frac(-y) in [0, 1), and frac(z) = z - floor(z). The way runs only where lo f > 1, so that
// u < f throughout.
//
// BK1, the count. K_i(t) >= ceil(a'_i u): fl(a / m) <= t gives a / m (1 - 2^-53) <= t (fact 0),
//     so m_i(t) >= a'_i u; and c_i >= fl(a_i f) >= a_i f (1 - 2^-53) > a'_i u. Both are integers.
//     So w_i K_i(t) t >= w_i a'_i + w_i t g(a'_i u), whether or not the item has taken an entry.
// BK2, a block's rotation. Take a block of items and a_max, the largest value of the block, and
//     e'_i = a'_max - a'_i >= 0, which is at most e_i = a_max - a_i. With q'_i = frac(-a'_i u1),
//     g(a'_i u) = frac(q'_i + a'_max sigma - e'_i sigma) >= frac(q'_i + theta) - e_i sigma with
//     theta = a'_max sigma, as frac(z - d) >= frac(z) - d for d >= 0 (floor(z - d) <= floor(z)).
//     So over the stretch sigma in [0, s] the block's sum of w_i g is at least
//         min over theta in [0, a_max s] of sum_i w_i frac(q'_i + theta)  -  s sum_i w_i e_i.
//     The sum over theta rises with slope sum w_i between the points where some q'_j + theta is an
//     integer and drops there, so its least value on [0, T] is at theta = 0 or at such a point,
//     theta_j = 1 - q'_j (where q'_j >= 1 - T), where it is sum_i w_i frac(q'_i - q'_j); where
//     T >= 1, the least of those over every j. Taken from the block's smallest value instead,
//     the items would drift the wrong way, forwards, across their wraps: it fails.
// BK3, the phases' roundings. The engine has p_i = fl(a_i fl(1 / lo)), within a relative 3 * 2^-53
//     (and a tinier term) of a_i u1, so within delta_i = p_i 2^-51 of a'_i u1, and its exact phase
//     q~_i = ceil(p_i) - p_i (a difference within one binade of p_i, so exact). Q_i = floor(q~_i
//     2^32) is that phase in units of 2^-32, at most 2^-32 below it. So q'_i = Q_i 2^-32 + d_i
//     (mod 1) with d_i in [-delta, delta + 2^-32], delta the block's largest delta_i, and
//     frac(q'_i + theta) >= frac(Q_i 2^-32 + theta + beta) - (beta - d_i) with beta = delta +
//     2^-32: the least rotated sum of the true phases over [0, T] is at least that of the Q_i over
//     [0, T + beta], less (2 delta + 2^-32) sum w_i. In units of 2^-32 the sums of BK2 are exact
//     integers, sum_i w_i Q_i - W Q_j + 2^32 W_<(j) (W the block's weight, W_<(j) that of the
//     items whose Q_i is below Q_j), below 2^64 where W < 2^31: the phases in order. Both
//     parts of the error are needed (tests/blocks_test.cpp fails without either, and without
//     the arc's breakpoints); the arc's widening by beta is slack the tests do not reach.
// BK4, the stretch. By BK1 to BK3, with blocks whose bound is negative at s proving only g >= 0
//     (they are left out), for every t in (lo, hi] with 1 / lo - 1 / hi <= s:
//         S(t) t >= S_o lo + A' + t G,   G = sum over the blocks kept of (phase - error - s drift),
//     with S_o = sbor - sum_i w_i K_i(lo) the count of the items that take no entry (the fixed
//     count and the retired items, each counted c t >= c lo) and A' = sum_i w_i a'_i. Where G >= 0
//     the right side is at least L = S_o lo + A' + lo G. Where every real at or above L rounds to
//     ans or above (decided exactly, ExactSum), no candidate fl(sbor t) >= fl(S(t) t) of the
//     stretch lowers ans (facts 1 and 4). Where also S(hi) >= s_stop, none fires stop 2 (fact 5):
//     the stretch is harmless, and only its count matters.
// BK5, the sums. A sum of N terms of one sign, each within a few roundings of its real value, in
//     any order of additions, is within a relative N 2^-52 + 8 2^-53 of the real sum for N below
//     2^40: times 1 -/+ gamma, gamma = (N + 16) 2^-51, and rounded, it is below (above) it. The
//     sums of the stretch have N at most the items and blocks.
// BK6, the reach. For hi in (lo, 2 lo], hi - lo is exact (Sterbenz) and at least 2^-53 lo, so
//     q = fl(fl(hi - lo) / lo) is normal, within 2^-53 of its real value; where fl(q / hi) is
//     normal too, it times (1 + 2^-50), rounded, is at or above 1 / lo - 1 / hi (three
//     roundings). Below 2^-1000 it may have lost its relative precision (never more than 2^-1075
//     at all), and 1 / lo - 1 / hi is then below 2^-999. (fl(lo hi) would underflow near lo =
//     2^-512.) Further, with r = fl(1 / lo) at or above 2^-960 and r' = fl(1 / hi), 1 / lo <= r
//     (1 + 2^-52) and 1 / hi >= r' (1 - 2^-53) - 2^-1075 (r' may be subnormal), so 1 / lo - 1 /
//     hi <= (r - r') + 2^-51 r, and r 2^-51 is exact; fl(fl(r - r') + r 2^-51) (1 + 2^-50),
//     rounded, is at or above it (three roundings). Where r is below 2^-960, 1 / lo - 1 / hi is
//     below 2^-959. Where a quotient overflows, the reach is +inf, and proves nothing.
// BK7, the stretch's entries. fl(a / m) in (lo, hi] needs a (1 - 2^-53) / hi <= m < a (1 + 2^-53)
//     / lo, at most a s + 2^-52 a / lo + 1 <= a s + 3 values of m (a / lo <= 2^53): the stretch
//     holds at most s sum w a + 3 W entries, so S(hi) >= sbor - that.
#include "blocks.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "exact_sum.hpp"
#include "margins.hpp"
#include "phase_bounds.hpp"
#include "state.hpp"

namespace velkarin::detail {
namespace {

constexpr double kPhaseUnits = 0x1p32;  // a phase's unit, 2^-32, inverted
constexpr std::uint64_t kTurn = std::uint64_t{1} << 32;

// Takes at one size between two looks at its neighbours.
constexpr std::size_t kTakesPerTune = 8;
// The entries per item the first take aims at.
constexpr double kFirstPerItem = 256.0;

// BK5's factor for sums of up to n terms.
double gamma_for(std::size_t n) {
  return (static_cast<double>(n) + 16.0) * 0x1p-51;
}

// BK6: at or above 1 / lo - 1 / hi, for 0 < lo < hi; +inf where that is beyond the doubles.
double reach_up(double lo, double hi) {
  assert(0.0 < lo && lo < hi);
  if (hi <= 2.0 * lo) {
    const double d = ((hi - lo) / lo) / hi;
    return d < 0x1p-1000 ? 0x1p-999 : d * kUp;
  }
  const double r = 1.0 / lo;
  if (r < 0x1p-960) return 0x1p-959;
  return ((r - 1.0 / hi) + r * 0x1p-51) * kUp;
}

}  // namespace

namespace {

// The most weight of an item as the blocks count it: a block that holds it proves nothing.
constexpr std::uint64_t kMostWeight = std::uint64_t{1} << 31;
// Blocks of fewer phases are sorted outright, not put in buckets first.
constexpr std::size_t kBucketsFrom = 32;

// BK3's phase of one item in units of 2^-32 (block_phases).
std::uint32_t phase_of(double a, double inv_lo) {
  const double p = a * inv_lo;
  assert(p >= 0.5);  // its next threshold lies above lo: p is about m >= 1, and 1 - p is exact
  const double q = std::floor((std::ceil(p) - p) * kPhaseUnits);
  assert(q < kPhaseUnits);
  return static_cast<std::uint32_t>(q);
}

#if defined(VELKARIN_AVX2_BOUNDS)
// block_phases four at a time: the same operations on each lane, so the same phases; returns how
// many it made, a multiple of four.
__attribute__((target("avx2"))) std::size_t block_phases_avx2(std::span<const Item> items,
                                                              double inv_lo, std::uint32_t* q) {
  const __m256d inv = _mm256_set1_pd(inv_lo);
  const __m256d units = _mm256_set1_pd(kPhaseUnits);
  const __m256d half_turn = _mm256_set1_pd(0x1p31);
  const __m128i flip = _mm_set1_epi32(std::numeric_limits<int>::min());
  std::size_t i = 0;
  for (; i + 4 <= items.size(); i += 4) {
    const __m256d a = _mm256_set_pd(items[i + 3].a, items[i + 2].a, items[i + 1].a, items[i].a);
    const __m256d p = _mm256_mul_pd(a, inv);
    const __m256d g =
        _mm256_sub_pd(_mm256_round_pd(p, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC), p);
    const __m256d u =
        _mm256_round_pd(_mm256_mul_pd(g, units), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    // u is whole and in [0, 2^32): less 2^31, exactly, it converts to a 32-bit integer exactly,
    // whose top bit flipped back is u's.
    const __m128i v = _mm_xor_si128(_mm256_cvttpd_epi32(_mm256_sub_pd(u, half_turn)), flip);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), v);
  }
  return i;
}
#endif

// What a block's bound needs besides its phases: its weight, its largest value and p, an
// upper bound of its drift sum w (a_max - a), and the sum of w Q. Those of two neighbouring blocks
// make those of the two as one: the weights and sums add, the largest values are the larger, and
// the drift is drift_1 + drift_2 + w_1 (a_max - a_max_1) + w_2 (a_max - a_max_2), exactly, every
// term at least 0: each computed term within two roundings above its real value where its drift
// is, the sum of four within three more, seven in all, below kUp's 2^-50 with its own.
struct BlockStats {
  std::int64_t weight = 0;
  double a_max = 0.0;
  double p_max = 0.0;
  double drift = 0.0;
  std::uint64_t sum_wq = 0;
};

// A chunk's sums of w a, w and w K(lo) over its items, in item order.
struct Part {
  double value = 0.0;
  std::int64_t weight = 0;
  std::int64_t counts = 0;
};

// A block's drift, sum w (a_max - a), is a sum of at most kMostBlock = 2^13 terms, each of two
// roundings (the difference and the product), in 2^13 - 1 additions: for terms of one sign the
// computed sum is within a relative (2^13 + 1) 2^-53, and a second-order hair, of the real one,
// below 2^-40 + 2^-52; times 1 + 2^-39, rounded, it is at or above it. (kSumUp's 2^-40 covers
// 2^12 terms only.) This is the worst case of the rounding, which no test's sums come near: slack
// for every test, and what the proof needs.
constexpr double kDriftUp = 1.0 + 0x1p-39;
static_assert(kMostBlock <= 8192, "kDriftUp covers blocks of up to 2^13 items");

// The stats of `block` from its items and phases q; on the way, its weights as the blocks count
// them into w (at most kMostWeight, so that a block holds below 2^31 only where every weight is
// its own), and its items' terms into the chunk's sums.
BlockStats stats_of(std::span<const Item> block, const std::uint32_t* q, std::uint32_t* w,
                    double inv_lo, Part& part) {
  BlockStats b;
  for (const Item& it : block) b.a_max = std::max(b.a_max, it.a);
  // fl(a inv_lo) rises with a (fact 1): the largest p is that of the largest value.
  b.p_max = b.a_max * inv_lo;
  double drift = 0.0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const Item& it = block[i];
    const std::int64_t wi = it.w();
    const auto wd = static_cast<double>(wi);
    drift += wd * (b.a_max - it.a);
    part.value += wd * it.a;
    part.weight += wi;
    part.counts += wi * (it.m() + 1);
    const auto wb =
        static_cast<std::uint32_t>(std::min(static_cast<std::uint64_t>(wi), kMostWeight));
    w[i] = wb;
    b.weight += wb;
    b.sum_wq += std::uint64_t{wb} * q[i];
  }
  b.drift = drift * kDriftUp;
  return b;
}

BlockStats joined(const BlockStats& l, const BlockStats& r) {
  BlockStats b;
  b.weight = l.weight + r.weight;
  b.a_max = std::max(l.a_max, r.a_max);
  b.p_max = std::max(l.p_max, r.p_max);
  b.drift = (l.drift + r.drift + static_cast<double>(l.weight) * (b.a_max - l.a_max) +
             static_cast<double>(r.weight) * (b.a_max - r.a_max)) *
            kUp;
  b.sum_wq = l.sum_wq + r.sum_wq;
  return b;
}

// BK2 and BK3: the bound of a block from its phases, their weights and its stats.
BlockBound bound_of(const BlockStats& st, std::span<const std::uint32_t> q,
                    std::span<const std::uint32_t> w, double s_target, RotationRoom& room) {
  assert(!q.empty() && q.size() <= kMostBlock && w.size() == q.size());
  if (st.weight >= (std::int64_t{1} << 31)) return {};
  // The arc of rotations, widened by beta, in units; past a whole turn, every one.
  const double arc = (st.a_max * s_target * kUp + st.p_max * 0x1p-51 + 0x1p-31) * kUp;
  const std::uint64_t arc_units =
      !(arc < 1.0) ? kTurn : static_cast<std::uint64_t>(std::ceil(arc * kPhaseUnits));
  const RotationLeast r =
      rotation_least(q, w, static_cast<std::uint64_t>(st.weight), st.sum_wq, arc_units, room);
  BlockBound b;
  // Each a bound on its own side: the integer's conversion and the scaling's product round by
  // 2^-53 at most, and 1 - 2^-52 takes them down; the error's few roundings are taken up.
  b.phase = (static_cast<double>(r.least) * 0x1p-32) * (1.0 - 0x1p-52);
  b.whole = (static_cast<double>(r.round) * 0x1p-32) * (1.0 - 0x1p-52);
  b.error = static_cast<double>(st.weight) * (st.p_max * 0x1p-50 + 0x1p-32) * kUp;
  b.drift = st.drift;
  return b;
}

// Lowers r by the phases of `keys` (phase << 32 | weight, ascending), `below` the weight of the
// block's phases below them: the sums at each phase (BK3), and on the arc, those at phases of at
// least `on_arc`.
void walk_sorted(std::span<const std::uint64_t> keys, std::uint64_t weight, std::uint64_t sum_wq,
                 std::uint64_t on_arc, std::uint64_t below, RotationLeast& r) {
  std::size_t i = 0;
  while (i < keys.size()) {
    const std::uint64_t q = keys[i] >> 32;
    std::uint64_t same = 0;
    std::size_t j = i;
    for (; j < keys.size() && (keys[j] >> 32) == q; ++j) same += keys[j] & (kTurn - 1);
    const std::uint64_t at = sum_wq + (below << 32) - weight * q;
    r.round = std::min(r.round, at);
    if (q >= on_arc) r.least = std::min(r.least, at);
    below += same;
    i = j;
  }
}

}  // namespace

void block_phases_plain(std::span<const Item> items, double inv_lo, std::uint32_t* q) {
  for (std::size_t i = 0; i < items.size(); ++i) q[i] = phase_of(items[i].a, inv_lo);
}

void block_phases(std::span<const Item> items, double inv_lo, std::uint32_t* q) {
  std::size_t done = 0;
#if defined(VELKARIN_AVX2_BOUNDS)
  if (kHasAvx2) done = block_phases_avx2(items, inv_lo, q);
#endif
  block_phases_plain(items.subspan(done), inv_lo, q + done);
}

RotationLeast rotation_least_sorted(std::span<const std::uint32_t> q,
                                    std::span<const std::uint32_t> w, std::uint64_t weight,
                                    std::uint64_t sum_wq, std::uint64_t arc_units,
                                    RotationRoom& room) {
  assert(q.size() == w.size() && weight < kMostWeight && arc_units <= kTurn);
  std::vector<std::uint64_t>& keys = room.keys;
  keys.resize(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) keys[i] = (std::uint64_t{q[i]} << 32) | w[i];
  std::sort(keys.begin(), keys.end());
  RotationLeast r{sum_wq, sum_wq};  // theta = 0
  walk_sorted(keys, weight, sum_wq, kTurn - arc_units, 0, r);
  return r;
}

namespace {

// The buckets of rotation_least: each phase's top bits, lo, hi and w (RotationRoom); an empty
// bucket keeps its top as lo, so that its sum is a rotation's too, and its bottom as hi.
void fill_buckets(std::span<const std::uint32_t> q, std::span<const std::uint32_t> w,
                  unsigned shift, RotationRoom& room) {
  const std::size_t buckets = room.lo.size();
  for (std::size_t b = 0; b < buckets; ++b) {
    room.lo[b] = static_cast<std::uint32_t>(((b + 1) << shift) - 1);
    room.hi[b] = static_cast<std::uint32_t>(b << shift);
    room.w[b] = 0;
  }
  for (std::size_t i = 0; i < q.size(); ++i) {
    const std::uint32_t b = q[i] >> shift;
    room.lo[b] = std::min(room.lo[b], q[i]);
    room.hi[b] = std::max(room.hi[b], q[i]);
    room.w[b] += w[i];
  }
}

// The inputs of a block's scans of its buckets.
struct Scan {
  std::uint64_t weight;
  std::uint64_t sum_wq;
  std::uint64_t on_arc;  // the least phase on the arc, 2^32 - arc_units
};

// Each rotated sum is sum_i w_i ((q_i - x) mod 2^32) for some x, in [0, W 2^32), below 2^63 -
// 2^32: above every one, and a signed 64-bit integer.
constexpr std::uint64_t kNoSum = std::numeric_limits<std::int64_t>::max();

// The first scan: every bucket's weight below, and r lowered by the sum at each bucket's lo.
void scan_lows_plain(const Scan& s, RotationRoom& room, RotationLeast& r) {
  std::uint64_t below = 0;
  for (std::size_t b = 0; b < room.lo.size(); ++b) {
    room.below[b] = static_cast<std::uint32_t>(below);
    const std::uint64_t at = s.sum_wq + (below << 32) - s.weight * room.lo[b];
    r.round = std::min(r.round, at);
    r.least = std::min(r.least, room.lo[b] >= s.on_arc ? at : kNoSum);
    below += room.w[b];
  }
}

// The second: the buckets whose floor, the sum at lo less W (hi - lo), lies below the least
// found, on the arc where hi is on it.
void scan_looked_plain(const Scan& s, RotationRoom& room, const RotationLeast& r) {
  for (std::size_t b = 0; b < room.lo.size(); ++b) {
    const std::uint64_t at =
        s.sum_wq + (std::uint64_t{room.below[b]} << 32) - s.weight * room.lo[b];
    const std::uint64_t bar = room.hi[b] >= s.on_arc ? r.least : r.round;
    const auto gap =
        static_cast<std::int64_t>(s.weight) * (std::int64_t{room.hi[b]} - std::int64_t{room.lo[b]});
    if (static_cast<std::int64_t>(at - bar) < gap)
      room.looked.push_back(static_cast<std::uint32_t>(b));
  }
}

// The phases of [lo, hi] among q, as keys.
void gather_plain(std::span<const std::uint32_t> q, std::span<const std::uint32_t> w,
                  std::size_t from, std::uint32_t lo, std::uint32_t hi,
                  std::vector<std::uint64_t>& keys) {
  for (std::size_t i = from; i < q.size(); ++i) {
    if (q[i] - lo <= hi - lo) keys.push_back((std::uint64_t{q[i]} << 32) | w[i]);
  }
}

#if defined(VELKARIN_AVX2_BOUNDS)
// Signed 64-bit lanes: the lesser of each pair.
__attribute__((target("avx2"))) inline __m256i min64(__m256i a, __m256i b) {
  return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(a, b));
}

// The lowest 32 bits of four 64-bit lanes.
__attribute__((target("avx2"))) inline __m128i low_halves(__m256i v) {
  return _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

__attribute__((target("avx2"))) inline __m256i load4(const std::uint32_t* p) {
  return _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// scan_lows_plain four buckets at a time (their count is a multiple of four): integers, so
// the same sums, and the least of them is the same whatever the order.
__attribute__((target("avx2"))) void scan_lows_avx2(const Scan& s, RotationRoom& room,
                                                    RotationLeast& r) {
  const __m256i sum = _mm256_set1_epi64x(static_cast<std::int64_t>(s.sum_wq));
  const __m256i weight = _mm256_set1_epi64x(static_cast<std::int64_t>(s.weight));
  const __m256i arc_below = _mm256_set1_epi64x(static_cast<std::int64_t>(s.on_arc) - 1);
  const __m256i none = _mm256_set1_epi64x(static_cast<std::int64_t>(kNoSum));
  const __m256i zero = _mm256_setzero_si256();
  __m256i carry = zero;
  __m256i round = none;
  __m256i least = none;
  for (std::size_t b = 0; b < room.lo.size(); b += 4) {
    const __m256i lo = load4(room.lo.data() + b);
    const __m256i w = load4(room.w.data() + b);
    // The weights' prefix sums within the four, then the buckets' before.
    __m256i in =
        _mm256_add_epi64(w, _mm256_blend_epi32(_mm256_permute4x64_epi64(w, 0x90), zero, 0x03));
    in = _mm256_add_epi64(in, _mm256_blend_epi32(_mm256_permute4x64_epi64(in, 0x40), zero, 0x0f));
    const __m256i below = _mm256_add_epi64(carry, _mm256_sub_epi64(in, w));
    carry = _mm256_add_epi64(carry, _mm256_permute4x64_epi64(in, 0xff));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(room.below.data() + b), low_halves(below));
    const __m256i at = _mm256_sub_epi64(_mm256_add_epi64(sum, _mm256_slli_epi64(below, 32)),
                                        _mm256_mul_epu32(lo, weight));
    round = min64(round, at);
    least = min64(least, _mm256_blendv_epi8(none, at, _mm256_cmpgt_epi64(lo, arc_below)));
  }
  alignas(32) std::uint64_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), round);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4), least);
  for (int j = 0; j < 4; ++j) {
    r.round = std::min(r.round, lanes[j]);
    r.least = std::min(r.least, lanes[4 + j]);
  }
}

// scan_looked_plain four buckets at a time, in the same order.
__attribute__((target("avx2"))) void scan_looked_avx2(const Scan& s, RotationRoom& room,
                                                      const RotationLeast& r) {
  const __m256i sum = _mm256_set1_epi64x(static_cast<std::int64_t>(s.sum_wq));
  const __m256i weight = _mm256_set1_epi64x(static_cast<std::int64_t>(s.weight));
  const __m256i arc_below = _mm256_set1_epi64x(static_cast<std::int64_t>(s.on_arc) - 1);
  const __m256i round = _mm256_set1_epi64x(static_cast<std::int64_t>(r.round));
  const __m256i least = _mm256_set1_epi64x(static_cast<std::int64_t>(r.least));
  for (std::size_t b = 0; b < room.lo.size(); b += 4) {
    const __m256i lo = load4(room.lo.data() + b);
    const __m256i hi = load4(room.hi.data() + b);
    const __m256i below = load4(room.below.data() + b);
    const __m256i at = _mm256_sub_epi64(_mm256_add_epi64(sum, _mm256_slli_epi64(below, 32)),
                                        _mm256_mul_epu32(lo, weight));
    const __m256i bar = _mm256_blendv_epi8(round, least, _mm256_cmpgt_epi64(hi, arc_below));
    // hi - lo lies within 2^27 of 0: its low 32 bits, signed, times W.
    const __m256i gap = _mm256_mul_epi32(_mm256_sub_epi64(hi, lo), weight);
    const __m256i looked = _mm256_cmpgt_epi64(gap, _mm256_sub_epi64(at, bar));
    auto mask = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(looked)));
    for (; mask != 0; mask &= mask - 1) {
      room.looked.push_back(
          static_cast<std::uint32_t>(b + static_cast<std::size_t>(std::countr_zero(mask))));
    }
  }
}

// gather_plain eight phases at a time; returns where it stopped, a multiple of eight.
__attribute__((target("avx2"))) std::size_t gather_avx2(std::span<const std::uint32_t> q,
                                                        std::span<const std::uint32_t> w,
                                                        std::uint32_t lo, std::uint32_t hi,
                                                        std::vector<std::uint64_t>& keys) {
  // q in [lo, hi] where q - lo, mod 2^32, is at most hi - lo < 2^32 - 1.
  const __m256i from = _mm256_set1_epi32(static_cast<int>(lo));
  const __m256i past = _mm256_set1_epi32(static_cast<int>(hi - lo + 1));
  std::size_t i = 0;
  for (; i + 8 <= q.size(); i += 8) {
    const __m256i d =
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.data() + i)), from);
    const __m256i out = _mm256_cmpeq_epi32(_mm256_max_epu32(d, past), d);
    auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(out))) ^ 0xffu;
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t j = i + static_cast<std::size_t>(std::countr_zero(mask));
      keys.push_back((std::uint64_t{q[j]} << 32) | w[j]);
    }
  }
  return i;
}
#endif

}  // namespace

RotationLeast rotation_least(std::span<const std::uint32_t> q, std::span<const std::uint32_t> w,
                             std::uint64_t weight, std::uint64_t sum_wq, std::uint64_t arc_units,
                             RotationRoom& room, bool plain) {
  const std::size_t n = q.size();
  assert(n == w.size() && n <= kMostBlock && weight < kMostWeight && arc_units <= kTurn);
  if (n < kBucketsFrom) return rotation_least_sorted(q, w, weight, sum_wq, arc_units, room);
#if defined(VELKARIN_AVX2_BOUNDS)
  const bool avx2 = kHasAvx2 && !plain;
#else
  static_cast<void>(plain);
  constexpr bool avx2 = false;
#endif
  // As many buckets as phases, about (a power of two, at least 16): the phases spread over the
  // turn, so each holds a few.
  const auto bits = static_cast<unsigned>(std::bit_width(n) - 1);
  const unsigned shift = 32 - bits;
  const std::size_t buckets = std::size_t{1} << bits;
  room.lo.resize(buckets);
  room.hi.resize(buckets);
  room.w.resize(buckets);
  room.below.resize(buckets);
  fill_buckets(q, w, shift, room);
  // At any x in [0, 2^32), sum_wq - W x + 2^32 W_<(x) is the rotated sum of every phase less x,
  // so at or above the least over the breakpoints, and where x >= 2^32 - arc_units, at or above
  // the least on the arc: at a bucket's least phase, whose W_< is the weight of the buckets
  // before it, it is a breakpoint's sum, and at an empty one's top, only such a rotation's. At
  // the bucket's other phases the sums are at least that less W (hi - lo), and only where that
  // lies below the least over the buckets' lows may one of them be lower.
  const Scan s{weight, sum_wq, kTurn - arc_units};
  RotationLeast r{sum_wq, sum_wq};  // theta = 0
  room.looked.clear();
#if defined(VELKARIN_AVX2_BOUNDS)
  if (avx2) {
    scan_lows_avx2(s, room, r);
    scan_looked_avx2(s, room, r);
  }
#endif
  if (!avx2) {
    scan_lows_plain(s, room, r);
    scan_looked_plain(s, room, r);
  }
  for (const std::uint32_t b : room.looked) {
    room.keys.clear();
    std::size_t from = 0;
#if defined(VELKARIN_AVX2_BOUNDS)
    if (avx2) from = gather_avx2(q, w, room.lo[b], room.hi[b], room.keys);
#endif
    gather_plain(q, w, from, room.lo[b], room.hi[b], room.keys);
    std::sort(room.keys.begin(), room.keys.end());
    walk_sorted(room.keys, weight, sum_wq, s.on_arc, room.below[b], r);
  }
  return r;
}

BlockBound block_bound(std::span<const Item> block, double inv_lo, double s_target,
                       RotationRoom& room) {
  assert(s_target >= 0.0);
  std::vector<std::uint32_t> q(block.size());
  std::vector<std::uint32_t> w(block.size());
  block_phases(block, inv_lo, q.data());
  Part part;
  const BlockStats st = stats_of(block, q.data(), w.data(), inv_lo, part);
  return bound_of(st, q, w, s_target, room);
}

bool Blocks::suits(const Position& pos, const Bound& bound, double cap) const {
  const double lo = pos.lo();
  const double f = bound.f();
  // fl(lo f) > 1 needs lo f > 1 + 2^-53: BK1 for the items that have not taken an entry.
  if (!(lo * f > 1.0) || !(cap > lo) || pos.done()) return false;
  const auto n = static_cast<double>(pos.item_count());
  const double inv_lo = 1.0 / lo;
  // Where the rest of the sweep holds few entries an item, the bucket epochs take it for less
  // than a few passes of the blocks.
  if (pos.value_sum() * (inv_lo - 1.0 / f) < least_rest_ * n) return false;
  // Where the room below sbor lets a range by weight alone reach as far as the last take did,
  // and far enough to pay, at the cost of one pass over the items without a sort, that goes
  // first (take_epoch).
  const double room = static_cast<double>(pos.sbor()) - std::max(bound.ans() / lo, bound.ans() / f);
  const double by_weight = 0.5 * room / pos.weighted_sum();
  return !(by_weight * pos.value_sum() >= kBlocksPayPerItem * n && by_weight >= last_reach_);
}

Took Blocks::take(Position& pos, Bound& bound, double cap, bool retune) {
  const double lo = pos.lo();
  const Took none{lo, Why::kGaveWay};
  if (!suits(pos, bound, cap)) return none;
  const double f = bound.f();
  const std::span<const Item> items = pos.items();
  const std::size_t n = items.size();
  const double inv_lo = 1.0 / lo;

  // The blocks' sizes tried: the best of the last take, half and twice it. Longer blocks lose
  // less to their rotations, and their phases spread further round the circle, but drift more.
  if (block_ == 0) {
    // At the first take, from the share of the phases' mean that the margin leaves (about 1 -
    // u / f): thinner margins want longer blocks; and long enough that the phases of a block go
    // round the circle a few times, where the values are in order. A power of two, so that each
    // size tried is twice the one before.
    const double share = std::clamp(1.0 - inv_lo / f, 1.0 / 64, 1.0);
    const double spread = (items.back().a - items.front().a) * inv_lo / static_cast<double>(n);
    const double turns = spread > 0.0 ? 4.0 / spread : 1.0;
    block_ = std::bit_ceil(static_cast<std::size_t>(
        std::min(std::max(2.5 / (share * share), turns), static_cast<double>(kMostBlock))));
  }
  std::vector<std::size_t> sizes;
  if (block_items_ > 0) {
    sizes.push_back(std::min(block_items_, kMostBlock));
  } else if (tuned_ > 0 && !retune) {
    --tuned_;  // the size of the last takes, until the next look at its neighbours
    sizes.push_back(block_);
  } else {
    tuned_ = kTakesPerTune;
    for (const std::size_t k : {block_ / 4, block_ / 2, block_, 2 * block_}) {
      const std::size_t c = std::clamp<std::size_t>(k, 2, kMostBlock);
      if (std::find(sizes.begin(), sizes.end(), c) == sizes.end()) sizes.push_back(c);
    }
  }
  if (!(s_target_ > 0.0)) {
    s_target_ = kFirstPerItem * static_cast<double>(n) / pos.weighted_sum();
  }
  const double s_target = s_target_;

  // The pass: each block's bound for each size (blocks do not cross chunks, so they are the same
  // whatever the threads), and each chunk's sums of w a, w and w K(lo). It runs in pieces of a
  // chunk, each a whole number of the longest blocks from the chunk's start (so that they cut no
  // block), about a quarter of a chunk, so that the threads end it about together; a chunk's
  // first piece makes its sums, over the whole chunk, in item order.
  const std::size_t chunks = pos.chunk_count();
  const std::size_t chunk = pos.chunk_size();
  const std::size_t longest = sizes.back();
  const std::size_t span =
      longest >= chunk ? chunk : longest * std::max<std::size_t>(1, chunk / 4 / longest);
  const std::size_t per_chunk = (chunk + span - 1) / span;
  std::vector<Part> parts(chunks);
  // Per size and piece, its blocks' bounds in order: room kept from take to take, so that the
  // thousands of lists are not made and freed again each time.
  std::vector<std::vector<std::vector<BlockBound>>>& bounds = bounds_;
  bounds.resize(sizes.size());
  for (std::vector<std::vector<BlockBound>>& of_size : bounds) {
    of_size.resize(chunks * per_chunk);
    for (std::vector<BlockBound>& mine : of_size) mine.clear();
  }
  pos.each_stretch(
      chunks * per_chunk,
      [&](std::size_t piece, std::size_t) {
        const std::size_t c = piece / per_chunk;
        const std::size_t chunk_end = std::min(n, (c + 1) * chunk);
        const std::size_t first = c * chunk + piece % per_chunk * span;
        if (first >= chunk_end) return;
        const std::size_t last = std::min(chunk_end, first + span);
        // The phases of the piece's items, and the stats of its blocks of the smallest size,
        // joined in pairs for each next size, twice as long.
        const std::size_t len = last - first;
        const std::span<const Item> part_items = items.subspan(first, len);
        std::vector<std::uint32_t> q(len);
        std::vector<std::uint32_t> w(len);
        block_phases(part_items, inv_lo, q.data());
        std::vector<BlockStats> stats;
        std::vector<BlockStats> next;
        Part piece_sums;  // the chunk's sums are made below, over the whole chunk
        for (std::size_t b = 0; b < len; b += sizes[0]) {
          const std::size_t e = std::min(len, b + sizes[0]);
          stats.push_back(stats_of(part_items.subspan(b, e - b), q.data() + b, w.data() + b, inv_lo,
                                   piece_sums));
        }
        RotationRoom room;
        for (std::size_t z = 0; z < sizes.size(); ++z) {
          const std::size_t k = sizes[z];
          assert(z == 0 || k == 2 * sizes[z - 1]);
          if (z > 0) {
            next.clear();
            for (std::size_t j = 0; j < stats.size(); j += 2) {
              next.push_back(j + 1 < stats.size() ? joined(stats[j], stats[j + 1]) : stats[j]);
            }
            stats.swap(next);
          }
          std::vector<BlockBound>& mine = bounds[z][piece];
          mine.reserve(stats.size());
          for (std::size_t b = 0, j = 0; b < len; b += k, ++j) {
            const std::size_t e = std::min(len, b + k);
            mine.push_back(bound_of(stats[j], std::span<const std::uint32_t>(q).subspan(b, e - b),
                                    std::span<const std::uint32_t>(w).subspan(b, e - b), s_target,
                                    room));
          }
        }
        if (first != c * chunk) return;
        if (last == chunk_end) {
          parts[c] = piece_sums;
          return;
        }
        Part p;
        for (std::size_t i = first; i < chunk_end; ++i) {
          const Item& it = items[i];
          p.value += static_cast<double>(it.w()) * it.a;
          p.weight += it.w();
          p.counts += it.w() * (it.m() + 1);
        }
        parts[c] = p;
      },
      std::numeric_limits<std::size_t>::max(),
      static_cast<double>(span) / static_cast<double>(chunk));
  Part all;
  for (const Part& p : parts) {
    all.value += p.value;
    all.weight += p.weight;
    all.counts += p.counts;
  }
  const std::int64_t s_other = pos.sbor() - all.counts;
  assert(s_other >= 0);
  const double gamma = gamma_for(2 * n);
  // BK1, BK5: A' = (1 - 2^-53) sum w a, from below; sum w a from above.
  const double a_low = (all.value * (1.0 - gamma)) * (1.0 - 0x1p-52);
  const double a_up = all.value * (1.0 + gamma);
  const double ans = bound.ans();
  // What G must reach, as nearly as doubles give it: the proof below decides.
  const double need = std::max(0.0, (ans - (static_cast<double>(s_other) * lo + a_low)) / lo);

  // For each size, the largest reach s <= s_target at which its blocks still cover the need: the
  // sum of max(0, phase - error - s drift) falls as s grows. The size that reaches furthest is
  // taken, and where none covers the need, the one that comes nearest is the next centre.
  // Three reaches at once, each sum in block order as on its own: the sums' additions, one after
  // another, take most of the time, and three of them overlap.
  const auto cover = [&](std::size_t z, std::array<double, 3> s) {
    std::array<double, 3> g{};
    const std::array<bool, 3> arc{s[0] <= s_target, s[1] <= s_target, s[2] <= s_target};
    for (const std::vector<BlockBound>& mine : bounds[z]) {
      for (const BlockBound& b : mine) {
        for (std::size_t i = 0; i < 3; ++i) {
          g[i] += std::max(0.0, (arc[i] ? b.phase : b.whole) - b.error - s[i] * b.drift);
        }
      }
    }
    return g;
  };
  // The furthest reach tried: to the widest end the stretch may have.
  const double widest = cap;
  const double s_most = std::max(s_target, inv_lo - 1.0 / widest);
  // Each size's search on its own, on the workers where several sizes are tried: what its blocks
  // cover at s = 0 beyond the need, and its reach (0 where they do not cover it).
  std::vector<std::pair<double, double>> found(sizes.size());
  pos.each_stretch(
      sizes.size(),
      [&](std::size_t z, std::size_t) {
        const std::array<double, 3> ends = cover(z, {0.0, s_most, s_target});
        const double at_zero = ends[0] - need;
        double reach = 0.0;
        if (at_zero > 0.0) {
          reach = s_most;
          if (ends[1] <= need) {
            // Bisected below the arcs' end first, where the reach of a thin margin lies: 24
            // halvings, two at a time, the second's both midpoints tried with the first's.
            const bool short_of_arc = ends[2] <= need;
            double l = short_of_arc ? 0.0 : s_target;
            double h = short_of_arc ? s_target : reach;
            for (int r = 0; r < 24; r += 2) {
              const double mid = 0.5 * (l + h);
              const double below = 0.5 * (l + mid);
              const double above = 0.5 * (mid + h);
              const std::array<double, 3> g = cover(z, {mid, below, above});
              if (g[0] > need) {
                l = mid;
                (g[2] > need ? l : h) = above;
              } else {
                h = mid;
                (g[1] > need ? l : h) = below;
              }
            }
            reach = l;
          }
        }
        found[z] = {at_zero, reach};
      },
      sizes.size(), 0.0);
  std::size_t best = 0;
  double s = 0.0;
  double nearest = -kInf;
  for (std::size_t z = 0; z < sizes.size(); ++z) {
    const auto [at_zero, reach] = found[z];
    if (at_zero > nearest && s == 0.0) {
      nearest = at_zero;
      best = z;
    }
    if (!(at_zero > 0.0)) continue;
    if (reach > s) {
      s = reach;
      best = z;
    }
  }
  if (sizes[best] != block_) tuned_ = 0;  // moved: look further the next time
  block_ = sizes[best];
  if (!(s > 0.0)) {
    tuned_ = 0;
    return none;
  }
  const std::vector<std::vector<BlockBound>>& chosen = bounds[best];

  // The stretch's end, and its proof (BK4); where it fails, a shorter one.
  const double u_end = inv_lo - s;
  double hi = u_end > 0.0 ? std::min(widest, 1.0 / u_end) : widest;
  bool proven = false;
  double s_up = 0.0;
  for (int attempt = 0; attempt < 8 && hi > lo; ++attempt) {
    s_up = reach_up(lo, hi);
    if (s_up < kInf) {
      const bool arc = s_up <= s_target;
      // The blocks whose bound is positive at s_up, in block order: BK5's sums over them.
      double phase = 0.0;
      double error = 0.0;
      double drift = 0.0;
      std::size_t kept = 0;
      for (const std::vector<BlockBound>& mine : chosen) {
        for (const BlockBound& b : mine) {
          const double least = arc ? b.phase : b.whole;
          if (!(least - b.error - s_up * b.drift > 0.0)) continue;
          phase += least;
          error += b.error;
          drift += b.drift;
          ++kept;
        }
      }
      const double g_k = gamma_for(kept);
      phase *= 1.0 - g_k;
      error *= 1.0 + g_k;
      drift *= 1.0 + g_k;
      // At or above s drift; not below 2^-8 of the error, so that lo sd, like lo error, is a
      // normal double whose two-product is exact (fact 0).
      const double sd = std::max((s_up * drift) * kUp, error * 0x1p-8);
      ExactSum g;  // G, from below
      g.add(phase);
      g.sub(error);
      g.sub(sd);
      if (g.sign() >= 0 && phase > 0x1p-60) {
        ExactSum l;  // L = S_o lo + A' + lo G, from below
        l.add(lo, static_cast<std::uint64_t>(s_other));
        l.add(a_low);
        add_product(l, lo, phase, false);
        add_product(l, lo, error, true);
        add_product(l, lo, sd, true);
        proven = rounds_at_or_above(l, ans);
      }
    }
    if (proven) break;
    hi = lo + 0.5 * (hi - lo);
  }
  if (!proven) return none;

  // BK7, else the exact count: no stop 2 in the stretch.
  const double most_entries = (s_up * a_up) * kUp + 3.0 * static_cast<double>(all.weight) + 8.0;
  if (static_cast<double>(pos.sbor() - bound.s_stop()) < most_entries &&
      pos.total_at(hi) < bound.s_stop()) {
    return none;
  }
  pos.settle(hi);
  // The next take aims further: twice this reach where the target held it back, so that the
  // arcs leave it room.
  s_target_ = (s_up < 0.5 * s_target ? 2.0 : 4.0) * s_up;
  last_reach_ = s_up;
  return {pos.lo(), Why::kRange};
}

}  // namespace velkarin::detail
