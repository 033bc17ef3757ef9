// The driver of the fast sweep (driver.cpp): the one place that picks a way for each range of
// thresholds, ends the sweep by count and sizes the threads.
#pragma once

#include <cstdint>
#include <vector>

#include "state.hpp"
#include "tuning.hpp"
#include "velkarin/fast_sweep.hpp"

namespace velkarin::detail {

// The ways of taking a range, as the driver's log names them.
enum class Way : std::uint8_t {
  kLone,          // one item alone (lone.cpp)
  kAnchor,        // along an anchor item's thresholds (anchor.cpp)
  kPhaseBuckets,  // narrow buckets proven from the items' phases (phase_buckets.cpp)
  kStaircase,     // clustered values, by search (staircase.cpp)
  kByWeight,      // a range by weight alone, in one pass over the items (bucket_epoch.cpp)
  kEpoch,         // a bucket epoch (bucket_epoch.cpp)
  kBlocks,        // many items, by the bounds of blocks of near-equal values (blocks.cpp)
  kByCount,       // the end by count, once nothing left can lower ans (floors.cpp)
  kMerge,         // a few items' entries merged one by one (merge.cpp)
};

// One take of a way: why it stopped, and where the position stood after it.
struct WayRecord {
  Way way = Way::kEpoch;
  Why why = Why::kRange;
  double lo = 0.0;
  std::int64_t sbor = 0;
  bool operator==(const WayRecord&) const = default;
};

// The sweep of the values of a test (used up) at rate f, `left_out` of them left out by the
// reader already: its final ans and the thresholds it took, on the caller's `options` and the
// engine's knobs `tuning`. Where `log` is set, each way's take is appended to it, in order.
// Precondition: f in the normal range (in_normal_range).
SweepOutcome sweep_values(std::vector<double> values, double f, std::int64_t left_out,
                          const FastSweepOptions& options, const Tuning& tuning,
                          std::vector<WayRecord>* log = nullptr);

}  // namespace velkarin::detail
