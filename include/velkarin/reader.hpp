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
// several MiB is parsed in pieces on up to `threads` threads, with the same result and the same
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

namespace detail {

// Where the reader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Stores up to `size` (> 0) bytes at `buf` and returns how many; 0 at the end of the input.
  // Throws InputError when the input cannot be read.
  virtual std::size_t read(char* buf, std::size_t size) = 0;
};

struct ReaderLimits {
  // Bytes asked for at a time, the size of the reader's buffer.
  std::size_t chunk = std::size_t{1} << 16;
  // A token that spans chunks is kept as it is written up to this many bytes; a longer one is
  // kept in a summary of bounded size that gives the same number, or the same refusal.
  std::size_t keep = std::size_t{1} << 12;
  // Which values are held.
  Held held = Held::kAll;
};

// The reader itself, on any source and with any limits; read_test, read_test_stream and
// read_test_file call it with the default limits.
Test read_test(ByteSource& source, std::string_view name, const ReaderLimits& limits);

// An input whose size is known and whose bytes can be read at any offset: a regular file.
class RandomAccessSource {
 public:
  virtual ~RandomAccessSource() = default;
  virtual std::size_t size() const = 0;
  // Stores up to `size` (> 0) bytes from `offset` at `buf` and returns how many; fewer only at
  // the end of the input. Throws InputError when the input cannot be read.
  virtual std::size_t read_at(char* buf, std::size_t size, std::size_t offset) = 0;
};

// How an input is read in pieces: below `least` bytes, or on one thread, as one stream. Else in
// rounds of `round` bytes a thread, each split at whitespace into pieces of about `piece` bytes
// that the threads parse at once; the count n and the rate f must lie within its first `head`
// bytes (else it is read as one stream), and once the values left are expected to fill less
// than a piece a thread, the rest is read as one stream.
struct PieceLimits {
  std::size_t least = std::size_t{4} << 20;
  std::size_t round = std::size_t{2} << 20;
  std::size_t piece = std::size_t{1} << 16;
  std::size_t head = std::size_t{1} << 16;
};

// Reads the test from `source` as read_test does, bit for bit and message for message, parsing
// it in pieces on up to `threads` threads. Past the n-th value's token it reads only as far as
// the values' length so far mispredicts the rest's, plus a piece, or a chunk of `stream` once
// the rest is read as one stream.
Test read_test_in_pieces(RandomAccessSource& source, std::string_view name, std::size_t threads,
                         const PieceLimits& limits, const ReaderLimits& stream);

}  // namespace detail
}  // namespace velkarin
