// The sweep over many items split into ranges that threads take at the same time (split.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bucket_epoch.hpp"
#include "state.hpp"
#include "velkarin/reference_sweep.hpp"

namespace velkarin::detail {

// How the sweep is split: entries aimed at per range, the most threads, and how the bucket
// epochs of each range are made.
struct SplitPlan {
  std::size_t entries = 0;
  std::size_t ranges = 0;  // where set, the number of ranges instead
  std::size_t threads = 1;
  std::size_t gather_cap = 0;
  EpochPlan epochs{};
  std::atomic<double>* progress = nullptr;  // where set, the share of the ranges taken
};

// The entries in (start.lo(), f], about: every item's thresholds are evenly spaced in 1 / t.
std::size_t expected_entries(const Position& start);

// The number of ranges that (start.lo(), f] splits into at `entries` entries each, about.
std::size_t split_count(const Position& start, std::size_t entries);

// The final ans and the thresholds taken of the sweep from `start`, every threshold at or below
// start.lo() taken and ans at `ans`, as the sequential driver would give them, bit for bit,
// whatever the number of threads: the ranges are taken with bucket epochs, each from its own
// position and bound, and settled in threshold order. `sbor0` is the first total count.
SweepOutcome take_split(const Position& start, double ans, std::int64_t sbor0,
                        const SplitPlan& plan);

}  // namespace velkarin::detail
