// Doubles for the tests of bounds and ways: a neighbour up or down, a value shown by name, and
// values drawn where roundings are tight (mantissas of all zeros or all ones but the last few).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "describe.hpp"

namespace velkarin::testing {

inline double up(double x) {
  return std::nextafter(x, std::numeric_limits<double>::infinity());
}
inline double down(double x) {
  return std::nextafter(x, 0.0);
}

inline std::string show(const char* name, double x) {
  return std::string(name) + " " + describe(x) + " ";
}
inline std::string show(const char* name, std::int64_t x) {
  return std::string(name) + " " + std::to_string(x) + " ";
}

// 52 mantissa bits, all zeros or all ones but the last few, or random.
inline std::uint64_t tight_mantissa(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return rng() % 16;
    case 1:
      return (std::uint64_t{1} << 52) - 1 - rng() % 16;
    default:
      return rng() >> 12;
  }
}

inline double with_mantissa(std::uint64_t mantissa, int e) {
  return std::ldexp(1.0 + static_cast<double>(mantissa) * 0x1p-52, e);
}

}  // namespace velkarin::testing
