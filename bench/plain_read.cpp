// velkarin_plain_read: the baseline of the benchmark's reading rows. It reads velkarin.19.in from
// the current directory in 1 MiB chunks with read(2) and parses every token with std::from_chars:
// n as a 64-bit integer, then f and the n values as doubles. It checks nothing else and keeps
// no value; it prints their sum, so that no parse can be left out.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

int fail(const char* what) {
  std::fprintf(stderr, "velkarin_plain_read: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  const int fd = open("velkarin.19.in", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::vector<char> buf(2 * kChunk);
  std::size_t have = 0;  // bytes in buf: the unfinished token of the last chunk, then the new one
  bool at_end = false;
  std::int64_t n = -1;  // -1 until n is read
  std::int64_t reals = 0;
  double sum = 0.0;
  while (reals < n + 1 || n < 0) {
    if (at_end) return fail("the input ends early");
    if (buf.size() - have < kChunk) buf.resize(have + kChunk);
    const ssize_t got = read(fd, buf.data() + have, kChunk);
    if (got < 0) return fail(std::strerror(errno));
    at_end = got == 0;
    have += static_cast<std::size_t>(got);
    const char* p = buf.data();
    const char* const end = p + have;
    while (reals < n + 1 || n < 0) {
      while (p != end && is_space(*p)) ++p;
      const char* q = p;
      while (q != end && !is_space(*q)) ++q;
      if (p == q || (q == end && !at_end)) break;  // the token may go on in the next chunk
      if (n < 0) {
        if (std::from_chars(p, q, n).ptr != q || n < 0) return fail("n is not a count");
      } else {
        double x = 0.0;
        if (std::from_chars(p, q, x).ptr != q) return fail("a real is not a number");
        sum += x;
        ++reals;
      }
      p = q;
    }
    have = static_cast<std::size_t>(end - p);
    std::memmove(buf.data(), p, have);
  }
  close(fd);
  std::printf("%.17g\n", sum);
  return 0;
}
