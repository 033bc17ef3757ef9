// The engine's knob sets that the tests and the fuzz target run: each turns some knob down so
// that small tests cross many boundaries of one way of taking a range. Named once here, with
// designated initialisers, so that a field that moves cannot change what a set means.
#pragma once

#include <cstddef>

#include "sweep/tuning.hpp"

namespace velkarin::testkit {

// A knob set that also sets the most threads the sweep may use (FastSweepOptions::threads).
struct TuningOnThreads {
  std::size_t threads = 1;
  detail::Tuning tuning;
};

// Tiny epochs and buckets, so that small tests cross many boundaries of both. The ranges taken
// by weight alone aim beyond the room they are allowed, so that the exact check refuses some.
inline const detail::Tuning kTinyEpochs{
    .epoch_entries = 16, .entries_per_bucket = 1, .gather_entries = 1, .skip_room = 3.0};
inline const detail::Tuning kSmallEpochs{
    .epoch_entries = 200, .entries_per_bucket = 4, .gather_entries = 16, .skip_room = 1.0};
// Epochs of a few thousand entries in buckets of 8, with ranges taken by weight aiming at twice
// the room, so that tests of the engine's own sizes cross several epochs.
inline const detail::Tuning kMidEpochs{
    .epoch_entries = 4096, .entries_per_bucket = 8, .gather_entries = 64, .skip_room = 2.0};
// Thousands of one-entry buckets per epoch, so that runs of buckets proven harmless as a whole
// come before risky buckets in the same epoch.
inline const detail::Tuning kManyBuckets{
    .epoch_entries = 4096, .entries_per_bucket = 1, .gather_entries = 16, .skip_room = 1.0};
// The few-items ways and the blocks off: buckets only.
inline const detail::Tuning kBucketsOnly{.few_items = 0, .blocks = false};
// The blocks of near-equal values for every test, however short its sweep, in blocks of three
// items, so that small tests take many stretches by them; and on three threads in chunks of a few
// items, in blocks of two.
inline const detail::Tuning kSmallBlocks{.few_items = 0, .block_items = 3, .block_rest = 0.0};
inline const TuningOnThreads kBlocksOnThreeThreads{
    .threads = 3,
    .tuning = {.few_items = 0, .thread_chunk = 5, .block_items = 2, .block_rest = 0.0}};
// Anchor blocks of a few steps and phase epochs of a few dozen entries, with narrow phase
// buckets, so that small tests cross many blocks and epochs; and a middle setting with wide
// phase buckets. One item is taken alone wherever it has a step before any other item's next
// threshold, or 64.
inline const detail::Tuning kFewTiny{
    .anchor_block = 3, .lone_steps = 1, .phase_entries = 50, .phase_wraps = 0.5};
inline const detail::Tuning kFewSmall{
    .anchor_block = 64, .lone_steps = 64, .phase_entries = 500, .phase_wraps = 4.0};
// The staircase for every sweep over many items, however far apart the values, in stretches of
// one entry; and where it pays, in stretches of a few.
inline const detail::Tuning kStaircaseEverywhere{
    .few_items = 0, .staircase_entries = 1, .staircase_always = true};
inline const detail::Tuning kStaircaseSmall{.few_items = 0, .staircase_entries = 16};
// The passes over many items in chunks of `items` items, which puts them on the threads however
// small the test, with the few-items ways off (the threads are for many items); and the same with
// tiny epochs and buckets, so that the chunks' weights are added up over many buckets.
inline constexpr detail::Tuning in_chunks_of(std::size_t items) {
  return {.few_items = 0, .thread_chunk = items};
}
inline constexpr detail::Tuning tiny_epochs_in_chunks_of(std::size_t items) {
  return {.epoch_entries = 16,
          .entries_per_bucket = 1,
          .gather_entries = 1,
          .few_items = 0,
          .thread_chunk = items};
}
// The passes over the items in chunks of one to a few items on several threads, with tiny epochs
// too, and on one.
inline const TuningOnThreads kChunksOnThreeThreads{.threads = 3, .tuning = in_chunks_of(1)};
inline const TuningOnThreads kTinyEpochsOnTwoThreads{
    .threads = 2,
    .tuning = {.epoch_entries = 16, .entries_per_bucket = 1, .few_items = 0, .thread_chunk = 2}};
inline const TuningOnThreads kChunksOnOneThread{.threads = 1, .tuning = in_chunks_of(3)};
// Epochs of a few hundred entries over many items in chunks of 7, for a team that takes its
// threads from a budget while it sweeps.
inline const detail::Tuning kSmallEpochsInChunksOfSeven{
    .epoch_entries = 512, .few_items = 0, .thread_chunk = 7};

}  // namespace velkarin::testkit
