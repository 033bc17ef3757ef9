#include "velkarin/thread_budget.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <mutex>

namespace velkarin {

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

bool address_space_limited() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

void make_threads_lean() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
      if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) pthread_setattr_default_np(&attr);
      pthread_attr_destroy(&attr);
    }
    if (!address_space_limited()) return;
    // Hints all: where one is refused, memory costs what it did. Blocks of 128 KiB and more
    // are always mapped on their own and unmapped when freed: by default the threshold rises to
    // the size of the blocks freed, and the next ones of that size go to the heap, which keeps
    // them, so that a second try of a test, or the next test, would find less room.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
  });
}

}  // namespace velkarin
