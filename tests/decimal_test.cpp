// parse_decimal against std::from_chars, the correctly rounded reference: the same double, bit for
// bit, and the same verdict, on edge cases and on a seeded batch of random tokens.
#include "read/decimal.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>

#include "describe.hpp"

namespace velkarin {
namespace {

::testing::AssertionResult same_as_from_chars(const std::string& token) {
  // No accepted token but "-1" stands for this start value, so a parser that reports success
  // without storing a result is caught.
  double want = -1.0;
  const char* const end = token.data() + token.size();
  const std::from_chars_result r =
      std::from_chars(token.data(), end, want, std::chars_format::general);
  // from_chars stops at the first character that does not fit, whereas parse_decimal has to take
  // the whole token. "1e5x" is read as 1e5 with "x" left over, so it counts as invalid here;
  // "1e309" is consumed to its end and keeps its out-of-range verdict.
  const std::errc want_ec = r.ptr == end ? r.ec : std::errc::invalid_argument;
  double got = -1.0;
  const std::errc got_ec = parse_decimal(token, got);
  if (got_ec != want_ec) {
    return ::testing::AssertionFailure()
           << "token \"" << token << "\": verdict " << static_cast<int>(got_ec) << ", from_chars "
           << static_cast<int>(want_ec);
  }
  // Comparing bits tells 0 from -0 and lets a NaN match itself, which == would not. After a shared
  // failure the values are not compared.
  if (got_ec == std::errc() &&
      std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want)) {
    return ::testing::AssertionFailure() << "token \"" << token << "\": " << testing::describe(got)
                                         << ", from_chars " << testing::describe(want);
  }
  return ::testing::AssertionSuccess();
}

// 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one,
// 9007199254740992. 1e22 is the largest power of ten that a double holds exactly, so 1e23 must be
// rounded.
TEST(Decimal, EdgeCases) {
  for (const char* token : {
           "0",
           "150",
           "1234.5",
           "1e3",
           "1.5E3",
           ".5",
           "5.",
           "0.001",
           "000123",
           "1e-22",
           "1e22",
           "1e23",
           "9007199254740992",
           "9007199254740993",
           "9007199254740993e-3",
           "12345678901234567890",
           "1234567890123456789",
           "0.1234567890123456789",
           "1.7976931348623157e308",
           "1e309",
           "1e-400",
           "4.9e-324",
           "2.2250738585072014e-308",
           "1e",
           "1e+",
           "e5",
           ".",
           "",
           "+1",
           "-1",
           "1.2.3",
           "1e5x",
           "0x96",
           "inf",
           "nan",
           "infinity",
           "1e0000000000000000000001",
           "1e99999999999",
           "00000000000000000000001",
           "0.000000000000000000000000000001",
           "123456789012345.678",
           "7.000000000000001",
       }) {
    EXPECT_TRUE(same_as_from_chars(token));
  }
}

TEST(Decimal, SeededRandomTokens) {
  constexpr std::uint64_t kSeed = 1222;
  std::mt19937_64 rng(kSeed);
  // The remainder is used because the standard fixes the output of mt19937_64 but not that of its
  // distributions, so a seed gives the same tokens with every library. Adding or reordering a call
  // changes all the tokens after it.
  const auto below = [&](std::uint64_t k) { return rng() % k; };
  for (int i = 0; i < 200000; ++i) {
    std::string token;
    // Up to 20 digits can pass the 64-bit range. With no digits on either side of the point,
    // tokens such as "", "." or "e5" arise and test the rejections too.
    const std::uint64_t int_digits = below(21);
    for (std::uint64_t d = 0; d < int_digits; ++d) token += static_cast<char>('0' + below(10));
    if (below(2) == 0) {
      token += '.';
      const std::uint64_t frac_digits = below(21);
      for (std::uint64_t d = 0; d < frac_digits; ++d) token += static_cast<char>('0' + below(10));
    }
    if (below(3) == 0) {
      token += below(2) == 0 ? 'e' : 'E';
      if (below(2) == 0) token += below(2) == 0 ? '-' : '+';
      // Exponents stay below 40, so overflow and underflow are left to EdgeCases.
      token += std::to_string(below(40));
    }
    ASSERT_TRUE(same_as_from_chars(token)) << "seed " << kSeed << ", token " << i;
  }
}

}  // namespace
}  // namespace velkarin
