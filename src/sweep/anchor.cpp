// Anchored epochs: a range of thresholds taken along one item's thresholds (the anchor), where
// a cheap test on the other items' phases proves almost every step between two anchor thresholds
// harmless. A single item is taken alone (lone.cpp).
//
// Let every item have taken an entry, and write floor_i = a_i * (1 - 2^-53) (F1 of floors.cpp).
// F4 counts rounding errors as shares of their results: it holds in the range of fact 0 of
// state.hpp only, and anchored epochs take no range outside (2^-900, 2^900).
// F3. Anchor. Let delta >= ans - (sum of the floors), and let item 0 (value A, weight W0) have
//     the thresholds T_k = fl(A / k). On J_k = [T_k, T_{k-1}) its count is k, and a candidate needs
//     W0 * (k * t - floor_0) < delta (each item's excess over its floor is >= 0 and they add up to
//     less than delta), that is t < R_k = (A + delta / W0) / k. So only [T_k, R_k) may hold a
//     candidate, and only if every other item j (value b, weight w) also has w * (K_j(t) * t - b)
//     < delta there.
// F4. Phase test. With phi = k * b / A: for t in [T_k, R_k), K_j(t) >= y = b * (1 - 2^-53) / t
//     (from fl(b / K) <= t), and y lies in (phi - xi, phi] with xi = phi * (2^-53 + delta /
//     (W0 * A)). When frac(phi) > xi, ceil(y) = ceil(phi), so K_j(t) * t - b >= t * (1 -
//     frac(phi)) - b * 2^-53 >= (A / k) * (1 - 2^-53) * (1 - frac(phi)) - b * 2^-53. That is at
//     least delta / w once 1 - frac(phi) >= eta = (delta / w + b * 2^-53) * k / (A * (1 - 2^-53)).
//     So xi < frac(phi) <= 1 - eta proves all of J_k harmless. xi and eta grow with k, so a block
//     of k uses those of its largest k; frac(phi) is computed as frac(fl(k * fl(b / A))), within
//     phi * 2^-51 of it, and the cuts are widened by that. The real frac(k * fl(b / A)) is as
//     close, and serves as well.
// F4'. Periodic blocks. Where q * beta = p + d for an integer p and a small d for every cut (the
//     values share a factor, or nearly), the phase at k - r - j * q is frac((k - r) * beta - j *
//     d). So over j < J the phase of step k - r stays within J * |d| of its phase at k - r, and a
//     residue r whose phases, widened by that, lie inside the cuts (or whose bounds there add up
//     to the need) proves all J steps k - r - j * q at once: the block costs q phase tests and
//     the windows of the residues left, not a test a step.
#include "anchor.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exact_sum.hpp"
#include "first_at_or_below.hpp"
#include "floors.hpp"
#include "margins.hpp"
#include "phase_bounds.hpp"
#include "state.hpp"

namespace velkarin::detail {
namespace {

// Past this share of steps left by the best item alone, the anchor's screen sums the bounds of
// the best kSummed items instead.
constexpr double kSummedScreen = 0.05;
constexpr std::size_t kSummed = 16;

constexpr double kMostUnproven = 1.0 / 16.0;

// Periodic blocks: periods of q <= kMostPeriod steps, over which each cut's phase may drift by
// up to kDriftRoom / q, at least kLeastPeriods of them; their windows are taken in rounds of
// kWindowRound. A periodic block reaches at most k / kPeriodicShare steps below its k.
constexpr std::int64_t kMostPeriod = 4096;
constexpr double kDriftRoom = 0x1p-16;
constexpr std::int64_t kLeastPeriods = 8;
constexpr std::int64_t kPeriodicShare = 256;
constexpr std::size_t kWindowRound = 4096;

}  // namespace

std::size_t Anchor::pick(std::span<const Item> items) {
  // The item with the tallest teeth, W0 * (k * t - A) growing fastest.
  std::size_t z = 0;
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (items[i].a * static_cast<double>(items[i].w()) >
        items[z].a * static_cast<double>(items[z].w())) {
      z = i;
    }
  }
  return z;
}

