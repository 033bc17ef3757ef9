// Phase buckets: a range of thresholds split into narrow buckets of equal width in u = 1 / t,
// each proven harmless from where every item stands in its own step at the bucket's top (its
// phase), with no pass over the bucket's entries. This takes over from the anchor
// (anchor.cpp) where ans is still within a few steps' height of the floors' sum, so that no
// single item's step is tall enough for a proof and several items' excess must add up.
//
// P1 and P2 count roundings as shares of their results: they hold in the range of fact 0 of
// state.hpp, and PhaseBuckets::take takes no range outside (2^-900, 2^900).
// P1. Bucket q holds the thresholds in (B_q, B_q+1], with B_q = fl(1 / U_q), U_q = fl(u_top -
//     fl(q * du)), B_0 = lo and the last boundary hi. For t in it, K_i(t) >= y = b_i * (1 -
//     2^-53) / t (fl(b_i / K) <= t), and y lies in [phi - width, phi] for phi = b_i / B_q, with
//     width = b_i * (1 / B_q - (1 - 2^-53) / B_q+1). phi' = fl(b_i * U_q) is within phi * 2^-52
//     of phi; 1 / B_q - 1 / B_q+1 <= U_q - U_q+1 + U_q * 2^-51, and the roundings of U_q and
//     U_q+1 leave U_q - U_q+1 <= du * (1 + (q + 1) * 2^-52) + U_q * 2^-51.
// P2. When frac(phi) > width, ceil(y) = ceil(phi), so K_i(t) * t - b_i >= t * (1 - frac(phi)) -
//     b_i * 2^-53 >= B_q * (1 - frac(phi)) - b_i * 2^-53: a lower bound of item i's excess over
//     its floor in the whole bucket, as in F4 of anchor.cpp. Where the bounds of some
//     items add up to delta >= ans - (the floors' sum), no entry in the bucket lowers ans (F1,
//     F3 of floors.cpp and anchor.cpp). B_q grows with q, so a block of buckets uses its first B_q.
// P3. The buckets left unproven are swept entry by entry, in order, from sbor = S(B_q); ans
//     only falls, so what was proven with a larger ans stays proven.
#include "phase_buckets.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "floors.hpp"
#include "margins.hpp"
#include "phase_bounds.hpp"
#include "state.hpp"

