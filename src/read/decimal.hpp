// Reading a real written in decimal, correctly rounded and locale-free, as std::from_chars does,
// with a fast path for the common short forms.
//
// Technique: Clinger's fast path. When the digits form an integer M <= 2^53 and the decimal
// exponent e lies in [-22, 22], both M and 10^|e| are exact doubles, so the one rounding of
// M * 10^e or M / 10^-e is the correctly rounded value of the decimal itself. Every other token
// goes to std::from_chars.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace velkarin {

// Parses all of `token` (no sign) as a real in general notation. On success stores the value in
// `out` and returns std::errc(); returns std::errc::result_out_of_range for a number beyond the
// range of doubles and std::errc::invalid_argument for anything that is not a number in full.
inline std::errc parse_decimal(std::string_view token, double& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = token.data();
  const char* const end = p + token.size();
  std::uint64_t mantissa = 0;
  int digits = 0;    // significant digits taken into the mantissa, leading zeros not counted
  int exponent = 0;  // decimal exponent of the mantissa's last digit
  bool any = false;  // a digit was seen
  for (; p != end && *p >= '0' && *p <= '9'; ++p, any = true) {
    if (mantissa == 0 && *p == '0') continue;
    if (++digits > 19) break;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  if (digits <= 19 && p != end && *p == '.') {
    for (++p; p != end && *p >= '0' && *p <= '9'; ++p, any = true) {
      --exponent;
      if (mantissa == 0 && *p == '0') continue;
      if (++digits > 19) break;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    }
  }
  if (digits <= 19 && any && p != end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    bool negative = false;
    if (q != end && (*q == '+' || *q == '-')) negative = *q++ == '-';
    int e = 0;
    const char* const digits_start = q;
    for (; q != end && *q >= '0' && *q <= '9' && e < 10000; ++q) e = e * 10 + (*q - '0');
    if (q != digits_start) {
      exponent += negative ? -e : e;
      p = q;
    }
  }
  if (any && digits <= 19 && p == end && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 &&
      exponent <= 22) {
    const auto m = static_cast<double>(mantissa);
    out = exponent >= 0 ? m * kPow10[exponent] : m / kPow10[-exponent];
    return std::errc();
  }
  const std::from_chars_result r =
      std::from_chars(token.data(), end, out, std::chars_format::general);
  if (r.ptr != end) return std::errc::invalid_argument;
  return r.ec;
}

}  // namespace velkarin
