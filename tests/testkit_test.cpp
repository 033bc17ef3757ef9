// The test and benchmark helpers: read_file, the seeded draws, the few-items shapes and the
// generator's workloads, whose bytes are fixed by their name, seed and overrides.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "describe.hpp"
#include "testkit/draws.hpp"
#include "testkit/few_items_shapes.hpp"
#include "testkit/generator.hpp"
#include "testkit/read_file.hpp"
#include "velkarin/reader.hpp"

namespace velkarin::testkit {
namespace {

// What read_file gives: the text, or "error: " and the message.
std::string read_outcome(const std::string& path) {
  try {
    // Only InputError becomes text; an exception of another type leaves this function, and
    // GoogleTest reports it as a failure of the test that called it.
    return read_file(path);
  } catch (const InputError& e) {
    return std::string("error: ") + e.what();
  }
}

// The message names the file as escaped() shows it: an ordinary name byte for byte, one with
// control bytes with none of them raw.
TEST(ReadFile, NamesTheFileEscaped) {
  for (const auto& name : velkarin::testing::kShownNames) {
    SCOPED_TRACE(std::string(name.shown));
    // The directory does not exist, so opening fails with the same system message whatever bytes
    // the name holds, and only the name's escaping differs between cases.
    EXPECT_EQ(read_outcome("/nonexistent/" + name.name),
              "error: /nonexistent/" + std::string(name.shown) +
                  ": cannot open: No such file or directory");
  }
}

TEST(ReadFile, ADirectoryCannotBeRead) {
  // On Linux a directory opens for reading and only the read itself fails, so the message says
  // "cannot read" where a missing file gives "cannot open".
  EXPECT_EQ(read_outcome("/"), "error: /: cannot read: Is a directory");
}

// Every byte, NULs and line ends among them, across several of its 64 KiB reads.
TEST(ReadFile, ReadsTheWholeFile) {
  std::string text;
  // 7 shares no factor with 256, so each run of 256 bytes holds every byte value once. 200000
  // bytes are three full 64 KiB blocks and a last partial one of 3392, so a short final read is
  // covered too.
  for (int i = 0; i < 200000; ++i) text += static_cast<char>(i * 7 % 256);
  char path[] = "/tmp/velkarin_testkit_XXXXXX";
  // mkstemp writes the chosen name over the X's, so path has to be a writable array; from here on
  // it names the created file.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  EXPECT_EQ(read_outcome(path), text);
  unlink(path);
  // rfind from position 0 can match only at the start, so this asks for the prefix alone and
  // leaves the message open.
  EXPECT_EQ(read_outcome(path).rfind("error: ", 0), 0u);
}

TEST(SeededDraws, StayInTheirRangeAndRepeatWithTheSeed) {
  SeededDraws a(5);
  SeededDraws b(5);
  SeededDraws other(6);
  std::set<std::uint64_t> seen;
  bool differs = false;
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t x = a.uniform(3, 9);
    ASSERT_GE(x, 3u);
    ASSERT_LE(x, 9u);
    seen.insert(x);
    // Each draw moves a source on, so b must make the same calls in the same order as a for the
    // two to stay comparable.
    EXPECT_EQ(b.uniform(3, 9), x);
    differs = differs || other.uniform(3, 9) != x;
    const double r = a.real(-2.0, 5.0);
    EXPECT_EQ(b.real(-2.0, 5.0), r);
    // The result is dropped: the call keeps other at the same place in its sequence as a, so that
    // differs compares draws of the same turn.
    other.real(-2.0, 5.0);
    ASSERT_GE(r, -2.0);
    // real leaves out its upper end, while uniform includes both of its own: 3 to 9 gives the
    // seven values counted below.
    ASSERT_LT(r, 5.0);
  }
  EXPECT_EQ(seen.size(), 7u);  // every value of the range comes up
  EXPECT_TRUE(differs);
  EXPECT_EQ(a.uniform(42, 42), 42u);
  EXPECT_EQ(b.uniform(42, 42), 42u);
  // The full 64-bit range is the edge case for a width computed as hi - lo + 1, which wraps to 0
  // here.
  EXPECT_EQ(a.uniform(0, ~std::uint64_t{0}), b.uniform(0, ~std::uint64_t{0}));
}

TEST(FileValue, WritesWholeNumbersAndThreeDecimals) {
  // The first member counts thousandths and the second chooses the written form: three decimals,
  // padded with zeros, or a whole number, as 5000 gives "5" below.
  EXPECT_EQ((FileValue{1234567, true}.text()), "1234.567");
  EXPECT_EQ((FileValue{1000, true}.text()), "1.000");
  EXPECT_EQ((FileValue{7, true}.text()), "0.007");
  EXPECT_EQ((FileValue{5000, false}.text()), "5");
  for (const FileValue x : {FileValue{1234567, true}, FileValue{7, true}, FileValue{333, true},
                            FileValue{14299352710, true}, FileValue{5000, false}}) {
    // The double the reader makes of the text, before its division by 1000.
    EXPECT_EQ(x.number(), std::strtod(x.text().c_str(), nullptr)) << x.text();
  }
}

// [w / 2, 3w / 2] in whole units, w = v / unit, at least one unit.
bool near(std::uint64_t x, double v, double unit) {
  const double w = v / unit;
  // For v = 3 and unit 1, w is 3 and x may be 2 to 4. For v = 0.00003 and unit 0.001, w is 0.03,
  // both ends are raised to 1, and only x = 1 passes.
  return x >= static_cast<std::uint64_t>(std::max(1.0, std::ceil(w / 2.0))) &&
         x <= static_cast<std::uint64_t>(std::max(1.0, std::floor(1.5 * w)));
}

// Compares amounts only, so "5" and "5.000" count as one value. The set is ordered, which lets a
// caller read the least and greatest from its two ends.
std::set<std::uint64_t> distinct(const std::vector<FileValue>& values) {
  std::set<std::uint64_t> out;
  for (const FileValue& x : values) out.insert(x.thousandths);
  return out;
}

// Each shape, for a few n and scales and many seeds, gives values of its kind.
TEST(FewItemsShapes, GiveTheValuesOfTheirShape) {
  for (const FewItemsShape shape : kFewItemsShapes) {
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{2}, std::size_t{12}, std::size_t{300}}) {
      // few_items_values throws for this shape with two items, as RefuseWhatTheyCannotDraw checks.
      if (shape == FewItemsShape::kSingle && n != 1) continue;
      for (const double v : {3.0, 1234.5, 1e7}) {
        for (std::uint64_t seed = 1; seed <= 20; ++seed) {
          SCOPED_TRACE(std::string(shape_name(shape)) + ", n " + std::to_string(n) + ", v " +
                       std::to_string(v) + ", seed " + std::to_string(seed));
          SeededDraws draws(seed);
          const std::vector<FileValue> values = few_items_values(shape, n, v, draws);
          // An assertion that ends the test, since the checks below index values[0] and up to
          // values[n - 1].
          ASSERT_EQ(values.size(), n);
          for (const FileValue& x : values) {
            ASSERT_GT(x.thousandths, 0u);
            if (!x.decimals) {
              // With this settled, the divisions by 1000 below lose nothing for values written
              // whole.
              ASSERT_EQ(x.thousandths % 1000, 0u);
            }
          }
          SeededDraws again(seed);
          EXPECT_EQ(few_items_values(shape, n, v, again), values);
          const std::set<std::uint64_t> kinds = distinct(values);
          // The multiples b, 2b, ..., nb have the mean b(n + 1) / 2, so this base gives them the
          // mean v: for v = 3 and n = 2 it is 2, and the values 2 and 4 average 3.
          const double base = 2.0 * v / static_cast<double>(n + 1);
          switch (shape) {
            case FewItemsShape::kThreeDecimals:
              for (const FileValue& x : values) {
                EXPECT_TRUE(x.decimals && near(x.thousandths, v, 0.001)) << x.text();
              }
              break;
            case FewItemsShape::kIntegers:
            case FewItemsShape::kThreeIntegersRepeated:
              for (const FileValue& x : values) {
                EXPECT_TRUE(!x.decimals && near(x.thousandths / 1000, v, 1.0)) << x.text();
              }
              if (shape == FewItemsShape::kThreeIntegersRepeated) {
                EXPECT_LE(kinds.size(), 3u);
                // Three distinct values, where the range holds them and 300 items take each.
                if (n == 300 && v > 5.0) {
                  EXPECT_EQ(kinds.size(), 3u);
                }
              }
              break;
            case FewItemsShape::kMultiplesInOrder:
              for (std::size_t k = 1; k <= n; ++k) {
                EXPECT_FALSE(values[k - 1].decimals);
                EXPECT_EQ(values[k - 1].thousandths, k * values[0].thousandths);
              }
              EXPECT_TRUE(near(values[0].thousandths / 1000, base, 1.0)) << values[0].text();
              break;
            case FewItemsShape::kMultiples: {
              // One base b near 2v / (n + 1) divides them all, so their gcd is at least b, and
              // each is at most n b.
              std::uint64_t g = 0;
              // gcd(0, x) is x, so g can start at 0. It may exceed the base, as 2b and 4b give 2b,
              // which is why it is only bounded from below.
              for (const FileValue& x : values) g = std::gcd(g, x.thousandths);
              const double unit = values[0].decimals ? 0.001 : 1.0;
              // Both bounds round in the unit the values are written in, then turn into
              // thousandths. For v = 3 and n = 12 the base is about 0.46, so with whole numbers
              // both are raised to one unit, 1000 thousandths.
              const double lowest = std::max(1.0, std::ceil(base / unit / 2.0)) * unit * 1000.0;
              const double highest = std::max(1.0, std::floor(1.5 * base / unit)) * unit * 1000.0;
              EXPECT_GE(static_cast<double>(g), lowest);
              for (const FileValue& x : values) {
                EXPECT_EQ(x.decimals, values[0].decimals);
                EXPECT_LE(static_cast<double>(x.thousandths), static_cast<double>(n) * highest);
              }
              break;
            }
            case FewItemsShape::kRepeated:
              EXPECT_LE(kinds.size(), 3u);
              for (const FileValue& x : values) {
                // The unit is chosen for each value, so whole numbers and three-decimal ones may
                // stand in the same list.
                EXPECT_TRUE(near(x.decimals ? x.thousandths : x.thousandths / 1000, v,
                                 x.decimals ? 0.001 : 1.0))
                    << x.text();
              }
              break;
            case FewItemsShape::kThousandthApart:
              EXPECT_LE(*kinds.rbegin() - *kinds.begin(), 3u);
              for (const FileValue& x : values) EXPECT_TRUE(x.decimals);
              // Only the least value is held to the range around v; the others may pass its upper
              // end by the 3 thousandths allowed above.
              EXPECT_TRUE(near(*kinds.begin(), v, 0.001));
              break;
            case FewItemsShape::kDominant:
              EXPECT_TRUE(values[0].decimals &&
                          near(values[0].thousandths, v * static_cast<double>(n), 0.001))
                  << values[0].text();
              // At v = 3 the small items' scale is 0.00003, below the smallest value that can be
              // written, so near accepts only 0.001 there.
              for (std::size_t i = 1; i < n; ++i) {
                EXPECT_TRUE(values[i].decimals && near(values[i].thousandths, v * 1e-5, 0.001))
                    << values[i].text();
              }
              break;
            case FewItemsShape::kSingle: {
              const FileValue& x = values[0];
              const std::uint64_t p = x.thousandths;
              // q climbs until it reaches or passes p: 1000 is met exactly, while 1500 is passed
              // at 10000. The case needs its own test because the power can lie outside near's
              // range: v = 3 gives 1, where near asks for 2 to 4.
              const bool power_of_ten = [&] {
                std::uint64_t q = 1;
                while (q < p) q *= 10;
                return q == p;
              }();
              EXPECT_TRUE(power_of_ten ||
                          near(x.decimals ? p : p / 1000, v, x.decimals ? 0.001 : 1.0))
                  << x.text();
              break;
            }
          }
        }
      }
    }
  }
}