bool Anchor::piece_proven(const Position& pos, const Bound& bound, const Range& range,
                          std::int64_t k, std::int64_t k_bot, std::int64_t& k_end) const {
  // The block's thresholds start at T_k (at lo for the first); end it inside the sixteenth of a
  // binade that holds its start, so that F5 applies with that sixteenth's mantissa. Where F5
  // proves the piece, it proves all of it, however many blocks' steps that is.
  const double t_lo = k >= range.k_top ? range.lo : range.a0 / static_cast<double>(k);
  const Sixteenth piece = sixteenth_of(t_lo);
  // below(): a threshold at top itself lies in the next sixteenth, which F5's share for this
  // one covers but where top ends the binade. There F5 would miss at most (1 - 1 / (1 + 15 /
  // 16)) * 2^-53 < 2^-54 of the items' sum, less than half the ulp by which ans lies above a
  // candidate that lowers it: slack as far as ans goes, and kept, as F5's piece is [t_lo, top).
  const double top_below = below(piece.top);
  const std::int64_t k_piece = first_m_at_or_below(range.a0, top_below, 1.0 / top_below, k);
  if (k_piece + 1 > k) return false;
  if (!piece_floor_holds(pos, bound, t_lo, piece.mantissa)) {
    k_end = std::max(k_end, k_piece + 1);
    return false;
  }
  k_end = std::max(k_bot, k_piece + 1);
  return true;
}

void Anchor::make_cuts(std::span<const Item> items, const Range& range, std::int64_t k,
                       double delta) {
  const auto kd = static_cast<double>(k);
  const double a0 = range.a0;  // the anchor's value
  cuts_.clear();
  for (std::size_t j = 0; j < items.size(); ++j) {
    if (j == range.z) continue;
    const double b = items[j].a;
    AnchorCut cut;
    if (!anchor_cut(a0, range.w0, b, static_cast<double>(items[j].w()), kd, delta, cut)) continue;
    cuts_.push_back({j, b / a0, cut.bound, cut.hi_cut, cut.fail});
  }
  std::sort(cuts_.begin(), cuts_.end(),
            [](const PhaseCut& l, const PhaseCut& r) { return l.fail < r.fail; });
}

