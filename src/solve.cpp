#include "velkarin/solve.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "lean_thread.hpp"
#include "velkarin/cores.hpp"
#include "velkarin/escape.hpp"
#include "velkarin/reader.hpp"
#include "velkarin/result_line.hpp"
#include "velkarin/thread_budget.hpp"

namespace velkarin {
namespace {

constexpr std::string_view kSweepOutOfMemory = "out of memory while solving the test";

// The files that the tests of a run are reading: a file that cannot be opened for want of
// descriptors, while others are being read, is opened again once one of them has been read and
// closed, and fails only where none is being read.
class OpenFiles {
 public:
  // Returns read(), which opens a file, reads it and closes it, throwing InputError.
  template <class Read>
  Test read(const Read& read) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++reading_;
      // Taken before the open, so that a file closed between its failure and the wait counts.
      const std::uint64_t seen = closed_;
      lock.unlock();
      try {
        Test test = read();
        done();
        return test;
      } catch (const InputError& e) {
        if (e.cause() != InputError::Cause::kOpen) {
          done();
          throw;
        }
        lock.lock();
        --reading_;
        changed_.notify_all();  // one waiting for the last reader to end may fail now
        if (e.error() != EMFILE && e.error() != ENFILE) throw;
        changed_.wait(lock, [&] { return closed_ != seen || reading_ == 0; });
        if (closed_ == seen) throw;
      } catch (...) {
        done();
        throw;
      }
    }
  }

