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
//     items whose Q_i is below Q_j), below 2^64 where W < 2^31: one sort of the block. Both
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

// BK3: an item's phase at lo in units of 2^-32 above its weight: sorted, the keys put the phases
// in order, and a block's keys carry all that its bound needs of them. 0 where the weight does
// not fit below the phase (the block then proves nothing: its weight is 2^31 or more).
std::uint64_t phase_key(const Item& it, double inv_lo) {
  const double p = it.a * inv_lo;
  assert(p >= 0.5);  // its next threshold lies above lo: p is about m >= 1, and 1 - p is exact
  const auto q = static_cast<std::uint64_t>(std::floor((std::ceil(p) - p) * kPhaseUnits));
  assert(q < kTurn);
  const auto w = static_cast<std::uint64_t>(it.w());
  return w < kTurn ? (q << 32) | w : 0;
}

// What a block's bound needs besides its sorted keys: its weight, its largest value and p, an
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

BlockStats stats_of(std::span<const Item> block, std::span<const std::uint64_t> keys,
                    double inv_lo) {
  BlockStats b;
  for (const Item& it : block) {
    b.weight += it.w();
    b.a_max = std::max(b.a_max, it.a);
    b.p_max = std::max(b.p_max, it.a * inv_lo);
  }
  if (b.weight >= (std::int64_t{1} << 31)) return b;
  for (const Item& it : block) b.drift += static_cast<double>(it.w()) * (b.a_max - it.a);
  b.drift *= kSumUp;  // at most 2^12 terms of two roundings each, with the sum's (margins.hpp)
  for (const std::uint64_t key : keys) b.sum_wq += (key >> 32) * (key & (kTurn - 1));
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

// BK2 and BK3: the bound of a block from its keys in ascending order and its stats.
BlockBound bound_of_sorted(const BlockStats& st, std::span<const std::uint64_t> keys,
                           double s_target) {
  assert(!keys.empty() && keys.size() <= kMostBlock);
  assert(std::is_sorted(keys.begin(), keys.end()));
  if (st.weight >= (std::int64_t{1} << 31)) return {};
  // The arc of rotations, widened by beta, in units; past a whole turn, every one.
  const double arc = (st.a_max * s_target * kUp + st.p_max * 0x1p-51 + 0x1p-31) * kUp;
  const bool whole = !(arc < 1.0);
  const std::uint64_t arc_units =
      whole ? kTurn : static_cast<std::uint64_t>(std::ceil(arc * kPhaseUnits));
  const auto w = static_cast<std::uint64_t>(st.weight);
  const std::uint64_t sum_wq = st.sum_wq;
  std::uint64_t least = sum_wq;  // theta = 0, and the breakpoints on the arc
  std::uint64_t round = sum_wq;  // every breakpoint
  std::uint64_t below = 0;       // the weight of the phases below the current one
  std::size_t i = 0;
  while (i < keys.size()) {
    const std::uint64_t q = keys[i] >> 32;
    std::uint64_t same = 0;
    std::size_t j = i;
    for (; j < keys.size() && (keys[j] >> 32) == q; ++j) same += keys[j] & (kTurn - 1);
    const std::uint64_t at = sum_wq + (below << 32) - w * q;
    round = std::min(round, at);
    if (whole || q + arc_units >= kTurn) least = std::min(least, at);
    below += same;
    i = j;
  }
  BlockBound b;
  // Each a bound on its own side: the integer's conversion and the scaling's product round by
  // 2^-53 at most, and 1 - 2^-52 takes them down; the error's few roundings are taken up.
  b.phase = (static_cast<double>(least) * 0x1p-32) * (1.0 - 0x1p-52);
  b.whole = (static_cast<double>(round) * 0x1p-32) * (1.0 - 0x1p-52);
  b.error = static_cast<double>(st.weight) * (st.p_max * 0x1p-50 + 0x1p-32) * kUp;
  b.drift = st.drift;
  return b;
}

// Puts a block's keys in ascending order: for longer blocks, placed first by their top bits in
// as many buckets as keys (the phases spread over the turn, so each bucket holds a few), then
// an insertion sort, which has only the few keys within each bucket to move; `room` is scratch.
void sort_keys(std::span<std::uint64_t> keys, std::vector<std::uint64_t>& room,
               std::vector<std::uint32_t>& counts) {
  const std::size_t n = keys.size();
  if (n < 32) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  const auto bits = static_cast<unsigned>(std::bit_width(n) - 1);
  const std::size_t buckets = std::size_t{1} << bits;
  counts.assign(buckets + 1, 0);
  for (const std::uint64_t key : keys) ++counts[(key >> (64 - bits)) + 1];
  for (std::size_t b = 1; b <= buckets; ++b) counts[b] += counts[b - 1];
  room.resize(n);
  for (const std::uint64_t key : keys) room[counts[key >> (64 - bits)]++] = key;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t key = room[i];
    std::size_t j = i;
    for (; j > 0 && room[j - 1] > key; --j) room[j] = room[j - 1];
    room[j] = key;
  }
  std::copy(room.begin(), room.end(), keys.begin());
}

}  // namespace

