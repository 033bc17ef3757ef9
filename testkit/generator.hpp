// Seeded test generator: the same arguments always give the same test, byte for byte.
//
// A workload names a size n, a rate f and a way to draw the values. The values are drawn from
// SeededDraws on the seed (a std::mt19937_64 with its own mapping to ranges; the standard
// distributions are implementation-defined), and are written as the file holds them, before the
// reader divides them by 1000; the few-items workloads draw theirs in the shapes of
// few_items_shapes.hpp. So a workload, a seed and the overrides fix the text on every platform
// and with every standard library. The benchmark and the tools use it; the program does not.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkarin::testkit {

// How a workload draws its values (as written in the file).
enum class ValueDraw {
  kDenseInt,   // integers uniform in [1, 10000]
  kDenseReal,  // uniform in [1, 10000] with three decimals, 1234.567
  kFewLong,    // integers uniform in [1, 100000]
  kSkewed,     // integers: 99 in 100 uniform in [1, 50], the others uniform in [10000, 100000]
  kTies,       // multiples of 125 uniform in [125, 40000]
  // Few items with large counts, about 10^7 steps in all at f = 1000: with v = 10^7 / n,
  kFewReal,      // uniform in [v / 2, 3v / 2] with three decimals
  kFewInt,       // integers uniform in [v / 2, 3v / 2]
  kFewMultiple,  // k * b for k = 1 ... n, the integer base b uniform in [v' / 2, 3v' / 2] with
                 // v' = 2 * 10^7 / (n * (n + 1)), so that the values sum to about 10^7
  kFewRepeated,  // each one of 3 distinct integers uniform in [v / 2, 3v / 2]
  kFewDominant,  // one uniform in [n v / 2, 3 n v / 2] with three decimals, nearly every step of
                 // the test, the others in [v' / 2, 3v' / 2] with v' = v / 10^5
  // Values that share a factor g which is no binary fraction once divided by 1000 (g is no
  // multiple of 125), so that at t near g / (1000 j) every item has a threshold and these
  // coincide to within a few ulps:
  kFactor,         // k * g, k uniform in [5, 20], g uniform in [101, 999]
  kFactorInOrder,  // k * g for k = 1 ... n, g uniform in [101, 9999]
  // Clustered values, all within a narrow range: with three decimals uniform in
  kClustered,        // [100000, 100500], within 0.5%
  kClusteredNarrow,  // [100000, 100010]
  kClusteredWidth,   // [10^7, 10^7 (1 + width)], the workload's relative width
  kWideReal,         // uniform in [1, 100000] with three decimals
};

struct Workload {
  std::string_view name;
  std::int64_t n = 0;  // number of values
  double f = 0.0;      // the rate
  ValueDraw draw = ValueDraw::kDenseInt;
  std::string_view values;  // how the values are drawn, in words
  double width = 0.0;       // kClusteredWidth: the values' relative width
};

// The named workloads, in a fixed order: the ones the benchmark runs by default.
std::span<const Workload> workloads();

// The few-items family (few-1 ... few-300, few-10-int, few-10-mult, few-10-rep, few-3-dominant), in
// a fixed order: few items with counts near 10^7 / n each.
std::span<const Workload> few_items_workloads();

// The family of shapes where thresholds coincide or values cluster (factor-4, factor-3,
// clustered, clustered-narrow), in a fixed order.
std::span<const Workload> coinciding_workloads();

// The clustered family at relative widths 10^-6, 10^-4 and 10^-2, each at n = 4097, f = 20;
// n = 20000, f = 3; and n = 10^5, f = 1.2, in a fixed order: few steps of the counts across the
// items, where the staircase takes the sweep.
std::span<const Workload> clustered_width_workloads();

// Many items with many thresholds each: n = 10^5, 10^6 and 10^7 values, reals in [1, 100000]
// with three decimals (`many-E-F`: n = 10^E at f = F), at three rates each, from about 10^9 to
// 3 * 10^10 thresholds; and integers in [1, 100000] (`many-int-E-F`) at two of them.
std::span<const Workload> many_items_workloads();

// Every workload of the lists above, in their order.
std::vector<Workload> all_workloads();

// The workload called `name`, of any list, with n and f replaced where given; nullopt for an
// unknown name. The few-items draws follow n: their values are near 10^7 / n.
std::optional<Workload> find_workload(std::string_view name,
                                      std::optional<std::int64_t> n = std::nullopt,
                                      std::optional<double> f = std::nullopt);

// The text of a test file: "n f" on the first line, then the n values, one a line. n must be
// >= 0 and f positive and finite (std::invalid_argument otherwise).
std::string generate_test(const Workload& w, std::uint64_t seed);

// f as the generator writes it: the shortest decimal that reads back as the same double.
std::string rate_text(double f);

}  // namespace velkarin::testkit
