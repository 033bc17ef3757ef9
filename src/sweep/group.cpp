// Grouping the values into items, by an LSD radix sort of their bit patterns.
#include "group.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "state.hpp"

namespace velkarin::detail {
namespace {

// The most values that are sorted by comparison rather than by radix.
constexpr std::size_t kCompareSortMost = 256;

}  // namespace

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
  // Few values are sorted by comparison: the radix sort's digit counts would cost more than the
  // values. The order is the same either way, as equal doubles are the same bits.
  if (a.size() <= kCompareSortMost) {
    std::sort(a.begin(), a.end());
  } else {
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
  }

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

}  // namespace velkarin::detail
