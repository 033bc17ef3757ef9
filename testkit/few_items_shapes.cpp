#include "testkit/few_items_shapes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace velkarin::testkit {
namespace {

// The units a value is drawn in, as thousandths.
constexpr std::uint64_t kWhole = 1000;
constexpr std::uint64_t kThousandth = 1;

// The largest v taken: 3v / 2 in thousandths stays far below 2^53, where every value is exact.
constexpr double kMaxScale = 0x1p40;

struct Range {
  std::uint64_t lo = 1;
  std::uint64_t hi = 1;
};

// [w / 2, 3w / 2] as whole numbers, w = v / unit, at least [1, 1].
Range near(double v, double unit) {
  const double w = v / unit;
  const auto lo = static_cast<std::uint64_t>(std::max(1.0, std::ceil(w / 2.0)));
  const auto hi = static_cast<std::uint64_t>(std::max(1.0, std::floor(1.5 * w)));
  return {lo, std::max(lo, hi)};
}

std::uint64_t draw(DrawSource& draws, Range r) {
  return draws.uniform(r.lo, r.hi);
}

// A value near v in `unit` (kWhole or kThousandth), written whole or with three decimals.
FileValue near_value(DrawSource& draws, double v, std::uint64_t unit) {
  if (unit == kWhole) return {draw(draws, near(v, 1.0)) * kWhole, false};
  return {draw(draws, near(v, 0.001)), true};
}

// The whole number of `unit` that k times the base b comes to, as a value.
FileValue multiple(std::uint64_t k, std::uint64_t b, std::uint64_t unit) {
  return {k * b * unit, unit != kWhole};
}

// The power of ten nearest v on a log scale, 0.001 at least: 10^j for the smallest j with
// v < 10^(j + 1/2).
FileValue power_of_ten_near(double v) {
  const double thousandths = v * 1000.0;
  const double root_ten = std::sqrt(10.0);
  std::uint64_t p = 1;
  while (thousandths / static_cast<double>(p) >= root_ten) p *= 10;
  return {p, p < kWhole};
}

// Three whole numbers near v, distinct where the range holds three. A value already taken is
// drawn again; a source that keeps repeating itself (a fuzzer's bytes run out) gets, after many
// tries, the smallest value not yet taken.
std::array<std::uint64_t, 3> three_distinct(DrawSource& draws, double v) {
  const Range r = near(v, 1.0);
  std::array<std::uint64_t, 3> pool{};
  for (auto j = pool.begin(); j != pool.end(); ++j) {
    const auto taken = [&](std::uint64_t x) { return std::find(pool.begin(), j, x) != j; };
    int tries = 0;
    do {
      *j = draw(draws, r);
    } while (r.hi - r.lo >= 2 && taken(*j) && ++tries < 1000);
    if (r.hi - r.lo >= 2) {
      for (std::uint64_t x = r.lo; taken(*j); ++x) *j = x;
    }
  }
  return pool;
}

}  // namespace

const char* shape_name(FewItemsShape shape) {
  switch (shape) {
    case FewItemsShape::kThreeDecimals:
      return "three decimals";
    case FewItemsShape::kIntegers:
      return "integers";
    case FewItemsShape::kMultiplesInOrder:
      return "multiples of one base, in order";
    case FewItemsShape::kMultiples:
      return "multiples of one base";
    case FewItemsShape::kThreeIntegersRepeated:
      return "three integers repeated";
    case FewItemsShape::kRepeated:
      return "a few values repeated";
    case FewItemsShape::kThousandthApart:
      return "values a thousandth apart";
    case FewItemsShape::kSingle:
      return "a single item";
    case FewItemsShape::kDominant:
      return "one dominant value";
  }
  return "an unknown shape";
}

void FileValue::append_to(std::string& out) const {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, thousandths / 1000);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, end);
  if (!decimals) return;
  const auto frac = static_cast<unsigned>(thousandths % 1000);
  const char digits[4] = {'.', static_cast<char>('0' + frac / 100),
                          static_cast<char>('0' + frac / 10 % 10),
                          static_cast<char>('0' + frac % 10)};
  out.append(digits, sizeof digits);
}

