// velkarin_reader_only: the program's reader alone, for the benchmark's reading rows. It reads
// velkarin.19.in from the current directory with read_test_file and prints f plus the sum of the
// values it holds, without solving the test.
#include <cstdio>
#include <exception>

#include "velkarin/reader.hpp"

int main() {
  try {
    const velkarin::Test test = velkarin::read_test_file("velkarin.19.in");
    double sum = test.f;
    for (const double x : test.a) sum += x;
    std::printf("%.17g\n", sum);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkarin_reader_only: %s\n", e.what());
    return 1;
  }
  return 0;
}
