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
#include "period.hpp"
#include "phase_bounds.hpp"
#include "state.hpp"

namespace velkarin::detail {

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
