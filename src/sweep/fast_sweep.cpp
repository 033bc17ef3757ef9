// The fast threshold sweep's entry: tests outside the engine's range go to the reference, the
// others to the driver (driver.cpp).
#include "velkarin/fast_sweep.hpp"

#include <utility>

#include "driver.hpp"
#include "state.hpp"

namespace velkarin {

SweepOutcome fast_sweep_outcome(Test&& test, const FastSweepOptions& options) {
  if (!detail::in_normal_range(test.f)) return reference_sweep_outcome(test);
  return detail::sweep_values(std::move(test.a), test.f, test.left_out, options);
}

SweepOutcome fast_sweep_outcome(const Test& test, const FastSweepOptions& options) {
  if (!detail::in_normal_range(test.f)) return reference_sweep_outcome(test);
  return detail::sweep_values(test.a, test.f, test.left_out, options);
}

}  // namespace velkarin
