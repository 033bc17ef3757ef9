// The result line: 15 significant digits as "%.15g" writes them, then a line end.
#include "velkarin/result_line.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "describe.hpp"

namespace {

using velkarin::testing::describe;

struct Row {
  double ans;
  std::string_view line;
};

const Row kRows[] = {
    {2.0 / 1.1, "1.81818181818182\n"},
    {0.44999999999999996, "0.45\n"},
    {1.5, "1.5\n"},
    {0.9999999999999999, "1\n"},  // rounds up to a whole number
    {0.0, "0\n"},
    {0.0001, "0.0001\n"},                 // the smallest exponent in fixed notation
    {9.999999999999999e-05, "0.0001\n"},  // rounds up into fixed notation
    {0.00001, "1e-05\n"},
    {2.5e-05, "2.5e-05\n"},
    {100000000000000.0, "100000000000000\n"},  // the largest exponent in fixed notation
    {100000000000000.5, "100000000000000\n"},  // a tie, to even
    {100000000000001.5, "100000000000002\n"},  // a tie, to even
    {999999999999999.9, "1e+15\n"},            // rounds up into exponent notation
    {1e15, "1e+15\n"},
    {123456789012345678.0, "1.23456789012346e+17\n"},
    {123456.78901234567, "123456.789012346\n"},
    {5e-324, "4.94065645841247e-324\n"},
    {1.7976931348623157e308, "1.79769313486232e+308\n"},
};

TEST(ResultLine, FifteenSignificantDigits) {
  for (const Row& r : kRows) {
    SCOPED_TRACE("ans " + describe(r.ans));
    EXPECT_EQ(velkarin::result_line(r.ans), r.line);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g\n", r.ans);
    EXPECT_EQ(std::string(buf), r.line) << "the row differs from snprintf(\"%.15g\")";
  }
}

}  // namespace
