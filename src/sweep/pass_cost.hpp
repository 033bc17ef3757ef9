// How many threads a pass over the items is worth, from what its chunks have cost on this test.
//
// Handing a round of chunks to the helpers and waiting for their end costs some microseconds
// whatever the round holds, so a round is shared only among as many threads as each get at least
// kLeastShareNs of work, by the time a chunk took the calling thread in the rounds before (a
// smoothed mean); a round of less runs on fewer threads, down to the caller alone. A pass's
// results are the same on any number of threads, so this decides only how fast it goes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velkarin::detail {

class PassCost {
 public:
  // The work a thread must get for a round to be worth waking it: well above the cost of waking
  // a helper and of waiting for the last one.
  static constexpr double kLeastShareNs = 100000.0;

  // The threads for a round of `chunks` chunks' worth of work, at most `most` (at least 1): one
  // until a round has been measured, so that a test whose passes are short never starts a helper.
  std::size_t threads_for(double chunks, std::size_t most) const {
    if (per_chunk_ns_ <= 0.0) return 1;
    const double share = chunks * per_chunk_ns_ / kLeastShareNs;
    if (share < 1.0) return 1;
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::min(share, 1e9)), 1, most);
  }

  // Whether a round has been measured yet.
  bool measured() const { return per_chunk_ns_ > 0.0; }

  // The calling thread took `chunks` chunks' worth of a round (> 0) in `ns` nanoseconds.
  void record(double chunks, std::int64_t ns) {
    if (!(chunks > 0.0)) return;
    const double c = static_cast<double>(std::max<std::int64_t>(ns, 1)) / chunks;
    per_chunk_ns_ = per_chunk_ns_ <= 0.0 ? c : 0.75 * per_chunk_ns_ + 0.25 * c;
  }

 private:
  double per_chunk_ns_ = 0.0;  // 0: nothing measured yet
};

}  // namespace velkarin::detail