std::string FileValue::text() const {
  std::string out;
  append_to(out);
  return out;
}

double FileValue::number() const {
  // One rounding: the thousandths are exact as a double, and the quotient is the double nearest
  // the decimal, as the reader's parse gives it.
  return static_cast<double>(thousandths) / 1000.0;
}

void draw_few_items(FewItemsShape shape, std::size_t n, double v, DrawSource& draws,
                    const std::function<void(const FileValue&)>& take) {
  if (n == 0) return;
  if (!(v > 0.0) || !(v <= kMaxScale)) {
    throw std::invalid_argument("draw_few_items: the scale v must be positive, at most 2^40");
  }
  if (shape == FewItemsShape::kSingle && n != 1) {
    throw std::invalid_argument("draw_few_items: a single item takes n = 1");
  }
  const auto count = static_cast<std::uint64_t>(n);
  const double base_scale = 2.0 * v / static_cast<double>(count + 1);
  switch (shape) {
    case FewItemsShape::kThreeDecimals:
      for (std::size_t i = 0; i < n; ++i) take(near_value(draws, v, kThousandth));
      return;
    case FewItemsShape::kIntegers:
      for (std::size_t i = 0; i < n; ++i) take(near_value(draws, v, kWhole));
      return;
    case FewItemsShape::kMultiplesInOrder: {
      const std::uint64_t b = draw(draws, near(base_scale, 1.0));
      for (std::uint64_t k = 1; k <= count; ++k) take(multiple(k, b, kWhole));
      return;
    }
    case FewItemsShape::kMultiples: {
      const std::uint64_t unit = draws.uniform(0, 1) == 0 ? kWhole : kThousandth;
      const std::uint64_t b = draw(draws, near(base_scale, unit == kWhole ? 1.0 : 0.001));
      const std::uint64_t order = draws.uniform(0, 2);  // in order, drawn, one in three drawn
      for (std::uint64_t k = 1; k <= count; ++k) {
        const bool drawn = order == 1 || (order == 2 && draws.uniform(0, 2) == 0);
        take(multiple(drawn ? draws.uniform(1, count) : k, b, unit));
      }
      return;
    }
    case FewItemsShape::kThreeIntegersRepeated: {
      const std::array<std::uint64_t, 3> pool = three_distinct(draws, v);
      for (std::size_t i = 0; i < n; ++i) take(multiple(1, pool[draws.uniform(0, 2)], kWhole));
      return;
    }
    case FewItemsShape::kRepeated: {
      std::array<FileValue, 3> pool{};
      const std::uint64_t m = draws.uniform(1, 3);
      for (std::uint64_t j = 0; j < m; ++j) {
        pool[j] = near_value(draws, v, draws.uniform(0, 1) == 0 ? kWhole : kThousandth);
      }
      for (std::size_t i = 0; i < n; ++i) take(pool[draws.uniform(0, m - 1)]);
      return;
    }
    case FewItemsShape::kThousandthApart: {
      const std::uint64_t x = draw(draws, near(v, 0.001));
      for (std::size_t i = 0; i < n; ++i) take({x + draws.uniform(0, 3), true});
      return;
    }
    case FewItemsShape::kSingle:
      switch (draws.uniform(0, 2)) {
        case 0:
          take(near_value(draws, v, kThousandth));
          return;
        case 1:
          take(near_value(draws, v, kWhole));
          return;
        default:
          take(power_of_ten_near(v));
          return;
      }
    case FewItemsShape::kDominant:
      take(near_value(draws, std::min(v * static_cast<double>(count), kMaxScale), kThousandth));
      for (std::size_t i = 1; i < n; ++i) take(near_value(draws, v * 1e-5, kThousandth));
      return;
  }
  throw std::invalid_argument("draw_few_items: unknown shape");
}

std::vector<FileValue> few_items_values(FewItemsShape shape, std::size_t n, double v,
                                        DrawSource& draws) {
  std::vector<FileValue> values;
  values.reserve(shape == FewItemsShape::kSingle ? 1 : n);
  draw_few_items(shape, n, v, draws, [&](const FileValue& x) { values.push_back(x); });
  return values;
}

}  // namespace velkarin::testkit
