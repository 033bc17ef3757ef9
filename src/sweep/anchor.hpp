// Anchored epochs (F3, F4 of anchor.cpp): among few items that have all taken an entry, a range
// taken along one item's thresholds, the other items' phases proving the steps between.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "floors.hpp"
#include "margins.hpp"
#include "period.hpp"
#include "phase_bounds.hpp"
#include "state.hpp"

namespace velkarin::detail {

struct AnchorCut {
  PhaseBound bound;
  double hi_cut;
  double fail;
};

// One other item's phase cut for the anchor steps kd and below of a block (F4 of anchor.cpp): the
// item of value b and weight w beside the anchor of value a0 and weight w0, with delta at or above
// ans less the floors' sum. Where the item's phase frac(fl(k * fl(b / a0))) at a step k <= kd lies
// in (bound.lo_cut, hi_cut), w * (K(t) * t - b) >= delta for every t in [T_k, R_k). `fail` is
// about the share of steps that the cut alone leaves unproven, lo_cut + eta. False where the phase
// can prove nothing. Always inlined: make_cuts runs it once per item and block, and inlined by
// the compiler's own choice its loop takes more instructions.
//
// Its margins. The phase is within phi * 2^-52 (and a hair) of frac(phi), and err =
// phase_error(phi) = phi * 2^-51 + 2^-48 covers that with phi * 2^-52 + 2^-48 to spare. item.err
// in eta is needed: the cut rows of anchor_margins_test fail without it. Every other margin here
// is slack while err keeps that spare, which covers them each and all together: the kUp of phi
// and the 2^-53 of xi move lo_cut by at most phi * 2^-53 + 2^-50; the b * 2^-53 of eta moves
// hi_cut by phi * 2^-53; the (1 - 2^-53) and kSumUp of eta, and eta's own roundings, by a few
// 2^-53 of eta < 1; the below() of hi_cut by nothing, as a double phase below fl(1 - eta) is
// below 1 - eta; and the (1 - 2^-53) and kDown of gain raise it by at most 4 * 2^-53 of it,
// where top = 1 - err keeps gain * (top - fr) below the real bound by gain * 2^-48. They are kept
// as the terms of F4, so that the cut does not lean on a spare that phase_error (margins.hpp)
// owns.
[[gnu::always_inline]] inline bool anchor_cut(double a0, double w0, double b, double w, double kd,
                                              double delta, AnchorCut& out) {
  const double phi = kd * b / a0 * kUp;  // kUp: slack (above)
  // F4: w * ((A / k) * (1 - 2^-53) * (1 - frac(phi)) - b * 2^-53), with A / k >= A / k_top
  // and frac(phi) <= frac + err, each factor rounded the safe way; y moves by xi - err.
  // (1 - 2^-53) and kDown: slack (above).
  const double gain = w * (a0 / kd) * (1.0 - kUnitRoundoff) * kDown;
  ItemPhaseBound item;
  // xi's 2^-53: slack (above).
  if (!item_phase_bound(phi, phi * (kUnitRoundoff + delta / (w0 * a0)), gain, w, b, item)) {
    return false;
  }
  // item.err: needed. b * 2^-53, (1 - 2^-53), kSumUp and below(): slack (above).
  const double eta =
      ((delta / w + b * kUnitRoundoff) * kd / (a0 * (1.0 - kUnitRoundoff)) + item.err) * kSumUp;
  out = {item.bound, below(1.0 - eta), item.bound.lo_cut + eta};
  return true;
}

class Anchor {
 public:
  // `block`: anchor steps that share one set of phase cuts.
  explicit Anchor(std::size_t block) : block_(static_cast<std::int64_t>(block > 0 ? block : 1)) {}

  // Takes every entry in (lo, hi] anchored on one item's thresholds, where there are two items or
  // more, every item has taken an entry and no entry in the range can fire stop 2: the whole
  // range, or up to where ans became final, or it gives way where the phases prove too little
  // (at lo where the range does not suit it).
  Took take(Position& pos, Bound& bound, double lo, double hi);

 private:
  // One item's phase test for a block of anchor steps (F4): its bound from frac(k * beta),
  // which alone proves J_k harmless where the phase is below hi_cut.
  struct PhaseCut {
    std::size_t item;  // the item's index among the position's
    double beta;
    PhaseBound bound;
    double hi_cut;
    double fail;  // the share of steps that the cut alone leaves unproven, about
  };

