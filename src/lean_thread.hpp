// A thread on a stack of kThreadStack that this program maps itself and unmaps as soon as the
// thread is joined. The C library keeps the stacks of ended threads that it mapped, for threads
// to come; a test solved again on one thread after its memory ran out on many would find them
// still taking address space.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace velkarin::detail {

class LeanThread {
 public:
  // Starts run() on a thread of its own; throws std::system_error (or std::bad_alloc) where the
  // thread or its stack cannot be had.
  explicit LeanThread(std::function<void()> run);
  // Joins the thread.
  ~LeanThread();

  LeanThread(LeanThread&& other) noexcept;
  LeanThread& operator=(LeanThread&&) = delete;
  LeanThread(const LeanThread&) = delete;
  LeanThread& operator=(const LeanThread&) = delete;

  // Waits for the thread to end and unmaps its stack; once only.
  void join();

 private:
  pthread_t id_{};
  void* stack_ = nullptr;  // null once joined, or moved from
  std::size_t mapped_ = 0;
};

}  // namespace velkarin::detail
