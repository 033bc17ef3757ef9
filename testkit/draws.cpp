/*
 * Turns 64-bit generator output into unbiased whole numbers in a range, and full-range draws into
 * doubles.
 */
#include "testkit/draws.hpp"

namespace velkarin::testkit {

std::uint64_t SeededDraws::uniform(std::uint64_t lo, std::uint64_t hi) {
  const std::uint64_t r = hi - lo + 1;  // 0 stands for the full 2^64 range
  if (r == 0) return rng_();
  // Unsigned wraparound makes this 2^64 mod r: 6 for r = 10, 0 for a power of two.
  const std::uint64_t reject_below = (0 - r) % r;
  std::uint64_t x = rng_();
  while (x < reject_below) x = rng_();
  return lo + x % r;
}

double SeededDraws::real(double lo, double hi) {
  return uniform_real(*this, lo, hi);
}

double uniform_real(DrawSource& draws, double lo, double hi) {
  const std::uint64_t top = draws.uniform(0, UINT64_MAX) >> 11;
  return lo + (hi - lo) * static_cast<double>(top) * 0x1p-53;
}

}  // namespace velkarin::testkit
