// The driver of the fast sweep: it picks for each range of thresholds the way that takes it,
// ends the sweep by count, and sizes the team of threads that shares the passes over the items.
// It is the only place that does any of these. Every choice it makes comes from the test alone,
// never from the number of threads, so the sweep takes the same ranges in the same ways on any
// number of threads: threads only share the passes (whose sums do not depend on them).
#include "driver.hpp"

#include <algorithm>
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
#include "phase_buckets.hpp"
#include "staircase.hpp"
#include "state.hpp"
#include "workers.hpp"

namespace velkarin::detail {
namespace {

// Entries that a sweep over many items must expect to be big: its passes are then run on several
// threads, and its epochs are longer. Some milliseconds of work on one thread.
constexpr std::size_t kBigEntries = std::size_t{1} << 22;
// The most entries an epoch of a big test aims at where four times the usual are more.
constexpr std::size_t kBigEpoch = std::size_t{1} << 23;
// The chunks of a pass over many items: at least this many, of at least this many items.
constexpr std::size_t kChunksAtLeast = 64;
constexpr std::size_t kLeastChunk = 1024;

}  // namespace

SweepOutcome sweep_values(std::vector<double> values, double f, std::int64_t left_out,
                          const FastSweepOptions& options, const Tuning& tuning,
                          std::vector<WayRecord>* log) {
  std::int64_t sbor0 = 0;
  std::int64_t fixed_count = 0;
  std::vector<Item> items = group_items(std::move(values), f, left_out, sbor0, fixed_count);
  // Where the sweep stands, the bound it keeps, and the ways of taking a range, each with its own
  // buffers.
  Position pos(std::move(items), f, sbor0, fixed_count);
  Bound bound(f, static_cast<double>(sbor0) / f);
  BucketEpochs epochs(tuning.gather_entries);
  Anchor anchor(tuning.anchor_block);
  PhaseBuckets phases;
  Staircase staircase(tuning.staircase_entries, tuning.staircase_always);
  Blocks blocks(tuning.block_items, tuning.block_rest);

  // Many items and many entries: the passes of the bucket epochs over the items run in chunks on
  // several threads. Each thread adds only some bucket weights of its own; small tests start no
  // threads, and few items do not even look. Whether a test is big enough for threads is decided
  // from the test alone, and so is every size below, so that the sweep takes the same ranges in
  // the same ways on any number of threads: threads only share the passes.
  const bool many = pos.item_count() > tuning.few_items;
  const double entries = pos.weighted_sum() * (1.0 / pos.next_below() - 1.0 / f);
  const bool big = many && (tuning.thread_chunk > 0 || entries >= static_cast<double>(kBigEntries));
  const std::size_t threads = !big ? 1 : std::max<std::size_t>(options.threads, 1);
  // The team starts its threads as its passes are worth them, from the budget where there is
  // one; no choice here goes by how many it has.
  std::optional<Workers> team;
  if (threads > 1) team.emplace(threads, options.budget, tuning.thread_chunk > 0);
  // Chunks of a few thousand items, some dozens of them where the items are fewer: set from the
  // items alone, with or without threads, so that the passes' sums, and with them every choice
  // the sweep makes, are the same on any number of threads.
  const std::size_t chunk = tuning.thread_chunk > 0
                                ? tuning.thread_chunk
                                : std::clamp<std::size_t>(pos.item_count() / kChunksAtLeast,
                                                          kLeastChunk, Position::kDefaultChunk);
  pos.use_workers(team ? &*team : nullptr, chunk);
  // Entries per epoch: enough to pay for a pass over the items, few enough to keep the buffers
  // small; on a big test, up to four times as many, up to kBigEpoch, so that the passes' start
  // and end, on every thread, cost little beside them. Buckets hold a handful of entries each,
  // so that facts B1 and B2 prove most of them harmless.
  const std::size_t base = std::max<std::size_t>(std::size_t{1} << 18, 32 * pos.item_count());
  const std::size_t target = tuning.epoch_entries > 0 ? tuning.epoch_entries
                             : big ? std::max(base, std::min(4 * base, kBigEpoch))
                                   : base;
  const std::size_t per_bucket = std::max<std::size_t>(tuning.entries_per_bucket, 1);
  const EpochPlan plan{target, per_bucket, tuning.skip_room, tuning.bucket_room};

  // Many items whose values lie close together (the caller checks that they are many): the
  // staircase takes the sweep, at a few searches per stretch on one thread, whatever the number
  // of entries, until it stops paying.
  bool staircase_paid = true;
  const auto clustered = [&] {
    return staircase_paid && tuning.staircase_entries > 0 && staircase.pays(pos);
  };

  // Each way's take, as the log records it: the way, and where the position stands after it.
  const auto note = [&](Way way) {
    if (log != nullptr) log->push_back({way, pos.lo(), pos.sbor()});
  };
  double checked_ans = kInf;  // the ans that ans_is_final last looked at
  std::size_t backoff = 0;    // bucket epochs to run after the few-items ways fall short
  std::size_t wait = 0;       // of which this many are left
  // True when nothing above lo can lower ans any more, and the sweep has ended by count.
  const auto ended_by_count = [&] {
    if (bound.ans() == checked_ans) return false;
    checked_ans = bound.ans();
    if (!ans_is_final(pos, bound, pos.lo())) return false;
    finish_by_count(pos, bound);
    note(Way::kByCount);
    return true;
  };
  // The share of the work done, by where lo stands in u = 1 / t, where the entries are spread
  // evenly.
  const double u_first = 1.0 / pos.next_below();
  const auto report = [&](double share) {
    options.progress->store(std::clamp(share, 0.0, 1.0), std::memory_order_relaxed);
  };
  while (!pos.done()) {
    // No threshold lies in (lo, next_below]: start the epoch there.
    pos.skip_empty();
    if (options.progress != nullptr) report((u_first - 1.0 / pos.lo()) / (u_first - 1.0 / f));
    if (pos.lo() >= f) break;  // stop 1: every threshold left is above f
    const bool few = pos.item_count() <= tuning.few_items;
    double cap = f;  // where a bucket epoch, or a few-items way, must end
    if (few) {
      // Few items: once every item has taken an entry, ranges are taken along an anchor item up
      // to where stop 2 may fire, in phase buckets where the anchor does not pay, and the sweep
      // ends by count once nothing can lower ans. Bucket epochs take the rest.
      if (ended_by_count()) break;
      // One item alone has thresholds for a while, the others standing still, whether or not
      // they have taken an entry: its own roundings prove the stretch. Where it dominates, the
      // other ways take only the range up to the others' next threshold, after which it is alone
      // again.
      if (const auto lone = lone_stretch(pos, f, static_cast<std::int64_t>(tuning.lone_steps))) {
        const double end = lone->long_enough ? stop_free_end(pos, bound, pos.lo(), lone->hi) : 0.0;
        if (end > pos.lo()) {
          take_lone(pos, bound, lone->z, end);
          note(Way::kLone);
          continue;
        }
        cap = std::min(f, lone->next);
      }
      const double start = pos.last_first_threshold();
      if (start > 0.0) {
        cap = std::min(cap, std::max(start, std::nextafter(pos.lo(), kInf)));
      } else if (wait > 0) {
        --wait;  // the few-items ways stopped paying lately: a bucket epoch first
      } else if (const double end = stop_free_end(pos, bound, pos.lo(), cap); end > pos.lo()) {
        // Along an anchor, or a single item alone, its own roundings proving its steps.
        const bool alone = pos.item_count() == 1 && pos.lo() > 0x1p-900 && end < 0x1p900;
        const Took took =
            alone ? take_lone(pos, bound, 0, end) : anchor.take(pos, bound, pos.lo(), end);
        note(alone ? Way::kLone : Way::kAnchor);
        if (took.why == Why::kStop2 || pos.lo() >= f) break;
        if (took.why == Why::kRange) {
          backoff = 0;
          continue;
        }
        if (ended_by_count()) break;
        pos.skip_empty();
        if (pos.lo() >= f) break;
        const double from = pos.lo();
        const double u_next =
            1.0 / from - static_cast<double>(tuning.phase_entries) / pos.value_sum();
        const double next = std::min(end, u_next > 0.0 ? 1.0 / u_next : end);
        if (next > from) {
          const Took phased = phases.take(pos, bound, from, next, tuning.phase_wraps);
          note(Way::kPhaseBuckets);
          if (phased.why == Why::kStop2) break;
          if (pos.lo() >= f) break;  // stop 1
          if (phased.why == Why::kRange) {
            backoff = 0;
            continue;
          }
          // The phase buckets stopped paying too: bucket epochs take the next stretch, and where
          // neither way took anything, for twice as many epochs each time in a row.
          if (phased.to <= from) {
            backoff = std::min<std::size_t>(2 * backoff + 1, 63);
            wait = backoff;
          }
          pos.skip_empty();
          if (pos.lo() >= f) break;
        }
      }
    }
    if (!few && clustered()) {
      // The two never hold their buffers at once: those of the bucket epochs go before the
      // staircase starts, and its own once it stops paying.
      epochs.release();
      const Took took = staircase.take(pos, bound, f);
      note(Way::kStaircase);
      if (took.why == Why::kStop2) break;
      // Where it stopped paying, the bucket epochs take the rest.
      staircase_paid = took.why == Why::kRange;
      if (!staircase_paid) staircase.release();
      continue;
    }
    // Many items, where the margin above ans is wide: a long stretch by the blocks' bounds, in
    // one pass over the items; where they prove none, a bucket epoch.
    if (!few && tuning.blocks && blocks.due()) {
      if (blocks.take(pos, bound, f).why == Why::kRange) {
        note(Way::kBlocks);
        continue;
      }
    }
    const Took took = take_epoch(pos, bound, epochs, cap, few, plan);
    note(Way::kEpoch);
    if (took.why == Why::kStop2) break;
    if (pos.lo() >= f) break;  // stop 1: every threshold at or below f has been taken
  }
  if (options.progress != nullptr) report(1.0);
  return {bound.ans(), sbor0 - pos.sbor()};
}

}  // namespace velkarin::detail