std::size_t Anchor::screen(const Range& range, std::int64_t k, std::int64_t k_end, double need) {
  // First the best cut alone, in fixed point and eight steps at a time (steps_outside): the
  // steps it leaves unproven are tried again with every cut.
  const PhaseCut& best = cuts_[0];
  // Proven alone where the fixed-point phase lies in [in_bottom, in_top] (units of 2^-32),
  // inside (lo_cut, hi_cut) by 2^-20 and a unit each side. The 2^-20 is needed (the way and
  // exactness tests fail without it); the unit each side is slack: the fixed-point phase is
  // within 2^-32 + 2^-21 of frac(k * beta) (below), so 2^-20 alone leaves 2^-21 - 2^-32 over.
  const std::int64_t in_bottom =
      static_cast<std::int64_t>((best.bound.lo_cut + 0x1p-20) * 0x1p32) + 1;
  const std::int64_t in_top = static_cast<std::int64_t>((best.hi_cut - 0x1p-20) * 0x1p32) - 1;
  // Grown, never shrunk: the steps left are its first `left`.
  const auto block_steps = static_cast<std::size_t>(k - k_end + 1);
  if (unproven_.size() < block_steps) unproven_.resize(block_steps);
  std::int64_t* const out = unproven_.data();
  std::size_t left = 0;
  if (best.fail > kSummedScreen && cuts_.size() > 1) {
    // Where no single item proves most steps, the bounds of the best few are summed over the
    // block in 32-bit fixed point (FixedPhaseSum), below the bounds of the full test below.
    // Their gains are at least (A / k) * (1 - 2^-53) * (1 - 2^-50): g is made as anchor_cut makes
    // the gain of an item of weight 1, and weights are 1 or more. Its (1 - 2^-53) and kDown are
    // slack while FixedPhaseBound keeps its e: without either, g is above every gain by at most
    // 2^-50 + 2^-53 of it, and each FixedPhaseBound stays 2^-23 - 2^-32 of g below PhaseBound's
    // bound at the real phase, far more than that share of a bound of at most the gain.
    const double g = (range.a0 / static_cast<double>(k)) * (1.0 - kUnitRoundoff) * kDown;
    for (std::size_t r0 = 0; r0 < block_steps; r0 += FixedPhaseBound::kMostSpan) {
      const std::size_t span = std::min(FixedPhaseBound::kMostSpan, block_steps - r0);
      const std::int64_t k_run = k - static_cast<std::int64_t>(r0);
      std::uint32_t* const acc = acc_.data();
      FixedPhaseSum sum(acc, span);
      for (std::size_t l = 0; l < std::min(kSummed, cuts_.size()); ++l) {
        sum.add(cuts_[l].bound, static_cast<double>(k_run) * cuts_[l].beta, cuts_[l].beta);
      }
      const std::int64_t limit = sum.limit(need, g);
      for (std::size_t r = 0; r < span; ++r) {
        out[left] = k_run - static_cast<std::int64_t>(r);
        left += static_cast<std::int64_t>(acc[r]) <= limit ? 0 : 1;
      }
    }
  } else if (in_top > in_bottom + 16) {
    // The phase in 32-bit fixed point, runs of at most 4096 steps: frac(k * beta) * 2^32
    // truncated, less frac(beta) * 2^32 rounded per step, stays within 2^-32 + 4096 * 2^-33 <
    // 2^-20 of frac(k * beta) over a run; the cuts are narrowed by that much.
    constexpr std::size_t kRun = 4096;
    const std::uint32_t step = fixed_step(best.beta);
    const auto span = static_cast<std::uint32_t>(in_top - in_bottom);
    for (std::size_t r0 = 0; r0 < block_steps; r0 += kRun) {
      const std::int64_t k_run = k - static_cast<std::int64_t>(r0);
      const std::int64_t p0 = fixed_phase(static_cast<double>(k_run) * best.beta);
      const auto q0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(p0 - in_bottom));
      left += steps_outside(out + left, k_run, std::min(kRun, block_steps - r0), q0, step, span);
    }
  } else {
    for (std::int64_t step_k = k; step_k >= k_end; --step_k) out[left++] = step_k;
  }
  return left;
}

bool Anchor::proven_by_all(std::int64_t k, double need, bool drifting) const {
  double excess = 0.0;  // a lower bound of the other items' excess, so far
  const auto kd = static_cast<double>(k);
  for (std::size_t c = 0; c < cuts_.size(); ++c) {
    const PhaseCut& cut = cuts_[c];
    // The fraction of the rounded product, which the cuts are made for; over a periodic block,
    // that of the real product, within 2^-53 and as close to the item's phase, which then moves
    // by at most its drift either way. The fused correction is slack: the rounded product's
    // fraction is within kd * beta * 2^-53 of the real one's, and with beta's own rounding within
    // phi * 2^-52 of the item's phase, as the cuts' err allows for (anchor_cut). It is kept so
    // that the phase starts from the product whose moves the drift bounds.
    const double p = kd * cut.beta;
    const double fr = drifting ? frac_of(p) + std::fma(kd, cut.beta, -p) : frac_of(p);
    // The drift, each way and in the summed bound: needed (anchor_margins_test's range rows).
    const double d = drifting ? drift_[c] : 0.0;
    if (!(fr - d > cut.bound.lo_cut)) continue;
    if (fr + d < cut.hi_cut) return true;
    excess += cut.bound.at(fr + d);  // the bound falls as the phase grows
    if (excess >= need) return true;
  }
  return false;
}

