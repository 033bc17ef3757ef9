// The values of tests with few items and large counts, drawn in one of a few shapes: the shapes
// that the generator's few-items workloads, the exactness tests and the fuzz target share.
//
// Each shape draws values near a scale v, the value (as the file holds it, before the reader
// divides it by 1000) that the caller wants an item to be about: v = count * 1000 / f for items
// of about `count` steps at the rate f. "Near v" is uniform in [v / 2, 3v / 2], in whole numbers
// or in thousandths, at least one unit. Every draw comes from a DrawSource, so a seeded source
// gives the same values everywhere and the fuzzer's bytes choose them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testkit/draws.hpp"

namespace velkarin::testkit {

enum class FewItemsShape {
  kThreeDecimals,  // each near v, with three decimals
  kIntegers,       // each a whole number near v
  // k * b for k = 1 ... n, one whole base b near 2v / (n + 1), so that the values sum to about
  // n v.
  kMultiplesInOrder,
  // k * b, the base near 2v / (n + 1) and whole or in thousandths; the multipliers k = 1 ... n
  // in order, each drawn from 1 ... n, or in order but one in three drawn.
  kMultiples,
  kThreeIntegersRepeated,  // each one of 3 whole numbers near v, distinct where the range allows
  kRepeated,               // each one of 1 to 3 values near v, each whole or with three decimals
  kThousandthApart,  // x, x + 0.001, x + 0.002 or x + 0.003 for one x near v with three decimals
  kSingle,  // one item (n must be 1): near v with three decimals, whole, or the power of ten
            // nearest v
  // One value near n v (at most 2^40) with three decimals, whose steps are nearly all the test's,
  // and the others near v / 10^5 in thousandths (at least one): most of them of a few steps or
  // one.
  kDominant,
};

// Every shape, in the order declared.
inline constexpr FewItemsShape kFewItemsShapes[] = {
    FewItemsShape::kThreeDecimals,
    FewItemsShape::kIntegers,
    FewItemsShape::kMultiplesInOrder,
    FewItemsShape::kMultiples,
    FewItemsShape::kThreeIntegersRepeated,
    FewItemsShape::kRepeated,
    FewItemsShape::kThousandthApart,
    FewItemsShape::kSingle,
    FewItemsShape::kDominant,
};

// The shape in words, for messages.
const char* shape_name(FewItemsShape shape);

// A value as a test file holds it: a whole number of thousandths, written with three decimals
// (1234.567, 1234.000) or, when it is whole, as a whole number (1234).
struct FileValue {
  std::uint64_t thousandths = 0;
  bool decimals = false;

  // The value as written.
  std::string text() const;
  void append_to(std::string& out) const;
  // The double that the text stands for, rounded correctly (thousandths below 2^53).
  double number() const;

  friend bool operator==(const FileValue&, const FileValue&) = default;
};

// Draws the n values of `shape` near `v` (positive and finite) and hands them to `take`, in
// order. n = 0 draws nothing, whatever the shape and v. Otherwise throws std::invalid_argument
// for kSingle with n other than 1, or for v not positive or above 2^40.
void draw_few_items(FewItemsShape shape, std::size_t n, double v, DrawSource& draws,
                    const std::function<void(const FileValue&)>& take);

// The same values, returned.
std::vector<FileValue> few_items_values(FewItemsShape shape, std::size_t n, double v,
                                        DrawSource& draws);

}  // namespace velkarin::testkit
