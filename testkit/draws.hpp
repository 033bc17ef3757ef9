// Sources of random draws for the test generator, the tests and the fuzz target.
//
// Whatever draws values for a test asks a DrawSource for whole numbers in a range. The seeded
// source maps a std::mt19937_64 to ranges by its own rule (the standard distributions are
// implementation-defined), so that a seed gives the same draws on every platform and with every
// standard library; the fuzz target's source takes its draws from the fuzzer's bytes.
#pragma once

#include <cstdint>
#include <random>

namespace velkarin::testkit {

class DrawSource {
 public:
  virtual ~DrawSource() = default;
  // A whole number in [lo, hi] (lo <= hi); [0, 2^64 - 1] is a valid range.
  virtual std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) = 0;
};

// Draws from a std::mt19937_64 seeded with `seed`.
class SeededDraws final : public DrawSource {
 public:
  explicit SeededDraws(std::uint64_t seed) : rng_(seed) {}

  // Uniform, without bias: draws below 2^64 mod r (r = hi - lo + 1) are rejected, so that every
  // residue mod r has the same number of accepted draws.
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) override;

  // uniform_real(*this, lo, hi).
  double real(double lo, double hi);

 private:
  std::mt19937_64 rng_;
};

// Uniform in [lo, hi): lo + (hi - lo) * u for u a multiple of 2^-53 in [0, 1), from the top 53
// bits of one draw of the full range.
double uniform_real(DrawSource& draws, double lo, double hi);

}  // namespace velkarin::testkit