void Anchor::find_range_period(std::span<const Item> items, const Range& range) {
  // The betas b / A do not change over the range: one search serves every block. The first
  // beta, which leads the search, is that of the item of the tallest teeth after the anchor.
  period_ = {};
  others_.clear();
  for (std::size_t j = 0; j < items.size(); ++j) {
    if (j != range.z) others_.push_back(j);
  }
  if (others_.empty()) return;
  std::iter_swap(
      others_.begin(),
      std::max_element(others_.begin(), others_.end(), [&](std::size_t l, std::size_t r) {
        return items[l].a * static_cast<double>(items[l].w()) <
               items[r].a * static_cast<double>(items[r].w());
      }));
  std::vector<double>& per = scratch_;
  if (!phase_period(
          others_.size(), [&](std::size_t c) { return items[others_[c]].a / range.a0; },
          kMostPeriod, kDriftRoom, kLeastPeriods, 2 * block_, per, period_)) {
    period_ = {};
    return;
  }
  period_drift_.assign(items.size(), 0.0);
  for (std::size_t c = 0; c < others_.size(); ++c) period_drift_[others_[c]] = per[c];
}

bool Anchor::find_period(std::int64_t k, std::int64_t k_long, std::int64_t& q_out,
                         std::int64_t& k_end) {
  // k_long is at most k / kPeriodicShare steps on (a share of the block's k, as its cuts are those
  // of its largest k), so that the pieces of a sixteenth of a binade are tried again as ans falls.
  const std::int64_t q = period_.q;
  if (q == 0 || cuts_.empty()) return false;
  const std::int64_t periods = std::min(period_.periods, (k - k_long + 1) / q);
  if (periods < kLeastPeriods || periods * q < 2 * block_) return false;
  drift_.resize(cuts_.size());
  for (std::size_t c = 0; c < cuts_.size(); ++c) {
    drift_[c] = block_drift(period_drift_[cuts_[c].item], periods);
  }
  q_out = q;
  k_end = k - periods * q + 1;
  return true;
}

Anchor::Reach Anchor::reach(const Range& range, std::int64_t k, double delta) {
  // R_k = (A / k) (1 + delta / (W0 A)) and T_k >= (A / k) (1 - 2^-53): with each rounding taken
  // up, fl(T_k * c) >= R_k. Where c (1 + 2^-51) < 1 + 1 / (k - 1), T_k * c stays below T_{k-1}
  // for this k and every smaller one, and the window needs no cap. Of the margins: fl(T_k * c)
  // >= R_k needs c >= (1 + D) (1 - 2^-53)^-2, D = delta / (W0 A), and each of the three kUp is
  // slack on its own: with the inner one and one outer one, c >= (1 + D) (1 - 2^-53)^2 (1 +
  // 2^-50), and with the two outer ones alone, c >= (1 + D) (1 - 2^-53)^5 (1 + 2^-50)^2.
  // Without both outer ones it may fall short.
  Reach out;
  out.c = (1.0 + delta / range.w0 / range.a0 * kUp) * kUp * kUp;
  // 1 / fl(T_k * c) >= (k / (A c)) (1 + 2^-53)^-2, and fl(k * inv) is at most k / (A c) (1 -
  // 2^-50 + 4 * 2^-53): a lower bound of the window's 1 / y however y is capped. The kDown is
  // slack as F6 uses inv: without it, inv exceeds 1 / y by at most 5 * 2^-53 of it, and F6's q =
  // fl(a * inv) (1 - 2^-50) stays below a / y (1 - 2^-53), which is all its count at y needs.
  // It is kept so that inv_y <= 1 / y holds as Windows says.
  out.inv = 1.0 / range.a0 / out.c * kDown;
  const auto kd = static_cast<double>(k);
  // The window stays below T_{k-1} where fl(T_k * c) < T_{k-1}, that is where c < (1 + 1 / (k -
  // 1)) (1 - 2^-53) (1 + 2^-53)^-2, and so for every smaller k. Either side's factor is slack
  // on its own: kUp twice (2^-49) or kDown (2^-50) alone covers those 3 * 2^-53 and the test's
  // own roundings.
  out.capped = !(k > 1 && out.c * kUp * kUp < (1.0 + 1.0 / (kd - 1.0)) * kDown);
  return out;
}

