// The engine's knobs: how it splits its work into epochs, buckets and passes, and where each way
// of taking a range starts. Private to the library: the program runs their defaults.
#pragma once

#include <cstddef>

namespace velkarin::detail {

// Knobs of the engine's work split. They change its speed and memory, never its result; the
// tests turn them down to cross many epoch and bucket boundaries with small tests.
struct Tuning {
  std::size_t epoch_entries = 0;        // entries aimed at per epoch; 0 picks from the test's size
  std::size_t entries_per_bucket = 64;  // entries aimed at per bucket
  std::size_t gather_entries = 0;       // most entries of risky buckets held at once; 0: automatic
  double skip_room = 0.5;    // share of the room below sbor that a range taken by weight aims at
  double bucket_room = 0.5;  // among many items, a bucket may hold up to this share of the
                             // room below sbor, where that is more; 0: never
  std::size_t few_items = 4096;       // most items for the few-items ways (anchor, phase buckets,
                                      // floors); 0: never
  std::size_t anchor_block = 4096;    // anchor steps that share one set of phase cuts
  std::size_t lone_steps = 16384;     // least steps of one item, before any other item's next
                                      // threshold, for that item to be taken alone; 0: never
  std::size_t phase_entries = 65536;  // entries aimed at per epoch of phase buckets
  double phase_wraps = 2.5;           // items stepping inside one phase bucket, times a power of
                                      // two from 1/8 to 16: the widths tried
  std::size_t thread_chunk = 0;       // items a thread takes at once in a pass over many items;
                                 // where set, the passes use the threads whatever the test's size
                                 // (for tests); 0: automatic
  std::size_t staircase_entries = 256;  // most entries of a stretch of clustered values taken
                                        // one by one; 0: the staircase is never used
  bool staircase_always = false;  // the staircase takes every sweep over many items whose counts
                                  // form no more steps than there are items (for tests)
  bool blocks = true;             // among many items, long stretches by the bounds of blocks of
                                  // near-equal values (blocks.cpp)
  std::size_t block_items = 0;    // items of such a block; 0: from the margin
  double block_rest = 512.0;      // entries per item the rest of the sweep must hold for the
                                  // blocks to be tried; fewer are left to the bucket epochs
  std::size_t merge_items = 16;   // most items whose entries are merged one by one where the bucket
                                  // epochs take nearly all theirs so (at most kMergeMostItems of
                                  // merge.hpp); 0: never
};

}  // namespace velkarin::detail
