// The reader's insides, for its tests: the sources it takes bytes from, its chunk and piece
// limits, and the reading on a given source with given limits that read_test, read_test_stream
// and read_test_file are built on.
#pragma once

#include <cstddef>
#include <string_view>

#include "velkarin/reader.hpp"
#include "velkarin/test.hpp"

namespace velkarin::detail {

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

}  // namespace velkarin::detail
