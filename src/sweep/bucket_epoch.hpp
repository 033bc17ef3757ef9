// Bucket epochs (B1, B2 of bucket_epoch.cpp): a range of thresholds split into buckets of equal
// width in u = 1 / t, each proven harmless by its weight alone or taken entry by entry; and a
// range taken by weight alone, in one pass over the items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "buckets.hpp"
#include "state.hpp"

namespace velkarin::detail {

class BucketEpochs {
 public:
  // `gather_cap`: most entries of risky buckets gathered at once; 0 picks from the items.
  explicit BucketEpochs(std::size_t gather_cap) : gather_cap_(gather_cap) {}

  // Takes every entry in (lo, hi] by weight alone, in one pass over the items, when the whole
  // range is harmless as one bucket whose lower boundary is lo. Returns false, having changed
  // nothing, when it is not.
  bool take_by_weight(Position& pos, const Bound& bound, double lo, double hi);

  // Takes every entry with its threshold in (lo, hi], in threshold order, exactly as the
  // reference would, where all entries at or below lo have been taken. Returns false when stop 2
  // has fired. Among `few` items, few risky buckets are each taken on their own.
  bool take(Position& pos, Bound& bound, double lo, double hi, std::size_t buckets, bool few);

  // Frees the buffers, which the next epoch makes again.
  void release() { *this = BucketEpochs(gather_cap_); }

  // What the last take cost: the weight of its entries, and of those it took one by one (the
  // risky buckets' entries, gathered and put in order), which cost the most by far. After a take
  // that stopped at stop 2 they tell nothing.
  std::int64_t last_weight() const { return last_weight_; }
  std::int64_t last_one_by_one() const { return last_one_by_one_; }

 private:
  // Takes the risky buckets entry by entry and the others by weight, lowering `sbor` from S(lo);
  // false when stop 2 has fired, with sbor where it fired.
  bool sweep_risky(const Position& pos, Bound& bound, std::int64_t& sbor, double hi,
                   std::size_t buckets, std::size_t last_risky);
  bool order_events(std::size_t first, std::size_t last);
  // True unless B1 and B2 prove bucket b harmless against `bound`, with sbor at s_end after it.
  bool risky(const Bound& bound, std::int64_t s_end, std::size_t b) const;

  std::size_t gather_cap_;
  std::int64_t last_weight_ = 0;
  std::int64_t last_one_by_one_ = 0;
  Buckets buckets_;
  std::vector<std::int64_t> weight_;              // per bucket: entries, multiplicities counted
  std::vector<std::vector<std::int64_t>> parts_;  // per worker, where several add up weight_
  std::vector<std::uint8_t> risky_;               // after a take, the buckets it took one by one
  std::vector<Event> events_;
  std::vector<Event> merged_;
  std::vector<std::size_t> runs_;  // where each item's ascending run starts in events_
  std::vector<std::size_t> ends_;  // per bucket of a round: where its entries end in events_
  // On several workers, per piece of the items: the entries it gathered, where each item's run
  // starts among them, and where the piece's start in events_.
  std::vector<std::vector<Event>> piece_events_;
  std::vector<std::vector<std::size_t>> piece_runs_;
  std::vector<std::size_t> piece_at_;
  // On several workers, per stretch of buckets: sbor before it (one more: after the last), and
  // its last risky bucket and how many are risky.
  std::vector<std::int64_t> stretch_s_;
  std::vector<std::pair<std::size_t, std::size_t>> stretch_found_;
};

// How large the bucket epochs are: entries aimed at per epoch and per bucket, the share of the
// room below sbor that a range taken by weight aims at, among many items the share of that room
// that one bucket may span where it is wider than per_bucket (0: never), and the most entries an
// epoch among many items may aim at where that room makes its buckets wide (at most target:
// target always).
struct EpochPlan {
  std::size_t target;
  std::size_t per_bucket;
  double skip_room;
  double bucket_room = 0.0;
  std::size_t widest = 0;
};

// Where a range by weight alone (take_by_weight) from lo is worth trying, up to `cap` at most: a
// share of the room below sbor, as `plan` sets it, where that holds a few entries an item; lo
// where it does not.
double by_weight_end(const Position& pos, const Bound& bound, double cap, const EpochPlan& plan);

// One bucket epoch among the items as they stand, up to `cap` at most, aimed at `plan`'s size
// (shorter among `few` items): the range it aimed at, to where pos stands, or stop 2.
Took take_bucket_epoch(Position& pos, Bound& bound, BucketEpochs& epochs, double cap, bool few,
                       const EpochPlan& plan);

}  // namespace velkarin::detail
