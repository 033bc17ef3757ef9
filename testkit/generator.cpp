/*
 * Turns a workload and a seed into the text of a test. A row comes from one of five constant
 * tables, usually by find_workload, which copies it and may replace its n and f. generate_test
 * checks n and f, writes the header line and then takes one of three routes by the row's draw: a
 * few-items shape, multiples of one shared factor, or values drawn one by one in append_value. A
 * single SeededDraws feeds the chosen route, so adding, dropping or reordering draws changes the
 * text that a seed gives.
 */
#include "testkit/generator.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "testkit/coinciding_shapes.hpp"
#include "testkit/draws.hpp"
#include "testkit/few_items_shapes.hpp"

namespace velkarin::testkit {
namespace {

// The last text of a row only describes the draw. The ranges themselves stand in append_value, so
// a changed range must be changed in both places.
constexpr std::array<Workload, 5> kWorkloads = {{
    {"dense-int", 100002, 60.0, ValueDraw::kDenseInt, "integers uniform in [1, 10000]"},
    {"dense-real", 100002, 60.0, ValueDraw::kDenseReal,
     "uniform in [1, 10000] with three decimals"},
    {"few-long", 1000, 1000.0, ValueDraw::kFewLong, "integers uniform in [1, 100000]"},
    {"skewed", 100002, 200.0, ValueDraw::kSkewed,
     "integers, 99% uniform in [1, 50], the rest uniform in [10000, 100000]"},
    {"ties", 50000, 8.0, ValueDraw::kTies, "multiples of 125 uniform in [125, 40000]"},
}};

// The v of these texts is computed from n in append_few_values, so replacing n moves the values
// too: n = 10 gives v = 10^6, n = 100 gives v = 10^5.
constexpr std::array<Workload, 10> kFewItemsWorkloads = {{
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
    {"few-3-dominant", 3, 1000.0, ValueDraw::kFewDominant,
     "one uniform in [n v/2, 3n v/2], the others in [v'/2, 3v'/2], with three decimals, v = 10^7 "
     "/ n, v' = v / 10^5"},
}};

constexpr std::array<Workload, 4> kCoincidingWorkloads = {{
    {"factor-4", 4, 919915.0, ValueDraw::kFactor,
     "k * g, k uniform in [5, 20], one g uniform in [101, 999] and no multiple of 125"},
    {"factor-3", 3, 2497502.0, ValueDraw::kFactorInOrder,
     "k * g for k = 1 ... n, one g uniform in [101, 9999] and no multiple of 125"},
    {"clustered", 100000, 1.2, ValueDraw::kClustered,
     "uniform in [100000, 100500] with three decimals"},
    {"clustered-narrow", 10000, 12.0, ValueDraw::kClusteredNarrow,
     "uniform in [100000, 100010] with three decimals"},
}};

// The trailing number is the width that append_value reads. At 1e-6 the range spans 10 units, or
// 10001 values at three decimals, so 20000 or 100000 draws must repeat some of them.
constexpr std::array<Workload, 9> kClusteredWidthWorkloads = {{
    {"width-6-4097", 4097, 20.0, ValueDraw::kClusteredWidth,
     "uniform in [10^7, 10^7 (1 + 10^-6)] with three decimals", 1e-6},
    {"width-6-20000", 20000, 3.0, ValueDraw::kClusteredWidth,
     "uniform in [10^7, 10^7 (1 + 10^-6)] with three decimals", 1e-6},
    {"width-6-100000", 100000, 1.2, ValueDraw::kClusteredWidth,
     "uniform in [10^7, 10^7 (1 + 10^-6)] with three decimals", 1e-6},
    {"width-4-4097", 4097, 20.0, ValueDraw::kClusteredWidth,
     "uniform in [10^7, 10^7 (1 + 10^-4)] with three decimals", 1e-4},
    {"width-4-20000", 20000, 3.0, ValueDraw::kClusteredWidth,
     "uniform in [10^7, 10^7 (1 + 10^-4)] with three decimals", 1e-4},
    {"width-4-100000", 100000, 1.2, ValueDraw::kClusteredWidth,
     "uniform in [10^7, 10^7 (1 + 10^-4)] with three decimals", 1e-4},
    {"width-2-4097", 4097, 20.0, ValueDraw::kClusteredWidth,
     "uniform in [10^7, 10^7 (1 + 10^-2)] with three decimals", 1e-2},
    {"width-2-20000", 20000, 3.0, ValueDraw::kClusteredWidth,
     "uniform in [10^7, 10^7 (1 + 10^-2)] with three decimals", 1e-2},
    {"width-2-100000", 100000, 1.2, ValueDraw::kClusteredWidth,
     "uniform in [10^7, 10^7 (1 + 10^-2)] with three decimals", 1e-2},
}};

constexpr const char* kWideReals = "uniform in [1, 100000] with three decimals";
constexpr const char* kWideInts = "integers uniform in [1, 100000]";
constexpr std::array<Workload, 11> kManyItemsWorkloads = {{
    {"many-5-200", 100000, 200.0, ValueDraw::kWideReal, kWideReals},
    {"many-5-2000", 100000, 2000.0, ValueDraw::kWideReal, kWideReals},
    {"many-5-6000", 100000, 6000.0, ValueDraw::kWideReal, kWideReals},
    {"many-6-20", 1000000, 20.0, ValueDraw::kWideReal, kWideReals},
    {"many-6-200", 1000000, 200.0, ValueDraw::kWideReal, kWideReals},
    {"many-6-600", 1000000, 600.0, ValueDraw::kWideReal, kWideReals},
    {"many-7-2", 10000000, 2.0, ValueDraw::kWideReal, kWideReals},
    {"many-7-20", 10000000, 20.0, ValueDraw::kWideReal, kWideReals},
    {"many-7-60", 10000000, 60.0, ValueDraw::kWideReal, kWideReals},
    {"many-int-5-2000", 100000, 2000.0, ValueDraw::kFewLong, kWideInts},
    {"many-int-6-200", 1000000, 200.0, ValueDraw::kFewLong, kWideInts},
}};

// The centre of the clustered family, as the file holds it, in thousandths.
constexpr std::uint64_t kClusteredCentreMilli = 10000000000;

// The total of the values that a few-items workload aims at.
constexpr double kFewItemsTotal = 1e7;

// std::to_chars ignores the locale and writes no terminating null, so the digits are appended by
// their end pointer.
void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, end);
}

