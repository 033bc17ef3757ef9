#include "velkarin/solve.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "velkarin/escape.hpp"
#include "velkarin/reader.hpp"
#include "velkarin/result_line.hpp"

namespace velkarin {
namespace {

constexpr std::string_view kSweepOutOfMemory = "out of memory while solving the test";

// Reads the test on standard input. While it is read from a terminal, the progress line is held
// off: the user may be typing it, and a line drawn over it would hide what was typed.
Test read_standard_input(Progress* progress, Held held) {
  std::optional<Progress::Hold> hold;
  if (progress != nullptr && isatty(STDIN_FILENO) == 1) hold.emplace(*progress);
  return read_test_stream(STDIN_FILENO, kStandardInputName, held);
}

// Solves `input`. The reader names the input in its messages, out of memory included; the
// sweep's out-of-memory message names it only where `name_sweep_failure` is set, so that a test
// solved alone reports it as the program always has. The sweep may use up to `threads` threads;
// the reader holds the values that `held` names. Where `progress` is set, the test is its test
// `index`.
Solved solve(const std::string& input, Sweep sweep, std::size_t threads, bool name_sweep_failure,
             Progress* progress, std::size_t index, Held held) {
  // The sweep finds where to write its progress through current_share(); the test is over,
  // whatever comes of it, once this returns.
  struct ShareScope {
    std::atomic<double>* share;
    explicit ShareScope(std::atomic<double>* s) : share(s) { set_current_share(s); }
    ~ShareScope() {
      set_current_share(nullptr);
      if (share != nullptr) share->store(1.0, std::memory_order_relaxed);
    }
  } scope(progress != nullptr ? &progress->share(index) : nullptr);
  const bool from_stdin = input == kStandardInput;
  try {
    Test test =
        from_stdin ? read_standard_input(progress, held) : read_test_file(input, threads, held);
    return {true, result_line(sweep(std::move(test), threads))};
  } catch (const InputError& e) {
    return {false, e.what()};
  } catch (const std::bad_alloc&) {
    std::string message;
    if (name_sweep_failure) message = shown_name(input) + ": ";
    return {false, message.append(kSweepOutOfMemory)};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace

std::string shown_name(std::string_view input) {
  return input == kStandardInput ? std::string(kStandardInputName) : escaped_name(input);
}

Solved solve_input(const std::string& input, Sweep sweep, std::size_t threads, Progress* progress,
                   Held held) {
  return solve(input, sweep, std::max<std::size_t>(1, threads), false, progress, 0, held);
}

void solve_inputs(std::span<const std::string> inputs, Sweep sweep, std::size_t threads,
                  const std::function<void(std::size_t, const Solved&)>& emit, Progress* progress,
                  Held held) {
  const std::size_t count = inputs.size();
  // The files and their tests share the threads: one worker a file up to `threads`, and what
  // is left over split evenly among the tests at work. A worker that cannot start leaves its
  // share unused, rather than handing more to the tests of the others.
  const std::size_t total = std::max<std::size_t>(1, threads);
  const std::size_t workers = std::max<std::size_t>(1, std::min(count, total));
  const std::size_t per_test = std::max<std::size_t>(1, total / workers);
  // Input i, where it is "-", is the turn[i]-th to read standard input.
  std::vector<std::size_t> turn(count, 0);
  for (std::size_t i = 0, stdin_seen = 0; i < count; ++i) {
    if (inputs[i] == kStandardInput) turn[i] = stdin_seen++;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Solved>> results(count);
  std::size_t next = 0;        // the next input to claim
  std::size_t stdin_done = 0;  // inputs named "-" solved so far

  // Claims inputs in order until none is left. A "-" waits for the ones before it; that cannot
  // deadlock, because those were claimed earlier and their threads wait for nothing later.
  const auto work = [&] {
    for (;;) {
      std::size_t i = 0;
      bool from_stdin = false;
      {
        std::unique_lock lock(mutex);
        if (next == count) return;
        i = next++;
        from_stdin = inputs[i] == kStandardInput;
        if (from_stdin) changed.wait(lock, [&] { return stdin_done == turn[i]; });
      }
      Solved solved = solve(inputs[i], sweep, per_test, true, progress, i, held);
      {
        const std::lock_guard lock(mutex);
        results[i] = std::move(solved);
        if (from_stdin) ++stdin_done;
      }
      changed.notify_all();
    }
  };

  std::vector<std::jthread> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers than planned: the ones running take the rest
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  if (pool.empty()) work();

  std::unique_lock lock(mutex);
  for (std::size_t i = 0; i < count; ++i) {
    changed.wait(lock, [&] { return results[i].has_value(); });
    const Solved solved = std::move(*results[i]);
    results[i].reset();
    lock.unlock();
    emit(i, solved);
    lock.lock();
  }
}

std::vector<std::optional<std::uint64_t>> input_sizes(std::span<const std::string> inputs) {
  std::vector<std::optional<std::uint64_t>> sizes(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    struct stat st {};
    const int got =
        inputs[i] == kStandardInput ? fstat(STDIN_FILENO, &st) : stat(inputs[i].c_str(), &st);
    if (got == 0 && S_ISREG(st.st_mode)) sizes[i] = static_cast<std::uint64_t>(st.st_size);
  }
  return sizes;
}

}  // namespace velkarin
