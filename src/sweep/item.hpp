// An item of the fast sweep: items of equal value, carried as one.
#pragma once

#include <cstdint>

namespace velkarin::detail {

struct Item {
  double a;        // the scaled value
  double inv_a;    // fl(1 / a), for placing thresholds without a division
  std::int64_t w;  // how many items have this value
  std::int64_t m;  // reduced count of the next entry, whose threshold is fl(a / m); m >= 1
};

}  // namespace velkarin::detail
