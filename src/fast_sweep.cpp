// Fast threshold sweep: an epoch-by-epoch bucket sweep that skips, with a proof, the buckets
// that cannot change the answer.
//
// The reference sweep merges, through an ordered set, the entries of every item: item i of value
// a and count c has the thresholds fl(a / m) for m = c - 1 down to 1. Here the merge is done in
// epochs, ranges (lo, hi] of thresholds. Within an epoch each threshold falls into one of B
// buckets by a rounded, monotone function of the threshold alone, so bucket order is threshold
// order. One pass counts every bucket's entries (its weight), which fixes `sbor` at each bucket's
// end; a bucket is then proven harmless, or it is sorted and swept entry by entry exactly as the
// reference does.
//
// Facts the sweep stands on (x, y, x', y' positive doubles; fl is round-to-nearest):
// 1. Rounding is monotone: x <= x' and y <= y' give fl(x * y) <= fl(x' * y'), and likewise
//    fl(x / y') <= fl(x' / y). Each operation's exact result is monotone in its operands and
//    rounding to nearest never reorders two reals.
// 2. Within a bucket every candidate is sbor * t with t above the bucket's lower boundary L and
//    sbor >= s_end, the value of `sbor` after the bucket's last entry. By fact 1 each candidate is
//    >= fl(s_end * L). When that is >= ans, no candidate in the bucket lowers `ans`: only its
//    weight matters.
// 3. Likewise every stop-2 quotient in the bucket is ans' / sbor with ans' <= ans (ans only falls)
//    and sbor >= s_end, so it is <= fl(ans / s_end). When that is <= f, stop 2 cannot fire inside.
//    A bucket that passes facts 2 and 3 with the `ans` of the epoch's start stays harmless however
//    the risky buckets before it lower `ans`.
// 4. Entries with equal thresholds give the same candidates in the same order whatever their tie
//    order, as each lowers `sbor` by one and offers sbor * t. So items of equal value are carried
//    as one item with a multiplicity, and a bucket is sorted by threshold alone.
// 5. An item's thresholds fl(a / m) fall as m grows (fact 1), so the thresholds of item i that lie
//    in (lo, hi] are those of one range of m, found from a / hi and checked by division. A new
//    threshold fl(a / (k - 1)) is always above the one just taken, so the merge needs no queue.
// 6. Stop 1 means that no threshold above f is ever used: the last epoch ends at f.
// 7. A run of w equal-threshold entries from sbor = s to s - w cannot fire stop 2 when
//    fl(ans / (s - w)) <= f (fact 3), and then its smallest candidate is the last one,
//    fl((s - w) * t) (fact 1): the run costs one multiplication, not w.
#include "velkarin/fast_sweep.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "velkarin/first_at_or_below.hpp"

namespace velkarin {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Items of equal value, carried as one.
struct Item {
  double a;        // the scaled value
  double inv_a;    // fl(1 / a), for placing thresholds in buckets without a division
  std::int64_t w;  // how many items have this value
  std::int64_t m;  // reduced count of the next entry, whose threshold is fl(a / m); m >= 1
};

// An entry of a risky bucket: its threshold, the number of items that share it, its bucket.
struct Event {
  double t;
  std::int64_t w;
  std::size_t bucket;
};

// Items of equal value become one item with a multiplicity (fact 4). Items of count 1 have no
// finite threshold and are left out: their +infinity entry only ever meets stop 1.
std::vector<Item> group_items(const Test& test, std::int64_t& sbor) {
  // Positive doubles order like their bit patterns, so equal values meet after an LSD radix sort
  // of the patterns: 11 bits a pass, skipping the passes in which every key has the same digit.
  std::vector<std::uint64_t> keys(test.a.size());
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = std::bit_cast<std::uint64_t>(test.a[i]);
  std::vector<std::uint64_t> spare(keys.size());
  constexpr int kBits = 11;
  constexpr std::uint64_t kMask = (1u << kBits) - 1;
  for (int shift = 0; shift < 64 && !keys.empty(); shift += kBits) {
    std::vector<std::size_t> start(kMask + 2, 0);
    for (const std::uint64_t k : keys) ++start[((k >> shift) & kMask) + 1];
    if (start[((keys[0] >> shift) & kMask) + 1] == keys.size()) continue;
    for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    for (const std::uint64_t k : keys) spare[start[(k >> shift) & kMask]++] = k;
    keys.swap(spare);
  }
  spare = {};

  std::vector<Item> items;
  sbor = 0;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    const double a = std::bit_cast<double>(keys[i]);
    const auto w = static_cast<std::int64_t>(j - i);
    const std::int64_t c = count_of(a, test.f);
    sbor += w * c;
    if (c > 1) items.push_back({a, 1.0 / a, w, c - 1});
    i = j;
  }
  return items;
}

