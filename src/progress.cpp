/*
 * Weighs the tests' shares into one fraction done, and counts holds that a thread can wait on. The
 * shares are atomics, read without a lock. holds_ is guarded by hold_mutex_, and each change
 * notifies hold_changed_ to wake wait().
 */
#include "velkarin/progress.hpp"

#include <algorithm>

namespace velkarin {

Progress::Progress(std::size_t tests) : shares_(tests), weights_(tests, 1.0) {
  total_weight_ = static_cast<double>(tests);
}

// A test of unknown size weighs the mean of the known ones: sizes 10, none and 30 give weights 10,
// 20 and 30, total 60.
Progress::Progress(const std::vector<std::optional<std::uint64_t>>& sizes)
    : shares_(sizes.size()), weights_(sizes.size()) {
  double known = 0.0;
  std::size_t known_count = 0;
  for (const auto& size : sizes) {
    if (!size) continue;
    known += std::max(static_cast<double>(*size), 1.0);
    ++known_count;
  }
  const double unknown = known_count > 0 ? known / static_cast<double>(known_count) : 1.0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    weights_[i] = sizes[i] ? std::max(static_cast<double>(*sizes[i]), 1.0) : unknown;
    total_weight_ += weights_[i];
  }
}

double Progress::done() const {
  // No tests means a total weight of 0, and 0 / 0 below.
  if (shares_.empty()) return 1.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < shares_.size(); ++i) {
    sum += weights_[i] * shares_[i].load(std::memory_order_relaxed);
  }
  return std::clamp(sum / total_weight_, 0.0, 1.0);
}

void Progress::hold() {
  {
    const std::lock_guard lock(hold_mutex_);
    ++holds_;
  }
  hold_changed_.notify_all();
}

void Progress::release() {
  {
    const std::lock_guard lock(hold_mutex_);
    assert(holds_ > 0);
    --holds_;
  }
  hold_changed_.notify_all();
}

bool Progress::held() const {
  const std::lock_guard lock(hold_mutex_);
  return holds_ > 0;
}

bool Progress::wait(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline,
                    bool was_held) {
  std::unique_lock lock(hold_mutex_);
  // Compares states, so a hold released before the waiter wakes goes unseen.
  hold_changed_.wait_until(lock, stop, deadline, [&] { return (holds_ > 0) != was_held; });
  return holds_ > 0;
}

}  // namespace velkarin
