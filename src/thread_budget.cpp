#include "velkarin/thread_budget.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <mutex>

namespace velkarin {
namespace {

thread_local ThreadBudget* this_threads_budget = nullptr;

}  // namespace

ThreadBudget::ThreadBudget(std::size_t total, std::size_t claimants)
    : total_(total), free_(total - claimants), claimants_(claimants) {
  assert(claimants >= 1 && claimants <= total);
}

std::size_t ThreadBudget::try_acquire(std::size_t wanted, std::size_t held) {
  const std::lock_guard lock(mutex_);
  const std::size_t share = claimants_ > 0 ? (total_ + claimants_ - 1) / claimants_ : total_;
  const std::size_t room = share > held ? share - held : 0;
  const std::size_t got = std::min({wanted, free_, room});
  free_ -= got;
  return got;
}

void ThreadBudget::release(std::size_t count) {
  const std::lock_guard lock(mutex_);
  assert(free_ + count <= total_);
  free_ += count;
}

void ThreadBudget::leave() {
  const std::lock_guard lock(mutex_);
  assert(claimants_ > 0 && free_ < total_);
  --claimants_;
  ++free_;
}

std::size_t ThreadBudget::free() const {
  const std::lock_guard lock(mutex_);
  return free_;
}

std::size_t ThreadBudget::claimants() const {
  const std::lock_guard lock(mutex_);
  return claimants_;
}

ThreadBudget* current_budget() {
  return this_threads_budget;
}

void set_current_budget(ThreadBudget* budget) {
  this_threads_budget = budget;
}

void make_threads_lean() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Both are only hints: where one is refused, threads cost what they did.
    mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  });
}

}  // namespace velkarin
