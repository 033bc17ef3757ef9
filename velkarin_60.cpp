// velkarin_60: reads the test "velkarin.19.in" from the current directory and prints the smallest
// step-length cost that the threshold sweep finds, with 15 significant digits.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "velkarin/fast_sweep.hpp"
#include "velkarin/reader.hpp"
#include "velkarin/reference_sweep.hpp"
#include "velkarin/result_line.hpp"

namespace {

constexpr const char* kTestFile = "velkarin.19.in";

#ifdef VELKARIN_REFERENCE_SWEEP
constexpr auto kSweep = &velkarin::reference_sweep;
#else
constexpr auto kSweep = &velkarin::fast_sweep;
#endif

int fail(const char* what) {
  std::fprintf(stderr, "velkarin_60: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  std::string line;
  try {
    const velkarin::Test test = velkarin::read_test_file(kTestFile);
    line = velkarin::result_line(kSweep(test));
  } catch (const velkarin::InputError& e) {
    return fail(e.what());
  } catch (const std::bad_alloc&) {
    // The reader reports its own; this is the sweep's.
    return fail("out of memory while solving the test");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return fail("cannot write the result to standard output");
  }
  return 0;
}