// The buckets of one epoch (lo, hi]: B buckets of equal width w in u = 1 / t, in which an item's
// thresholds are evenly spaced. Bucket j holds the thresholds t with lower(j) < t <= lower(j + 1),
// where lower(0) = lo, lower(B) = hi and lower(j) = fl(1 / fl(u_hi - fl(j * w))) in between.
//
// Fast placement. The position of t = fl(a / m) is P = (u_hi - 1 / t) / w, and bucket j holds the
// positions (P_j, P_j+1] of its boundaries, each within 3.1 * 2^-53 * u_hi / w of j. Rounding
// makes P within 1.1 * 2^-53 * u_hi / w of the line Q(m) = (u_hi - m / a) / w, which falls by
// 1 / (a w) per step of m. So the positions of a run of m are followed in 32.32 fixed point:
// start from p = fl(fl(u_hi - fl(m * fl(1 / a))) * fl(1 / w)), within 6.2 * 2^-53 * u_hi / w of
// P, and add D = fl(fl(1 / a) * fl(1 / w)) * 2^32, rounded, per step; D is within a relative
// 3.1 * 2^-53 of 1 / (a w), and the positions stay within [-1, B + 1], so over k steps the sum
// drifts by at most 3.1 * 2^-53 * (B + 1) + k * 2^-33 from Q. In all the fixed-point position is
// within 15 * 2^-53 * u_hi / w + (1 + k / 2) * 2^-32 of P, counting the boundaries' own errors,
// since B <= u_hi / w. Runs are restarted every kRun = 64 steps and `margin` is twice that bound:
// where the fixed-point position keeps margin away from every integer, its integer part is the
// bucket. Thresholds nearer to a boundary are divided out and compared exactly. margin < 1e-3 also
// makes the boundaries rise strictly inside (lo, hi): consecutive ones differ by w, which is then
// above 10^-11 * u_hi, far beyond their roundings. Outside the normal range of doubles, or with
// coarser geometry, every threshold is placed exactly against a boundary table.
class Buckets {
 public:
  void reset(double lo, double hi, std::size_t buckets) {
    count_ = buckets;
    lo_ = lo;
    u_hi_ = 1.0 / lo;
    w_ = (u_hi_ - 1.0 / hi) / static_cast<double>(buckets);
    inv_w_ = 1.0 / w_;
    const double margin = 2.0 * (15.0 * 0x1p-53 * u_hi_ * inv_w_ + (1 + kRun / 2) * 0x1p-32);
    fast_ = margin < 1e-3 && lo > 1e-290 && hi < 1e290 && w_ > 0.0 && buckets < (1u << 30);
    margin32_ = fast_ ? static_cast<std::uint32_t>(margin * 0x1p32) + 1 : 0;
    bound_.clear();
    if (fast_) return;
    bound_.resize(buckets + 1);
    bound_[0] = lo;
    bound_[buckets] = hi;
    for (std::size_t j = 1; j < buckets; ++j) {
      bound_[j] = std::clamp(boundary(j), bound_[j - 1], hi);
    }
  }

  // Every threshold in bucket j is above lower(j).
  double lower(std::size_t j) const {
    if (j == 0) return lo_;
    return fast_ ? boundary(j) : bound_[j];
  }

