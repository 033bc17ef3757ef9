// A team of threads that runs the chunks of one pass over the items at a time, the calling
// thread among them: the passes of a bucket epoch over many items (position.cpp,
// bucket_epoch.cpp).
//
// Every pass writes each chunk's results to a place of that chunk's own, and the caller combines
// them in chunk order, so what a pass computes does not depend on how many threads ran it, nor on
// which thread took which chunk.
//
// A team may take its threads from a run's budget, which the tests solved at once share: at the
// first round it shares it takes what is free and, before each round after, more that the budget
// has freed since, up to its most, and gives them all back when it ends.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "../lean_thread.hpp"
#include "pass_cost.hpp"
#include "velkarin/thread_budget.hpp"

namespace velkarin::detail {

class Workers {
 public:
  // Up to `threads` threads in all, the caller's among them, started as the passes are found to
  // be worth them (PassCost), none before the first pass: from `budget` where it is given, as
  // many as it lends, and more as it frees them. A thread that cannot be started means fewer,
  // and no more are asked for after it. `every_round`: every round is shared among all the threads
  // it may have, however short (for tests, whose passes are all short).
  explicit Workers(std::size_t threads, ThreadBudget* budget = nullptr, bool every_round = false)
      : most_(std::max<std::size_t>(threads, 1)), budget_(budget), every_round_(every_round) {}

  ~Workers() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    for (LeanThread& t : helpers_) t.join();
    if (budget_ != nullptr) budget_->release(helpers_.size());
  }

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The threads running now, the caller's among them.
  std::size_t count() const { return helpers_.size() + 1; }
  // The most threads the team may have, as it was made.
  std::size_t most() const { return most_; }

  // Runs work(chunk, worker) once for each chunk in [0, chunks), on up to `most` threads, worker
  // in [0, min(most, count())), and returns once every chunk is done: on as many as the round
  // is worth by what its chunks have cost so far, the caller alone where it is too short to
  // share. Where a chunk throws, no chunk is started after it and the first exception is thrown
  // again here.
  void run(std::size_t chunks, const std::function<void(std::size_t, std::size_t)>& work,
           std::size_t most = std::numeric_limits<std::size_t>::max()) {
    const std::size_t limit = std::min({most, most_, chunks});
    const std::size_t want = every_round_ ? limit : cost_.threads_for(chunks, limit);
    if (want > count() && growing_) grow(want);
    const std::size_t used = std::min(want, count());
    const auto start = std::chrono::steady_clock::now();
    const auto took = [&](std::size_t taken) {
      cost_.record(taken, std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
    };
    if (used <= 1) {
      for (std::size_t c = 0; c < chunks; ++c) work(c, 0);
      took(chunks);
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      work_ = &work;
      chunks_ = chunks;
      used_ = used;
      next_.store(0, std::memory_order_relaxed);
      busy_.store(used - 1, std::memory_order_relaxed);
      failure_ = nullptr;
      ++round_;
      round_seen_.store(round_, std::memory_order_release);
    }
    wake_.notify_all();
    took(take_chunks(0));
    // The helpers end their chunks about when this thread does: a short wait for them is spent
    // looking, not sleeping.
    for (int spin = 0; spin < kSpins && busy_.load(std::memory_order_acquire) != 0; ++spin) {
      std::this_thread::yield();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_.load(std::memory_order_acquire) == 0; });
    work_ = nullptr;
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Starts the helpers that may start now, up to `want` threads in all: without a budget all of
  // them, else those that the budget lends. Between rounds only, on the caller's thread.
  void grow(std::size_t want) {
    const std::size_t wanted = want - count();
    const std::size_t lent = budget_ != nullptr ? budget_->try_acquire(wanted, count()) : wanted;
    std::size_t started = 0;
    for (; started < lent; ++started) {
      const std::size_t k = count();
      try {
        // A helper started after some rounds waits for the next one, not the last.
        helpers_.emplace_back([this, k, seen = round_] { serve(k, seen); });
      } catch (const std::system_error&) {
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    if (budget_ != nullptr) budget_->release(lent - started);
    growing_ = started == lent && count() < most_;
  }

  void serve(std::size_t worker, std::size_t seen) {
    for (;;) {
      // The next pass follows soon after the last one while a sweep runs: look for it a while
      // before sleeping.
      for (int spin = 0; spin < kSpins && round_seen_.load(std::memory_order_acquire) == seen;
           ++spin) {
        std::this_thread::yield();
      }
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closing_ || round_ != seen; });
        if (closing_) return;
        seen = round_;
        if (worker >= used_) continue;  // not needed in this round
      }
      take_chunks(worker);
      if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The last one: under the mutex, so that the caller cannot miss it between its look
        // and its sleep.
        { const std::lock_guard lock(mutex_); }
        done_.notify_one();
      }
    }
  }

  // Takes chunks until none is left; returns how many it took.
  std::size_t take_chunks(std::size_t worker) {
    for (std::size_t taken = 0;; ++taken) {
      const std::size_t c = next_.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks_) return taken;
      try {
        (*work_)(c, worker);
      } catch (...) {
        next_.store(chunks_, std::memory_order_relaxed);
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
    }
  }

  // Looks for the next round, or for the helpers' end, before sleeping: some tens of
  // microseconds.
  static constexpr int kSpins = 200;

  const std::size_t most_;
  ThreadBudget* const budget_;
  const bool every_round_;
  bool growing_ = true;  // more helpers may yet be started, or lent by the budget
  PassCost cost_;        // what a chunk costs, for the threads a round is worth
  std::vector<LeanThread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // The round being run: set by run() under the mutex before the helpers are woken, and read by
  // them only after they have seen the new round under it.
  const std::function<void(std::size_t, std::size_t)>* work_ = nullptr;
  std::size_t chunks_ = 0;
  std::size_t used_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> busy_{0};  // helpers still taking chunks this round
  std::size_t round_ = 0;
  std::atomic<std::size_t> round_seen_{0};  // round_, for the helpers to look at unlocked
  bool closing_ = false;
  std::exception_ptr failure_;
};

}  // namespace velkarin::detail
