// Tests whose thresholds of different items coincide, or whose values cluster: the shapes that
// the generator's coinciding workloads and the exactness tests share.
//
// Values k * g that share a factor g (as the file holds them, before the reader divides them by
// 1000) have, at t near g / (1000 j), a threshold of every item; g is no multiple of 125, so that
// g / 1000 is no binary fraction and those thresholds meet to within a few ulps rather than
// exactly. Values within a narrow range have thresholds that crowd together at every t. Every
// draw comes from a DrawSource, so a seeded source gives the same test everywhere.
#pragma once

#include <cstdint>
#include <vector>

#include "testkit/draws.hpp"
#include "testkit/few_items_shapes.hpp"

namespace velkarin::testkit {

// The factor g of values k * g: uniform in [101, most] (most >= 126), drawn again while it is a
// multiple of 125.
std::uint64_t draw_shared_factor(DrawSource& draws, std::uint64_t most);

// A rate and the values of a test, as the file holds them.
struct RatedValues {
  double f = 0.0;
  std::vector<FileValue> values;
};

// A test of about `budget` thresholds (budget > 0) in one of two shapes, at even odds:
//   - 1 to 6 values k * g, g = draw_shared_factor(draws, 9999), k = 1 ... n in order or each
//     drawn from 1 ... 20, at a whole rate (2 at least) of about 5% to 100% of the budget; so
//     that the candidates land within a few ulps of the floors' sum;
//   - 10 to 3000 values with three decimals in [c, c (1 + w)), the centre c a whole number in
//     [10^4, 2 10^5] and w one of 10^-4, 10^-3 and 5 10^-3, at a rate of 1.2, 2, 4 or 12 or a
//     tenth in [1, 20]: the sweep ends by stop 2 among risky buckets.
RatedValues draw_coinciding_test(DrawSource& draws, double budget);

}  // namespace velkarin::testkit
