// Reading a test: the whole file at once, then a strict, locale-free parse of its tokens.
//
// Grammar (tokens are separated by any whitespace, CR LF line ends and tabs included):
//   test  := n f value{n} [anything]
//   n     := a whole number >= 0 (64-bit), an optional leading '+'
//   f     := a positive finite real
//   value := a positive finite real, divided by 1000 on reading
// Reals are written in integer, decimal or exponent notation (150, 1234.5, 1e3, 1.5E3), with an
// optional leading '+', and are rounded correctly to double. A token must be a number in full.
// Nothing after the n-th value is read.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "velkarin/test.hpp"

namespace velkarin {

// A test that cannot be solved. what() is one line: "<file>[:<line>]: <what was expected>,
// found <what was found>", without the program's name and without a line end.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns the whole content of the file at `path`; `path` also names it in messages.
std::string read_file(const std::string& path);

// Parses the text of a test. `name` is the file name that messages start with. Besides the
// grammar it checks what the sweep relies on: every count ceil(a * f) is at least 1 and the total
// count stays within 2^53, where a double still counts exactly.
Test read_test(std::string_view text, std::string_view name);

}  // namespace velkarin