  // Calls visit(bucket, m) for m = m_hi down to m_lo, whose thresholds all lie in (lo, hi], in
  // that order, until visit returns false.
  template <class Visit>
  void place(const Item& it, std::int64_t m_hi, std::int64_t m_lo, Visit visit) const {
    const double step = it.inv_a * inv_w_;
    if (!fast_ || !(step < 0x1p30)) {
      for (std::int64_t m = m_hi; m >= m_lo; --m) {
        if (!visit(exact_of(it, m), m)) return;
      }
      return;
    }
    // Unsigned, so that the sum wraps instead of overflowing; a position just below 0 then shows
    // a fraction near 2^32, which the margin test refuses like any other.
    const auto d = static_cast<std::uint64_t>(step * 0x1p32 + 0.5);
    const std::uint32_t lo_frac = margin32_;
    const std::uint32_t span =
        ~std::uint32_t{0} - 2 * margin32_;  // frac in [margin, 2^32 - margin]
    for (std::int64_t m0 = m_hi; m0 >= m_lo; m0 -= kRun) {
      const std::int64_t m_end = std::max(m_lo, m0 - kRun + 1);
      const double p = (u_hi_ - static_cast<double>(m0) * it.inv_a) * inv_w_;
      auto x = static_cast<std::uint64_t>(static_cast<std::int64_t>(p * 0x1p32));
      for (std::int64_t m = m0; m >= m_end; --m, x += d) {
        const auto frac = static_cast<std::uint32_t>(x);
        const std::size_t b =
            frac - lo_frac <= span ? static_cast<std::size_t>(x >> 32) : exact_of(it, m);
        if (!visit(b, m)) return;
      }
    }
  }

 private:
  static constexpr int kRun = 64;

  double boundary(std::size_t j) const { return 1.0 / (u_hi_ - static_cast<double>(j) * w_); }

  // The bucket of fl(a / m) by exact comparison with the boundaries.
  std::size_t exact_of(const Item& it, std::int64_t m) const {
    const double t = it.a / static_cast<double>(m);
    if (!fast_) {
      // The first boundary at or above t closes t's bucket.
      const auto pos = std::lower_bound(bound_.begin() + 1, bound_.end() - 1, t);
      return static_cast<std::size_t>(pos - (bound_.begin() + 1));
    }
    // Near a boundary: start from the fast position and step to the bucket.
    const double p = (u_hi_ - static_cast<double>(m) * it.inv_a) * inv_w_;
    const double top = static_cast<double>(count_ - 1);
    auto j = static_cast<std::size_t>(std::min(std::max(p, 0.0), top));
    while (j > 0 && t <= lower(j)) --j;
    while (j + 1 < count_ && t > lower(j + 1)) ++j;
    return j;
  }

  std::size_t count_ = 0;
  double lo_ = 0.0;
  double u_hi_ = 0.0;
  double w_ = 0.0;
  double inv_w_ = 0.0;
  std::uint32_t margin32_ = 0;
  bool fast_ = false;
  std::vector<double> bound_;  // only for exact placement
};

class Sweep {
 public:
  Sweep(std::vector<Item> items, double f, double ans, std::int64_t sbor, std::size_t gather_cap)
      : items_(std::move(items)), f_(f), ans_(ans), sbor_(sbor), gather_cap_(gather_cap) {
    lower_ans(ans);
    survey();
  }

  double ans() const { return ans_; }
  std::int64_t sbor() const { return sbor_; }
  bool done() const { return items_.empty(); }
  std::size_t item_count() const { return items_.size(); }
  // The sum of the values of the items that still have entries, each counted once, and counted
  // with its multiplicity.
  double value_sum() const { return value_sum_; }
  double weighted_sum() const { return weighted_sum_; }
  // A threshold below every item's next one: no entry lies in (taken, next_below()].
  double next_below() const { return next_below_; }

  // Takes every entry in (lo, hi] by weight alone, in one pass over the items, when the whole
  // range passes facts 2 and 3 as one bucket whose lower boundary is lo. Returns false, having
  // changed nothing, when it does not.
  bool skip_epoch(double lo, double hi);

  // Takes every entry with its threshold in (lo, hi], in threshold order, exactly as the
  // reference would, where all entries at or below lo have been taken. Returns false when stop 2
  // has fired.
  bool run_epoch(double lo, double hi, std::size_t buckets);

 private:
  // Takes w entries of threshold t one group at a time (fact 7), or one by one where stop 2 may
  // fire. Returns false when stop 2 has fired.
  bool take(double t, std::int64_t w);

  // Takes the epoch's entries bucket by bucket: the harmless buckets by their weight, the risky
  // ones entry by entry. Returns false when stop 2 has fired.
  bool sweep_risky(std::size_t buckets, std::size_t last_risky);

  // Moves every item past the epoch whose first m are in first_m_; drops finished items.
  void advance();

  // Sets ans and the sbor below which stop 2 fires with it.
  void lower_ans(double ans);