#if defined(VELKARIN_AVX2_BOUNDS)
namespace {

// The uncapped windows of add_windows, four at a time, with the same operations: every one is
// kept, those that hold no threshold with y <= x.
__attribute__((target("avx2"))) std::size_t anchor_windows_avx2(
    double a0, double lo, double hi, double k_top, double c, double inv, const double* ks,
    std::size_t count, double* xs, double* ys, double* invs, double* ms, double* ts) {
  const __m256d va = _mm256_set1_pd(a0);
  const __m256d vlo = _mm256_set1_pd(lo);
  const __m256d vhi = _mm256_set1_pd(hi);
  const __m256d vtop = _mm256_set1_pd(k_top);
  const __m256d vc = _mm256_set1_pd(c);
  const __m256d vinv = _mm256_set1_pd(inv);
  const __m256i one = _mm256_set1_epi64x(1);
  std::size_t l = 0;
  for (; l + 3 < count; l += 4) {
    const __m256d kd = _mm256_loadu_pd(ks + l);
    const __m256d t = _mm256_div_pd(va, kd);
    // below(t): a positive double's pattern less one.
    const __m256d under = _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_castpd_si256(t), one));
    const __m256d x =
        _mm256_blendv_pd(_mm256_max_pd(vlo, under), vlo, _mm256_cmp_pd(kd, vtop, _CMP_GE_OQ));
    _mm256_storeu_pd(xs + l, x);
    _mm256_storeu_pd(ys + l, _mm256_min_pd(vhi, _mm256_mul_pd(t, vc)));
    _mm256_storeu_pd(invs + l, _mm256_mul_pd(kd, vinv));
    _mm256_storeu_pd(ms + l, kd);
    _mm256_storeu_pd(ts + l, t);
  }
  return l;
}

}  // namespace
#endif

void Anchor::add_windows(const Range& range, double hi, const Reach& reach, std::size_t count) {
  // Only [T_k, R_k) of J_k may hold a candidate (F3). The anchor's own count at y is k, as y <
  // T_{k-1}, and its threshold there T_k. A step whose window holds no threshold is kept with
  // y <= x, and windows_floor_hold proves it.
  windows_.make_room(count);
  const std::size_t from = windows_.size();
  double* const xs = windows_.x.data() + from;
  double* const ys = windows_.y.data() + from;
  double* const invs = windows_.inv_y.data() + from;
  double* const ms = windows_.m.data() + from;
  double* const ts = windows_.t.data() + from;
  const double* const ks = steps_.data();
  const double a0 = range.a0;
  const auto k_top = static_cast<double>(range.k_top);
  std::size_t l = 0;
#if defined(VELKARIN_AVX2_BOUNDS)
  if (kHasAvx2 && !reach.capped) {
    l = anchor_windows_avx2(a0, range.lo, hi, k_top, reach.c, reach.inv, ks, count, xs, ys, invs,
                            ms, ts);
  }
#endif
  for (; l < count; ++l) {
    const double kd = ks[l];
    const double t = a0 / kd;
    xs[l] = kd >= k_top ? range.lo : std::max(range.lo, below(t));
    double y = std::min(hi, t * reach.c);
    // The below() is slack: a window that reached T_{k-1} itself would take its entries twice
    // (the same candidates again), and F6, which takes the anchor's count at y as k, would
    // misjudge no entry below T_{k-1}; the next step proves or takes [T_{k-1}, ...) on its own.
    if (reach.capped && kd > 1.0) y = std::min(y, below(a0 / (kd - 1.0)));
    ys[l] = y;
    invs[l] = kd * reach.inv;
    ms[l] = kd;
    ts[l] = t;
  }
  windows_.set_size(from + count);
}