TEST(FewItemsShapes, TheSingleItemsPowerOfTenIsTheNearestOnALogScale) {
  // The single item's first draw picks among its three kinds; 2 is the power of ten.
  class HighestOfThree final : public DrawSource {
   public:
    std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) override {
      // The cap at hi keeps the answer inside ranges of fewer than three values.
      return std::min(lo + 2, hi);
    }
  } draws;
  // The turning point between 1 and 10 is the square root of 10, about 3.162, hence the pairs 3.1
  // and 3.2, 31.6 and 31.7. For 0.0003 the nearest power would be 0.0001, but the result stays at
  // 0.001, the least value three decimals can write.
  const struct {
    double v;
    std::string_view text;
  } kCases[] = {{1.0, "1"},        {3.1, "1"},        {3.2, "10"},
                {31.6, "10"},      {31.7, "100"},     {0.05, "0.100"},
                {0.0003, "0.001"}, {1e7, "10000000"}, {2.9e6, "1000000"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(few_items_values(FewItemsShape::kSingle, 1, c.v, draws)[0].text(), c.text)
        << "v = " << c.v;
  }
}

// A source that repeats itself still gets three distinct values, and does not loop for ever:
// every value drawn is the bottom of its range, and the items take the pool's three in turn.
TEST(FewItemsShapes, RepeatedIntegersAreDistinctFromAnySource) {
  class Lowest final : public DrawSource {
   public:
    std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) override {
      // A range of exactly 0 to 2 is taken to be the choice among the pool's three values and is
      // answered 0, 1, 2, 0 and so on. The expected list below depends on that choice being drawn
      // with these bounds.
      return lo == 0 && hi == 2 ? next_++ % 3 : lo;
    }

   private:
    std::uint64_t next_ = 0;
  } draws;
  std::vector<std::string> texts;
  for (const FileValue& x :
       few_items_values(FewItemsShape::kThreeIntegersRepeated, 4, 1000.0, draws)) {
    texts.push_back(x.text());
  }
  // The range around 1000 starts at 500, so each draw for the pool gives 500 and the repeats have
  // to move on to 501 and 502. The fourth item comes round to 500 again.
  EXPECT_EQ(texts, (std::vector<std::string>{"500", "501", "502", "500"}));
  EXPECT_TRUE(few_items_values(FewItemsShape::kThreeIntegersRepeated, 0, 1000.0, draws).empty());
}