namespace velkarin::detail {
namespace {

// Buckets that share one set of bounds: a run of the first test.
constexpr auto kPhaseBlock = static_cast<std::int64_t>(FixedPhaseBound::kMostSpan);
constexpr std::size_t kFirst = 127;  // most items in the branch-free first test

// Cycles, about, that bucket epochs take an entry in, among few items (measured): phase buckets
// must do better.
constexpr double kMostPerEntry = 30.0;

// Cycles, about, that a bucket taken entry by entry costs among n items: a pass over them with a
// division or two each.
double exact_bucket_cost(std::size_t n) {
  return 60.0 * static_cast<double>(n) + 200.0;
}

}  // namespace

PhasePlan PhaseBuckets::plan(const Position& pos, const std::vector<std::size_t>& order,
                             double wraps, double lo, double need) {
  // The first test's bounds as random variables, for phases uniform in their steps: an item
  // whose phase steps by c inside a bucket adds g * X, X = max(0, 1 - c - U) for U uniform, of
  // mean (1 - c)^2 / 2 and second moment (1 - c)^3 / 3. Their sum falls short of need with about
  // the normal tail's chance. Costs in cycles, about: a quarter for one item and one bucket in
  // the kernel, 2 for a bucket's scan, and a bucket taken entry by entry costs a pass over the
  // items with a division or two each.
  const double fail_cost = exact_bucket_cost(pos.item_count());
  // Past z_enough the misses cost less than a quarter of a cycle a bucket, less than one more
  // item would (0.5 * erfc falls as z grows: found by bisection, once).
  const auto misses = [](double z) { return z < 6.0 ? 0.5 * std::erfc(z) : 0.0; };
  double z_few = 0.5;
  double z_enough = 6.0;
  while (z_enough - z_few > 0.01) {
    const double mid = 0.5 * (z_few + z_enough);
    (misses(mid) * fail_cost < 0.25 ? z_enough : z_few) = mid;
  }
  PhasePlan best;
  double best_cost = 0.0;
  for (double scale = 0.125; scale <= 16.0; scale *= 2.0) {
    const double du = scale * wraps / pos.value_sum();
    double mean = 0.0;
    double var = 0.0;
    std::size_t items = 0;  // the fewest items past z_enough, or all of them
    double z_items = 0.0;
    for (std::size_t l = 0; l < std::min(kFirst, order.size()); ++l) {
      const Item& it = pos.items()[order[l]];
      const double c = it.a * du;
      if (!(c < 1.0)) continue;
      const double g = lo;  // the first test's gain, whatever the weight
      const double x = 1.0 - c;
      mean += g * x * x / 2.0;
      var += g * g * (x * x * x / 3.0 - x * x * x * x / 4.0);
      const double z = (mean - need) / std::sqrt(2.0 * var);
      if (!(z > 0.5)) continue;  // misses more than a sixth of the buckets
      items = l + 1;
      z_items = z;
      if (z >= z_enough) break;
    }
    if (items == 0) continue;
    const double cost =
        (0.25 * static_cast<double>(items) + 2.0 + misses(z_items) * fail_cost) / scale;
    if (cost < kMostPerEntry * scale * wraps && (best.items == 0 || cost < best_cost)) {
      best = {du, items};
      best_cost = cost;
    }
  }
  return best;
}

void PhaseBuckets::make_parts(std::span<const Item> items, const std::vector<std::size_t>& order,
                              double u_first, double du, std::int64_t q_end, double b_low) {
  parts_.clear();
  for (const std::size_t i : order) {
    const double b = items[i].a;
    // kUp is slack: fl(b * u_first) is within 2^-53 of b * U_q0, and phi only sizes err and the
    // width's phi term, each with twice the room the roundings they cover need.
    const double phi = b * u_first * kUp;
    // P1: the phase moves by at most this inside a bucket.
    const double width = bucket_phase_width(b, du, q_end, phi);
    const auto w = static_cast<double>(items[i].w());
    // kDown is slack: only the second test uses this gain, which fl(w * b_low) puts at most 2^-53
    // above w * B_q, and need's 2^-40 covers that beside the sum's roundings.
    ItemPhaseBound item;
    if (!item_phase_bound(phi, width, w * b_low * kDown, w, b, item)) continue;
    parts_.push_back({b, items[i].w(), item.bound});
  }
}

std::int64_t PhaseBuckets::first_test(std::size_t span, double u_first, double du,
                                      std::size_t most_items, double need, double b_low,
                                      bool& second_helps) {
  // The smallest values (up to most_items), branch-free, eight items to a pass over the block in
  // 32-bit fixed point (FixedPhaseSum): frac(b * U_q) falls by frac(b * du) per bucket. Their
  // gains are at least g = b_low * (1 - 2^-50). That kDown is slack: b_low is itself the block's
  // smallest boundary, so b_low <= w * B_q for every item and bucket of the block already.
  // These phases are off the bucket's own by the roundings of q * du and q0 * du as well, up to b
  // * u_top * 2^-53 where B_q <= 2 lo: the cut has room for it in the width's q term, the bound's
  // value in e's spare half (FixedPhaseBound) only for b * u_top below 2^29. Past that the floors'
  // room covers it: floor_below lies 7 * 2^-52 of the floors' sum below it, and the shifts add up
  // to at most w * b * 2^-52 per item. Above 2 lo no entry lowers ans at all: the same item's
  // entry at twice the count, t / 2, comes first in the range, and fl(S(t / 2) * t / 2) <=
  // fl(S(t) * t).
  FixedPhaseSum fixed(acc_.data(), span);
  bool exact_gains = true;  // every item in it has weight 1
  for (const ItemPart& p : parts_) {
    if (fixed.items() == most_items) break;
    if (fixed.add(p.bound, p.b * u_first, p.b * du)) exact_gains = exact_gains && p.w == 1;
  }
  // The second test adds what the first leaves out, in double: the rest of the items, and the
  // full gain of items of weight above 1.
  second_helps = fixed.items() < parts_.size() || !exact_gains;
  return fixed.limit(need, b_low * kDown);
}

bool PhaseBuckets::second_test(double u, double need) const {
  double sum = 0.0;
  for (const ItemPart& p : parts_) {
    sum += p.bound.at(frac_of(p.b * u));
    if (sum >= need) return true;
  }
  return false;
}

Took PhaseBuckets::take(Position& pos, Bound& bound, double lo, double hi, double wraps) {
  const std::span<const Item> items = pos.items();
  const Took none{lo, Why::kGaveWay};  // the range does not suit the phase buckets
  if (items.size() < 2 || !(lo > 0x1p-900) || !(hi < 0x1p900) || !(hi > lo)) return none;
  if (!pos.all_started()) return none;  // the floors need every item to have taken an entry
  // kUp is slack: the difference is exact where ans is at most twice the floors (Sterbenz) and
  // within 2^-53 of delta elsewhere, which need's 2^-40 covers many times over.
  const double delta = (bound.ans() - floor_below(pos, lo)) * kUp;
  if (!(delta > 0.0)) {  // every candidate is at least the floors' sum: nothing lowers ans
    pos.settle(hi);
    return {hi, Why::kRange};
  }
  // Covers the second test's sum of n bounds, which rounds by at most n * 2^-53 of need (the
  // first test's limit has a whole unit of room, more than 2^-30 of need). Kept, though no case
  // removes it: floor_below lies at least 7 * 2^-52 of the floors' sum below it, and that room
  // covers the sums that cases reach, not every sum of many bounds.
  const double need = delta * kSumUp;

  // The items in the order of their value, smallest first: the first test gives each the same
  // gain, and a smaller value steps less inside a bucket, so that it loses less of its bound.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t l, std::size_t r) { return items[l].a < items[r].a; });

  // The bucket width and the first test's items that cost least per entry.
  const PhasePlan chosen = plan(pos, order, wraps, lo, need);
  // Where no width does, most buckets would go to the second test, and bucket epochs do better.
  if (chosen.items == 0) return none;
  const double du = chosen.du;
  const double entries_per_bucket = du * pos.value_sum();
  const double exact_cost = exact_bucket_cost(items.size());
  const double u_top = 1.0 / lo;
  const double u_end = 1.0 / hi;
  const double count = std::ceil((u_top - u_end) / du);
  if (!(count >= 1.0 && count < 0x1p40)) return none;
  const auto buckets = static_cast<std::int64_t>(count);
  // Boundary q as a double: lo and hi at the ends, fl(1 / U_q) between, never past hi.
  const auto boundary = [&](std::int64_t q) {
    if (q <= 0) return lo;
    if (q >= buckets) return hi;
    return std::min(hi, 1.0 / (u_top - static_cast<double>(q) * du));
  };

  const bool rounding_level = delta < rounding_room(pos, floor_below(pos, lo));
  std::int64_t exact = 0;  // buckets taken entry by entry
  std::int64_t q_end = 0;
  for (std::int64_t q0 = 0; q0 < buckets; q0 = q_end) {
    q_end = std::min(buckets, q0 + kPhaseBlock);
    const double b_low = boundary(q0);
    if (rounding_level) {
      // At the level of single roundings: end the block inside the sixteenth of a binade that
      // holds its start, where F5 may prove it whole.
      const Sixteenth piece = sixteenth_of(b_low);
      while (q_end > q0 + 1 && !(boundary(q_end) < piece.top)) q_end = q0 + (q_end - q0) / 2;
      if (boundary(q_end) < piece.top && piece_floor_holds(pos, bound, b_low, piece.mantissa))
        continue;
    }
    const double u_first = u_top - static_cast<double>(q0) * du;  // the largest U_q of the block
    make_parts(items, order, u_first, du, q_end, b_low);
    const auto span = static_cast<std::size_t>(q_end - q0);
    const std::uint32_t* const acc = acc_.data();
    bool second_helps = false;
    const std::int64_t limit =
        first_test(span, u_first, du, chosen.items, need, b_low, second_helps);
    std::int64_t second = 0;  // buckets that the first test leaves to the second
    // Buckets taken entry by entry, in this epoch, cost more than bucket epochs would take the
    // buckets so far and the next block in past this.
    const double most_exact =
        kMostPerEntry * entries_per_bucket * static_cast<double>(q0 + kPhaseBlock);
    for (std::size_t r = 0;; ++r) {
      if (limit >= 0) r = first_above(acc, r, span, static_cast<std::uint32_t>(limit));
      if (r >= span) break;
      const std::int64_t q = q0 + static_cast<std::int64_t>(r);
      if (second_helps) {
        ++second;
        if (second_test(u_top - static_cast<double>(q) * du, need)) continue;
      }
      const double x = boundary(q);
      if (static_cast<double>(++exact) * exact_cost > most_exact) {
        // Each costs a pass over the items: past that, bucket epochs do better.
        pos.settle(x);
        return {x, Why::kGaveWay};
      }
      // P3: the bucket entry by entry.
      const double y = boundary(q + 1);
      if (!(y > x)) continue;
      if (!take_exactly(pos, bound, x, y, events_)) {
        return {hi, Why::kStop2};  // stop 2 fired: the sweep is over
      }
    }
    // The second test costs about a branch per item; past about two items' worth of it per
    // bucket, bucket epochs do better.
    if (second * static_cast<std::int64_t>(items.size()) * 10 > 21 * (q_end - q0)) {
      // The first test falls short too often: bucket epochs do better here.
      const double end = boundary(q_end);
      pos.settle(end);
      return {end, Why::kGaveWay};
    }
  }
  pos.settle(hi);
  return {hi, Why::kRange};
}

}  // namespace velkarin::detail
