// Reading a test: a strict, locale-free parse of its tokens, taken from the input in chunks of a
// fixed size, so that memory follows the number of values and never the size of the input.
//
// Grammar (tokens are separated by any whitespace, CR LF line ends and tabs included):
//   test  := n f value{n} [anything]
//   n     := a whole number >= 0 (64-bit), an optional leading '+'
//   f     := a positive finite real
//   value := a positive finite real, divided by 1000 on reading
// Reals are written in integer, decimal or exponent notation (150, 1234.5, 1e3, 1.5E3), with an
// optional leading '+', and are rounded correctly to double. A token must be a number in full.
// Nothing after the n-th value is read: the reader asks for no further chunk once the byte after
// the n-th value's token has arrived.
//
// A token is refused as soon as a byte shows that it cannot become a number of the kind wanted;
// the reader then takes at most the few bytes of it that the message shows. Lines in messages
// count LF, CR LF and a lone CR as one line end each.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velkarin/test.hpp"

namespace velkarin {

// A test that cannot be solved. what() is one line: "<file>[:<line>]: <what was expected>,
// found <what was found>" (or "<file>:<line>: out of memory while reading <what>"), without the
// program's name and without a line end. The file's name and the token found are shown as
// escaped_name() and escaped() show them, so that no byte of either breaks the line.
class InputError : public std::runtime_error {
 public:
  // What went wrong, where the caller may do something about it: the file could not be opened
  // (error() is open's errno, which the message names), or memory ran out while reading.
  enum class Cause { kInput, kOpen, kMemory };

  explicit InputError(const std::string& what, Cause cause = Cause::kInput, int error = 0)
      : std::runtime_error(what), cause_(cause), error_(error) {}

  Cause cause() const { return cause_; }
  int error() const { return error_; }

 private:
  Cause cause_;
  int error_;
};

// Which values the reader holds in Test::a: all of them, or only those that may take an entry,
// the others (never_takes_entry) counted into Test::left_out and never stored. Every check and
// message is the same either way.
enum class Held { kAll, kThoseThatTakeEntries };

// Reads the test from the file at `path`; `path` also names it in messages. A regular file of
// several MiB is parsed in pieces on up to `threads` threads (kUsableCores: all the cores,
// counted only for such a file), with the same result and the same
// messages as one stream gives. A file that cannot be opened is an InputError of cause kOpen,
// with open's errno.
Test read_test_file(const std::string& path, std::size_t threads = 1, Held held = Held::kAll);

// Reads the test from the open file descriptor `fd` (a file, a pipe, a terminal), which stays
// open; `name` names it in messages.
Test read_test_stream(int fd, std::string_view name, Held held = Held::kAll);

// Parses the text of a test held in memory. `name` is the file name that messages start with.
// Besides the grammar it checks what the sweep relies on: every count ceil(a * f) is at least 1
// and the total count stays within 2^53, where a double still counts exactly.
Test read_test(std::string_view text, std::string_view name);

}  // namespace velkarin
