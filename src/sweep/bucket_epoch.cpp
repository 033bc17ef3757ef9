// Bucket epochs: a range (lo, hi] of thresholds split into buckets of equal width in u = 1 / t,
// each proven harmless by its weight alone or swept entry by entry; and ranges taken by weight
// alone, in one pass over the items.
//
// Facts (besides those of state.hpp):
// B1. Within a bucket every candidate is sbor * t with t above the bucket's lower boundary L and
//     sbor >= s_end, the value of `sbor` after the bucket's last entry. By fact 1 each candidate
//     is >= fl(s_end * L). When that is >= ans, no candidate in the bucket lowers `ans`: only its
//     weight matters.
//     B1 and B2 use only the monotonicity of rounding (fact 1): they hold for subnormal and
//     overflowing results too.
// B2. Likewise every stop-2 quotient in the bucket is ans' / sbor with ans' <= ans (ans only
//     falls) and sbor >= s_end, so it is <= fl(ans / s_end). When that is <= f, stop 2 cannot fire
//     inside. A bucket that passes B1 and B2 with the `ans` of the epoch's start stays harmless
//     however the risky buckets before it lower `ans`.
#include "bucket_epoch.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "first_at_or_below.hpp"
#include "state.hpp"

namespace velkarin::detail {
namespace {

// Entries per item of a bucket epoch among few items, before the few-items ways are tried again.
constexpr std::size_t kFewEpochPerItem = 1024;

// Entries per item of a stretch of harmless buckets, past which it ends a round of gathering
// risky entries instead of being walked: the next round starts past it.
constexpr double kJumpPerItem = 4.0;

// Among many items, the items per bucket of an epoch at the least, past 2^18 buckets.
constexpr double kItemsPerBucket = 4.0;

// Among many items, the buckets of an epoch that aims past its usual size where the room below
// sbor makes them wide: their weights, 256 KiB, stay in a core's own cache.
constexpr double kWideBuckets = 0x1p15;

// The most entries of risky buckets gathered at once where no other cap is set: as many as the
// items, from 2^12 to 2^19 (12 MiB, twice).
std::size_t default_gather_cap(std::size_t items) {
  return std::clamp<std::size_t>(items, std::size_t{1} << 12, std::size_t{1} << 19);
}

// Pass 1's pieces: a chunk's items cut in this many, of at least this many items.
constexpr std::size_t kPiecesPerChunk = 8;
constexpr std::size_t kLeastPiece = 256;

// The items of a piece of the passes over the items that run in pieces, not chunks (pass 1 and
// the gathering of risky entries): a few hundred.
std::size_t piece_of(const Position& pos) {
  return std::min(pos.chunk_size(), std::max(kLeastPiece, pos.chunk_size() / kPiecesPerChunk));
}

// The memory that the workers' weights may take, at least and per item:
// half what the items take themselves, which a big test's first epoch, whose buckets are narrow
// while the room below sbor is, needs to run on a few threads; the peak, which reading the values
// sets, stays where it was.
constexpr std::size_t kPartMemory = std::size_t{16} << 20;
constexpr std::size_t kPartMemoryPerItem = 8;

}  // namespace

// Puts events_, whose buckets lie in [first, last], in bucket order, and returns whether they are
// in threshold order within each bucket too. runs_ holds where each item's entries start: an
// item's thresholds rise with its entries, so each is an ascending run. A few runs are merged, in
// O(entries * log runs), which orders them fully. Many are placed by the bucket each entry carries
// (a counting sort: buckets follow threshold order), and take_in_order puts in order only those of
// each bucket's entries that may lower ans.
bool BucketEpochs::order_events(std::size_t first, std::size_t last) {
  const auto by_threshold = [](const Event& l, const Event& r) { return l.t < r.t; };
  if (runs_.size() > 16) {
    const std::size_t span = last - first + 1;
    if (span > 2 * events_.size()) {
      // Few entries over many buckets: sorted by bucket, not counted into every bucket.
      std::sort(events_.begin(), events_.end(),
                [](const Event& l, const Event& r) { return l.bucket < r.bucket; });
      return false;
    }
    ends_.assign(span + 1, 0);
    for (const Event& e : events_) {
      assert(e.bucket >= first && e.bucket <= last);
      ++ends_[e.bucket - first + 1];
    }
    for (std::size_t b = 1; b <= span; ++b) ends_[b] += ends_[b - 1];
    merged_.resize(events_.size());
    for (const Event& e : events_) merged_[ends_[e.bucket - first]++] = e;
    events_.swap(merged_);
    return false;
  }
  runs_.push_back(events_.size());
  while (runs_.size() > 2) {
    merged_.resize(events_.size());
    std::size_t kept = 0;
    std::size_t r = 0;
    for (; r + 2 < runs_.size(); r += 2) {
      std::merge(events_.begin() + static_cast<std::ptrdiff_t>(runs_[r]),
                 events_.begin() + static_cast<std::ptrdiff_t>(runs_[r + 1]),
                 events_.begin() + static_cast<std::ptrdiff_t>(runs_[r + 1]),
                 events_.begin() + static_cast<std::ptrdiff_t>(runs_[r + 2]),
                 merged_.begin() + static_cast<std::ptrdiff_t>(runs_[r]), by_threshold);
      runs_[kept++] = runs_[r];
    }
    if (r + 1 < runs_.size()) {  // an odd run out
      std::copy(events_.begin() + static_cast<std::ptrdiff_t>(runs_[r]),
                events_.begin() + static_cast<std::ptrdiff_t>(runs_[r + 1]),
                merged_.begin() + static_cast<std::ptrdiff_t>(runs_[r]));
      runs_[kept++] = runs_[r];
    }
    runs_[kept++] = events_.size();
    runs_.resize(kept);
    events_.swap(merged_);
  }
  return true;
}

bool BucketEpochs::sweep_risky(const Position& pos, Bound& bound, std::int64_t& sbor, double hi,
                               std::size_t buckets, std::size_t last_risky) {
  const std::span<const Item> items = pos.items();
  // Rounds of risky buckets, each with at most `cap` entries gathered (a bucket's weight bounds
  // its entries), so that the buffer stays small however many buckets are risky. Each round
  // finds every item's entries in its buckets afresh, from where the item stands at the round's
  // lower boundary: no buffer per item.
  const std::size_t cap = gather_cap_ > 0 ? gather_cap_ : default_gather_cap(items.size());
  // A stretch of harmless buckets holding more entries than this ends a round: the next one
  // starts past it, at the cost of finding where each item stands there.
  const auto jump = static_cast<std::int64_t>(kJumpPerItem * static_cast<double>(items.size()));
  const double inv_hi = 1.0 / hi;
  std::size_t b = 0;
  while (b < buckets) {
    // A bucket found risky with the ans of the epoch's start is tried again with the ans the
    // rounds before it have left, which is lower (B1 and B2 hold for any ans at or above the
    // true one): where the first entries of an epoch lower ans, most later buckets then pass.
    if (risky_[b] && !risky(bound, sbor - weight_[b], b)) risky_[b] = 0;
    if (!risky_[b]) {
      sbor -= weight_[b];
      ++b;
      continue;
    }
    // The round: risky buckets from b on, up to `cap` entries, ending before a stretch of
    // harmless ones too long to walk.
    std::size_t last = b;
    auto gathered = static_cast<std::size_t>(weight_[b]);
    std::int64_t s = sbor - weight_[b];
    std::int64_t harmless = 0;  // the weight of the harmless buckets after `last`
    for (std::size_t nb = b + 1; nb <= last_risky && harmless <= jump; ++nb) {
      s -= weight_[nb];
      if (risky_[nb] && !risky(bound, s, nb)) risky_[nb] = 0;
      if (!risky_[nb]) {
        harmless += weight_[nb];
        continue;
      }
      if (gathered + static_cast<std::size_t>(weight_[nb]) > cap) break;
      gathered += static_cast<std::size_t>(weight_[nb]);
      last = nb;
      harmless = 0;
    }
    // Gather the entries of the risky buckets in [b, last] and put them in threshold order,
    // which is also bucket order.
    last_one_by_one_ += static_cast<std::int64_t>(gathered);
    // Every entry at or below lower(b) lies in a bucket before b.
    const double lower = buckets_.lower(b);
    const double inv_lower = 1.0 / lower;
    // The entries of the items [first, last) in the round's risky buckets, in item order, each
    // item's in ascending order, onto `events`, and where each item's run starts onto `runs`.
    const auto gather = [&](std::size_t first, std::size_t end_item, std::vector<Event>& events,
                            std::vector<std::size_t>& runs) {
      double inv_next = first < end_item ? 1.0 / items[first].a : 0.0;
      for (std::size_t k = first; k < end_item; ++k) {
        const Item& it = items[k];
        const double inv_a = inv_next;
        if (k + 1 < end_item) inv_next = 1.0 / items[k + 1].a;
        const std::int64_t from = first_m_at_or_below(it.a, lower, inv_lower, it.m()) - 1;
        const std::int64_t end = first_m_at_or_below(it.a, hi, inv_hi, it.m());
        if (from < end) continue;
        const std::size_t start = events.size();
        buckets_.place(it, inv_a, from, end, [&](std::size_t eb, std::int64_t m) {
          if (eb > last) return false;
          assert(!risky_[eb] || eb >= b);  // earlier rounds gathered the risky buckets before b
          if (risky_[eb]) events.push_back({it.a / static_cast<double>(m), it.w(), eb});
          return true;
        });
        if (events.size() > start) runs.push_back(start);
      }
    };
    events_.clear();
    runs_.clear();
    // On the workers, piece by piece into buffers of each piece's own, put together in item
    // order after: the same entries, in the same order, as on one thread.
    const std::size_t piece = piece_of(pos);
    const std::size_t pieces = (items.size() + piece - 1) / piece;
    if (pos.stretch_threads(pieces, std::numeric_limits<std::size_t>::max(), 1.0) <= 1) {
      if (events_.capacity() < gathered) {
        events_ = {};  // exactly the room the round needs, not a doubled one
        events_.reserve(gathered);
      }
      gather(0, items.size(), events_, runs_);
    } else {
      if (piece_events_.size() < pieces) {
        piece_events_.resize(pieces);
        piece_runs_.resize(pieces);
      }
      pos.each_stretch(pieces, [&](std::size_t j, std::size_t) {
        piece_events_[j].clear();
        piece_runs_[j].clear();
        gather(j * piece, std::min(items.size(), (j + 1) * piece), piece_events_[j],
               piece_runs_[j]);
      });
      std::vector<std::size_t>& at = piece_at_;
      at.assign(pieces + 1, 0);
      for (std::size_t j = 0; j < pieces; ++j) {
        at[j + 1] = at[j] + piece_events_[j].size();
        for (const std::size_t r : piece_runs_[j]) runs_.push_back(at[j] + r);
      }
      assert(at[pieces] <= gathered);  // an entry per item, of its multiplicity
      if (events_.capacity() < at[pieces]) {
        events_ = {};
        events_.reserve(at[pieces]);
      }
      events_.resize(at[pieces]);
      pos.each_stretch(pieces, [&](std::size_t j, std::size_t) {
        std::copy(piece_events_[j].begin(), piece_events_[j].end(),
                  events_.begin() + static_cast<std::ptrdiff_t>(at[j]));
      });
    }
    const bool sorted = order_events(b, last);
    // Sweep the buckets in order: harmless ones by weight, risky ones entry by entry.
    std::size_t k = 0;
    for (; b <= last; ++b) {
      if (!risky_[b]) {
        sbor -= weight_[b];
        continue;
      }
      const std::size_t from = k;
      while (k < events_.size() && events_[k].bucket == b) ++k;
      if (!take_in_order(bound, sbor, events_.data() + from, events_.data() + k, sorted)) {
        return false;
      }
    }
  }
  return true;
}

bool BucketEpochs::risky(const Bound& bound, std::int64_t s_end, std::size_t b) const {
  if (s_end >= bound.s_stop() &&
      buckets_.surely_at_or_above(static_cast<double>(s_end), b, bound.ans())) {
    return false;
  }
  return !bound.harmless(s_end, buckets_.lower(b));
}

bool BucketEpochs::take_by_weight(Position& pos, const Bound& bound, double lo, double hi) {
  if (!bound.harmless(pos.total_at(hi), lo)) return false;
  pos.settle(hi);
  return true;
}

bool BucketEpochs::take(Position& pos, Bound& bound, double lo, double hi, std::size_t buckets,
                        bool few) {
  const std::span<const Item> items = pos.items();
  buckets_.reset(lo, hi, buckets);

  // Pass 1: every entry of the epoch adds its multiplicity to its bucket. On several workers,
  // each adds into weights of its own, as many as their memory allows, and those are added up
  // into weight_ after (which needs no clearing then): sums of integers, the same whatever the
  // workers. The team may grow as the pass starts, before its weights are made: one set for each
  // thread it runs on.
  //
  // It runs in pieces of a few hundred items, not whole chunks, the last items first: their
  // values, and with them their entries, are the largest where the items are in value order, as
  // the driver gives them. The pieces that end the pass are then the shortest, and the threads
  // end it about together.
  const std::size_t piece = piece_of(pos);
  const std::size_t pieces = (items.size() + piece - 1) / piece;
  const double share = static_cast<double>(piece) / static_cast<double>(pos.chunk_size());
  const std::size_t parts = pos.stretch_threads(
      pieces,
      std::max<std::size_t>(1, std::max(kPartMemory, kPartMemoryPerItem * items.size()) /
                                   (sizeof(std::int64_t) * buckets)),
      share);
  // The workers' weights are all zero between epochs: they are cleared as they are added up.
  if (parts > 1) {
    weight_.resize(buckets);
    if (parts_.size() < parts) parts_.resize(parts);
    for (std::size_t p = 0; p < parts; ++p) {
      if (parts_[p].size() < buckets) parts_[p].assign(buckets, 0);
    }
  } else {
    weight_.assign(buckets, 0);
  }
  // Each item's entries in the epoch are those of m from its next one down to the first at or
  // below hi (fact 3); their weight, piece by piece, is the epoch's.
  const double inv_hi = 1.0 / hi;
  std::vector<std::int64_t> piece_weight(pieces, 0);
  pos.each_stretch(
      pieces,
      [&](std::size_t turn, std::size_t worker) {
        const std::size_t c = pieces - 1 - turn;
        const std::size_t first = c * piece;
        const std::size_t last = std::min(items.size(), first + piece);
        std::int64_t* const weight = parts > 1 ? parts_[worker].data() : weight_.data();
        std::int64_t placed = 0;
        // Four neighbours at a time, whose values, and so their entries in the epoch, are
        // nearly the same where the items are in value order: their walks go in step.
        std::size_t k = first;
        for (; k + 4 <= last; k += 4) {
          double inv_a[4];
          std::int64_t m_hi[4];
          std::int64_t m_lo[4];
          for (std::size_t j = 0; j < 4; ++j) {
            const Item& it = items[k + j];
            inv_a[j] = 1.0 / it.a;
            m_hi[j] = it.m();
            m_lo[j] = first_m_at_or_below(it.a, hi, inv_hi, it.m());
            if (m_lo[j] <= m_hi[j]) placed += it.w() * (m_hi[j] + 1 - m_lo[j]);
          }
          buckets_.add_weights4(&items[k], inv_a, m_hi, m_lo, weight);
        }
        double inv_next = k < last ? 1.0 / items[k].a : 0.0;
        for (; k < last; ++k) {
          const Item& it = items[k];
          const double inv_a = inv_next;
          if (k + 1 < last) inv_next = 1.0 / items[k + 1].a;
          const std::int64_t e = first_m_at_or_below(it.a, hi, inv_hi, it.m());
          if (e > it.m()) continue;
          placed += it.w() * (it.m() + 1 - e);
          const std::int64_t w = it.w();
          buckets_.place(it, inv_a, it.m(), e, [weight, w, buckets](std::size_t b, std::int64_t) {
            assert(b < buckets);
            weight[b] += w;
            return true;
          });
        }
        piece_weight[c] = placed;
      },
      parts, share);
  std::int64_t epoch_weight = 0;
  for (const std::int64_t placed : piece_weight) epoch_weight += placed;
  // Which buckets may lower ans or fire stop 2 (facts B1 and B2, with the ans of the epoch's
  // start). Facts B1 and B2 hold for a run of buckets as for one: with the run's smallest lower
  // bound and the sbor after its last entry. So runs of kGroup buckets are tried first, at one
  // pair of divisions each, and only the buckets of a run that fails are tried one by one. Over
  // the buckets [from, to), from a run's start, with sbor at s before them: the last risky one
  // (`buckets` where none is) and how many are.
  // Every bucket's flag is written: none needs clearing first.
  risky_.resize(buckets);
  constexpr std::size_t kGroup = 64;
  const auto classify = [&](std::size_t from, std::size_t to, std::int64_t s) {
    std::pair<std::size_t, std::size_t> found{buckets, 0};
    for (std::size_t g = from; g < to; g += kGroup) {
      const std::size_t g_end = std::min(to, g + kGroup);
      std::int64_t group_weight = 0;
      for (std::size_t b = g; b < g_end; ++b) group_weight += weight_[b];
      if (group_weight == 0 || bound.harmless(s - group_weight, buckets_.lower(g))) {
        s -= group_weight;
        std::fill(risky_.begin() + static_cast<std::ptrdiff_t>(g),
                  risky_.begin() + static_cast<std::ptrdiff_t>(g_end), 0);
        continue;
      }
      for (std::size_t b = g; b < g_end; ++b) {
        risky_[b] = 0;
        if (weight_[b] == 0) continue;
        s -= weight_[b];
        if (!risky(bound, s, b)) continue;
        risky_[b] = 1;
        found.first = b;
        ++found.second;
      }
    }
    return found;
  };
  std::size_t last_risky = buckets;
  std::size_t risky_count = 0;
  if (parts > 1) {
    // Added up, and cleared, a stretch of buckets at a time, on the workers too, each stretch's
    // weight beside; then each stretch tried from the sbor that the stretches before it leave,
    // on the workers again: the same buckets as one pass over them in order.
    constexpr std::size_t kStretch = std::size_t{1} << 12;
    static_assert(kStretch % kGroup == 0);
    const std::size_t stretches = (buckets + kStretch - 1) / kStretch;
    stretch_s_.assign(stretches + 1, 0);
    pos.each_stretch(stretches, [&](std::size_t j, std::size_t) {
      const std::size_t end = std::min(buckets, (j + 1) * kStretch);
      std::int64_t* const first = parts_[0].data();
      for (std::size_t b = j * kStretch; b < end; ++b) {
        weight_[b] = first[b];
        first[b] = 0;
      }
      for (std::size_t p = 1; p < parts; ++p) {
        std::int64_t* const part = parts_[p].data();
        for (std::size_t b = j * kStretch; b < end; ++b) {
          weight_[b] += part[b];
          part[b] = 0;
        }
      }
      std::int64_t w = 0;
      for (std::size_t b = j * kStretch; b < end; ++b) w += weight_[b];
      stretch_s_[j + 1] = w;
    });
    stretch_s_[0] = pos.sbor();
    for (std::size_t j = 0; j < stretches; ++j)
      stretch_s_[j + 1] = stretch_s_[j] - stretch_s_[j + 1];
    stretch_found_.assign(stretches, {buckets, 0});
    pos.each_stretch(stretches, [&](std::size_t j, std::size_t) {
      stretch_found_[j] =
          classify(j * kStretch, std::min(buckets, (j + 1) * kStretch), stretch_s_[j]);
    });
    for (const auto& [last, count] : stretch_found_) {
      if (last != buckets) last_risky = last;
      risky_count += count;
    }
  } else {
    std::tie(last_risky, risky_count) = classify(0, buckets, pos.sbor());
  }

  // The epoch's own count of sbor as it takes the entries: the position moves once it is past.
  std::int64_t sbor = pos.sbor();
  last_weight_ = epoch_weight;
  last_one_by_one_ = 0;
  if (last_risky == buckets) {
    sbor -= epoch_weight;
  } else if (few && risky_count * items.size() * 4 < static_cast<std::size_t>(epoch_weight)) {
    // Few risky buckets among few items: each is taken on its own from sbor = S(its lower
    // boundary), computed from the items, instead of gathering every entry of the epoch again.
    for (std::size_t b = 0; b <= last_risky; ++b) {
      if (risky_[b]) last_one_by_one_ += weight_[b];
      if (risky_[b] && !take_exactly(pos, bound, buckets_.lower(b),
                                     b + 1 < buckets ? buckets_.lower(b + 1) : hi, events_)) {
        return false;  // take_exactly finished the position
      }
    }
    sbor -= epoch_weight;
  } else if (!sweep_risky(pos, bound, sbor, hi, buckets, last_risky)) {
    pos.finish(sbor);  // stop 2 fired there
    return false;
  }

  pos.pass(hi, sbor);
  return true;
}

double by_weight_end(const Position& pos, const Bound& bound, double cap, const EpochPlan& plan) {
  const double f = bound.f();
  const double lo = pos.lo();
  // While sbor stays above ans / lo, a range of thresholds whose weight fits in between is
  // harmless as a whole (facts B1 and B2 with the range as one bucket): it costs a pass over
  // the items, not over its entries. Worth it when the range holds a few entries per item; aim
  // at a share of the room (half, by default), as the weight is only estimated from the values.
  const double room = static_cast<double>(pos.sbor()) - std::max(bound.ans() / lo, bound.ans() / f);
  const double w_sum = pos.weighted_sum();
  if (!(room > 0.0 && w_sum > 0.0)) return lo;
  const double span = plan.skip_room * room / w_sum;  // in u = 1 / t
  if (!(pos.value_sum() * span >= 4.0 * static_cast<double>(pos.item_count()))) return lo;
  const double u_skip = 1.0 / lo - span;
  return u_skip > 0.0 ? std::min(1.0 / u_skip, cap) : cap;
}

Took take_bucket_epoch(Position& pos, Bound& bound, BucketEpochs& epochs, double cap, bool few,
                       const EpochPlan& plan) {
  const double lo = pos.lo();
  const double room =
      static_cast<double>(pos.sbor()) - std::max(bound.ans() / lo, bound.ans() / bound.f());
  // A bucket of E entries is proven harmless only while E * lo stays below the room between
  // sbor * lo and ans, so where, among few items, that room is a few entries wide, buckets are
  // made as narrow. Among many items, where the room is wide, buckets are made as wide as a
  // share of it: the room changes little over an epoch, so they still pass, and the fewer
  // buckets stay in the processor's caches while every entry adds its weight to one of them.
  // A quarter of a round of gathered entries at most, so that a risky one still fits one.
  double entries_per = static_cast<double>(plan.per_bucket);
  if (few && room > 0.0) entries_per = std::clamp(0.5 * room, 1.0, entries_per);
  if (!few && room > 0.0) {
    const double widest = 0.25 * static_cast<double>(default_gather_cap(pos.item_count()));
    entries_per = std::max(entries_per, std::min(plan.bucket_room * room, widest));
  }
  // Item i has about a_i * (1/lo - 1/hi) thresholds in (lo, hi]; aim at `target` in all, or,
  // for few items, at a short stretch before the few-items ways are tried again. Among many
  // items, where the room makes the buckets wide, up to plan.widest, as many as kWideBuckets of
  // them hold: each pass over the items then places more entries, in buckets that still fit the
  // caches.
  const double a_sum = pos.value_sum();
  std::size_t aim = few ? std::min(plan.target, kFewEpochPerItem * pos.item_count()) : plan.target;
  if (!few && plan.widest > aim) {
    const double wide = std::min(static_cast<double>(plan.widest), kWideBuckets * entries_per);
    aim = std::max(aim, static_cast<std::size_t>(wide));
  }
  const double u_lo = 1.0 / lo - static_cast<double>(aim) / a_sum;
  double hi = u_lo > 0.0 ? 1.0 / u_lo : cap;
  hi = std::min(hi, cap);
  if (!(hi > lo)) hi = std::nextafter(lo, kInf);
  const double expected = a_sum * (1.0 / lo - 1.0 / hi);
  // Among many items, at most a bucket for every kItemsPerBucket items (or 2^18), so that the
  // buckets' weights and flags take a few bytes an item at most.
  double most_buckets = std::max(1.0, static_cast<double>(aim) / entries_per);
  if (!few) {
    most_buckets = std::min(
        most_buckets, std::max(0x1p18, static_cast<double>(pos.item_count()) / kItemsPerBucket));
  }
  const auto buckets = static_cast<std::size_t>(
      std::clamp(expected / entries_per, std::min(64.0, most_buckets), most_buckets));
  if (!epochs.take(pos, bound, lo, hi, buckets, few)) return {pos.lo(), Why::kStop2};
  return {pos.lo(), Why::kRange};
}

}  // namespace velkarin::detail
