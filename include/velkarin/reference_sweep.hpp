// The reference threshold sweep: slow, plain, and the definition of the right answer.
//
// Every item gets its count c = ceil(a * f); their sum is `sbor` and the first result is
// `ans` = sbor / f. The threshold queue `s` is an ordered set of entries (threshold, reduced count,
// item index): an item of value a and count c is queued at threshold a / (c - 1), the step length
// at which it needs one step fewer. The sweep takes the smallest entry, lowers `sbor` by one and
// offers sbor * threshold as a smaller `ans`; the item is queued again at a / (k - 1) while its
// reduced count k is above 1. Two stops end the sweep: a threshold above f (stop 1), and
// ans / sbor > f once `sbor` has been lowered (stop 2). Every operation is one rounded double
// operation in exactly this order; a faster sweep must give the same double, bit for bit.
#pragma once

#include <cstdint>

#include "velkarin/test.hpp"

namespace velkarin {

struct SweepOutcome {
  double ans = 0.0;        // the final result
  std::int64_t taken = 0;  // thresholds taken, that is, entries that lowered sbor
};

// The final `ans`, and how many thresholds the sweep took, for a test that the reader accepted.
SweepOutcome reference_sweep_outcome(const Test& test);

inline double reference_sweep(const Test& test) {
  return reference_sweep_outcome(test).ans;
}

}  // namespace velkarin
