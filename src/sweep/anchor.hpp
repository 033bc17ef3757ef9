// Anchored epochs (F3, F4 of anchor.cpp): among few items that have all taken an entry, a range
// taken along one item's thresholds, the other items' phases proving the steps between.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "floors.hpp"
#include "phase_bounds.hpp"
#include "state.hpp"

namespace velkarin::detail {

class Anchor {
 public:
  // `block`: anchor steps that share one set of phase cuts.
  explicit Anchor(std::size_t block) : block_(static_cast<std::int64_t>(block > 0 ? block : 1)) {}

  // Takes every entry in (lo, hi] anchored on one item's thresholds, where every item has taken
  // an entry and no entry in the range can fire stop 2. Returns the end of the range it took,
  // lo when it took nothing (the range does not suit it).
  double take(Position& pos, Bound& bound, double lo, double hi);

 private:
  // One item's phase test for a block of anchor steps (F4): its bound from frac(k * beta),
  // which alone proves J_k harmless where the phase is below hi_cut.
  struct PhaseCut {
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

  // take for a single item, which is its own anchor, proven by F5.
  double single_item(Position& pos, Bound& bound, double hi);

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
  // summed to need.
  bool proven_by_all(std::int64_t k, double need) const;

  std::int64_t block_;
  std::vector<PhaseCut> cuts_;
  std::vector<std::int64_t> unproven_;  // anchor steps left to the full phase test
  std::vector<Event> events_;           // take_exactly's room
  std::vector<double> xs_;              // the windows (x, y] of a block's risky steps
  std::vector<double> ys_;
  std::vector<std::uint8_t> proven_;  // per window: proven by F6
  WindowRoom window_room_;            // windows_floor_hold's room
  // Per anchor step of a run: its first test's sum. Aligned to a cache line, so that the
  // kernels' 32-byte loads and stores never split one.
  alignas(64) std::array<std::uint32_t, FixedPhaseBound::kMostSpan> acc_{};
};

}  // namespace velkarin::detail
