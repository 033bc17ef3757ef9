// Reading a whole small file into memory, for the benchmark (which reads the programs' output
// with it) and the tests.
#pragma once

#include <string>

namespace velkarin::testkit {

// Returns the whole content of the small file at `path`; `path` also names it in messages. Throws
// velkarin::InputError, whose what() is "<path>: cannot open: <reason>" or "<path>: cannot read:
// <reason>", with the path as escaped_name() shows it.
std::string read_file(const std::string& path);

}  // namespace velkarin::testkit