// milli / 1000, with three decimals.
void append_milli(std::string& out, std::uint64_t milli) {
  FileValue{milli, true}.append_to(out);
}

// The value drawn for `draw`, as written in the file, appended to `out`.
void append_value(std::string& out, SeededDraws& draws, ValueDraw draw, double width) {
  // Ranges passed to append_milli are in thousandths: 1000 to 10000000 stands for 1.000 to
  // 10000.000. The switch has no default, so a compiler can warn when a new draw is left out.
  switch (draw) {
    case ValueDraw::kDenseInt:
      append_uint(out, draws.uniform(1, 10000));
      return;
    case ValueDraw::kDenseReal:
      append_milli(out, draws.uniform(1000, 10000000));
      return;
    case ValueDraw::kFewLong:
      append_uint(out, draws.uniform(1, 100000));
      return;
    case ValueDraw::kWideReal:
      append_milli(out, draws.uniform(1000, 100000000));
      return;
    case ValueDraw::kSkewed:
      // One outcome in the hundred from 0 to 99 picks the high range. Each skewed value thus takes
      // two draws, first the choice and then the number.
      if (draws.uniform(0, 99) != 0) {
        append_uint(out, draws.uniform(1, 50));
      } else {
        append_uint(out, draws.uniform(10000, 100000));
      }
      return;
    case ValueDraw::kTies:
      // The factor runs from 1 to 320, which gives 125 to 40000.
      append_uint(out, 125 * draws.uniform(1, 320));
      return;
    case ValueDraw::kClustered:
      append_milli(out, draws.uniform(100000000, 100500000));
      return;
    case ValueDraw::kClusteredNarrow:
      append_milli(out, draws.uniform(100000000, 100010000));
      return;
    case ValueDraw::kClusteredWidth:
      // The upper end is the centre plus width times the centre: at width 1e-6 that adds 10000
      // thousandths, so values run from 10000000.000 to 10000010.000. A width of 0 leaves the
      // centre as the one possible value.
      append_milli(out, draws.uniform(kClusteredCentreMilli,
                                      kClusteredCentreMilli +
                                          static_cast<std::uint64_t>(
                                              width * static_cast<double>(kClusteredCentreMilli))));
      return;
    case ValueDraw::kFactor:
    case ValueDraw::kFactorInOrder:
      break;  // drawn with their one factor by generate_test
    case ValueDraw::kFewReal:
    case ValueDraw::kFewInt:
    case ValueDraw::kFewMultiple:
    case ValueDraw::kFewRepeated:
    case ValueDraw::kFewDominant:
      break;  // drawn in their shapes by append_few_values
  }
  // Reached by the draws that break above and by values outside the enumeration. generate_test
  // sends the former elsewhere before it calls this function.
  throw std::invalid_argument("generate_test: unknown value draw");
}

