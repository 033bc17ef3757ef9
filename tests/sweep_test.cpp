// The threshold sweep: small tests whose final ans is known to the last bit, each run through the
// reference sweep and the fast sweep, which must agree with it bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "describe.hpp"
#include "velkarin/fast_sweep.hpp"
#include "velkarin/reader.hpp"
#include "velkarin/reference_sweep.hpp"
#include "velkarin/test.hpp"

namespace {

using velkarin::testing::describe;

struct Row {
  std::string_view what;
  std::string_view text;  // the test, as the program reads it
  double ans;             // the final ans, exactly
  std::int64_t taken;     // thresholds taken
};

const Row kRows[] = {
    {"two items", "2 10 150 230", 0.44999999999999996, 3},
    {"0.07 * 100 is 7.000000000000001: count 8", "1 100 70", 0.07, 7},
    {"three items", "3 24 626 670 1066", 2.3698571428571427, 56},
    {"every threshold taken", "1 60 1000", 0.9999999999999999, 59},
    {"no items", "0 60", 0.0, 0},
    {"stop 1 at once: threshold 3 above f", "2 0.5 1000 3000", 6.0, 0},
    {"stop 1 after six thresholds", "4 1.5 500 2500 4000 700", 8.333333333333334, 6},
    {"stop 2 before the first candidate", "1 1.1 1000", 1.8181818181818181, 1},
    {"a threshold equal to f is taken, then stop 2", "2 1.2 1200 2000", 4.0, 2},
    {"stop 2 after ans was lowered twice", "3 1.2 1200 1000 1800", 5.0, 3},
    {"stop 2 within a run of equal thresholds", "4 1.2 1000 1000 1000 1000", 5.0, 4},
    {"equal thresholds 0.1/2 and 0.2/4 from different items", "2 25 100 200", 0.30000000000000004,
     6},
    {"the last item left has count 1", "2 10 100 230", 0.34500000000000003, 2},
    {"a lone item of count 1", "1 60 10", 0.016666666666666666, 0},
    {"down to count 1", "1 2 1500", 1.5, 2},
    {"a quarter million thresholds", "2 100000 1000 1500", 2.4999999999999996, 249998},
    {"equal items among others, many thresholds", "5 40000 1000 1000 2500 700 3300", 8.5, 339995},
    {"the last item left decides stop 2", "2 1.3 1299 2600", 0x1.1555555555556p+2, 3},
    {"ans / f above 2^20: stop 2 is found by its own search", "1 2 4194304300.7",
     0x1.00000133eab36p+22, 6291456},
    {"few items with large counts, ended by stop 2 at ans / sbor within a rounding of f",
     "4 3.0000000000000009 144972000 159846000.00000006 159846000.00000006 142371000.00000003",
     0x1.2867600000002p+19, 1618764},
    {"subnormal thresholds: f near the top of the range", "1 1e308 9.834049919713256e-303",
     0x1.b9f710d7242c2p-1014, 983},
};

TEST(Sweep, FinalAnsAndThresholdsTaken) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::string(r.what) + ": \"" + std::string(r.text) + "\"");
    const velkarin::Test test = velkarin::read_test(r.text, "velkarin.19.in");

    const velkarin::SweepOutcome ref = velkarin::reference_sweep_outcome(test);
    EXPECT_TRUE(ref.ans == r.ans) << "reference ans " << describe(ref.ans) << ", expected "
                                  << describe(r.ans);
    EXPECT_EQ(ref.taken, r.taken) << "reference";
    const double ref_ans = velkarin::reference_sweep(test);
    EXPECT_TRUE(ref_ans == r.ans) << "reference_sweep " << describe(ref_ans);

    const velkarin::SweepOutcome fast = velkarin::fast_sweep_outcome(test);
    EXPECT_TRUE(fast.ans == r.ans)
        << "fast ans " << describe(fast.ans) << ", expected " << describe(r.ans);
    EXPECT_EQ(fast.taken, r.taken) << "fast";
    const double fast_ans = velkarin::fast_sweep(test);
    EXPECT_TRUE(fast_ans == r.ans) << "fast_sweep " << describe(fast_ans);
  }
}

// Tests too large for the reference, 9 * 10^13 thresholds, whose ans is the least candidate of a
// plain scan over the first 3 * 10^8 steps from the sweep's start, from each of the small item's
// thresholds and from each binade of thresholds up to f, where the huge item's own roundings are
// at their worst (no later candidate comes within a rounding of those); every threshold up to f
// is taken.
const Row kHugeRows[] = {
    {"a huge item beside a small one", "2 10 9007199254740992 230", 0x1.0624dd2f1aa71p+43,
     89171272621937},
    {"a huge item alone", "1 10 9007199254740992", 0x1.0624dd2f1a9fbp+43, 89171272621935},
};

TEST(Sweep, HugeItemsDecidedByTheirOwnRoundings) {
  for (const Row& r : kHugeRows) {
    SCOPED_TRACE(std::string(r.what) + ": \"" + std::string(r.text) + "\"");
    const velkarin::SweepOutcome fast =
        velkarin::fast_sweep_outcome(velkarin::read_test(r.text, "velkarin.19.in"));
    EXPECT_TRUE(fast.ans == r.ans)
        << "fast ans " << describe(fast.ans) << ", expected " << describe(r.ans);
    EXPECT_EQ(fast.taken, r.taken);
  }
}

// A product that lands a hair above a whole number counts one step more.
TEST(Sweep, CountIsTheCeilingOfTheRoundedProduct) {
  EXPECT_TRUE(0.07 * 100.0 == 7.000000000000001) << describe(0.07 * 100.0);
  EXPECT_EQ(velkarin::count_of(0.07, 100.0), 8);
  EXPECT_EQ(velkarin::count_of(0.15, 10.0), 2);  // 1.5
  EXPECT_EQ(velkarin::count_of(0.1, 10.0), 1);   // exactly 1
}

}  // namespace
