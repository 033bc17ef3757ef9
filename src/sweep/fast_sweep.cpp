// The fast threshold sweep's entry: tests outside the engine's range go to the reference, the
// others to the driver (driver.cpp), on the default knobs or the ones a test sets.
#include "velkarin/fast_sweep.hpp"

#include <utility>

#include "driver.hpp"
#include "state.hpp"
#include "tuned_sweep.hpp"
#include "tuning.hpp"

namespace velkarin {

namespace detail {

SweepOutcome fast_sweep_outcome(const Test& test, const FastSweepOptions& options,
                                const Tuning& tuning) {
  if (!in_normal_range(test.f)) return reference_sweep_outcome(test);
  return sweep_values(test.a, test.f, test.left_out, options, tuning);
}

}  // namespace detail

SweepOutcome fast_sweep_outcome(Test&& test, const FastSweepOptions& options) {
  if (!detail::in_normal_range(test.f)) return reference_sweep_outcome(test);
  return detail::sweep_values(std::move(test.a), test.f, test.left_out, options, detail::Tuning{});
}

SweepOutcome fast_sweep_outcome(const Test& test, const FastSweepOptions& options) {
  return detail::fast_sweep_outcome(test, options, detail::Tuning{});
}

}  // namespace velkarin