std::optional<Took> Anchor::take_windows(Position& pos, Bound& bound, double lo, double hi) {
  if (windows_.size() == 0) return std::nullopt;
  // The exact roundings of the items' thresholds prove most of them at once (F6), against the
  // ans of the round's start: what holds against it holds against any lower one.
  if (!window_known_ || bound.ans() != window_ans_) {
    window_known_ = true;
    window_ans_ = bound.ans();
    window_need_ = window_need(pos, bound, lo);
  }
  proven_.assign(windows_.size(), 0);
  windows_floor_hold(pos, windows_, window_need_, window_room_, proven_);
  const std::uint8_t* const flags = proven_.data();
  const std::size_t count = windows_.size();
  for (std::size_t l = 0; l < count; ++l) {
    // The next window left unproven, if any: most are proven.
    const void* const left = std::memchr(flags + l, 0, count - l);
    if (left == nullptr) break;
    l = static_cast<std::size_t>(static_cast<const std::uint8_t*>(left) - flags);
    const double x = windows_.x[l];
    const double y = windows_.y[l];
    const double before = bound.ans();
    if (!take_exactly(pos, bound, x, y, events_)) {
      return Took{hi, Why::kStop2};  // stop 2 fired: the sweep is over
    }
    if (bound.ans() < before && ans_is_final(pos, bound, y)) {
      pos.settle(y);
      return Took{y, Why::kFinal};
    }
  }
  windows_.clear();
  return std::nullopt;
}

