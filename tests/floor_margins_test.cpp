// The rounding margins of the floors (floors.cpp), each pinned by a fixed case that fails once the
// margin is taken away: the window floor's (F6) in both its forms, the plain loop and the AVX2
// kernel, which must give the same answers, and floor_below's, against exact sums. A window that
// windows_floor_hold proves must hold no entry that lowers ans, by the reference's own steps
// (range_oracle.hpp). The margins no case can remove are named as slack beside them in floors.cpp.
// Every failure prints its case in hexfloat and %.17g.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "describe.hpp"
#include "doubles.hpp"
#include "range_oracle.hpp"
#include "sweep/exact_sum.hpp"
#include "sweep/first_at_or_below.hpp"
#include "sweep/floors.hpp"
#include "sweep/item.hpp"
#include "sweep/state.hpp"

namespace velkarin::detail {
namespace {

using velkarin::testing::describe;
using velkarin::testing::down;
using velkarin::testing::show;
using velkarin::testing::tight_mantissa;
using velkarin::testing::with_mantissa;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kNone = Windows::kNoItem;

// ---------------------------------------------------------------------------------------------
// F6, windows_floor_hold: one window (x, y] over a position at lo = x, where each item stands at
// its next reduced count m. With one window only the plain loop (window_holds) runs; with four
// copies of it the AVX2 kernel takes them where the processor has AVX2 and FMA, and hands back
// to the plain loop only the windows whose exact lift it leaves open.

struct WindowRow {
  const char* pins;  // the margin that the row fails without
  std::vector<Item> items;
  double x;
  double y;
  double inv_y;       // at most 1 / y: the tighter, the more the count at y may be taken too high
  std::size_t known;  // the item whose count at y the caller gives, or kNone
  double ans;
  bool lowers;  // some entry of (x, y] lowers ans
};

// Eight items that share a threshold one ulp above x, each rounded down by nearly half an ulp,
// and a first one whose own threshold lies one ulp above theirs, at y.
const std::vector<Item> kEightBesideOne = {
    {0x1.3aef7d306a27ep+49, 1, 692550497260616}, {0x1.29f5586763001p+49, 1, 655217407215097},
    {0x1.22a049691942p+49, 1, 639093596893821},  {0x1.3d83ff79c4f7dp+49, 1, 698224225782248},
    {0x1.225e3fda126a8p+49, 1, 638526340474062}, {0x1.12f8ce6c7c8a5p+49, 1, 604669602232590},
    {0x1.47700d04191ffp+49, 1, 720043113984568}, {0x1.07cb4945bf353p+49, 1, 580089331547748},
    {0x1.3cdf3b099d89dp+49, 1, 696808885140236}};

const WindowRow kWindowRows[] = {
    // The count at y from fl(a * inv_y) rounds above the integer where y is the item's own
    // threshold: without the factor (1 - 2^-50) the item's count is taken one too high, its
    // threshold falls out of the window, and the window is called empty.
    {"shrink (1 - 2^-50) of q, plain loop and kernel",
     {{0x1.758b5c1ef85c4p+17, 1, 2057619}},
     0x1.7cb8a590b4b6cp-4,
     0x1.7cb8a590b4b6dp-4,
     0x1.5845d9b1ca7fap+3,
     kNone,
     0x1.758b5c1ef85c5p+17,
     true},
    {"shrink (1 - 2^-50) of q, plain loop and kernel",
     {{0x1.0bc01b5dfd0eap+11, 1, 2000306}},
     0x1.18b6b5dfbb333p-10,
     0x1.18b6b5dfbb334p-10,
     0x1.d2ec925dd0bbep+9,
     kNone,
     0x1.0bc01b5dfd0ebp+11,
     true},
    // A heavy item's threshold inside the window, below the light top item's, rounded down by
    // nearly half an ulp: its part falls short of its w * a by nearly w * a * 2^-53, which only
    // floor_room covers in the exact lift.
    {"floor_room in the exact lift",
     {{0x1.d1cbdd7cbceb3p+52, 1, 17926967758921}, {0x1.99a950a769c5ap+55, 37, 126132143391567}},
     0x1.c91903ec5cbcfp+8,
     0x1.c91903ec5cbd3p+8,
     0x1.1ebf919691258p-9,
     kNone,
     0x1.db7d911f0f099p+60,
     true},
    {"floor_room in the exact lift, the heavy item's count given",
     {{0x1.d1cbdd7cbceb3p+52, 1, 17926967758921}, {0x1.99a950a769c5ap+55, 37, 126132143391567}},
     0x1.c91903ec5cbcfp+8,
     0x1.c91903ec5cbd3p+8,
     0x1.1ebf919691258p-9,
     1,
     0x1.db7d911f0f099p+60,
     true},
    {"floor_room in the exact lift",
     {{0x1.a4da1737b001p+42, 1, 112971576187}, {0x1.e2ae7252d078ep+51, 62, 66339230865935}},
     0x1.0000000000006p+6,
     0x1.000000000000ap+6,
     0x1.fffffffffffeap-7,
     kNone,
     0x1.d39c48746864ap+57,
     true},
    // Eight items share the threshold one ulp above x, each rounded down by nearly half an ulp,
    // and the first has its own one ulp above theirs, at y: their shortfalls together pass what
    // the lift from the window alone leaves over, so that floor_room decides it, in the plain
    // loop and the kernel.
    {"floor_room in the lift from the window alone, plain loop and kernel", kEightBesideOne,
     0x1.000000000003p+0, 0x1.0000000000032p+0, 0x1.fffffffffff9ap-1, kNone, 0x1.50cf57c29606cp+52,
     true},
    {"floor_room in the lift from the window alone, the top item's count given", kEightBesideOne,
     0x1.000000000003p+0, 0x1.0000000000032p+0, 0x1.fffffffffff9ap-1, 0, 0x1.50cf57c29606cp+52,
     true},
    // One item of count near 2^51 whose threshold rounds down by nearly half an ulp, in a window
    // of one ulp: the kernel's lift from the window alone passes need once its G loses 2^-52,
    // where the plain loop's (tests/bounds_test.cpp pins that one) and the exact lift do not.
    {"2^-52 of G in the kernel's lift from the window alone",
     {{0x1.be615415b07a5p+59, 1, 3790940394346393}},
     0x1.0925ca7e083fcp+8,
     0x1.0925ca7e083fdp+8,
     0x1.ee560089d8c5ap-9,
     0,
     0x1.be615415b07a4p+59,
     false},
    {"2^-52 of G in the kernel's lift from the window alone",
     {{0x1.8f5ba7f41d1b6p+46, 1, 2698402250720770}},
     0x1.4d43041ad3818p-5,
     0x1.4d43041ad3819p-5,
     0x1.894ce89a4c489p+4,
     0,
     0x1.8f5ba7f41d1b6p+46,
     false},
};

// The weighted sum of the excesses at top, rounding up at every addition: item 0, of value top -
// 1/4 and weight 257, puts 64.25 in the sum, at the bottom of a binade whose ulp is 64 ulps of
// top; each of the `small` items after it, of weight w = 129 + 2k and value top - c ulps with w *
// c = 33 mod 64, adds 33 ulps of top modulo the sum's ulp, so that each addition rounds up by
// 31/64 of it; the last item, of value top and weight 256, has the threshold top and lifts every
// t below it. Every excess is exact and only the sum rounds, by about small / 2 of its ulps: what
// terms covers, and 2 * 2^-52 of the sum would not. The window is (x, top] with x just below item
// 0's value.
WindowRow sum_rounding_row(const char* pins, double top, int small, std::size_t known, double ans) {
  WindowRow r{
      pins, {{top - 0.25, 257, 1}}, down(top - 0.25), top, 1.0 / top * (1.0 - 0x1p-52), known, ans,
      true};
  for (int k = 0; k < small; ++k) {
    const auto w = static_cast<std::uint64_t>(129 + 2 * k);
    std::uint64_t inv = 1;  // w * inv = 1 mod 2^64, by Newton's steps on the 2-adic inverse
    for (int i = 0; i < 6; ++i) inv *= 2 - w * inv;
    const std::uint64_t c = (33 * inv) % 64;
    r.items.push_back({top - static_cast<double>(c) * 0x1p-52, static_cast<std::int64_t>(w), 1});
  }
  r.items.push_back({top, 256, 1});
  return r;
}

// Every row: the fixed ones above and the ones built.
std::vector<WindowRow> window_rows() {
  std::vector<WindowRow> rows(std::begin(kWindowRows), std::end(kWindowRows));
  rows.push_back(
      sum_rounding_row("terms (the rounding of the excesses' sum), plain loop and kernel",
                       0x1.8000007a16a6ep+0, 18, kNone, 0x1.2678005d9f7eep+12));
  rows.push_back(sum_rounding_row("terms, the top item's count given", 0x1.8000014e1fe83p+0, 19, 20,
                                  0x1.35f0010dae80dp+12));
  return rows;
}

std::string window_case(const WindowRow& r) {
  std::string text = std::string(r.pins) + ": " + show("x", r.x) + show("y", r.y) +
                     show("inv_y", r.inv_y) + show("ans", r.ans) + "known " +
                     (r.known == kNone ? std::string("none") : std::to_string(r.known)) + ", items";
  for (const Item& it : r.items) {
    text += " (" + describe(it.a) + ", w " + std::to_string(it.w()) + ", m " +
            std::to_string(it.m()) + ")";
  }
  return text;
}

// windows_floor_hold's flag for the row's window, given `copies` times.
bool window_proven(const WindowRow& r, std::size_t copies) {
  const double f = 0x1p60;  // far above every threshold: no item has its first one above it
  const Position pos(r.items, f, sbor_at_start(r.items, 0), 0);
  const Bound bound(f, r.ans);
  Windows windows;
  windows.item = r.known;
  double m = 0.0;
  double t = 0.0;
  if (r.known != kNone) {
    const Item& it = r.items[r.known];
    m = static_cast<double>(first_m_at_or_below(it.a, r.y, 1.0 / r.y, it.m()));
    t = it.a / m;
  }
  for (std::size_t c = 0; c < copies; ++c) windows.push(r.x, r.y, r.inv_y, m, t);
  WindowRoom room;
  std::vector<std::uint8_t> proven(copies, 0);
  windows_floor_hold(pos, windows, window_need(pos, bound, r.x), room, proven);
  for (std::size_t c = 1; c < copies; ++c) EXPECT_EQ(proven[c], proven[0]) << window_case(r);
  return proven[0] != 0;
}

TEST(FloorMargins, WindowFloorProvesOnlyWindowsThatLowerNothing) {
  for (const WindowRow& r : window_rows()) {
    // The row is as it says: by the reference's steps, an entry of the window lowers ans or none
    // does.
    const RangeSteps steps = reference_range(r.items, 0, kInf, r.ans, r.x, r.y);
    EXPECT_EQ(steps.lowered, r.lowers) << window_case(r);
    const bool plain = window_proven(r, 1);
    const bool kernel = window_proven(r, 4);
    EXPECT_EQ(plain, kernel) << "the kernel and the plain loop differ: " << window_case(r);
    if (steps.lowered) {
      EXPECT_FALSE(plain) << "the plain loop proves a window that lowers ans: " << window_case(r);
      EXPECT_FALSE(kernel) << "the kernel proves a window that lowers ans: " << window_case(r);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// floor_below: a double at or below the exact sum that add_floors makes, sum(w * a * (1 - 2^-53))
// over the items, the retired items' w * a and c * lo over the fixed count. Values with
// mantissas of all ones but the last few bits, or tight ones, so that the products and sums round
// up as far as they can, and weights near powers of two.

struct FloorBelowRow {
  std::vector<Item> items;
  std::int64_t fixed;
  double lo;
};

// Above the exact sum once floor_below's margin is cut to 2^-52 of the sum: the computed sum
// rounds up by more than 2^-53 of it, with the 2^-53 of F1 on top.
const FloorBelowRow kFloorBelowRows[] = {
    {{{0x1.0000000000008p+7, 129, 1},
      {0x1.0000000000004p+7, 2, 1},
      {0x1.61ff2affb5bc5p+0, 2049, 1},
      {0x1.0000000000006p+3, 257, 1},
      {0x1.71b560fa15523p+4, 9, 1},
      {0x1.eaee2db1bde62p+6, 5, 1},
      {0x1.b907ecc8cc246p+3, 7, 1}},
     0,
     0x1.000000000000ep-4},
};

std::string floor_below_case(const std::vector<Item>& items, std::int64_t fixed, double lo,
                             double got) {
  std::string text = show("lo", lo) + show("fixed", fixed) + show("floor_below", got) + "items";
  for (const Item& it : items) {
    text += " (" + describe(it.a) + ", w " + std::to_string(it.w()) + ", m " +
            std::to_string(it.m()) + ")";
  }
  return text;
}

void expect_floor_below(const std::vector<Item>& items, std::int64_t fixed, double lo) {
  // A rate at which every item has taken an entry (its first count, ceil(a * f), is above m + 1).
  double least = kInf;
  for (const Item& it : items) least = std::min(least, it.a);
  const Position pos(items, 16.0 / least, sbor_at_start(items, fixed), fixed);
  const double got = floor_below(pos, lo);
  ExactSum sum = pos.retired();
  ASSERT_TRUE(add_floors(pos, sum, lo));
  sum.sub(got);
  EXPECT_GE(sum.sign(), 0) << floor_below_case(items, fixed, lo, got);
}

TEST(FloorMargins, FloorBelowAtOrBelowTheFloorsSum) {
  for (const FloorBelowRow& r : kFloorBelowRows) expect_floor_below(r.items, r.fixed, r.lo);
  std::mt19937_64 rng(61);
  for (int round = 0; round < 20000; ++round) {
    std::vector<Item> items;
    const std::size_t n = 2 + rng() % 12;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = with_mantissa(
          round % 2 == 0 ? (std::uint64_t{1} << 52) - 1 - rng() % 8 : tight_mantissa(rng),
          static_cast<int>(rng() % 8));
      const std::int64_t w = rng() % 2 == 0 ? 1 + static_cast<std::int64_t>(rng() % 8)
                                            : (std::int64_t{1} << (rng() % 20)) - 1 + 2;
      items.push_back({a, w, 1});
    }
    const auto fixed = static_cast<std::int64_t>(rng() % 3 == 0 ? rng() % 100 : 0);
    const double lo = with_mantissa(tight_mantissa(rng), -static_cast<int>(rng() % 4) - 1);
    expect_floor_below(items, fixed, lo);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace velkarin::detail
