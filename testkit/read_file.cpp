/*
 * Reads a file in binary mode, 64 KiB at a time, into one string, and turns a failed open or read
 * into an InputError.
 */
#include "testkit/read_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "velkarin/escape.hpp"
#include "velkarin/reader.hpp"

namespace velkarin::testkit {

std::string read_file(const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) {
    // Saved first, since building the message may itself change errno.
    const int error = errno;
    throw InputError(escaped_name(path) + ": cannot open: " + std::strerror(error));
  }
  std::string text;
  char buf[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, file.get())) > 0) text.append(buf, got);
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  if (std::ferror(file.get())) {
    const int error = errno;
    throw InputError(escaped_name(path) + ": cannot read: " + std::strerror(error));
  }
  return text;
}

}  // namespace velkarin::testkit
