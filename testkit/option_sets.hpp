// The engine's option sets that the tests and the fuzz target run: each turns some knob down so
// that small tests cross many boundaries of one way of taking a range. Named once here, with
// designated initialisers, so that a field that moves cannot change what a set means.
#pragma once

#include "velkarin/fast_sweep.hpp"

namespace velkarin::testkit {

// Tiny epochs and buckets, so that small tests cross many boundaries of both. The ranges taken
// by weight alone aim beyond the room they are allowed, so that the exact check refuses some.
inline const FastSweepOptions kTinyEpochs{
    .epoch_entries = 16, .entries_per_bucket = 1, .gather_entries = 1, .skip_room = 3.0};
inline const FastSweepOptions kSmallEpochs{
    .epoch_entries = 200, .entries_per_bucket = 4, .gather_entries = 16, .skip_room = 1.0};
// Thousands of one-entry buckets per epoch, so that runs of buckets proven harmless as a whole
// come before risky buckets in the same epoch.
inline const FastSweepOptions kManyBuckets{
    .epoch_entries = 4096, .entries_per_bucket = 1, .gather_entries = 16, .skip_room = 1.0};
// The few-items ways off: buckets only.
inline const FastSweepOptions kBucketsOnly{.few_items = 0};
// Anchor blocks of a few steps and phase epochs of a few dozen entries, with narrow phase
// buckets, so that small tests cross many blocks and epochs; and a middle setting with wide
// phase buckets. One item is taken alone wherever it has a step before any other item's next
// threshold, or 64.
inline const FastSweepOptions kFewTiny{
    .anchor_block = 3, .lone_steps = 1, .phase_entries = 50, .phase_wraps = 0.5};
inline const FastSweepOptions kFewSmall{
    .anchor_block = 64, .lone_steps = 64, .phase_entries = 500, .phase_wraps = 4.0};
// The staircase for every sweep over many items, however far apart the values, in stretches of
// one entry; and where it pays, in stretches of a few.
inline const FastSweepOptions kStaircaseEverywhere{
    .few_items = 0, .staircase_entries = 1, .staircase_always = true};
inline const FastSweepOptions kStaircaseSmall{.few_items = 0, .staircase_entries = 16};
// The passes over the items in chunks of one to a few items on several threads, with tiny epochs
// too, and on one.
inline const FastSweepOptions kChunksOnThreeThreads{
    .few_items = 0, .threads = 3, .thread_chunk = 1};
inline const FastSweepOptions kTinyEpochsOnTwoThreads{
    .epoch_entries = 16, .entries_per_bucket = 1, .few_items = 0, .threads = 2, .thread_chunk = 2};
inline const FastSweepOptions kChunksOnOneThread{.few_items = 0, .threads = 1, .thread_chunk = 3};

}  // namespace velkarin::testkit
