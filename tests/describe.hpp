// How a test shows a double that is not the expected one: hexfloat, then 17 significant digits,
// so that the value can be replayed bit for bit.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace velkarin::testing {

inline std::string describe(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a (%.17g)", x, x);
  return buf;
}

// File names and how messages must show them: an ordinary name byte for byte, one that could
// forge or split a line with none of its control bytes raw.
struct ShownName {
  std::string name;
  std::string_view shown;
};

inline const ShownName kShownNames[] = {
    {"dir/sub-dir/my file_2.in", "dir/sub-dir/my file_2.in"},
    {"x\rgood.in: 0.45\x1b[K\nnext\x7f\xc3\xa9\"",
     "x\\x0dgood.in: 0.45\\x1b[K\\x0anext\\x7f\\xc3\\xa9\\x22"},
};

}  // namespace velkarin::testing
