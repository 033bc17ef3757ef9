// Fast threshold sweep: the driver, which picks for each range of thresholds how to take it, and
// the state that every way of taking a range shares (state.hpp).
#include "velkarin/fast_sweep.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "anchor.hpp"
#include "bucket_epoch.hpp"
#include "floors.hpp"
#include "lone.hpp"
#include "phase_buckets.hpp"
#include "staircase.hpp"
#include "state.hpp"
#include "velkarin/cores.hpp"

namespace velkarin {
namespace detail {
namespace {

// Entries that a sweep over many items must expect before its passes are run on several
// threads: some milliseconds of work on one.
constexpr std::size_t kThreadedEntries = std::size_t{1} << 22;
// The most entries an epoch on several threads aims at where four times the usual are more.
constexpr std::size_t kThreadedEpoch = std::size_t{1} << 23;
// The chunks of a pass over many items: at least this many, of at least this many items.
constexpr std::size_t kChunksAtLeast = 64;
constexpr std::size_t kLeastChunk = 1024;

// Items of equal value become one item with a multiplicity (fact 2). Items that never take an
// entry are left out before any sorting: those of count 1, whose +infinity entry only ever meets
// stop 1, and those whose first threshold fl(a / (c - 1)) is above f, which stop 1 ends the sweep
// before. They only add their counts to sbor and to fixed_count: each adds c * t to S(t) * t;
// `left_out` holds those of the values that the reader left out already. `a` is used up; the
// values kept, a spare of their size while they are sorted, and the items are all the memory
// this takes.
std::vector<Item> group_items(std::vector<double> a, double f, std::int64_t left_out,
                              std::int64_t& sbor, std::int64_t& fixed_count) {
  sbor = left_out;
  fixed_count = left_out;
  std::size_t kept = 0;
  for (const double x : a) {
    const std::int64_t c = count_of(x, f);
    assert(c >= 1 && static_cast<double>(c) <= kMaxTotalCount);  // the reader's guarantee
    sbor += c;
    if (never_takes_entry(x, c, f)) {
      fixed_count += c;
    } else {
      a[kept++] = x;
    }
  }
  // Where most values are left out, the rest move to a table of their own size; where most are
  // kept, that copy would cost more time than the memory it frees.
  const bool shrink = kept < a.size() / 2;
  a.resize(kept);
  if (shrink) a.shrink_to_fit();
  // Positive doubles order like their bit patterns, so equal values meet after an LSD radix sort
  // of the patterns: 11 bits a pass, skipping the passes in which every key has the same digit.
  std::vector<double> spare(a.size());
  constexpr int kBits = 11;
  constexpr std::uint64_t kMask = (1u << kBits) - 1;
  const auto digit = [](double x, int shift) {
    return static_cast<std::size_t>((std::bit_cast<std::uint64_t>(x) >> shift) & kMask);
  };
  for (int shift = 0; shift < 64 && !a.empty(); shift += kBits) {
    std::vector<std::size_t> start(kMask + 2, 0);
    for (const double x : a) ++start[digit(x, shift) + 1];
    if (start[digit(a[0], shift) + 1] == a.size()) continue;
    for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    for (const double x : a) spare[start[digit(x, shift)]++] = x;
    a.swap(spare);
  }
  std::vector<double>().swap(spare);  // freed, not only emptied

  std::size_t distinct = 0;
  for (std::size_t i = 0; i < a.size(); ++i) distinct += i == 0 || a[i] != a[i - 1] ? 1 : 0;
  std::vector<Item> items;
  items.reserve(distinct);
  for (std::size_t i = 0; i < a.size();) {
    std::size_t j = i;
    while (j < a.size() && a[j] == a[i]) ++j;
    const auto w = static_cast<std::int64_t>(j - i);
    const std::int64_t c = count_of(a[i], f);
    items.push_back({a[i], w, c - 1});
    i = j;
  }
  return items;
}

}  // namespace

}  // namespace detail

using detail::Anchor;
using detail::Bound;
using detail::BucketEpochs;
using detail::EpochPlan;
using detail::group_items;
using detail::Item;
using detail::kChunksAtLeast;
using detail::kInf;
using detail::kLeastChunk;
using detail::kThreadedEntries;
using detail::kThreadedEpoch;
using detail::PhaseBuckets;
using detail::Position;
using detail::Staircase;
using detail::take_epoch;
using detail::Workers;

namespace {

SweepOutcome sweep_values(std::vector<double> values, double f, std::int64_t left_out,
                          const FastSweepOptions& options) {
  std::int64_t sbor0 = 0;
  std::int64_t fixed_count = 0;
  std::vector<Item> items = group_items(std::move(values), f, left_out, sbor0, fixed_count);
  // Where the sweep stands, the bound it keeps, and the ways of taking a range, each with its own
  // buffers.
  Position pos(std::move(items), f, sbor0, fixed_count);
  Bound bound(f, static_cast<double>(sbor0) / f);
  BucketEpochs epochs(options.gather_entries);
  Anchor anchor(options.anchor_block);
  PhaseBuckets phases;
  Staircase staircase(options.staircase_entries, options.staircase_always);

  // Many items and many entries: the passes of the bucket epochs over the items run in chunks on
  // several threads. Each thread adds only some bucket weights of its own; small tests start no
  // threads, and few items do not even look.
  const bool many = pos.item_count() > options.few_items;
  const std::size_t threads = !many ? 1 : options.threads > 0 ? options.threads : usable_cores();
  const double entries = pos.weighted_sum() * (1.0 / pos.next_below() - 1.0 / f);
  const bool threaded =
      threads > 1 && many &&
      (options.thread_chunk > 0 || entries >= static_cast<double>(kThreadedEntries));
  // From a budget, the team starts with the threads free now and takes more as they are freed;
  // every choice here goes by `threads`, the most it may get, whatever it starts with.
  std::optional<Workers> team;
  if (threaded) team.emplace(threads, options.budget);
  // Chunks of a few thousand items, some dozens of them where the items are fewer: set from the
  // items alone, with or without threads, so that the passes' sums, and with them every choice
  // the sweep makes, are the same on any number of threads.
  const std::size_t chunk = options.thread_chunk > 0
                                ? options.thread_chunk
                                : std::clamp<std::size_t>(pos.item_count() / kChunksAtLeast,
                                                          kLeastChunk, Position::kDefaultChunk);
  pos.use_workers(team ? &*team : nullptr, chunk);
  // Entries per epoch: enough to pay for a pass over the items, few enough to keep the buffers
  // small; on threads, up to four times as many, up to kThreadedEpoch, so that the passes' start
  // and end, on every thread, cost little beside them. Buckets hold a handful of entries each,
  // so that facts B1 and B2 prove most of them harmless.
  const std::size_t base = std::max<std::size_t>(std::size_t{1} << 18, 32 * pos.item_count());
  const std::size_t target = options.epoch_entries > 0 ? options.epoch_entries
                             : threaded ? std::max(base, std::min(4 * base, kThreadedEpoch))
                                        : base;
  const std::size_t per_bucket = std::max<std::size_t>(options.entries_per_bucket, 1);
  const EpochPlan plan{target, per_bucket, options.skip_room, options.bucket_room};

  // Many items whose values lie close together: the staircase takes the sweep, at a few searches
  // per stretch on one thread, whatever the number of entries, until it stops paying.
  bool staircase_paid = true;
  const auto clustered = [&] {
    return staircase_paid && options.staircase_entries > 0 &&
           pos.item_count() > options.few_items && staircase.pays(pos, pos.workers());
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
    const bool few = pos.item_count() <= options.few_items;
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
      if (const auto lone = lone_stretch(pos, f, static_cast<std::int64_t>(options.lone_steps))) {
        const double end = lone->long_enough ? stop_free_end(pos, bound, pos.lo(), lone->hi) : 0.0;
        if (end > pos.lo()) {
          take_lone(pos, bound, lone->z, end);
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
        anchor.take(pos, bound, pos.lo(), end);
        if (pos.done() || pos.lo() >= f) break;
        if (pos.lo() >= end) {
          backoff = 0;
          continue;
        }
        if (ended_by_count()) break;
        pos.skip_empty();
        if (pos.lo() >= f) break;
        const double from = pos.lo();
        const double u_next =
            1.0 / from - static_cast<double>(options.phase_entries) / pos.value_sum();
        const double next = std::min(end, u_next > 0.0 ? 1.0 / u_next : end);
        if (next > from) {
          const double got = phases.take(pos, bound, from, next, options.phase_wraps);
          if (pos.done()) break;
          if (pos.lo() >= f) break;  // stop 1
          if (got >= next) {
            backoff = 0;
            continue;
          }
          // The phase buckets stopped paying too: bucket epochs take the next stretch, and where
          // neither way took anything, for twice as many epochs each time in a row.
          if (got <= from) {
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
      if (!staircase.take(pos, bound, f)) break;  // stop 2
      // Where it stopped paying, the bucket epochs take the rest.
      staircase_paid = pos.lo() >= f;
      if (!staircase_paid) staircase.release();
      continue;
    }
    if (!take_epoch(pos, bound, epochs, cap, few, plan)) break;  // stop 2
    if (pos.lo() >= f) break;  // stop 1: every threshold at or below f has been taken
  }
  if (options.progress != nullptr) report(1.0);
  return {bound.ans(), sbor0 - pos.sbor()};
}

}  // namespace

SweepOutcome fast_sweep_outcome(Test&& test, const FastSweepOptions& options) {
  if (!detail::in_normal_range(test.f)) return reference_sweep_outcome(test);
  return sweep_values(std::move(test.a), test.f, test.left_out, options);
}

SweepOutcome fast_sweep_outcome(const Test& test, const FastSweepOptions& options) {
  if (!detail::in_normal_range(test.f)) return reference_sweep_outcome(test);
  return sweep_values(test.a, test.f, test.left_out, options);
}

}  // namespace velkarin
