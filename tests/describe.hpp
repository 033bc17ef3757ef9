// How a test shows a double that is not the expected one: hexfloat, then 17 significant digits,
// so that the value can be replayed bit for bit.
#pragma once

#include <cstdio>
#include <string>

namespace velkarin::testing {

inline std::string describe(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a (%.17g)", x, x);
  return buf;
}

}  // namespace velkarin::testing
