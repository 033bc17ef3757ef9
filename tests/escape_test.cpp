// How bytes from outside the program are shown: printable ASCII as it is, every other byte and
// the quote and the backslash as \xNN.
#include "velkarin/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

TEST(Escape, ShowsEveryByteThatCouldBreakALineAsHex) {
  const struct {
    std::string bytes;
    std::string_view shown;
  } kCases[] = {
      {"", ""},
      {"velkarin.19.in", "velkarin.19.in"},
      {"dir/sub-dir/my file_2.in", "dir/sub-dir/my file_2.in"},
      {" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~", " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"},
      {"x\rgood.in: 0.45\x1b[K", "x\\x0dgood.in: 0.45\\x1b[K"},
      {"one\ntwo", "one\\x0atwo"},
      {"\0\x01\t\x1f"s, "\\x00\\x01\\x09\\x1f"},
      {"\x7f\x80\xc3\xa9\xff", "\\x7f\\x80\\xc3\\xa9\\xff"},
      {"\"quoted\" back\\slash", "\\x22quoted\\x22 back\\x5cslash"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(velkarin::escaped(c.bytes), c.shown);
  }
}

// A file name is shown like any bytes, but the empty name, which would show nothing, is ''.
TEST(Escape, ShowsTheEmptyNameVisibly) {
  const struct {
    std::string_view name;
    std::string_view shown;
  } kCases[] = {
      {"", "''"},
      {"velkarin.19.in", "velkarin.19.in"},
      {"x\rgood.in", "x\\x0dgood.in"},
      {" ", " "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(velkarin::escaped_name(c.name), c.shown);
  }
}

}  // namespace
