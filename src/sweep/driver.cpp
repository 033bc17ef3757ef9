// The driver of the fast sweep: it picks for each range of thresholds the way that takes it,
// ends the sweep by count, and sizes the team of threads that shares the passes over the items.
// It is the only place that does any of these, and it owns the state of that policy: how long
// the few-items ways wait after they fell short, whether the staircase still pays, and the team.
// The ways never call one another: each takes the range it is handed and says how far it took
// and why it stopped (Took), and the driver alone reads that. Every choice it makes comes from
// the test alone, never from the number of threads, so the sweep takes the same ranges in the
// same ways on any number of threads: threads only share the passes (whose sums do not depend on
// them).
#include "driver.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "anchor.hpp"
#include "blocks.hpp"
#include "bucket_epoch.hpp"
#include "floors.hpp"
#include "group.hpp"
#include "lone.hpp"
#include "merge.hpp"
#include "phase_buckets.hpp"
#include "staircase.hpp"
#include "state.hpp"
#include "velkarin/cores.hpp"
#include "workers.hpp"

namespace velkarin::detail {
namespace {

// Entries that a sweep over many items must expect to be big: its passes are then run on several
// threads, and its epochs are longer. Some milliseconds of work on one thread.
constexpr std::size_t kBigEntries = std::size_t{1} << 22;
// The most entries an epoch of a big test aims at where four times the usual are more.
constexpr std::size_t kBigEpoch = std::size_t{1} << 23;
// The most entries an item that a big test's epoch aims at, where the room below sbor lets its
// buckets be wide.
constexpr double kWideEpochPerItem = 256.0;
// The chunks of a pass over many items: at least this many, of at least this many items.
constexpr std::size_t kChunksAtLeast = 64;
constexpr std::size_t kLeastChunk = 1024;
// The most bucket epochs the few-items ways wait for after falling short again and again.
constexpr std::size_t kMostBackoff = 63;
// The most ranges the blocks wait for after takes that do not pay, again and again.
constexpr std::size_t kBlocksMostWait = 31;
// The merge's stretches, in entries per item: the first, which doubles with each stretch in a
// row, and the most.
constexpr double kFirstMergePerItem = 4096.0;
constexpr double kMostMergePerItem = 262144.0;
// What an entry costs, about in nanoseconds on one thread (as measured on near-equal values and
// on ten values spread wide): a bucket epoch's entry taken one by one, and one proven with its
// bucket; the merge's in rounds, in steps one by one, and in steps that shift heads of the ring.
// The merge takes the epochs' turns where the epoch costs twice what the merge is expected to.
constexpr double kEpochOneByOneCost = 25.0;
constexpr double kEpochProvenCost = 1.0;
constexpr double kMergeRoundCost = 1.0;
constexpr double kMergeStepCost = 3.0;
constexpr double kMergeShiftCost = 18.0;
constexpr double kMergeGain = 2.0;
// The share of its stretch a merge must leap over for the next stretches to grow past the most,
// and how far past the entries an item it leapt over they may grow.
constexpr double kMergeLeaptShare = 0.99;
constexpr double kMergeLeaptGrowth = 16.0;
// Merges in a row before a bucket epoch takes a turn again, to be weighed afresh.
constexpr std::size_t kMergesBeforeWeighing = 16;

class Driver {
 public:
  Driver(Position pos, std::int64_t sbor0, const FastSweepOptions& options, const Tuning& tuning,
         std::vector<WayRecord>* log);
  SweepOutcome run();

 private:
  // What the driver does once a way has taken its range.
  enum class Next : std::uint8_t {
    kAgain,  // back to the top: the next range starts where the position stands
    kOn,     // on to the ways for many items and the bucket epochs, in this round
    kOver,   // the sweep is over
  };
  // Few items: the lone item, the anchor and the phase buckets, each where it suits; `cap` is
  // where a bucket epoch that follows must end.
  Next few_items_ways(double& cap);
  // After the anchor gave way at `end`: the phase buckets, over a stretch of a few entries.
  Next phase_buckets(double end);
  // A few items' entries merged one by one, up to `cap` at most, in a bucket epoch's turn.
  Next merge(double cap);
  // Whether the last take of a bucket `epoch` (or a range by weight), which followed the
  // few-items ways' giving way, took nearly all its entries one by one among few enough items to
  // merge: then the merge takes the epochs' turns until the few-items ways are tried again.
  void weigh_merge(bool epoch);
  // The merge no longer takes the epochs' turns, and starts afresh when it does again.
  void stop_merging() {
    merge_due_ = false;
    merge_per_item_ = 0.0;
    merge_leapt_per_item_ = 0.0;
    merge_cost_ = 0.0;
  }
  // Many items whose values lie close together: the staircase, while it pays.
  bool staircase_pays();
  // Whether the blocks are tried in this round: not in the few ranges after takes that did not
  // pay. And their take: true where they took a range.
  bool blocks_due();
  bool blocks();
  // A range by weight alone where the room below sbor allows, else a bucket epoch.
  Took epoch(double cap, bool few);
  // Ends the sweep by count, where ans has fallen since the last look and is final.
  bool ended_by_count();
  void end_by_count();
  void note(Way way, Why why);
  void report_progress();

