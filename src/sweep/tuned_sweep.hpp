// The fast sweep on knobs other than the defaults, for the tests and the fuzz target.
#pragma once

#include "tuning.hpp"
#include "velkarin/fast_sweep.hpp"
#include "velkarin/test.hpp"

namespace velkarin::detail {

// fast_sweep_outcome(test, options) with the engine's knobs set by `tuning`: the same final ans
// and thresholds taken whatever they are. Tests outside the engine's range go to the reference,
// as there.
SweepOutcome fast_sweep_outcome(const Test& test, const FastSweepOptions& options,
                                const Tuning& tuning);

}  // namespace velkarin::detail
