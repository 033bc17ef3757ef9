// The floors (F1, F2, F5 of floors.cpp): proofs from where each item stands that no threshold of
// a stretch can lower ans, and the end of the sweep by count once none can.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "exact_sum.hpp"
#include "state.hpp"

namespace velkarin::detail {

// r with r * 2^-63 >= 2^-53 / (s * (1 - 2^-53)): the relative rounding error of F5 for
// thresholds whose mantissa is at least s, as a multiple of 2^-63.
std::uint64_t rounding_share(double s);

// Within this of `base` (floor_below), ans may be at the level of single roundings, where
// piece_floor_holds may prove whole blocks.
double rounding_room(const Position& pos, double base);

// True when F5 proves, on the sixteenth of a binade [t_lo, top) whose smallest mantissa is
// `mantissa`, that no entry with its threshold in [t_lo, top) lowers ans.
bool piece_floor_holds(const Position& pos, const Bound& bound, double t_lo, double mantissa);

// F6's lift, from a window (x, y] alone: a lower bound of w * ((m + 1) * x - a) for any item of
// weight w >= least_w and w * a <= most_wa (taken up) whose threshold top = fl(a / m) lies in
// (x, y], or -infinity where it proves nothing. As a <= m * top / (1 - 2^-53) and m * top <= a (1 +
// 2^-53), (m + 1) x - a >= x - a * G with G = ((y - x) / x + 2^-52) (1 + 2^-52); G is taken up by
// 2^-48, which covers its roundings, and the products the safe way (each of these factors is
// slack on its own, floors.cpp says why; the 2^-52 is not).
double window_lift_floor(double x, double y, double least_w, double most_wa);

// F6, the window floor. A double at or above mid(ans) - B, where mid(ans) is the midpoint of ans
// and the double below it and B the sum of w * a over the items and the retired ones, and of c *
// lo over the fixed count: what windows_floor_hold must find in the items' roundings.
double window_need(const Position& pos, const Bound& bound, double lo);

// Windows (x[w], y[w]] for windows_floor_hold, with lo <= x[w] and inv_y[w] <= 1 / y[w] (the
// closer, the more it proves); one with y[w] <= x[w] holds nothing. Where `item` names one of the
// position's items, m[w] and t[w] are its count at y[w] and its threshold fl(a / m[w]) there, known
// to the caller, which spares their division.
struct Windows {
  static constexpr std::size_t kNoItem = SIZE_MAX;
  std::size_t item = kNoItem;
  // The first size() of each are the windows'; the buffers only grow.
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> inv_y;
  std::vector<double> m;
  std::vector<double> t;

  std::size_t size() const { return count_; }
  void clear() { count_ = 0; }
  // Room for `more` windows past size(), whose buffers may then be written.
  void make_room(std::size_t more) {
    const std::size_t need = count_ + more;
    if (x.size() >= need) return;
    for (std::vector<double>* v : {&x, &y, &inv_y, &m, &t})
      v->resize(std::max(need, 2 * v->size()));
  }
  void set_size(std::size_t count) { count_ = count; }
  void push(double wx, double wy, double w_inv_y, double wm, double wt) {
    make_room(1);
    x[count_] = wx;
    y[count_] = wy;
    inv_y[count_] = w_inv_y;
    m[count_] = wm;
    t[count_] = wt;
    ++count_;
  }

 private:
  std::size_t count_ = 0;
};

// Room for windows_floor_hold: per item and window of a chunk, its count and threshold.
struct WindowRoom {
  std::vector<double> m;
  std::vector<double> t;
};

// proven[w] = 1 where F6 proves that no entry with its threshold in window w lowers ans, with
// `need` from window_need at lo: the exact roundings of each item's threshold at its count at y
// lift the floors' sum above mid(ans). The others are left as they are.
void windows_floor_hold(const Position& pos, const Windows& windows, double need, WindowRoom& room,
                        std::vector<std::uint8_t>& proven);

// Adds to `sum`, which holds the retired items, the floors of every other item's part of S(t) *
// t for t > lo (F1); false when an item has not taken an entry yet, so that its floor is not
// known.
bool add_floors(const Position& pos, ExactSum& sum, double lo);

// A double at or below the sum that add_floors makes.
double floor_below(const Position& pos, double lo);

// True when no entry above lo can lower ans any more: every candidate is proven at or above it.
bool ans_is_final(const Position& pos, const Bound& bound, double lo);

// Takes what is left, up to f, by count alone, once ans_is_final holds.
void finish_by_count(Position& pos, const Bound& bound);

// The largest threshold t <= hi, above lo, with S(t) >= s_stop: up to it no entry fires stop 2.
// lo when there is none.
double stop_free_end(const Position& pos, const Bound& bound, double lo, double hi);

}  // namespace velkarin::detail
