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

// Knobs of the engine's work split. They change its speed and memory, never its result; the
// tests turn them down to cross many epoch and bucket boundaries with small tests.
struct FastSweepOptions {
  std::size_t epoch_entries = 0;        // entries aimed at per epoch; 0 picks from the test's size
  std::size_t entries_per_bucket = 64;  // entries aimed at per bucket
  std::size_t gather_entries = 0;       // most entries of risky buckets held at once; 0: automatic
  double skip_room = 0.5;  // share of the room below sbor that a range taken by weight aims at
  double bucket_room = 1.0 / 16;      // among many items, a bucket may hold up to this share of the
                                      // room below sbor, where that is more; 0: never
  std::size_t few_items = 4096;       // most items for the few-items ways (anchor, phase buckets,
                                      // floors); 0: never
  std::size_t anchor_block = 4096;    // anchor steps that share one set of phase cuts
  std::size_t lone_steps = 16384;     // least steps of one item, before any other item's next
                                      // threshold, for that item to be taken alone; 0: never
  std::size_t phase_entries = 65536;  // entries aimed at per epoch of phase buckets
  double phase_wraps = 2.5;           // items stepping inside one phase bucket, times a power of
                                      // two from 1/8 to 16: the widths tried
  std::size_t threads = 1;  // most threads one test may use; 0: the cores this process may use
  ThreadBudget* budget = nullptr;  // where set, the team of threads takes all but the caller's
                                   // from it, up to `threads` in all, as it frees them
  std::size_t thread_chunk = 0;    // items a thread takes at once in a pass over many items;
                                   // where set, the passes use the threads whatever the test's size
                                   // (for tests); 0: automatic
  std::size_t staircase_entries = 256;  // most entries of a stretch of clustered values taken
                                        // one by one; 0: the staircase is never used
  bool staircase_always = false;  // the staircase takes every sweep over many items whose counts
                                  // form no more steps than there are items (for tests)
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