// The shape a few-items draw takes its values in; nullopt for the other draws.
std::optional<FewItemsShape> few_items_shape(ValueDraw draw) {
  // An empty result is what sends generate_test on to its other routes, so a new few-items draw
  // needs a case here or it ends in the exception of append_value.
  switch (draw) {
    case ValueDraw::kFewReal:
      return FewItemsShape::kThreeDecimals;
    case ValueDraw::kFewInt:
      return FewItemsShape::kIntegers;
    case ValueDraw::kFewMultiple:
      return FewItemsShape::kMultiplesInOrder;
    case ValueDraw::kFewRepeated:
      return FewItemsShape::kThreeIntegersRepeated;
    case ValueDraw::kFewDominant:
      return FewItemsShape::kDominant;
    default:
      return std::nullopt;
  }
}

// The n values of a few-items workload, near v = 10^7 / n, one a line, appended to `out`.
void append_few_values(std::string& out, SeededDraws& draws, FewItemsShape shape,
                       const Workload& w) {
  // Without this return, n = 0 would divide by zero below and make v infinite.
  if (w.n == 0) return;
  const double v = kFewItemsTotal / static_cast<double>(w.n);
  draw_few_items(shape, static_cast<std::size_t>(w.n), v, draws, [&](const FileValue& x) {
    x.append_to(out);
    out += '\n';
  });
}

}  // namespace

// The span views a constant of static storage, so it stays valid for the whole run; the same holds
// for the four functions below.
std::span<const Workload> workloads() {
  return kWorkloads;
}

std::span<const Workload> few_items_workloads() {
  return kFewItemsWorkloads;
}

std::span<const Workload> coinciding_workloads() {
  return kCoincidingWorkloads;
}

std::span<const Workload> clustered_width_workloads() {
  return kClusteredWidthWorkloads;
}

std::span<const Workload> many_items_workloads() {
  return kManyItemsWorkloads;
}

std::vector<Workload> all_workloads() {
  std::vector<Workload> all;
  for (const std::span<const Workload> list :
       {workloads(), few_items_workloads(), coinciding_workloads(), clustered_width_workloads(),
        many_items_workloads()}) {
    all.insert(all.end(), list.begin(), list.end());
  }
  return all;
}

// Only the exact name matches, and the copy keeps that name when n or f is replaced. The
// replacements are not checked here; generate_test rejects bad ones. The copy's string views point
// at literals, so they outlive the temporary list.
std::optional<Workload> find_workload(std::string_view name, std::optional<std::int64_t> n,
                                      std::optional<double> f) {
  for (const Workload& w : all_workloads()) {
    if (w.name != name) continue;
    Workload out = w;
    if (n) out.n = *n;
    if (f) out.f = *f;
    return out;
  }
  return std::nullopt;
}

// With no format given, std::to_chars picks the shorter of fixed and scientific notation, and
// fixed on a tie: 60.0 becomes 60, but 100000.0 becomes 1e+05.
std::string rate_text(double f) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  (void)ec;  // 64 bytes hold the shortest form of every double
  return std::string(buf, end);
}

std::string generate_test(const Workload& w, std::uint64_t seed) {
  // Must come before the casts of n to unsigned types below, where a negative n would turn into a
  // huge size.
  if (w.n < 0) throw std::invalid_argument("generate_test: n must be 0 or more");
  // Written as a negated comparison so that NaN, which compares false with everything, is rejected
  // too.
  if (!(w.f > 0.0) || !std::isfinite(w.f)) {
    throw std::invalid_argument("generate_test: f must be positive and finite");
  }
  SeededDraws draws(seed);
  std::string out;
  // An estimate to save reallocations, not a limit: a line such as 10000000.123 takes 13 bytes,
  // and the string then grows by itself.
  out.reserve(static_cast<std::size_t>(w.n) * 10 + 32);
  append_uint(out, static_cast<std::uint64_t>(w.n));
  out += ' ';
  out += rate_text(w.f);
  out += '\n';
  if (const std::optional<FewItemsShape> shape = few_items_shape(w.draw)) {
    append_few_values(out, draws, *shape, w);
    return out;
  }
  if (w.draw == ValueDraw::kFactor || w.draw == ValueDraw::kFactorInOrder) {
    const bool in_order = w.draw == ValueDraw::kFactorInOrder;
    // Drawn once, ahead of the loop, so that every value shares it.
    const std::uint64_t g = draw_shared_factor(draws, in_order ? 9999 : 999);
    for (std::int64_t i = 0; i < w.n; ++i) {
      // In order, k is the line's number and takes no draw: g = 101 and n = 3 give 101, 202, 303.
      // Otherwise k is drawn for each line and may repeat.
      const std::uint64_t k = in_order ? static_cast<std::uint64_t>(i) + 1 : draws.uniform(5, 20);
      append_uint(out, k * g);
      out += '\n';
    }
    return out;
  }
  for (std::int64_t i = 0; i < w.n; ++i) {
    append_value(out, draws, w.draw, w.width);
    out += '\n';
  }
  return out;
}

}  // namespace velkarin::testkit
