// Solving named tests: one input, read and swept, or many at once on a pool of threads with the
// results handed back in the order the inputs were given.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velkarin/progress.hpp"
#include "velkarin/reader.hpp"
#include "velkarin/test.hpp"
#include "velkarin/thread_budget.hpp"

namespace velkarin {

// What a sweep is handed beside its test: the most threads it may use for it (at least 1; the
// reference sweep uses one); the run's budget that it takes those beyond the calling thread from,
// where several tests are solved at once (null: they are its own); and where it writes the share
// of its work done, from 0 to 1 (null: nowhere).
struct SweepContext {
  std::size_t threads = 1;
  ThreadBudget* budget = nullptr;
  std::atomic<double>* progress = nullptr;
};

// The sweep that solves a test, which it may use up: fast_sweep or reference_sweep.
using Sweep = double (*)(Test&&, const SweepContext&);

// The input name that stands for standard input, and the name that messages and the prefix of
// the result line use for it, as grep writes it.
inline constexpr std::string_view kStandardInput = "-";
inline constexpr std::string_view kStandardInputName = "(standard input)";

// How messages and the prefix of the result line name `input`: kStandardInputName for "-",
// else the name as escaped_name() shows it, so that it cannot break the line it is on, and the
// empty name is seen.
std::string shown_name(std::string_view input);

struct Solved {
  bool ok = false;
  // ok: the result line, line end included. Otherwise the one-line message, "<name>[:<line>]:
  // ...", without the program's name and without a line end.
  std::string text;
};

// Reads the test that `input` names ("-": standard input) as a stream and solves it with
// `sweep`. Every failure, a file that cannot be read and running out of memory included, comes
// back as a message; out of memory in the sweep is "out of memory while solving the test", after
// a second try on one thread where the first had more and `input` is a regular file.
// `threads`, at least 1, is handed to the sweep as the most threads the test may use
// (kUsableCores: all the cores, counted only where the reader or the sweep wants threads). Where
// `progress` is set, the sweep writes the share of its work done to its share 0, which is 1 once
// the test is over.
// `held` says which values the reader holds for the sweep (the fast engine needs only those that
// take entries).
Solved solve_input(const std::string& input, Sweep sweep, std::size_t threads,
                   Progress* progress = nullptr, Held held = Held::kAll);

// Solves every input, using at most `threads` threads in all (at least 1; the program passes
// its --threads, or else kUsableCores, counted here): min(inputs, threads) workers, each solving
// one test at a time on a thread of its own, so that no more tests are in memory at once than there
// are threads; a single worker is the calling thread itself. With more, the threads beyond the
// workers' are a budget (ThreadBudget, handed to each sweep) that the tests at work take from for
// their reading and their sweep's team, each up to its share, and a worker with no input left gives
// its own back; every sweep is handed all `threads` as the most it may use, so that it is swept
// the same way whatever else runs, and no more threads run than `threads`. Where a worker cannot
// be started, the ones running take the rest (at least one worker runs: the calling thread, if
// no other can start). A file that cannot be opened for want of descriptors, while others are
// being read, waits for one of them to be closed. Where memory runs out for a file beside the
// others, or on several threads, it is solved again on the calling thread, on one thread, once
// every worker has ended. Calls emit(i, solved) on the calling thread for i = 0, 1, ... in
// order, each as soon as input i and all before it are solved; here out of memory in the sweep
// is named like every other message, "<name>: out of memory while solving the test", with the
// name as shown_name() gives it.
// Inputs named "-" read standard input one after another, in the order given: each starts where
// the chunks that the one before it took end (the reader takes them 64 KiB at a time and stops
// after the n-th value's chunk).
// Where `progress` is set, input i's sweep writes its share of the work done to share i.
void solve_inputs(std::span<const std::string> inputs, Sweep sweep, std::size_t threads,
                  const std::function<void(std::size_t, const Solved&)>& emit,
                  Progress* progress = nullptr, Held held = Held::kAll);

// The size in bytes of each input, for weighing the tests in the progress line: that of a regular
// file ("-": standard input, where it is one), none for anything else (a pipe, a terminal, a
// FIFO, a file that cannot be looked at). Taken when the run starts, before any is opened.
std::vector<std::optional<std::uint64_t>> input_sizes(std::span<const std::string> inputs);

}  // namespace velkarin
