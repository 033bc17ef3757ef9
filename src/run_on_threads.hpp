// Running one worker on several threads at once, the calling thread among them, as the split
// sweep and the reader in pieces do.
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "lean_thread.hpp"

namespace velkarin::detail {

// Runs work() on up to `threads` threads (at least the calling one) and returns once every one
// has ended. A thread that cannot be started means fewer threads: the ones running share the
// work. Where a worker throws (out of memory, most likely), stop() is called so that the others
// claim no more, and the first exception thrown is thrown again here.
template <class Work, class Stop>
void run_on_threads(std::size_t threads, const Work& work, const Stop& stop) {
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto guarded = [&] {
    try {
      work();
    } catch (...) {
      stop();
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<LeanThread> pool;
    for (std::size_t k = 1; k < threads; ++k) {
      try {
        pool.emplace_back(guarded);
      } catch (const std::system_error&) {
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    guarded();
  }  // every thread has ended here
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velkarin::detail
