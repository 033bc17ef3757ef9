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
//
// A round is published without the mutex: a helper that looks for it finds it in an atomic, and
// claims its chunks from a ticket that carries the round's number beside the next chunk's, so
// that a helper late for a round (one the machine did not run for a while) claims nothing from
// the next. The round ends once all its chunks are done, not once every helper has come to it:
// a late helper never holds it up. The mutex serves only those that sleep.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  // it may have, however short (for tests, whose passes are all short). `wide_first`: the rounds
  // before the first one measured are shared among them too, where the caller knows its passes
  // long (a big test), so that the first pass does not run on one thread only to be measured.
  explicit Workers(std::size_t threads, ThreadBudget* budget = nullptr, bool every_round = false,
                   bool wide_first = false)
      : most_(std::max<std::size_t>(threads, 1)),
        budget_(budget),
        every_round_(every_round),
        wide_first_(wide_first) {}

  // The threads that run(chunks, ..., most, share) would share its round among, were it called
  // now: the helpers it is worth are started here already, so that a caller may size the
  // buffers of each worker's own before the round.
  std::size_t prepare(std::size_t chunks,
                      std::size_t most = std::numeric_limits<std::size_t>::max(),
                      double share = 1.0) {
    const std::size_t limit = std::min({most, most_, chunks});
    const std::size_t want = every_round_ || (wide_first_ && !cost_.measured()) || !(share > 0.0)
                                 ? limit
                                 : cost_.threads_for(static_cast<double>(chunks) * share, limit);
    if (want > count() && growing_) grow(want);
    return std::max<std::size_t>(std::min(want, count()), 1);
  }

  ~Workers() {
    {
      const std::lock_guard lock(mutex_);
      closing_.store(true, std::memory_order_release);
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
  // share. `share`: a chunk's work as a share of the usual chunk's, for that cost (pieces of a
  // chunk); 0 for a round whose caller sized it with `most` itself, which is not measured.
  // Where a chunk throws, no chunk is started after it and the first exception is thrown
  // again here.
  void run(std::size_t chunks, const std::function<void(std::size_t, std::size_t)>& work,
           std::size_t most = std::numeric_limits<std::size_t>::max(), double share = 1.0) {
    const std::size_t used = prepare(chunks, most, share);
    const auto start = std::chrono::steady_clock::now();
    const auto took = [&](std::size_t taken) {
      if (!(share > 0.0)) return;
      cost_.record(static_cast<double>(taken) * share,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count());
    };
    if (used <= 1) {
      for (std::size_t c = 0; c < chunks; ++c) work(c, 0);
      took(chunks);
      return;
    }
    assert(chunks < kRoundUnit);
    ++round_;
    // The round's terms, under a sequence number that is odd while they are written: a helper
    // late for the last round that reads them meanwhile knows them for another round's.
    // The terms are stored with release, so that a helper that reads one of them sees the odd
    // number too (no fence: ThreadSanitizer does not model them).
    sequence_.store(2 * round_ - 1, std::memory_order_relaxed);
    work_.store(&work, std::memory_order_release);
    chunks_.store(chunks, std::memory_order_release);
    used_.store(used, std::memory_order_release);
    done_count_.store(0, std::memory_order_relaxed);
    failure_ = nullptr;  // written by a helper only before its chunk is counted done
    ticket_.store(ticket_of(round_), std::memory_order_relaxed);
    sequence_.store(2 * round_, std::memory_order_release);
    round_seen_.store(round_, std::memory_order_release);
    {
      // Only helpers that sleep need the call; one that is about to finds the round under the
      // mutex.
      const std::lock_guard lock(mutex_);
      if (sleepers_ > 0) wake_.notify_all();
    }
    took(take_chunks(0, round_));
    // The helpers end their chunks about when this thread does: a short wait for them is spent
    // looking, not sleeping.
    const auto all_done = [&] { return done_count_.load(std::memory_order_acquire) == chunks; };
    for (int spin = 0; spin < kSpins && !all_done(); ++spin) std::this_thread::yield();
    std::unique_lock lock(mutex_);
    done_.wait(lock, all_done);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // A ticket: the round's number, cut to 32 bits, above the index of the next chunk to claim.
  static constexpr std::uint64_t kRoundUnit = std::uint64_t{1} << 32;
  static std::uint64_t ticket_of(std::size_t round) {
    return (static_cast<std::uint64_t>(round) % kRoundUnit) * kRoundUnit;
  }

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
      std::size_t round = round_seen_.load(std::memory_order_acquire);
      for (int spin = 0; spin < kSpins && round == seen; ++spin) {
        if (closing_.load(std::memory_order_acquire)) return;
        std::this_thread::yield();
        round = round_seen_.load(std::memory_order_acquire);
      }
      if (round == seen) {
        std::unique_lock lock(mutex_);
        ++sleepers_;
        wake_.wait(lock, [&] {
          return closing_.load(std::memory_order_relaxed) ||
                 round_seen_.load(std::memory_order_acquire) != seen;
        });
        --sleepers_;
        if (closing_.load(std::memory_order_relaxed)) return;
        round = round_seen_.load(std::memory_order_acquire);
      }
      seen = round;
      take_chunks(worker, round);
    }
  }

  // Takes chunks of `round` until none is left, where this worker is among the round's; returns
  // how many it took. A helper may come to a round once it is over, and find another's terms.
  std::size_t take_chunks(std::size_t worker, std::size_t round) {
    const std::size_t sequence = sequence_.load(std::memory_order_acquire);
    if (sequence != 2 * round) return 0;
    // Read with acquire, so that the sequence number read after them is no older than the one
    // stored before the terms they show.
    const auto* const work = work_.load(std::memory_order_acquire);
    const std::size_t chunks = chunks_.load(std::memory_order_acquire);
    const std::size_t used = used_.load(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) != sequence) return 0;
    if (worker >= used) return 0;  // not needed in this round
    const std::uint64_t mine = ticket_of(round);
    for (std::size_t taken = 0;; ++taken) {
      // Claimed only while the ticket is still the round's, short of its chunks: then the round
      // is not over (this chunk is not done), and no later round's terms are written yet.
      std::uint64_t t = ticket_.load(std::memory_order_relaxed);
      do {
        if (t - mine >= chunks) return taken;  // another round's, or none left
      } while (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_relaxed));
      const auto c = static_cast<std::size_t>(t - mine);
      std::size_t done = 1;
      try {
        (*work)(c, worker);
      } catch (...) {
        // No chunk is started after it: those not claimed yet count as done.
        const std::uint64_t last = ticket_.exchange(mine + chunks, std::memory_order_relaxed);
        done += chunks - std::min<std::size_t>(static_cast<std::size_t>(last - mine), chunks);
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      if (done_count_.fetch_add(done, std::memory_order_acq_rel) + done == chunks) {
        // The last one: under the mutex, so that the caller cannot miss it between its look
        // and its sleep.
        { const std::lock_guard lock(mutex_); }
        done_.notify_one();
      }
    }
  }

  // Looks for the next round, or for the helpers' end, before sleeping: some tens of
  // microseconds.
  static constexpr int kSpins = 200;

  const std::size_t most_;
  ThreadBudget* const budget_;
  const bool every_round_;
  const bool wide_first_;
  bool growing_ = true;  // more helpers may yet be started, or lent by the budget
  PassCost cost_;        // what a chunk costs, for the threads a round is worth
  std::vector<LeanThread> helpers_;
  std::size_t round_ = 0;  // the caller's count of rounds shared
  // The round being run: stored by run() before round_seen_, and read by a helper after it has
  // seen the round there.
  std::atomic<const std::function<void(std::size_t, std::size_t)>*> work_{nullptr};
  std::atomic<std::size_t> chunks_{0};
  std::atomic<std::size_t> used_{0};
  std::atomic<std::uint64_t> ticket_{0};    // ticket_of(round) + the next chunk to claim
  std::atomic<std::size_t> done_count_{0};  // chunks of the round done
  std::atomic<std::size_t> round_seen_{0};  // the round published last
  std::atomic<std::size_t> sequence_{0};    // 2 round_ once its terms are written, odd before
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::condition_variable wake_;  // for the helpers that sleep
  std::condition_variable done_;  // for the caller, at the round's end
  std::size_t sleepers_ = 0;      // helpers waiting on wake_, under the mutex
  std::exception_ptr failure_;    // the first chunk's exception of the round, under the mutex
};

}  // namespace velkarin::detail
