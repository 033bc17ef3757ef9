// An item of the fast sweep: items of equal value, carried as one.
#pragma once

#include <cstdint>

namespace velkarin::detail {

// 24 bytes: fl(1 / a), which placing thresholds needs, is one division away, and is made where it
// is needed instead of kept.
struct Item {
  double a;        // the scaled value
  std::int64_t w;  // how many items have this value
  std::int64_t m;  // reduced count of the next entry, whose threshold is fl(a / m); m >= 1
};

}  // namespace velkarin::detail
