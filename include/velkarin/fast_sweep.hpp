// The fast threshold sweep: the same final ans as reference_sweep, bit for bit, at a fraction of
// the cost.
#pragma once

#include "velkarin/test.hpp"

namespace velkarin {

// The final `ans` for a test that the reader has accepted; equal to reference_sweep(test).
double fast_sweep(const Test& test);

}  // namespace velkarin
