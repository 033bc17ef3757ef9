// Phase buckets (P1 to P3 of phase_buckets.cpp): among few items that have all taken an entry, a
// range split into narrow buckets, each proven harmless from the sum of the items' phases at its
// top.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "item.hpp"
#include "margins.hpp"
#include "phase_bounds.hpp"
#include "state.hpp"

namespace velkarin::detail {

// P1 of phase_buckets.cpp: how far the phase of an item of value b may move inside a bucket q <
// q_end of a block of buckets du wide, with phi (taken up) its phase at the block's largest U_q.
// Its terms: b * du for the bucket; q_end * 2^-51 of it for the roundings of q * du and (q + 1) *
// du, half of which covers the bucket's own U_q and U_q+1, the other half the first test's phases,
// stepped from U_q0 by r * du and so off the bucket's by the roundings of q * du and q0 * du; and
// phi * 2^-50 for the roundings of U_q, U_q+1, B_q, B_q+1 and the threshold's own 1 - 2^-53, where
// phi * 2^-51 would do (a U and its B = fl(1 / U) are never both just above a power of two, so
// each pair rounds by at most 1.5 * 2^-53). kSumUp, for the sum's own roundings (at most 4 * 2^-53
// of it), is slack below the room of the phi term and lo_cut's kSumUp. Removing either term lets
// a step inside the bucket pass its cut (tests/phase_margins_test.cpp); halving either, or dropping
// kSumUp, no case can tell.
inline double bucket_phase_width(double b, double du, std::int64_t q_end, double phi) {
  return (b * du * (1.0 + static_cast<double>(q_end) * 0x1p-51) + phi * 0x1p-50) * kSumUp;
}

// Phase buckets' width in u = 1 / t, and how many items their first test takes.
struct PhasePlan {
  double du = 0.0;
  std::size_t items = 0;
};

class PhaseBuckets {
 public:
  // Takes every entry in (lo, hi] in narrow buckets proven harmless from the items' phases,
  // about `wraps` items stepping inside each, where every item has taken an entry and no entry
  // in the range can fire stop 2: the whole range, or it gives way where bucket epochs do better
  // past the part it took (at lo where the range does not suit it).
  Took take(Position& pos, Bound& bound, double lo, double hi, double wraps);

  // The bucket width, `wraps` items stepping inside one times a power of two, and the number of
  // the first items in `order` for the first test of phase buckets, that cost least per entry
  // for bounds at lo to reach `need`; no items where bucket epochs are likely to do better.
  static PhasePlan plan(const Position& pos, const std::vector<std::size_t>& order, double wraps,
                        double lo, double need);

 private:
  // One item's part of a bucket's bound (P2), for a block of buckets: its value, and its bound
  // with lo_cut the width and err (no step inside the bucket above it), gain w * B for B the
  // block's smallest boundary, top 1 - err and drop w * b * 2^-53.
  struct ItemPart {
    double b;
    std::int64_t w;
    PhaseBound bound;
  };

  // Every item's part for the block of buckets up to q_end whose largest U_q is u_first and
  // whose smallest boundary is b_low, smallest values first.
  void make_parts(std::span<const Item> items, const std::vector<std::size_t>& order,
                  double u_first, double du, std::int64_t q_end, double b_low);

  // The first test over the block's `span` buckets: the largest sum in acc_ that proves `need`
  // (-1 where none does), from the first most_items parts; second_helps tells whether the
  // second test can add to it.
  std::int64_t first_test(std::size_t span, double u_first, double du, std::size_t most_items,
                          double need, double b_low, bool& second_helps);

  // The second test at the bucket whose top is 1 / u: true when the parts' bounds, in double,
  // add up to need.
  bool second_test(double u, double need) const;

  std::vector<ItemPart> parts_;
  std::vector<Event> events_;  // take_exactly's room
  // Per phase bucket of a block: its first test's sum. Aligned to a cache line, so that the
  // kernels' 32-byte loads and stores never split one.
  alignas(64) std::array<std::uint32_t, FixedPhaseBound::kMostSpan> acc_{};
};

}  // namespace velkarin::detail