TEST(FewItemsShapes, RefuseWhatTheyCannotDraw) {
  SeededDraws draws(1);
  EXPECT_THROW(few_items_values(FewItemsShape::kSingle, 2, 100.0, draws), std::invalid_argument);
  EXPECT_THROW(few_items_values(FewItemsShape::kIntegers, 2, 0.0, draws), std::invalid_argument);
  // NaN compares false with everything, so a check of the form v <= 0 would let it through; it
  // needs to be refused as well.
  EXPECT_THROW(few_items_values(FewItemsShape::kIntegers, 2, std::nan(""), draws),
               std::invalid_argument);
  // With no items the scale does not matter: the same 0.0 that throws for two items gives an empty
  // list here.
  EXPECT_TRUE(few_items_values(FewItemsShape::kIntegers, 0, 0.0, draws).empty());
}

std::string generated(std::string_view name, std::uint64_t seed,
                      std::optional<std::int64_t> n = std::nullopt,
                      std::optional<double> f = std::nullopt) {
  const std::optional<Workload> w = find_workload(name, n, f);
  // An unknown name comes back as text, so a comparison fails with a readable message and the
  // empty optional is not dereferenced.
  if (!w) return "unknown workload";
  return generate_test(*w, seed);
}

// The generator's bytes for a workload, a seed and the overrides stay what they were: the
// benchmark's tables and anyone's saved tests depend on them.
TEST(Generator, GivesTheSameBytesAsEver) {
  EXPECT_EQ(generated("few-1", 1), "1 1000\n14299352.710\n");
  EXPECT_EQ(generated("few-3", 1), "3 1000\n4052393.891\n4197179.325\n3465637.427\n");
  EXPECT_EQ(generated("few-10-int", 1),
            "10 1000\n1091568\n759025\n629904\n902124\n1203405\n648648\n1402264\n596695\n"
            "1185422\n715496\n");
  EXPECT_EQ(generated("few-10-mult", 1),
            "10 1000\n152484\n304968\n457452\n609936\n762420\n914904\n1067388\n1219872\n"
            "1372356\n1524840\n");
  // The three values are the first three of few-10-int at the same seed, so a change to how the
  // integers are drawn shows in both.
  EXPECT_EQ(generated("few-10-rep", 1),
            "10 1000\n1091568\n1091568\n1091568\n629904\n1091568\n629904\n759025\n629904\n"
            "629904\n629904\n");
  EXPECT_EQ(generated("few-3-dominant", 1), "3 1000\n14299352.710\n41.267\n19.079\n");
  EXPECT_EQ(generated("dense-real", 1, 4), "4 60\n5424.923\n7699.487\n794.052\n4734.357\n");
  // Both overrides reach the first line, which holds n and f; where only n is given, as for
  // dense-real, f is the workload's own.
  EXPECT_EQ(generated("skewed", 2, 3, 0.5), "3 0.5\n46\n44\n6\n");
  EXPECT_EQ(generated("few-10-mult", 1, 0), "0 1000\n");
  // The values share a factor: 14041, 11085 and 9607 are 19, 15 and 13 times 739. In factor-3
  // below they are 1, 2 and 3 times 4425.
  EXPECT_EQ(generated("factor-4", 1), "4 919915\n14041\n11085\n14041\n9607\n");
  EXPECT_EQ(generated("factor-3", 1), "3 2497502\n4425\n8850\n13275\n");
  EXPECT_EQ(generated("clustered", 1, 3), "3 1.2\n100310.769\n100118.104\n100246.720\n");
  EXPECT_EQ(generated("clustered-narrow", 2, 2), "2 12\n100002.679\n100005.139\n");
  EXPECT_EQ(generated("width-6-4097", 1, 3), "3 20\n10000009.452\n10000003.302\n10000009.486\n");
  EXPECT_EQ(generated("width-2-100000", 1, 3), "3 1.2\n10050429.880\n10037775.817\n10029202.228\n");
  EXPECT_EQ(generated("many-5-2000", 1, 2), "2 2000\n78792.919\n45799.188\n");
}

TEST(Generator, KnowsItsWorkloadsByName) {
  for (const Workload& w : all_workloads()) {
    // Looked up without overrides, a name must give back its own entry's numbers, so two entries
    // of one name with different numbers would fail here.
    const std::optional<Workload> found = find_workload(w.name);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->n, w.n);
    EXPECT_EQ(found->f, w.f);
    EXPECT_EQ(found->width, w.width);
  }
  // A count of zero in the name is refused, though an override of n to 0 is accepted, as
  // few-10-mult shows above.
  EXPECT_FALSE(find_workload("few-0"));
}

}  // namespace
}  // namespace velkarin::testkit