  // Facts 2 and 3 for entries with thresholds above `lower` that leave sbor at s_end: none of
  // them lowers ans (fl(s_end * lower) >= ans) and none fires stop 2 (s_end >= s_stop_, that
  // is, fl(ans / s_end) <= f).
  bool harmless(std::int64_t s_end, double lower) const {
    return static_cast<double>(s_end) * lower >= ans_ && s_end >= s_stop_;
  }

  void order_events();

  // Recomputes value_sum_ and next_below_. The next threshold of an item is fl(a / m); the
  // largest u = fl(m * fl(1 / a)) is within a relative 2^-51 of the largest m / a, so
  // fl(1 / u) * (1 - 2^-50) lies below every next threshold.
  void survey() {
    double sum = 0.0;
    double weighted = 0.0;
    double u_max = 0.0;
    for (const Item& it : items_) {
      sum += it.a;
      weighted += it.a * static_cast<double>(it.w);
      u_max = std::max(u_max, static_cast<double>(it.m) * it.inv_a);
    }
    value_sum_ = sum;
    weighted_sum_ = weighted;
    next_below_ = (1.0 / u_max) * (1.0 - 0x1p-50);
  }

  std::vector<Item> items_;
  double f_;
  double ans_;
  std::int64_t sbor_;
  std::size_t gather_cap_;  // most entries of risky buckets gathered at once; 0: automatic
  double value_sum_ = 0.0;
  double weighted_sum_ = 0.0;
  double next_below_ = 0.0;

  Buckets buckets_;
  std::vector<std::int64_t> first_m_;  // per item: the smallest m whose threshold is in the epoch
  std::vector<std::int64_t> cursor_;   // per item: the next m to gather in sweep_risky
  std::vector<std::int64_t> weight_;   // per bucket: entries, multiplicities counted
  std::vector<std::uint8_t> risky_;
  std::vector<Event> events_;
  std::vector<Event> merged_;
  std::vector<std::size_t> runs_;  // where each item's ascending run starts in events_
  std::int64_t s_stop_ = 0;        // stop 2 fires once sbor < s_stop_, for the current ans
};

bool Sweep::take(double t, std::int64_t w) {
  const std::int64_t s_end = sbor_ - w;
  if (s_end >= s_stop_) {
    const double cand = static_cast<double>(s_end) * t;
    if (cand < ans_) lower_ans(cand);
    sbor_ = s_end;
    return true;
  }
  for (std::int64_t j = 0; j < w; ++j) {
    --sbor_;
    if (sbor_ < s_stop_) return false;
    const double cand = static_cast<double>(sbor_) * t;
    if (cand < ans_) lower_ans(cand);
  }
  return true;
}

void Sweep::lower_ans(double ans) {
  ans_ = ans;
  // fl(ans / s) falls as s grows (fact 1): find the smallest s with fl(ans / s) <= f, starting
  // from ceil(ans / f), which is within a step or two of it.
  const auto fires = [&](std::int64_t s) { return ans_ / static_cast<double>(s) > f_; };
  const double q = std::ceil(ans_ / f_);
  if (!(q < 0x1p60)) {
    // ans / s > f for every s up to 2^53 (sbor never exceeds it): every entry fires stop 2.
    s_stop_ = std::numeric_limits<std::int64_t>::max();
    return;
  }
  std::int64_t s = std::max<std::int64_t>(1, static_cast<std::int64_t>(q));
  while (s > 1 && !fires(s - 1)) --s;
  while (fires(s)) ++s;
  s_stop_ = s;
}

