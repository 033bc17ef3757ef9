#include "velkarin/generator.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <random>
#include <stdexcept>

namespace velkarin {
namespace {

constexpr std::array<Workload, 5> kWorkloads = {{
    {"dense-int", 100002, 60.0, ValueDraw::kDenseInt, "integers uniform in [1, 10000]"},
    {"dense-real", 100002, 60.0, ValueDraw::kDenseReal,
     "uniform in [1, 10000] with three decimals"},
    {"few-long", 1000, 1000.0, ValueDraw::kFewLong, "integers uniform in [1, 100000]"},
    {"skewed", 100002, 200.0, ValueDraw::kSkewed,
     "integers, 99% uniform in [1, 50], the rest uniform in [10000, 100000]"},
    {"ties", 50000, 8.0, ValueDraw::kTies, "multiples of 125 uniform in [125, 40000]"},
}};

// Uniform in [lo, hi] (lo <= hi), without bias: draws below 2^64 mod r are rejected, so that
// every residue mod r has the same number of accepted draws.
std::uint64_t uniform(std::mt19937_64& rng, std::uint64_t lo, std::uint64_t hi) {
  const std::uint64_t r = hi - lo + 1;  // 0 stands for the full 2^64 range
  if (r == 0) return rng();
  const std::uint64_t reject_below = (0 - r) % r;
  std::uint64_t x = rng();
  while (x < reject_below) x = rng();
  return lo + x % r;
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, end);
}

// The value drawn for `draw`, as written in the file, appended to `out`.
void append_value(std::string& out, std::mt19937_64& rng, ValueDraw draw) {
  switch (draw) {
    case ValueDraw::kDenseInt:
      append_uint(out, uniform(rng, 1, 10000));
      return;
    case ValueDraw::kDenseReal: {
      const std::uint64_t milli = uniform(rng, 1000, 10000000);
      append_uint(out, milli / 1000);
      const auto frac = static_cast<unsigned>(milli % 1000);
      const char digits[4] = {'.', static_cast<char>('0' + frac / 100),
                              static_cast<char>('0' + frac / 10 % 10),
                              static_cast<char>('0' + frac % 10)};
      out.append(digits, sizeof digits);
      return;
    }
    case ValueDraw::kFewLong:
      append_uint(out, uniform(rng, 1, 100000));
      return;
    case ValueDraw::kSkewed:
      if (uniform(rng, 0, 99) != 0) {
        append_uint(out, uniform(rng, 1, 50));
      } else {
        append_uint(out, uniform(rng, 10000, 100000));
      }
      return;
    case ValueDraw::kTies:
      append_uint(out, 125 * uniform(rng, 1, 320));
      return;
  }
  throw std::invalid_argument("generate_test: unknown value draw");
}

}  // namespace

std::span<const Workload> workloads() {
  return kWorkloads;
}

std::optional<Workload> find_workload(std::string_view name, std::optional<std::int64_t> n,
                                      std::optional<double> f) {
  for (const Workload& w : kWorkloads) {
    if (w.name != name) continue;
    Workload out = w;
    if (n) out.n = *n;
    if (f) out.f = *f;
    return out;
  }
  return std::nullopt;
}

std::string rate_text(double f) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  (void)ec;  // 64 bytes hold the shortest form of every double
  return std::string(buf, end);
}

std::string generate_test(const Workload& w, std::uint64_t seed) {
  if (w.n < 0) throw std::invalid_argument("generate_test: n must be 0 or more");
  if (!(w.f > 0.0) || !std::isfinite(w.f)) {
    throw std::invalid_argument("generate_test: f must be positive and finite");
  }
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(static_cast<std::size_t>(w.n) * 10 + 32);
  append_uint(out, static_cast<std::uint64_t>(w.n));
  out += ' ';
  out += rate_text(w.f);
  out += '\n';
  for (std::int64_t i = 0; i < w.n; ++i) {
    append_value(out, rng, w.draw);
    out += '\n';
  }
  return out;
}

}  // namespace velkarin