  const FastSweepOptions& options_;
  const Tuning& tuning_;
  std::vector<WayRecord>* log_;
  const std::int64_t sbor0_;
  const double f_;
  // The team sharing the passes over the items, where the test is big (before the position,
  // which uses it, so that it outlives the position's use of it).
  std::optional<Workers> team_;
  // Where the sweep stands, the bound it keeps, and the ways of taking a range, each with its own
  // buffers.
  Position pos_;
  Bound bound_;
  BucketEpochs epochs_;
  Anchor anchor_;
  PhaseBuckets phases_;
  Staircase staircase_;
  Blocks blocks_;
  EpochPlan plan_{};
  double u_first_ = 0.0;  // 1 / t where the sweep starts, for the progress

  // The policy's state.
  bool staircase_paid_ = true;  // false once the staircase stopped paying: never again
  double checked_ans_ = kInf;   // the ans that ans_is_final last looked at
  std::size_t backoff_ = 0;     // bucket epochs to run after the few-items ways fall short
  std::size_t wait_ = 0;        // of which this many are left
  // The blocks': the ranges left before they are tried again, the ranges to wait after their
  // next take that does not pay, and the entries of their last take.
  std::size_t blocks_wait_ = 0;
  std::size_t blocks_backoff_ = 0;
  double blocks_last_taken_ = 0.0;
  // The merge's: whether the next bucket epoch is weighed for it (it follows the few-items ways'
  // giving way), whether the merge takes the epochs' turns, and its next stretch in entries per
  // item (0: none in a row yet).
  bool weigh_merge_ = false;
  bool merge_due_ = false;
  double merge_per_item_ = 0.0;
  double merge_leapt_per_item_ = 0.0;  // the most of the next stretch where the last one leapt
  double merge_cost_ = 0.0;  // what the merge's last stretch cost an entry (0: none in a row)
  double epoch_cost_ = 0.0;  // what the epoch weighed last cost an entry
  std::size_t merges_ = 0;   // merges since the epoch weighed last
};

Driver::Driver(Position pos, std::int64_t sbor0, const FastSweepOptions& options,
               const Tuning& tuning, std::vector<WayRecord>* log)
    : options_(options),
      tuning_(tuning),
      log_(log),
      sbor0_(sbor0),
      f_(pos.f()),
      pos_(std::move(pos)),
      bound_(f_, static_cast<double>(sbor0) / f_),
      epochs_(tuning.gather_entries),
      anchor_(tuning.anchor_block),
      staircase_(tuning.staircase_entries, tuning.staircase_always),
      blocks_(tuning.block_items, tuning.block_rest) {
  // Many items and many entries: the passes of the bucket epochs over the items run in chunks on
  // several threads. Each thread adds only some bucket weights of its own; small tests start no
  // threads, and few items do not even look. Whether a test is big enough for threads is decided
  // from the test alone, and so is every size below, so that the sweep takes the same ranges in
  // the same ways on any number of threads: threads only share the passes.
  const bool many = pos_.item_count() > tuning.few_items;
  const double entries = pos_.weighted_sum() * (1.0 / pos_.next_below() - 1.0 / f_);
  const bool big = many && (tuning.thread_chunk > 0 || entries >= static_cast<double>(kBigEntries));
  // The cores, where the caller wants them all, are counted only here.
  const std::size_t threads = !big ? 1 : std::max<std::size_t>(resolve_threads(options.threads), 1);
  // The team starts its threads as its passes are worth them, from the budget where there is
  // one; no choice here goes by how many it has. A big test's passes are long: its first is
  // shared before one is measured.
  if (threads > 1) team_.emplace(threads, options.budget, tuning.thread_chunk > 0, true);
  // Chunks of a few thousand items, some dozens of them where the items are fewer: set from the
  // items alone, with or without threads, so that the passes' sums, and with them every choice
  // the sweep makes, are the same on any number of threads.
  const std::size_t chunk = tuning.thread_chunk > 0
                                ? tuning.thread_chunk
                                : std::clamp<std::size_t>(pos_.item_count() / kChunksAtLeast,
                                                          kLeastChunk, Position::kDefaultChunk);
  pos_.use_workers(team_ ? &*team_ : nullptr, chunk);
  // Entries per epoch: enough to pay for a pass over the items, few enough to keep the buffers
  // small; on a big test, up to four times as many, up to kBigEpoch, so that the passes' start
  // and end, on every thread, cost little beside them. Buckets hold a handful of entries each,
  // so that facts B1 and B2 prove most of them harmless.
  const std::size_t base = std::max<std::size_t>(std::size_t{1} << 18, 32 * pos_.item_count());
  const std::size_t target = tuning.epoch_entries > 0 ? tuning.epoch_entries
                             : big ? std::max(base, std::min(4 * base, kBigEpoch))
                                   : base;
  // Where the room below sbor makes the buckets wide, a big test's epochs aim at up to
  // kWideEpochPerItem entries an item: a pass over many items costs some times what its entries
  // cost at the usual size.
  const std::size_t widest =
      tuning.epoch_entries == 0 && big
          ? std::max(target, static_cast<std::size_t>(kWideEpochPerItem) * pos_.item_count())
          : target;
  const std::size_t per_bucket = std::max<std::size_t>(tuning.entries_per_bucket, 1);
  plan_ = {target, per_bucket, tuning.skip_room, tuning.bucket_room, widest};
  u_first_ = 1.0 / pos_.next_below();
}

void Driver::note(Way way, Why why) {
  if (log_ != nullptr) log_->push_back({way, why, pos_.lo(), pos_.sbor()});
}

// The share of the work done, by where lo stands in u = 1 / t, where the entries are spread
// evenly.
void Driver::report_progress() {
  if (options_.progress == nullptr) return;
  const double share = (u_first_ - 1.0 / pos_.lo()) / (u_first_ - 1.0 / f_);
  options_.progress->store(std::clamp(share, 0.0, 1.0), std::memory_order_relaxed);
}

void Driver::end_by_count() {
  assert(pos_.lo() <= f_);  // a way that found ans final stopped at or below f
  finish_by_count(pos_, bound_);
  note(Way::kByCount, Why::kRange);
}

bool Driver::ended_by_count() {
  if (bound_.ans() == checked_ans_) return false;
  checked_ans_ = bound_.ans();
  if (!ans_is_final(pos_, bound_, pos_.lo())) return false;
  end_by_count();
  return true;
}

Driver::Next Driver::few_items_ways(double& cap) {
  // Once every item has taken an entry, ranges are taken along an anchor item up to where stop 2
  // may fire, in phase buckets where the anchor does not pay, and the sweep ends by count once
  // nothing can lower ans. Bucket epochs take the rest.
  if (ended_by_count()) return Next::kOver;
  // One item alone has thresholds for a while, the others standing still, whether or not they
  // have taken an entry: its own roundings prove the stretch. Where it dominates, the other ways
  // take only the range up to the others' next threshold, after which it is alone again.
  if (const auto lone = lone_stretch(pos_, f_, static_cast<std::int64_t>(tuning_.lone_steps))) {
    const double end = lone->long_enough ? stop_free_end(pos_, bound_, pos_.lo(), lone->hi) : 0.0;
    if (end > pos_.lo()) {
      const Took took = take_lone(pos_, bound_, lone->z, end);
      note(Way::kLone, took.why);
      if (took.why == Why::kFinal) {
        end_by_count();
        return Next::kOver;
      }
      return Next::kAgain;
    }
    cap = std::min(f_, lone->next);
  }
  // Until every item has taken an entry, bucket epochs take the ranges, up to the last first
  // threshold.
  if (const double start = pos_.last_first_threshold(); start > 0.0) {
    cap = std::min(cap, std::max(start, std::nextafter(pos_.lo(), kInf)));
    return Next::kOn;
  }
  if (wait_ > 0) {
    --wait_;  // the few-items ways stopped paying lately: a bucket epoch first
    return Next::kOn;
  }
  const double end = stop_free_end(pos_, bound_, pos_.lo(), cap);
  if (!(end > pos_.lo())) return Next::kOn;
  // Along an anchor, or a single item alone, its own roundings proving its steps.
  const bool alone = pos_.item_count() == 1 && pos_.lo() > 0x1p-900 && end < 0x1p900;
  const Took took =
      alone ? take_lone(pos_, bound_, 0, end) : anchor_.take(pos_, bound_, pos_.lo(), end);
  note(alone ? Way::kLone : Way::kAnchor, took.why);
  switch (took.why) {
    case Why::kStop2:
      return Next::kOver;
    case Why::kFinal:
      end_by_count();
      return Next::kOver;
    case Why::kRange:
      backoff_ = 0;
      stop_merging();
      return pos_.lo() >= f_ ? Next::kOver : Next::kAgain;
    case Why::kGaveWay:
      break;
  }
  if (pos_.lo() >= f_ || ended_by_count()) return Next::kOver;
  return phase_buckets(end);
}

Driver::Next Driver::phase_buckets(double end) {
  pos_.skip_empty();
  if (pos_.lo() >= f_) return Next::kOver;  // stop 1
  const double from = pos_.lo();
  const double u_next = 1.0 / from - static_cast<double>(tuning_.phase_entries) / pos_.value_sum();
  const double next = std::min(end, u_next > 0.0 ? 1.0 / u_next : end);
  if (!(next > from)) return Next::kOn;
  const Took took = phases_.take(pos_, bound_, from, next, tuning_.phase_wraps);
  note(Way::kPhaseBuckets, took.why);
  if (took.why == Why::kStop2 || pos_.lo() >= f_) return Next::kOver;
  if (took.why == Why::kRange) {
    backoff_ = 0;
    stop_merging();
    return Next::kAgain;
  }
  // The phase buckets stopped paying too: bucket epochs take the next stretch, and where neither
  // way took anything, for twice as many epochs each time in a row.
  weigh_merge_ = true;
  if (took.to <= from) {
    backoff_ = std::min(2 * backoff_ + 1, kMostBackoff);
    wait_ = backoff_;
  }
  pos_.skip_empty();
  return pos_.lo() >= f_ ? Next::kOver : Next::kOn;
}

Driver::Next Driver::merge(double cap) {
  const double lo = pos_.lo();
  // As many entries as the stretch aims at, spread evenly in u = 1 / t.
  const double per_item = std::max(merge_per_item_, kFirstMergePerItem);
  merge_per_item_ = std::min(2.0 * per_item, std::max(kMostMergePerItem, merge_leapt_per_item_));
  const double entries = per_item * static_cast<double>(pos_.item_count());
  const double u_hi = 1.0 / lo - entries / pos_.value_sum();
  double hi = u_hi > 0.0 ? std::min(1.0 / u_hi, cap) : cap;
  if (!(hi > lo)) hi = std::nextafter(lo, kInf);
  MergeCounts counts;
  const Took took = take_merged(pos_, bound_, std::min(hi, f_), &counts);
  note(Way::kMerge, took.why);
  // Entries the merge leapt over cost it next to nothing.
  const std::int64_t all = counts.rounds + counts.steps + counts.leaped;
  // Where the merge leapt over nearly all of its stretch, the next stretches may grow past the
  // most, up to as many entries an item as it leapt over, times 16.
  merge_leapt_per_item_ =
      static_cast<double>(counts.leaped) >= kMergeLeaptShare * static_cast<double>(all)
          ? kMergeLeaptGrowth * static_cast<double>(counts.leaped) /
                static_cast<double>(pos_.item_count() > 0 ? pos_.item_count() : 1)
          : 0.0;
  if (all > 0) {
    merge_cost_ = (kMergeRoundCost * static_cast<double>(counts.rounds) +
                   kMergeStepCost * static_cast<double>(counts.steps - counts.shifted) +
                   kMergeShiftCost * static_cast<double>(counts.shifted)) /
                  static_cast<double>(all);
  }
  // Where it cost more than was foreseen, or after some stretches in a row, a bucket epoch takes
  // the next turn and is weighed again.
  if (kMergeGain * merge_cost_ >= epoch_cost_ || ++merges_ >= kMergesBeforeWeighing) {
    merge_due_ = false;
    weigh_merge_ = true;
  }
  return took.why == Why::kStop2 || pos_.lo() >= f_ ? Next::kOver : Next::kAgain;
}

void Driver::weigh_merge(bool epoch) {
  if (!weigh_merge_) return;
  weigh_merge_ = false;
  merge_due_ = false;
  const std::int64_t weight =
      epoch && pos_.item_count() <= std::min(tuning_.merge_items, kMergeMostItems)
          ? epochs_.last_weight()
          : 0;
  if (weight > 0) {
    // The epoch's cost an entry against the merge's: as its last stretch in a row cost, or,
    // before one, as the items' turns at the position foretell.
    const auto one_by_one = static_cast<double>(epochs_.last_one_by_one());
    const double epoch_cost = (kEpochOneByOneCost * one_by_one +
                               kEpochProvenCost * (static_cast<double>(weight) - one_by_one)) /
                              static_cast<double>(weight);
    const double merge_cost = merge_cost_ > 0.0       ? merge_cost_
                              : merged_in_turns(pos_) ? kMergeRoundCost
                                                      : kMergeShiftCost;
    merge_due_ = epoch_cost > kMergeGain * merge_cost;
    epoch_cost_ = epoch_cost;
    merges_ = 0;
  }
  if (!merge_due_) stop_merging();
}

bool Driver::staircase_pays() {
  return staircase_paid_ && tuning_.staircase_entries > 0 && staircase_.pays(pos_);
}

bool Driver::blocks_due() {
  if (blocks_wait_ == 0) return true;
  --blocks_wait_;
  return false;
}

bool Driver::blocks() {
  if (!blocks_.suits(pos_, bound_, f_)) return false;
  const auto n = static_cast<double>(pos_.item_count());
  const std::int64_t before = pos_.sbor();
  const Took took = blocks_.take(pos_, bound_, f_, blocks_backoff_ > 0);
  if (took.why != Why::kRange) {
    // They proved nothing here: the bucket epochs take the next ranges, more each time in a row.
    blocks_backoff_ = std::min(2 * blocks_backoff_ + 1, kBlocksMostWait);
    blocks_wait_ = blocks_backoff_;
    return false;
  }
  note(Way::kBlocks, took.why);
  // A take that does not pay for its pass waits for more ranges than the last, unless it took
  // at least twice as much as the last: the margin is growing.
  const auto taken = static_cast<double>(before - pos_.sbor());
  if (taken >= kBlocksPayPerItem * n) {
    blocks_backoff_ = 0;
  } else {
    if (taken < 2.0 * blocks_last_taken_) {
      blocks_backoff_ = std::min(2 * blocks_backoff_ + 1, kBlocksMostWait);
    }
    blocks_wait_ = blocks_backoff_;
  }
  blocks_last_taken_ = taken;
  return true;
}

Took Driver::epoch(double cap, bool few) {
  const double lo = pos_.lo();
  if (const double hi = by_weight_end(pos_, bound_, cap, plan_);
      hi > lo && epochs_.take_by_weight(pos_, bound_, lo, hi)) {
    note(Way::kByWeight, Why::kRange);
    weigh_merge(false);
    return {pos_.lo(), Why::kRange};
  }
  const Took took = take_bucket_epoch(pos_, bound_, epochs_, cap, few, plan_);
  note(Way::kEpoch, took.why);
  weigh_merge(true);
  return took;
}

SweepOutcome Driver::run() {
  while (!pos_.done()) {
    // No threshold lies in (lo, next_below]: start the range there.
    pos_.skip_empty();
    report_progress();
    if (pos_.lo() >= f_) break;  // stop 1: every threshold left is above f
    const bool few = pos_.item_count() <= tuning_.few_items;
    double cap = f_;  // where a bucket epoch must end
    if (few) {
      const Next next = few_items_ways(cap);
      if (next == Next::kOver) break;
      if (next == Next::kAgain) continue;
    } else if (staircase_pays()) {
      // The staircase and the bucket epochs never hold their buffers at once: those of the
      // epochs go before the staircase starts, and its own once it stops paying.
      epochs_.release();
      const Took took = staircase_.take(pos_, bound_, f_);
      note(Way::kStaircase, took.why);
      if (took.why == Why::kStop2) break;
      // Where it stopped paying, the bucket epochs take the rest.
      staircase_paid_ = took.why == Why::kRange;
      if (!staircase_paid_) staircase_.release();
      continue;
    }
    // Many items, where the margin above ans is wide: a long stretch by the blocks' bounds, in
    // one pass over the items; where they prove none, a bucket epoch.
    if (!few && tuning_.blocks && blocks_due() && blocks()) continue;
    if (few && merge_due_) {
      // The merge takes the bucket epoch's turn.
      if (merge(cap) == Next::kOver) break;
      continue;
    }
    if (epoch(cap, few).why == Why::kStop2) break;
  }
  if (options_.progress != nullptr) options_.progress->store(1.0, std::memory_order_relaxed);
  return {bound_.ans(), sbor0_ - pos_.sbor()};
}

}  // namespace

SweepOutcome sweep_values(std::vector<double> values, double f, std::int64_t left_out,
                          const FastSweepOptions& options, const Tuning& tuning,
                          std::vector<WayRecord>* log) {
  std::int64_t sbor0 = 0;
  std::int64_t fixed_count = 0;
  std::vector<Item> items = group_items(std::move(values), f, left_out, sbor0, fixed_count);
  Driver driver(Position(std::move(items), f, sbor0, fixed_count), sbor0, options, tuning, log);
  return driver.run();
}

}  // namespace velkarin::detail
