// The reader: every way a test can be refused, with its exact message, and the notations it
// accepts.
#include "velkarin/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "describe.hpp"

namespace {

constexpr std::string_view kName = "velkarin.19.in";

using velkarin::testing::describe;

struct Refused {
  std::string_view text;
  std::string_view message;
};

const Refused kRefused[] = {
    // The count n.
    {"", "velkarin.19.in:1: expected the count n (a whole number), found end of file"},
    {" \r\n\t\n", "velkarin.19.in:1: expected the count n (a whole number), found end of file"},
    {"x230 10 230", "velkarin.19.in:1: expected the count n (a whole number), found \"x230\""},
    {"2.5 10 150 230", "velkarin.19.in:1: expected the count n (a whole number), found \"2.5\""},
    {"1e3 10", "velkarin.19.in:1: expected the count n (a whole number), found \"1e3\""},
    {"+-1 10", "velkarin.19.in:1: expected the count n (a whole number), found \"+-1\""},
    {"-1 10", "velkarin.19.in:1: expected a count n of 0 or more, found \"-1\""},
    {"99999999999999999999 10",
     "velkarin.19.in:1: expected the count n within 64 bits, found \"99999999999999999999\""},
    // The rate f.
    {"2", "velkarin.19.in:1: expected a rate f, found end of file"},
    {"2 x", "velkarin.19.in:1: expected a rate f, found \"x\""},
    {"1 0 1000", "velkarin.19.in:1: expected a positive finite rate f, found \"0\""},
    {"1 -3 1000", "velkarin.19.in:1: expected a positive finite rate f, found \"-3\""},
    {"1 inf 1000", "velkarin.19.in:1: expected a positive finite rate f, found \"inf\""},
    {"1 nan 1000", "velkarin.19.in:1: expected a positive finite rate f, found \"nan\""},
    {"1 1e400 1000",
     "velkarin.19.in:1: expected a positive finite rate f within the range of a double, found "
     "\"1e400\""},
    // Values that are missing or not numbers in full.
    {"2 10 150", "velkarin.19.in:1: expected a value, found end of file"},
    {"2 10\r\n150\r\n", "velkarin.19.in:2: expected a value, found end of file"},
    {"1000000000000 10 150 230 1066", "velkarin.19.in:1: expected a value, found end of file"},
    {"2 10 150 230abc", "velkarin.19.in:1: expected a value, found \"230abc\""},
    {"1 10 x230", "velkarin.19.in:1: expected a value, found \"x230\""},
    {"1 10 0x96", "velkarin.19.in:1: expected a value, found \"0x96\""},
    {"1 10 +", "velkarin.19.in:1: expected a value, found \"+\""},
    {"2\n10\n\n150\nabc", "velkarin.19.in:5: expected a value, found \"abc\""},
    // Values that are numbers but not positive finite ones.
    {"1 10 0", "velkarin.19.in:1: expected a positive finite value, found \"0\""},
    {"1 10 -230", "velkarin.19.in:1: expected a positive finite value, found \"-230\""},
    {"1 10 -0", "velkarin.19.in:1: expected a positive finite value, found \"-0\""},
    {"1 10 inf", "velkarin.19.in:1: expected a positive finite value, found \"inf\""},
    {"1 10 nan", "velkarin.19.in:1: expected a positive finite value, found \"nan\""},
    {"1 10 1e400",
     "velkarin.19.in:1: expected a positive finite value within the range of a double, found "
     "\"1e400\""},
    {"1 10 1e-400",
     "velkarin.19.in:1: expected a positive finite value within the range of a double, found "
     "\"1e-400\""},
    // A rate so small that the first result overflows.
    {"1 1e-320 1000",
     "velkarin.19.in:1: expected a rate f for which the first result, total count / f, is "
     "finite, found \"1e-320\""},
    {"2\n1e-308\n1000 1000",
     "velkarin.19.in:2: expected a rate f for which the first result, total count / f, is "
     "finite, found \"1e-308\""},
    // Counts the sweep cannot work with.
    {"1 1e-300 1e-300",
     "velkarin.19.in:1: expected a value whose count ceil(a * f) is at least 1, found \"1e-300\""},
    {"1 1e300 1e300",
     "velkarin.19.in:1: expected a value whose count ceil(a * f) is at most 2^53, found "
     "\"1e300\""},
    {"3 1e12 9e6 9e6 9e6",
     "velkarin.19.in:1: expected values whose total count is at most 2^53, found \"9e6\", where "
     "the total passes it at value 2"},
    // How a token is shown: non-printable bytes and quotes escaped, long tokens cut.
    {"1 10 \"x\x01\x80", "velkarin.19.in:1: expected a value, found \"\\x22x\\x01\\x80\""},
    {"1 10 12345678901234567890123456789012345678901234567890x",
     "velkarin.19.in:1: expected a value, found \"1234567890123456789012345678901234567890...\""},
};

TEST(Reader, RefusesWithTheExactMessage) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE("input \"" + std::string(c.text) + "\"");
    try {
      const velkarin::Test test = velkarin::read_test(c.text, kName);
      ADD_FAILURE() << "accepted, with n = " << test.n;
    } catch (const velkarin::InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

struct Accepted {
  std::string_view text;
  std::int64_t n;
  double f;
  std::vector<double> a;  // the values divided by 1000
};

const Accepted kAccepted[] = {
    {"2 10 150 230", 2, 10.0, {0.15, 0.23}},
    {"2 10\r\n150\r\n230\r\n", 2, 10.0, {0.15, 0.23}},
    {"\t2\t10\t150\t\t230", 2, 10.0, {0.15, 0.23}},
    {"+2 +10 +150 +230", 2, 10.0, {0.15, 0.23}},
    {"4 1e1 1e3 1.5E3 1234.5 150", 4, 10.0, {1.0, 1.5, 1.2345, 0.15}},
    {"1 0.5 3000 garbage 1e400 -3 \x01", 1, 0.5, {3.0}},
    {"0 60", 0, 60.0, {}},
    {"0 60 x230", 0, 60.0, {}},
};

TEST(Reader, AcceptsTheNotations) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE("input \"" + std::string(c.text) + "\"");
    velkarin::Test test;
    try {
      test = velkarin::read_test(c.text, kName);
    } catch (const velkarin::InputError& e) {
      ADD_FAILURE() << "refused: " << e.what();
      continue;
    }
    EXPECT_EQ(test.n, c.n);
    EXPECT_TRUE(test.f == c.f) << "f is " << describe(test.f) << ", expected " << describe(c.f);
    if (test.a.size() != c.a.size()) {
      ADD_FAILURE() << test.a.size() << " values read, expected " << c.a.size();
      continue;
    }
    for (std::size_t i = 0; i < c.a.size(); ++i) {
      EXPECT_TRUE(test.a[i] == c.a[i]) << "value " << i + 1 << " is " << describe(test.a[i])
                                       << ", expected " << describe(c.a[i]);
    }
  }
}

}  // namespace