Took Anchor::take(Position& pos, Bound& bound, double lo, double hi) {
  const std::span<const Item> items = pos.items();
  const Took none{lo, Why::kGaveWay};  // the range does not suit the anchor
  if (items.size() < 2 || !(lo > 0x1p-900) || !(hi < 0x1p900) || !(hi > lo)) return none;
  if (!pos.all_started()) return none;  // F1 needs every item to have taken an entry

  const std::size_t z = pick(items);
  const Range range{lo, z, items[z].a, static_cast<double>(items[z].w()), items[z].m() + 1};
  const double a0 = range.a0;
  const std::int64_t k_top = range.k_top;
  const std::int64_t k_bot = first_m_at_or_below(a0, hi, 1.0 / hi, items[z].m());
  const double base = floor_below(pos, lo);

  // Where the range taken so far ends, given that every J_k with k > `k` is done.
  const auto end_before = [&](std::int64_t k) {
    return k >= k_top ? lo : below(a0 / static_cast<double>(k));
  };

  const double ulp_room = rounding_room(pos, base);
  const auto n_items = static_cast<std::int64_t>(items.size());

  window_known_ = false;
  windows_.clear();
  windows_.item = z;
  find_range_period(items, range);
  std::int64_t k = k_top;
  while (k >= k_bot) {
    // A periodic block may reach as far as k_long, a plain one block_ steps; both end inside the
    // sixteenth of a binade that holds their start where piece_proven cannot prove it.
    // (kPeriodicShare of k: a piece is tried a few hundred times in a binade at most.)
    std::int64_t k_long = std::max(k_bot, k - std::max(k / kPeriodicShare, 4 * block_) + 1);
    // kUp covers the subtraction's rounding. It is slack: every use of delta has a coarser
    // margin of its own (err in the cuts, need's kSumUp, the kUp of reach's c).
    const double delta = (bound.ans() - base) * kUp;
    if (!(delta > 0.0)) break;  // every candidate is at least the floors' sum: nothing lowers ans
    if (delta < ulp_room && piece_proven(pos, bound, range, k, k_bot, k_long)) {
      k = k_long - 1;
      continue;
    }
    const std::int64_t k_end = std::max(k_long, k - block_ + 1);
    make_cuts(items, range, k, delta);
    // The share of steps that no single item proves: past a sixteenth, the buckets do better.
    double unproven = 1.0;
    for (const PhaseCut& c : cuts_) unproven *= std::min(1.0, c.fail);
    if (cuts_.empty() || unproven > kMostUnproven) {
      // The teeth are too low for the phases to prove much: leave the rest to the buckets.
      const double end = end_before(k);
      pos.settle(end);
      return {end, Why::kGaveWay};
    }
    // Sums of the items' bounds, each rounded down and the sum's roundings covered. kSumUp is
    // slack for sums of up to 32 bounds: the n - 1 roundings of proven_by_all's sum, at most (n -
    // 1) * 2^-53 of it, and PhaseBound::at's 2^-52 of a drop are covered by the gain * 2^-48
    // each bound keeps below the real one (anchor_cut). It is needed for more, and kept. (The
    // screen's fixed-point sums are exact, and FixedPhaseSum::limit covers its own roundings.)
    const double need = delta * kSumUp;
    // The block's windows reach as far as its largest step allows.
    const Reach far = reach(range, k, delta);
    // Where the phases come back after q steps, those of the first q steps stand for the whole
    // block, moved by their drift: only the residues they leave unproven hold windows.
    std::int64_t q = 0;
    std::int64_t k_far = 0;
    if (find_period(k, k_long, q, k_far)) {
      risky_.clear();
      for (std::int64_t r = 0; r < q; ++r) {
        if (!proven_by_all(k - r, need, true)) risky_.push_back(r);
      }
      // As for a plain block: where half the steps, or about eight steps' worth of passes over
      // the items, are windows, the plain block's screen decides, and gives way.
      const auto windows = static_cast<std::int64_t>(risky_.size());
      if (windows * 2 <= q && windows * n_items <= 8 * q) {
        // In rounds of about kWindowRound windows, the steps written straight into steps_.
        const auto per_round =
            std::max<std::size_t>(1, kWindowRound / std::max<std::size_t>(1, risky_.size()));
        if (steps_.size() < per_round * risky_.size()) steps_.resize(per_round * risky_.size());
        std::int64_t first = k;
        while (first >= k_far) {
          const std::size_t count =
              periodic_round(first, k_far, q, risky_, per_round, steps_.data());
          add_windows(range, hi, far, count);
          if (const std::optional<Took> over = take_windows(pos, bound, lo, hi)) return *over;
        }
        k = k_far - 1;
        continue;
      }
    }
    const std::size_t left = screen(range, k, k_end, need);
    k = k_end - 1;
    std::int64_t risky = 0;
    // The risky steps' windows, in order; where too many steps are risky, the step at which the
    // anchor gives way.
    std::int64_t give_way = 0;
    std::size_t taken = 0;  // steps written to steps_
    for (std::size_t l = 0; l < left; ++l) {
      const std::int64_t k_left = unproven_[l];
      if (proven_by_all(k_left, need, false)) continue;
      // A risky step costs a pass over the items: past about 8 steps' worth of them, or half of
      // the block, the buckets do better. (Where the items' values share a factor, a step in
      // every few has all their thresholds within a few ulps of each other, and the candidates
      // land on the floors' sum: every way must take those steps exactly, and the anchor's
      // windows are the narrowest.)
      if (++risky * 2 > block_ || risky * n_items > 8 * block_) {
        give_way = k_left;
        break;
      }
      if (steps_.size() <= taken) steps_.resize(2 * taken + 16);
      steps_[taken++] = static_cast<double>(k_left);
    }
    add_windows(range, hi, far, taken);
    if (const std::optional<Took> over = take_windows(pos, bound, lo, hi)) return *over;
    if (give_way != 0) {
      const double end = end_before(give_way);
      pos.settle(end);
      return {end, Why::kGaveWay};
    }
  }
  pos.settle(hi);
  return {hi, Why::kRange};
}

}  // namespace velkarin::detail
