// Grouping the values into items: equal values become one item with a multiplicity, and values
// that never take an entry only add to the counts (group.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "item.hpp"

namespace velkarin::detail {

// Items of equal value become one item with a multiplicity (fact 2). Items that never take an
// entry are left out before any sorting: those of count 1, whose +infinity entry only ever meets
// stop 1, and those whose first threshold fl(a / (c - 1)) is above f, which stop 1 ends the sweep
// before. They only add their counts to sbor and to fixed_count: each adds c * t to S(t) * t;
// `left_out` holds those of the values that the reader left out already. `a` is used up; the
// values kept, a spare of their size while they are sorted, and the items are all the memory
// this takes.
std::vector<Item> group_items(std::vector<double> a, double f, std::int64_t left_out,
                              std::int64_t& sbor, std::int64_t& fixed_count);

}  // namespace velkarin::detail