 private:
  // A file that was opened has been read (or failed in the reading) and closed.
  void done() {
    {
      const std::lock_guard lock(mutex_);
      --reading_;
      ++closed_;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t reading_ = 0;   // files being read, or about to be opened, by tests not waiting
  std::uint64_t closed_ = 0;  // files read and closed so far
};

// What the tests that solve_inputs solves at once share: the run's threads and the descriptors
// that their files are opened on.
struct Together {
  ThreadBudget& budget;
  OpenFiles& files;
};

// What solving a test gave; where memory ran out on several threads or beside other tests, and
// the input can be read again, whether it is worth solving again on one thread, alone.
struct Outcome {
  Solved solved;
  bool again = false;
};

// A regular file, which can be read again from its start.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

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
// the reader holds the values that `held` names. With `together`, other tests are solved at the
// same time: the reader and the sweep take the threads beyond this one from its budget, and a
// file that finds no descriptor free waits for those of the others.
//
// Where memory runs out on several threads, the test is solved again on one thread, as a run of
// one thread would solve it: the first try's threads cost memory of their own (a stack and a set
// of bucket weights each). Without `together` that is done here, on this thread, once the
// first try's threads have ended; with it, beside other tests, the outcome says so (again),
// out of memory in the reading too, and the caller does it once they are done. Only a regular
// file can be read again; a test that does not fit on one thread either is tried twice before
// its message. Where `progress` is set, the test is its test `index`.
Outcome solve(const std::string& input, Sweep sweep, std::size_t threads, bool name_sweep_failure,
              Progress* progress, std::size_t index, Held held, Together* together) {
  // The sweep is handed where to write its progress and the budget to take its threads from;
  // the test is over, whatever comes of it, once this returns.
  std::atomic<double>* const share = progress != nullptr ? &progress->share(index) : nullptr;
  ThreadBudget* const budget = together != nullptr ? &together->budget : nullptr;
  struct Over {
    std::atomic<double>* share;
    ~Over() {
      if (share != nullptr) share->store(1.0, std::memory_order_relaxed);
    }
  } const over{share};
  const bool from_stdin = input == kStandardInput;
  // The reader's threads beyond this one: lent by the budget for the reading, where there is one.
  // Under a limit of address space a file is read as one stream: the pieces' buffers, taken
  // from the heap on every thread, may leave it larger than a read on one thread does, and the
  // sweep that follows would find less room than it has after such a read.
  const auto read = [&](std::size_t most) {
    if (from_stdin) return read_standard_input(progress, held);
    if (address_space_limited()) most = 1;
    if (together == nullptr) return read_test_file(input, most, held);
    struct Lent {
      ThreadBudget& budget;
      std::size_t count;
      ~Lent() { budget.release(count); }
    } const lent{together->budget, most > 1 ? together->budget.try_acquire(most - 1) : 0};
    return together->files.read([&] { return read_test_file(input, 1 + lent.count, held); });
  };
  const auto again = [&](bool in_sweep) {
    return !from_stdin && resolve_threads(threads) > 1 && (in_sweep || together != nullptr) &&
           is_regular_file(input);
  };
  for (bool alone = false;; alone = true) {
    // What the try before freed goes back to the system first, where it can.
    if (alone) malloc_trim(0);
    const std::size_t most = alone ? 1 : threads;
    try {
      Test test = read(most);
      return {{true, result_line(sweep(std::move(test), SweepContext{most, budget, share}))}};
    } catch (const InputError& e) {
      if (e.cause() == InputError::Cause::kMemory && !alone && again(false)) {
        if (together != nullptr) return {{false, e.what()}, true};
        continue;
      }
      return {{false, e.what()}};
    } catch (const std::bad_alloc&) {
      std::string message;
      if (name_sweep_failure) message = shown_name(input) + ": ";
      message.append(kSweepOutOfMemory);
      if (!alone && again(true)) {
        if (together != nullptr) return {{false, message}, true};
        continue;
      }
      return {{false, message}};
    } catch (const std::exception& e) {
      return {{false, e.what()}};
    }
  }
}

}  // namespace

std::string shown_name(std::string_view input) {
  return input == kStandardInput ? std::string(kStandardInputName) : escaped_name(input);
}

Solved solve_input(const std::string& input, Sweep sweep, std::size_t threads, Progress* progress,
                   Held held) {
  make_threads_lean();
  return solve(input, sweep, std::max<std::size_t>(1, threads), false, progress, 0, held, nullptr)
      .solved;
}

void solve_inputs(std::span<const std::string> inputs, Sweep sweep, std::size_t threads,
                  const std::function<void(std::size_t, const Solved&)>& emit, Progress* progress,
                  Held held) {
  make_threads_lean();
  const std::size_t count = inputs.size();
  // The files share the threads: one worker a file up to `threads`, each holding one of them,
  // and the rest lent by the budget to the tests at work, as they free them. Every test's sweep
  // is handed all `threads` as the most it may get, so that it is swept the same way whatever
  // else runs.
  const std::size_t total = std::max<std::size_t>(1, resolve_threads(threads));
  const std::size_t workers = std::max<std::size_t>(1, std::min(count, total));
  if (workers == 1) {
    // One at a time, on this thread: a thread of its own for them would only cost memory.
    for (std::size_t i = 0; i < count; ++i) {
      emit(i, solve(inputs[i], sweep, total, true, progress, i, held, nullptr).solved);
    }
    return;
  }
  ThreadBudget budget(total, workers);
  OpenFiles files;
  Together together{budget, files};
  // Input i, where it is "-", is the turn[i]-th to read standard input.
  std::vector<std::size_t> turn(count, 0);
  for (std::size_t i = 0, stdin_seen = 0; i < count; ++i) {
    if (inputs[i] == kStandardInput) turn[i] = stdin_seen++;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Outcome>> results(count);
  std::size_t next = 0;        // the next input to claim
  std::size_t stdin_done = 0;  // inputs named "-" solved so far

  // Claims inputs in order until none is left, then gives its thread back to the tests still at
  // work. A "-" waits for the ones before it; that cannot deadlock, because those were claimed
  // earlier and their threads wait for nothing later.
  const auto work = [&] {
    for (;;) {
      std::size_t i = 0;
      bool from_stdin = false;
      {
        std::unique_lock lock(mutex);
        if (next == count) break;
        i = next++;
        from_stdin = inputs[i] == kStandardInput;
        if (from_stdin) changed.wait(lock, [&] { return stdin_done == turn[i]; });
      }
      Outcome outcome = solve(inputs[i], sweep, total, true, progress, i, held, &together);
      {
        const std::lock_guard lock(mutex);
        results[i] = std::move(outcome);
        if (from_stdin) ++stdin_done;
      }
      changed.notify_all();
    }
    budget.leave();
  };

  std::vector<detail::LeanThread> pool;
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
  // The threads of the workers that did not start are free for the tests; where none started,
  // this thread is the one worker.
  for (std::size_t w = std::max<std::size_t>(pool.size(), 1); w < workers; ++w) budget.leave();
  if (pool.empty()) work();

  std::unique_lock lock(mutex);
  for (std::size_t i = 0; i < count; ++i) {
    changed.wait(lock, [&] { return results[i].has_value(); });
    Outcome outcome = std::move(*results[i]);
    results[i].reset();
    lock.unlock();
    if (outcome.again) {
      // Memory ran out beside the others, or on several threads: once every worker has ended,
      // and with it every other test and thread, this one is solved again here, alone, on one
      // thread, as a run of one thread would solve it. The lines after it wait for it.
      for (detail::LeanThread& worker : pool) worker.join();
      malloc_trim(0);
      outcome = solve(inputs[i], sweep, 1, true, progress, i, held, nullptr);
    }
    emit(i, outcome.solved);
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
