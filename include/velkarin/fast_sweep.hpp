// The fast threshold sweep: the same final ans as reference_sweep, bit for bit, at a fraction of
// the cost.
#pragma once

#include "velkarin/reference_sweep.hpp"
#include "velkarin/test.hpp"

namespace velkarin {

// The final `ans` and the number of thresholds taken; equal to reference_sweep_outcome(test).
SweepOutcome fast_sweep_outcome(const Test& test);

// The final `ans` for a test that the reader has accepted; equal to reference_sweep(test).
inline double fast_sweep(const Test& test) { return fast_sweep_outcome(test).ans; }

}  // namespace velkarin
