/*
 * Builds the text of a test input: a header line with the count and the rate, then one value a
 * line. A workload comes from one of two fixed tables, optionally with its count or rate replaced,
 * and generate_test checks it before writing anything. Its draw kind then picks the path:
 * append_value draws each value on its own, while append_few_values needs n to set the range. Both
 * take their randomness from one generator seeded once, so the order of the draws is part of the
 * output.
 */
#include "velkarin/generator.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

namespace velkarin {
namespace {

// The count and rate here are defaults that find_workload can replace. The ranges in the
// descriptions are repeated as literals in append_value, so the two must change together.
constexpr std::array<Workload, 5> kWorkloads = {{
    {"dense-int", 100002, 60.0, ValueDraw::kDenseInt, "integers uniform in [1, 10000]"},
    {"dense-real", 100002, 60.0, ValueDraw::kDenseReal,
     "uniform in [1, 10000] with three decimals"},
    {"few-long", 1000, 1000.0, ValueDraw::kFewLong, "integers uniform in [1, 100000]"},
    {"skewed", 100002, 200.0, ValueDraw::kSkewed,
     "integers, 99% uniform in [1, 50], the rest uniform in [10000, 100000]"},
    {"ties", 50000, 8.0, ValueDraw::kTies, "multiples of 125 uniform in [125, 40000]"},
}};

constexpr std::array<Workload, 9> kFewItemsWorkloads = {{
    {"few-1", 1, 1000.0, ValueDraw::kFewReal,
     "uniform in [v/2, 3v/2] with three decimals, v = 10^7 / n"},
    {"few-3", 3, 1000.0, ValueDraw::kFewReal,
     "uniform in [v/2, 3v/2] with three decimals, v = 10^7 / n"},
    {"few-10", 10, 1000.0, ValueDraw::kFewReal,
     "uniform in [v/2, 3v/2] with three decimals, v = 10^7 / n"},
    {"few-30", 30, 1000.0, ValueDraw::kFewReal,
     "uniform in [v/2, 3v/2] with three decimals, v = 10^7 / n"},
    {"few-100", 100, 1000.0, ValueDraw::kFewReal,
     "uniform in [v/2, 3v/2] with three decimals, v = 10^7 / n"},
    {"few-300", 300, 1000.0, ValueDraw::kFewReal,
     "uniform in [v/2, 3v/2] with three decimals, v = 10^7 / n"},
    {"few-10-int", 10, 1000.0, ValueDraw::kFewInt, "integers uniform in [v/2, 3v/2], v = 10^7 / n"},
    {"few-10-mult", 10, 1000.0, ValueDraw::kFewMultiple,
     "k * b for k = 1 ... n, b an integer near 2 * 10^7 / (n (n + 1))"},
    {"few-10-rep", 10, 1000.0, ValueDraw::kFewRepeated,
     "each one of 3 distinct integers uniform in [v/2, 3v/2], v = 10^7 / n"},
}};

// The total of the values that a few-items workload aims at.
constexpr double kFewItemsTotal = 1e7;

// Uniform in [lo, hi] (lo <= hi), without bias: draws below 2^64 mod r are rejected, so that
// every residue mod r has the same number of accepted draws.
std::uint64_t uniform(std::mt19937_64& rng, std::uint64_t lo, std::uint64_t hi) {
  const std::uint64_t r = hi - lo + 1;  // 0 stands for the full 2^64 range
  if (r == 0) return rng();
  // 0 - r wraps to 2^64 - r, which has the same remainder as 2^64 itself. For r = 10 that is 6:
  // the draws 0 to 5 are rejected, and the number left is a multiple of 10.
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

// milli / 1000, with three decimals.
void append_milli(std::string& out, std::uint64_t milli) {
  append_uint(out, milli / 1000);
  const auto frac = static_cast<unsigned>(milli % 1000);
  // Padding by hand keeps the zeros after the point: 1007 gives "1" and then ".007". The array has
  // no terminator, so it is appended by size.
  const char digits[4] = {'.', static_cast<char>('0' + frac / 100),
                          static_cast<char>('0' + frac / 10 % 10),
                          static_cast<char>('0' + frac % 10)};
  out.append(digits, sizeof digits);
}

// The value drawn for `draw`, as written in the file, appended to `out`.
void append_value(std::string& out, std::mt19937_64& rng, ValueDraw draw) {
  switch (draw) {
    case ValueDraw::kDenseInt:
      append_uint(out, uniform(rng, 1, 10000));
      return;
    case ValueDraw::kDenseReal:
      // Drawn in thousandths, so 1000 is written as 1.000 and 10000000 as 10000.000.
      append_milli(out, uniform(rng, 1000, 10000000));
      return;
    case ValueDraw::kFewLong:
      append_uint(out, uniform(rng, 1, 100000));
      return;
    case ValueDraw::kSkewed:
      // One outcome in 100 takes the high range. Each value uses up two calls of uniform, so
      // reordering them changes the text that a seed gives.
      if (uniform(rng, 0, 99) != 0) {
        append_uint(out, uniform(rng, 1, 50));
      } else {
        append_uint(out, uniform(rng, 10000, 100000));
      }
      return;
    case ValueDraw::kTies:
      append_uint(out, 125 * uniform(rng, 1, 320));
      return;
    case ValueDraw::kFewReal:
    case ValueDraw::kFewInt:
    case ValueDraw::kFewMultiple:
    case ValueDraw::kFewRepeated:
      break;  // drawn by append_few_values, which knows n
  }
  throw std::invalid_argument("generate_test: unknown value draw");
}

// [v / 2, 3v / 2] as whole numbers of `unit`, v = total / n, at least [1, 1].
std::pair<std::uint64_t, std::uint64_t> near(double total, std::int64_t n, double unit) {
  // With total 10^7, n = 10 and unit 0.001, v is 10^9 and the range is [500000000, 1500000000],
  // which append_milli writes as 500000.000 to 1500000.000. n must not be 0.
  const double v = total / static_cast<double>(n) / unit;
  // Both ends round inwards, and the floor of 1 keeps values positive when n is large: v = 0.25
  // gives [1, 1] instead of an upper end of 0.
  const auto lo = static_cast<std::uint64_t>(std::max(1.0, std::ceil(v / 2.0)));
  const auto hi = static_cast<std::uint64_t>(std::max(1.0, std::floor(1.5 * v)));
  return {lo, std::max(lo, hi)};
}

// The n values of a few-items workload, one a line, appended to `out`.
void append_few_values(std::string& out, std::mt19937_64& rng, const Workload& w) {
  const std::int64_t n = w.n;
  // Returns before near would divide by n.
  if (n == 0) return;
  switch (w.draw) {
    case ValueDraw::kFewReal: {
      const auto [lo, hi] = near(kFewItemsTotal, n, 0.001);
      for (std::int64_t i = 0; i < n; ++i) {
        append_milli(out, uniform(rng, lo, hi));
        out += '\n';
      }
      return;
    }
    case ValueDraw::kFewInt: {
      const auto [lo, hi] = near(kFewItemsTotal, n, 1.0);
      for (std::int64_t i = 0; i < n; ++i) {
        append_uint(out, uniform(rng, lo, hi));
        out += '\n';
      }
      return;
    }
    case ValueDraw::kFewMultiple: {
      // k = 1 ... n sum to n (n + 1) / 2.
      const auto [lo, hi] = near(2.0 * kFewItemsTotal / static_cast<double>(n + 1), n, 1.0);
      // Drawn once and shared by all n values. For n = 10 the range is [90910, 272727], and the
      // values b, 2b, ... 10b sum to 55b.
      const std::uint64_t b = uniform(rng, lo, hi);
      for (std::int64_t k = 1; k <= n; ++k) {
        append_uint(out, static_cast<std::uint64_t>(k) * b);
        out += '\n';
      }
      return;
    }
    case ValueDraw::kFewRepeated: {
      const auto [lo, hi] = near(kFewItemsTotal, n, 1.0);
      std::array<std::uint64_t, 3> pool{};
      // The search covers just the picks before j and returns j when the new one differs from
      // them. A range of one or two values accepts repeats, as the retry could otherwise never
      // end.
      for (auto j = pool.begin(); j != pool.end(); ++j) {
        // Distinct, where the range holds three values.
        do {
          *j = uniform(rng, lo, hi);
        } while (hi - lo >= 2 && std::find(pool.begin(), j, *j) != j);
      }
      for (std::int64_t i = 0; i < n; ++i) {
        append_uint(out, pool[uniform(rng, 0, pool.size() - 1)]);
        out += '\n';
      }
      return;
    }
    default:
      throw std::invalid_argument("generate_test: not a few-items draw");
  }
}

// Must name the same draws that append_few_values handles: one left out here would go to
// append_value, which throws for it.
bool is_few_items(ValueDraw draw) {
  return draw == ValueDraw::kFewReal || draw == ValueDraw::kFewInt ||
         draw == ValueDraw::kFewMultiple || draw == ValueDraw::kFewRepeated;
}

}  // namespace

std::span<const Workload> workloads() {
  return kWorkloads;
}

std::span<const Workload> few_items_workloads() {
  return kFewItemsWorkloads;
}

// Returns a changed copy, so the table entry keeps its defaults. The replacements are not checked
// here; generate_test does that.
std::optional<Workload> find_workload(std::string_view name, std::optional<std::int64_t> n,
                                      std::optional<double> f) {
  for (const std::span<const Workload> list : {workloads(), few_items_workloads()}) {
    for (const Workload& w : list) {
      if (w.name != name) continue;
      Workload out = w;
      if (n) out.n = *n;
      if (f) out.f = *f;
      return out;
    }
  }
  return std::nullopt;
}

// to_chars without a precision gives the shortest text that reads back as the same double,
// whatever the locale: 60.0 becomes "60".
std::string rate_text(double f) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  (void)ec;  // 64 bytes hold the shortest form of every double
  return std::string(buf, end);
}

std::string generate_test(const Workload& w, std::uint64_t seed) {
  if (w.n < 0) throw std::invalid_argument("generate_test: n must be 0 or more");
  // The negated comparison also refuses NaN; infinity passes it and needs the second test.
  if (!(w.f > 0.0) || !std::isfinite(w.f)) {
    throw std::invalid_argument("generate_test: f must be positive and finite");
  }
  std::mt19937_64 rng(seed);
  std::string out;
  // Ten bytes a value is only an estimate, and the string still grows for longer ones. n must
  // already be known not to be negative, or the cast would ask for a huge size.
  out.reserve(static_cast<std::size_t>(w.n) * 10 + 32);
  append_uint(out, static_cast<std::uint64_t>(w.n));
  out += ' ';
  out += rate_text(w.f);
  out += '\n';
  if (is_few_items(w.draw)) {
    append_few_values(out, rng, w);
    return out;
  }
  for (std::int64_t i = 0; i < w.n; ++i) {
    append_value(out, rng, w.draw);
    out += '\n';
  }
  return out;
}

}  // namespace velkarin
