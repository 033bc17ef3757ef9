#include "velkarin/fast_sweep.hpp"

#include "velkarin/reference_sweep.hpp"

namespace velkarin {

double fast_sweep(const Test& test) { return reference_sweep(test); }

}  // namespace velkarin
