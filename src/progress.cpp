/*
 * Averages the shares with relaxed loads and keeps one share pointer per thread, null until that
 * thread sets it.
 */
#include "velkarin/progress.hpp"

namespace velkarin {
namespace {

thread_local std::atomic<double>* this_threads_share = nullptr;

}  // namespace

double Progress::done() const {
  // Avoids dividing zero by zero.
  if (shares_.empty()) return 1.0;
  double sum = 0.0;
  for (const auto& s : shares_) sum += s.load(std::memory_order_relaxed);
  return sum / static_cast<double>(shares_.size());
}

std::atomic<double>* current_share() {
  return this_threads_share;
}

void set_current_share(std::atomic<double>* share) {
  this_threads_share = share;
}

}  // namespace velkarin
