#include "velkarin/result_line.hpp"

#include <charconv>

namespace velkarin {

std::string result_line(double ans) {
  // General notation with precision 15 writes the bytes of "%.15g": fixed notation for decimal
  // exponents -4 ... 14, exponent notation otherwise, trailing zeros removed.
  char buf[64];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf - 1, ans, std::chars_format::general, 15);
  (void)ec;  // 64 bytes hold every double at precision 15
  *end = '\n';
  return std::string(buf, end + 1);
}

}  // namespace velkarin
