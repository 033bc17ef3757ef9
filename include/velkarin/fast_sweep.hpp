// The fast threshold sweep: the same final ans as reference_sweep, bit for bit, at a fraction of
// the cost.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "velkarin/reference_sweep.hpp"
#include "velkarin/test.hpp"
#include "velkarin/thread_budget.hpp"

namespace velkarin {

// What a caller sets for one sweep: its threads, where they come from, and where it reports how
// far it has got. None of them changes the result; the engine runs its own knobs at their
// defaults.
struct FastSweepOptions {
  std::size_t threads = 1;  // most threads one test may use, at least 1; kUsableCores (cores.hpp)
                            // for all the cores, counted only where the test wants threads
  ThreadBudget* budget = nullptr;  // where set, the team of threads takes all but the caller's
                                   // from it, up to `threads` in all, as it frees them
  std::atomic<double>* progress = nullptr;  // where set, the share of the work done, 0 to 1
};

// The final `ans` and the number of thresholds taken; equal to reference_sweep_outcome(test).
// The first form uses up the test's values, so that they are held only once; the second copies
// them.
SweepOutcome fast_sweep_outcome(Test&& test, const FastSweepOptions& options);
SweepOutcome fast_sweep_outcome(const Test& test, const FastSweepOptions& options);

inline SweepOutcome fast_sweep_outcome(const Test& test) {
  return fast_sweep_outcome(test, FastSweepOptions{});
}

// The final `ans` for a test that the reader has accepted; equal to reference_sweep(test).
inline double fast_sweep(const Test& test) {
  return fast_sweep_outcome(test).ans;
}

inline double fast_sweep(Test&& test) {
  return fast_sweep_outcome(std::move(test), FastSweepOptions{}).ans;
}

}  // namespace velkarin
