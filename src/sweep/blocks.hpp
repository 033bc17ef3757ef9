// Blocks of near-equal values: a way of taking long ranges among many items, each proven
// harmless from one pass over the items, not a pass over its entries (blocks.cpp).
//
// Technique: rotation bounds on blocks of phases. For t above 1 / f, S(t) * t is at least the
// values' sum plus t times the sum of the items' phases, each in [0, 1). The items, in value
// order, are cut into blocks of neighbours; going up in t (down in u = 1 / t) from lo, a block's
// phases turn almost together, each at its own value's speed, so the block's sum of phases is at
// least the least sum over every rigid rotation of its phases at lo, less what the items' speeds
// drift apart from the block's fastest one over the stretch. The invariant: every block's bound
// is at or below its items' part of S(t) * t at every t of the stretch, every rounding counted,
// so that where the bounds together reach ans no entry of the stretch lowers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "state.hpp"

namespace velkarin::detail {

// The bound of one block of items, for a stretch from lo of reach s in u = 1 / t (BK1 to BK3 of
// blocks.cpp): for every t >= lo with 1 / lo - 1 / t <= s <= the s_target the bound was made for,
//
//     sum_i w_i K_i(t) t >= (1 - 2^-53) sum_i w_i a_i + t (phase - error - s drift),
//
// and the same with `whole` in place of `phase` for any s,
// where K_i(t) is the item's count at t: its count before any entry, c_i = ceil(fl(a_i f)), or
// the smallest m >= 1 with fl(a_i / m) <= t where that is less; for lo f > 1.
struct BlockBound {
  double phase = 0.0;  // at or below the least weighted sum of the phases rotated on the arc
  double whole = 0.0;  // the same over every rotation: it holds for any s
  double error = 0.0;  // at or above what the phases' roundings may take from it
  double drift = 0.0;  // at or above sum_i w_i (a_max - a_i)
};

// Scratch for the rotations of a block (rotation_least), kept from one block to the next: per
// bucket of phases, its least and greatest phase (its top and bottom where it has none), its
// weight and the weight of the buckets before it; the buckets to look into phase by phase, and
// their phases.
struct RotationRoom {
  std::vector<std::uint32_t> lo;
  std::vector<std::uint32_t> hi;
  std::vector<std::uint32_t> w;
  std::vector<std::uint32_t> below;
  std::vector<std::uint32_t> looked;
  std::vector<std::uint64_t> keys;  // phase << 32 | weight
};

// The bound of `block` (at most kMostBlock items of a total weight below 2^31; a block that
// exceeds it is proven nothing, all four zero), for lo with inv_lo = fl(1 / lo), lo in the
// normal range (fact 0), over a stretch of reach at most s_target (>= 0).
BlockBound block_bound(std::span<const Item> block, double inv_lo, double s_target,
                       RotationRoom& room);

inline constexpr std::size_t kMostBlock = 8192;

// BK3: each item's phase at lo in units of 2^-32, q_i = floor((ceil(p_i) - p_i) 2^32) with p_i =
// fl(a_i inv_lo) >= 1/2, below 2^32; four at a time with AVX2 where the processor has it.
void block_phases(std::span<const Item> items, double inv_lo, std::uint32_t* q);
// The same one by one: the twin that the AVX2 kernel matches bit for bit.
void block_phases_plain(std::span<const Item> items, double inv_lo, std::uint32_t* q);

// BK2 and BK3 in units of 2^-32: for a block's phases q of weights w (W = sum w < 2^31, sum_wq =
// sum w q), the least over j of sum_i w_i q_i - W q_j + 2^32 W_<(j), W_<(j) the weight of the
// phases below q_j: over theta = 0 (sum_wq) and every j (`round`), and over theta = 0 and the j
// with q_j + arc_units >= 2^32 (`least`), the breakpoints on the arc.
struct RotationLeast {
  std::uint64_t least = 0;
  std::uint64_t round = 0;
};
// From buckets of the phases' top bits, each with its least and greatest phase: the value at a
// bucket's least phase is exact, the greatest gives a floor under the rest of it, and only the
// few buckets whose floor lies below the least found are looked into phase by phase. The same
// two integers as rotation_least_sorted; with AVX2 where the processor has it, unless `plain`.
RotationLeast rotation_least(std::span<const std::uint32_t> q, std::span<const std::uint32_t> w,
                             std::uint64_t weight, std::uint64_t sum_wq, std::uint64_t arc_units,
                             RotationRoom& room, bool plain = false);
// The same from every phase in order: one sort of the block.
RotationLeast rotation_least_sorted(std::span<const std::uint32_t> q,
                                    std::span<const std::uint32_t> w, std::uint64_t weight,
                                    std::uint64_t sum_wq, std::uint64_t arc_units,
                                    RotationRoom& room);

// The entries an item that a take must reach to pay for its pass over the items.
inline constexpr double kBlocksPayPerItem = 24.0;

// The way: it keeps only its own sizes and reach from one take to the next; when it is tried is
// the driver's to decide.
class Blocks {
 public:
  // `block_items`: the items of a block; 0 picks it from the margin. `least_rest`: the entries
  // per item that the rest of the sweep must hold for the way to be tried.
  Blocks(std::size_t block_items, double least_rest)
      : block_items_(block_items), least_rest_(least_rest) {}

  // Whether a take may pay from where the sweep stands: lo f > 1, a range below `cap`, at least
  // least_rest entries an item left before f, and no range by weight alone that reaches as far
  // as the last take did and far enough to pay.
  bool suits(const Position& pos, const Bound& bound, double cap) const;

  // Takes a stretch from lo up to `cap` at most (cap <= f), by the blocks' bounds, where they
  // prove one: the range taken (Why::kRange), or nothing where they prove none or it does not
  // suit (Why::kGaveWay). `retune`: the sizes beside the last best are tried again (after a
  // take that did not pay).
  Took take(Position& pos, Bound& bound, double cap, bool retune = false);

 private:
  std::size_t block_items_;
  double least_rest_;
  double s_target_ = 0.0;    // the reach in u the next take aims at; 0: from the items
  std::size_t block_ = 0;    // the blocks' size that reached furthest at the last take
  double last_reach_ = 0.0;  // its reach in u
  std::size_t tuned_ = 0;    // takes left at that size before its neighbours are tried again
  // Room for a take's bounds: per size tried and piece of the items, its blocks' in order.
  std::vector<std::vector<std::vector<BlockBound>>> bounds_;
};

}  // namespace velkarin::detail
