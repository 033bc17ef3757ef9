// How far the tests of a run have come, for the progress line on a terminal: each test's sweep
// sets the share of its work done, from 0 to 1, and the line's thread reads them. A test read
// from a terminal holds the line off while it is read, so that it does not overwrite what the
// user is typing.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace velkarin {

class Progress {
 public:
  // `tests` tests of equal weight.
  explicit Progress(std::size_t tests);

  // One test per size: the work of a test is taken to follow the size of its input in bytes.
  // A test of unknown size (a pipe, a terminal) weighs the mean of the known sizes, or 1 where
  // none is known; an empty input weighs as one byte, so that the weights never all vanish.
  explicit Progress(const std::vector<std::optional<std::uint64_t>>& sizes);

  // The share of test i's work done, which its sweep sets as it goes.
  std::atomic<double>& share(std::size_t i) {
    assert(i < shares_.size());
    return shares_[i];
  }

  // The mean of the tests' shares, each weighed by its test's weight.
  double done() const;

  // While a test is read from a terminal: held() is true from hold() to its release(), and
  // the line is not drawn. Holds from several threads count up.
  void hold();
  void release();
  bool held() const;

  // A hold for as long as it lives.
  class Hold {
   public:
    explicit Hold(Progress& progress) : progress_(progress) { progress_.hold(); }
    ~Hold() { progress_.release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Progress& progress_;
  };

  // Waits until `deadline`, until `stop` is requested, or until held() is no longer `was_held`,
  // whichever comes first; returns held() as it is then.
  bool wait(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline,
            bool was_held);

 private:
  std::vector<std::atomic<double>> shares_;
  std::vector<double> weights_;  // one per test, each > 0
  double total_weight_ = 0.0;

  mutable std::mutex hold_mutex_;
  std::condition_variable_any hold_changed_;
  std::size_t holds_ = 0;  // the holds not yet released
};

}  // namespace velkarin