// Puts events_ in threshold order. runs_ holds where each item's entries start: an item's
// thresholds rise with its entries, so each is an ascending run. A few runs are merged, in
// O(entries * log runs); many are sorted.
void Sweep::order_events() {
  const auto by_threshold = [](const Event& l, const Event& r) { return l.t < r.t; };
  if (runs_.size() > 16) {
    std::sort(events_.begin(), events_.end(), by_threshold);
    return;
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
}

bool Sweep::sweep_risky(std::size_t buckets, std::size_t last_risky) {
  // Rounds of risky buckets, each with at most `cap` entries gathered (a bucket's weight bounds
  // its entries), so that the buffer stays O(n) however many buckets are risky. Every item keeps
  // a cursor: the first m whose bucket lies beyond the rounds so far.
  const std::size_t cap =
      gather_cap_ > 0 ? gather_cap_ : std::max<std::size_t>(std::size_t{1} << 12, items_.size());
  cursor_.resize(items_.size());
  for (std::size_t k = 0; k < items_.size(); ++k) cursor_[k] = items_[k].m;
  std::size_t b = 0;
  while (b < buckets) {
    if (!risky_[b]) {
      sbor_ -= weight_[b];
      ++b;
      continue;
    }
    std::size_t last = b;
    auto gathered = static_cast<std::size_t>(weight_[b]);
    for (std::size_t nb = b + 1; nb <= last_risky; ++nb) {
      if (risky_[nb]) {
        if (gathered + static_cast<std::size_t>(weight_[nb]) > cap) break;
        gathered += static_cast<std::size_t>(weight_[nb]);
      }
      last = nb;
    }
    // Gather the entries of the risky buckets in [b, last] and put them in threshold order,
    // which is also bucket order.
    events_.clear();
    if (events_.capacity() < gathered) {
      events_ = {};  // exactly the room the round needs, not a doubled one
      events_.reserve(gathered);
    }
    runs_.clear();
    for (std::size_t k = 0; k < items_.size(); ++k) {
      const Item& it = items_[k];
      std::int64_t& cursor = cursor_[k];
      const std::int64_t from = cursor;
      if (runs_.empty() || runs_.back() != events_.size()) runs_.push_back(events_.size());
      cursor = first_m_[k] - 1;
      buckets_.place(it, from, first_m_[k], [&](std::size_t eb, std::int64_t m) {
        if (eb > last) {
          cursor = m;
          return false;
        }
        if (risky_[eb]) events_.push_back({it.a / static_cast<double>(m), it.w, eb});
        return true;
      });
    }
    if (!runs_.empty() && runs_.back() == events_.size()) runs_.pop_back();
    order_events();
    // Sweep the buckets in order: harmless ones by weight, risky ones entry by entry.
    std::size_t k = 0;
    for (; b <= last; ++b) {
      if (!risky_[b]) {
        sbor_ -= weight_[b];
        continue;
      }
      for (; k < events_.size() && events_[k].bucket == b; ++k) {
        if (!take(events_[k].t, events_[k].w)) return false;
      }
    }
  }
  return true;
}

bool Sweep::skip_epoch(double lo, double hi) {
  first_m_.resize(items_.size());
  const double inv_hi = 1.0 / hi;
  std::int64_t weight = 0;
  for (std::size_t k = 0; k < items_.size(); ++k) {
    const Item& it = items_[k];
    first_m_[k] = first_m_at_or_below(it.a, hi, inv_hi, it.m);
    weight += (it.m - first_m_[k] + 1) * it.w;
  }
  if (!harmless(sbor_ - weight, lo)) return false;
  sbor_ -= weight;
  advance();
  return true;
}

bool Sweep::run_epoch(double lo, double hi, std::size_t buckets) {
  buckets_.reset(lo, hi, buckets);
  weight_.assign(buckets, 0);
  first_m_.resize(items_.size());
  const double inv_hi = 1.0 / hi;

  // Pass 1: every entry of the epoch adds its multiplicity to its bucket.
  std::int64_t epoch_weight = 0;
  for (std::size_t k = 0; k < items_.size(); ++k) {
    const Item& it = items_[k];
    const std::int64_t e = first_m_at_or_below(it.a, hi, inv_hi, it.m);
    first_m_[k] = e;
    if (e > it.m) continue;
    std::int64_t* const weight = weight_.data();
    const std::int64_t w = it.w;
    buckets_.place(it, it.m, e, [weight, w](std::size_t b, std::int64_t) {
      weight[b] += w;
      return true;
    });
    epoch_weight += (it.m - e + 1) * it.w;
  }

  // Which buckets may lower ans or fire stop 2 (facts 2 and 3, with the ans of the epoch's start).
  risky_.assign(buckets, 0);
  std::size_t last_risky = buckets;
  {
    // Facts 2 and 3 hold for a run of buckets as for one: with the run's smallest lower bound and
    // the sbor after its last entry. So runs of kGroup buckets are tried first, at one pair of
    // divisions each, and only the buckets of a run that fails are tried one by one.
    constexpr std::size_t kGroup = 64;
    std::int64_t s = sbor_;
    for (std::size_t g = 0; g < buckets; g += kGroup) {
      const std::size_t g_end = std::min(buckets, g + kGroup);
      std::int64_t group_weight = 0;
      for (std::size_t b = g; b < g_end; ++b) group_weight += weight_[b];
      if (group_weight == 0) continue;
      if (harmless(s - group_weight, buckets_.lower(g))) {
        s -= group_weight;
        continue;
      }
      for (std::size_t b = g; b < g_end; ++b) {
        if (weight_[b] == 0) continue;
        s -= weight_[b];
        if (harmless(s, buckets_.lower(b))) continue;
        risky_[b] = 1;
        last_risky = b;
      }
    }
  }

  if (last_risky == buckets) {
    sbor_ -= epoch_weight;
  } else if (!sweep_risky(buckets, last_risky)) {
    return false;
  }

  advance();
  return true;
}

void Sweep::advance() {
  // Every item moves past the epoch; items without entries left drop out.
  bool dropped = false;
  for (std::size_t k = 0; k < items_.size(); ++k) {
    items_[k].m = first_m_[k] - 1;
    dropped = dropped || items_[k].m < 1;
  }
  if (dropped) {
    items_.erase(
        std::remove_if(items_.begin(), items_.end(), [](const Item& it) { return it.m < 1; }),
        items_.end());
  }
  survey();
}

}  // namespace