BlockBound block_bound(std::span<const Item> block, double inv_lo, double s_target,
                       std::vector<std::uint64_t>& keys) {
  assert(s_target >= 0.0);
  keys.resize(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) keys[i] = phase_key(block[i], inv_lo);
  std::vector<std::uint64_t> scratch;
  std::vector<std::uint32_t> counts;
  sort_keys(keys, scratch, counts);
  return bound_of_sorted(stats_of(block, keys, inv_lo), keys, s_target);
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
  // first piece makes its sums, over the whole chunk.
  struct Part {
    double value = 0.0;
    std::int64_t weight = 0;
    std::int64_t counts = 0;
  };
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
        // The keys of the piece's items, sorted within blocks of the smallest size, then merged in
        // pairs for each next size, twice as long: one sort of the smallest blocks for every size.
        const std::size_t len = last - first;
        std::vector<std::uint64_t> keys(len);
        std::vector<std::uint64_t> merged(sizes.size() > 1 ? len : 0);
        for (std::size_t i = 0; i < len; ++i) keys[i] = phase_key(items[first + i], inv_lo);
        const auto at = [](std::vector<std::uint64_t>& v, std::size_t b) {
          return v.begin() + static_cast<std::ptrdiff_t>(b);
        };
        std::vector<BlockStats> stats;
        std::vector<BlockStats> next;
        std::vector<std::uint64_t> scratch;
        std::vector<std::uint32_t> counts;
        for (std::size_t z = 0; z < sizes.size(); ++z) {
          const std::size_t k = sizes[z];
          assert(z == 0 || k == 2 * sizes[z - 1]);
          const auto keys_of = [&](std::size_t b) {
            return std::span<const std::uint64_t>(keys).subspan(b, std::min(len, b + k) - b);
          };
          if (z == 0) {
            for (std::size_t b = 0; b < len; b += k) {
              const std::size_t e = std::min(len, b + k);
              sort_keys(std::span<std::uint64_t>(keys).subspan(b, e - b), scratch, counts);
              stats.push_back(stats_of(items.subspan(first + b, e - b), keys_of(b), inv_lo));
            }
          } else {
            next.clear();
            for (std::size_t b = 0; b < len; b += k) {
              const std::size_t e = std::min(len, b + k);
              const std::size_t half = std::min(e, b + k / 2);
              std::merge(at(keys, b), at(keys, half), at(keys, half), at(keys, e), at(merged, b));
              const std::size_t j = b / (k / 2);
              next.push_back(half < e ? joined(stats[j], stats[j + 1]) : stats[j]);
            }
            keys.swap(merged);
            stats.swap(next);
          }
          std::vector<BlockBound>& mine = bounds[z][piece];
          mine.reserve(stats.size());
          for (std::size_t b = 0, j = 0; b < len; b += k, ++j) {
            mine.push_back(bound_of_sorted(stats[j], keys_of(b), s_target));
          }
        }
        if (first != c * chunk) return;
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
