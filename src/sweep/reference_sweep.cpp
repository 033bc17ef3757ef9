#include "velkarin/reference_sweep.hpp"

#include <cstdint>
#include <limits>
#include <set>
#include <tuple>

namespace velkarin {
namespace {

// A threshold entry. Entries order lexicographically: threshold, then reduced count, then index.
struct Entry {
  double threshold;
  std::int64_t reduced_count;
  std::int64_t index;  // 1-based item index

  friend bool operator<(const Entry& l, const Entry& r) {
    return std::tie(l.threshold, l.reduced_count, l.index) <
           std::tie(r.threshold, r.reduced_count, r.index);
  }
};

// The entry of an item of value x whose count has just become k: it needs one step fewer at
// threshold x / (k - 1). At k = 1 the quotient x / 0 is +infinity, which sorts after every finite
// threshold and is stopped by stop 1 when it reaches the front.
Entry entry_for(double x, std::int64_t k, std::int64_t index) {
  const std::int64_t reduced = k - 1;
  const double threshold =
      reduced == 0 ? std::numeric_limits<double>::infinity() : x / static_cast<double>(reduced);
  return {threshold, reduced, index};
}

}  // namespace

SweepOutcome reference_sweep_outcome(const Test& test) {
  const double f = test.f;
  const std::vector<double>& a = test.a;
  std::set<Entry> s;
  // Values left out by the reader never take an entry: their entries would wait in the set
  // until stop 1, so only their counts matter.
  double sbor = static_cast<double>(test.left_out);
  const auto held = static_cast<std::int64_t>(a.size());
  for (std::int64_t i = 1; i <= held; ++i) {
    const double x = a[static_cast<std::size_t>(i - 1)];
    const std::int64_t c = count_of(x, f);
    sbor = sbor + static_cast<double>(c);
    s.insert(entry_for(x, c, i));
  }
  double ans = sbor / f;
  std::int64_t taken = 0;

  while (!s.empty()) {
    const Entry e = *s.begin();
    s.erase(s.begin());
    const double t = e.threshold;
    if (t > f) break;  // stop 1: a threshold equal to f is still taken
    const double x = a[static_cast<std::size_t>(e.index - 1)];
    sbor = sbor - 1.0;
    ++taken;
    if (ans / sbor > f) break;  // stop 2, with the lowered sbor and the ans from before
    const double cand = sbor * t;
    if (cand < ans) ans = cand;
    if (e.reduced_count <= 1) continue;
    s.insert(entry_for(x, e.reduced_count, e.index));
  }
  return {ans, taken};
}

}  // namespace velkarin