  // The range being taken and its anchor: item z of value a0 and weight w0, whose next entry
  // has reduced count k_top - 1.
  struct Range {
    double lo = 0.0;
    std::size_t z = 0;
    double a0 = 0.0;
    double w0 = 0.0;
    std::int64_t k_top = 0;
  };

  // The anchor: the item with the tallest teeth.
  static std::size_t pick(std::span<const Item> items);

  // At the level of single roundings: true when F5 proves the piece of the range from step k to
  // the end of the sixteenth of a binade that holds its start, no further than k_bot, with k_end
  // set to the piece's last step. Otherwise the block from k ends inside that sixteenth (k_end
  // raised to it where it ends sooner).
  bool piece_proven(const Position& pos, const Bound& bound, const Range& range, std::int64_t k,
                    std::int64_t k_bot, std::int64_t& k_end) const;

  // Every other item's phase cut for the block of steps from k (F4), best first.
  void make_cuts(std::span<const Item> items, const Range& range, std::int64_t k, double delta);

  // The steps k down to k_end that the first test leaves unproven, into unproven_; how many.
  std::size_t screen(const Range& range, std::int64_t k, std::int64_t k_end, double need);

  // True when the phases of all the cuts prove step k harmless: one cut alone, or their bounds
  // summed to need. Where `drifting`, for every step k - j * q of a periodic block at once: each
  // cut's phase at k, moved by its drift either way.
  bool proven_by_all(std::int64_t k, double need, bool drifting) const;

  // The period of the other items' phases for the range, period_ and per item its move per
  // period in period_drift_: q steps after which every item's phase is back within a hair of
  // where it was, as where the values share a factor. period_.q = 0 where there is none.
  void find_range_period(std::span<const Item> items, const Range& range);

  // A periodic block from k, no further than k_long, at least twice the plain one: `q`, the
  // block's last step `k_end`, and per cut in drift_ how far its phase may move over the block.
  bool find_period(std::int64_t k, std::int64_t k_long, std::int64_t& q, std::int64_t& k_end);

  // How far a window reaches above its anchor threshold T_k, for the steps k and below of a
  // block: to fl(T_k * c), and below T_{k-1} where `capped`.
  struct Reach {
    double c = 0.0;
    bool capped = true;
    double inv = 0.0;  // fl(k * inv) <= 1 / fl(T_k * c)
  };
  static Reach reach(const Range& range, std::int64_t k, double delta);

  // The windows (x, y] of the first `count` anchor steps in steps_, in order, into windows_.
  void add_windows(const Range& range, double hi, const Reach& reach, std::size_t count);

  // The windows in windows_, in order: F6 proves most, the others are taken entry by entry;
  // then they are cleared. Where stop 2 fired, or ans became final, how the range's take ends.
  std::optional<Took> take_windows(Position& pos, Bound& bound, double lo, double hi);

  std::int64_t block_;
  std::vector<PhaseCut> cuts_;
  std::vector<std::int64_t> unproven_;  // anchor steps left to the full phase test
  std::vector<Event> events_;           // take_exactly's room
  std::vector<double> steps_;           // anchor steps whose windows are to be made (a buffer)
  Windows windows_;                     // the windows (x, y] of a block's risky steps
  std::vector<std::uint8_t> proven_;    // per window: proven by F6
  bool window_known_ = false;  // window_need_ holds for window_ans_ and this call's position
  double window_ans_ = 0.0;
  double window_need_ = 0.0;
  PhasePeriod period_;                // the range's period, from find_range_period
  std::vector<double> period_drift_;  // per item: its phase's move per period
  std::vector<std::size_t> others_;   // find_range_period's room: the items but the anchor,
  std::vector<double> scratch_;       // and their moves per period
  std::vector<double> drift_;         // per cut: its phase's move over a periodic block
  std::vector<std::int64_t> risky_;   // the residues of a periodic block left to windows
  WindowRoom window_room_;            // windows_floor_hold's room
  // Per anchor step of a run: its first test's sum. Aligned to a cache line, so that the
  // kernels' 32-byte loads and stores never split one.
  alignas(64) std::array<std::uint32_t, FixedPhaseBound::kMostSpan> acc_{};
};

}  // namespace velkarin::detail