SweepOutcome fast_sweep_outcome(const Test& test, const FastSweepOptions& options) {
  const double f = test.f;
  std::int64_t sbor0 = 0;
  std::vector<Item> items = group_items(test, sbor0);
  // Entries per epoch: enough to pay for a pass over the items, few enough to keep the buffers
  // small. Buckets hold a handful of entries each, so that facts 2 and 3 prove most of them
  // harmless.
  const std::size_t target = options.epoch_entries > 0
                                 ? options.epoch_entries
                                 : std::max<std::size_t>(std::size_t{1} << 18, 32 * items.size());
  const std::size_t per_bucket = std::max<std::size_t>(options.entries_per_bucket, 1);
  Sweep sweep(std::move(items), f, static_cast<double>(sbor0) / f, sbor0, options.gather_entries);

  double lo = 0.0;  // every threshold at or below lo has been taken
  while (!sweep.done()) {
    // No threshold lies in (lo, next_below]: start the epoch there.
    lo = std::max(lo, sweep.next_below());
    if (lo >= f) break;  // stop 1: every threshold left is above f
    // While sbor stays above ans / lo, a range of thresholds whose weight fits in between is
    // harmless as a whole (facts 2 and 3 with the range as one bucket): it costs a pass over the
    // items, not over its entries. Worth it when the range holds a few entries per item; aim at
    // a share of the room (half, by default), as the weight is only estimated from the values.
    const double room =
        static_cast<double>(sweep.sbor()) - std::max(sweep.ans() / lo, sweep.ans() / f);
    const double w_sum = sweep.weighted_sum();
    if (room > 0.0 && w_sum > 0.0) {
      const double span = options.skip_room * room / w_sum;  // in u = 1 / t
      if (sweep.value_sum() * span >= 4.0 * static_cast<double>(sweep.item_count())) {
        const double u_skip = 1.0 / lo - span;
        double hi = u_skip > 0.0 ? std::min(1.0 / u_skip, f) : f;
        if (hi > lo && sweep.skip_epoch(lo, hi)) {
          lo = hi;
          if (hi >= f) break;  // stop 1
          continue;
        }
      }
    }
    // Item i has about a_i * (1/lo - 1/hi) thresholds in (lo, hi]; aim at `target` in all.
    const double a_sum = sweep.value_sum();
    const double u_lo = 1.0 / lo - static_cast<double>(target) / a_sum;
    double hi = u_lo > 0.0 ? 1.0 / u_lo : f;
    hi = std::min(hi, f);
    if (!(hi > lo)) hi = std::nextafter(lo, kInf);
    const double expected = a_sum * (1.0 / lo - 1.0 / hi);
    const double most = std::max(1.0, static_cast<double>(target / per_bucket));
    const auto buckets = static_cast<std::size_t>(
        std::clamp(expected / static_cast<double>(per_bucket), std::min(64.0, most), most));
    if (!sweep.run_epoch(lo, hi, buckets)) break;  // stop 2
    lo = hi;
    if (hi >= f) break;  // stop 1: every threshold at or below f has been taken
  }
  return {sweep.ans(), sbor0 - sweep.sbor()};
}

}  // namespace velkarin
