// The threads of a run, which the tests solved at once share, and what each thread costs in
// memory.
#pragma once

#include <cstddef>
#include <mutex>

namespace velkarin {

// A run's threads, `total` in all, held by claimants (the workers that solve the files, one
// thread each) and lent to them for more: a test's reader and its sweep's team of threads take
// what they may and give it back when they end. A claimant that has no more work leaves, and
// its thread goes to the tests still at work, which take it between their passes.
class ThreadBudget {
 public:
  // `claimants`, from 1 to `total`, hold one thread each from the start.
  ThreadBudget(std::size_t total, std::size_t claimants);

  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  std::size_t total() const { return total_; }

  // Up to `wanted` more threads for a claimant's test that holds `held` threads now, its own
  // among them: as many as are free, and no more than bring it to its share, the total over the
  // claimants rounded up (all of them once no other claimant is left). Returns how many it got;
  // they are given back with release().
  std::size_t try_acquire(std::size_t wanted, std::size_t held = 1);
  void release(std::size_t count);

  // A claimant that has no more work gives its own thread back.
  void leave();

  // The threads that no one holds now, and the claimants that still hold theirs.
  std::size_t free() const;
  std::size_t claimants() const;

 private:
  const std::size_t total_;
  mutable std::mutex mutex_;
  std::size_t free_;
  std::size_t claimants_;
};

// The stack of each thread that the program starts: the code on threads recurses no deeper than
// the standard library's sorts and trees (depth O(log n)), and its largest frame takes some KiB.
// Under the sanitizers, whose runtimes keep much of their own on each thread's stack and in its
// TLS, the usual 8 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kThreadStack = std::size_t{8} << 20;
#else
inline constexpr std::size_t kThreadStack = std::size_t{256} << 10;
#endif

// Whether the process runs under a limit of address space (ulimit -v, RLIMIT_AS).
bool address_space_limited();

// Makes threads cheap in address space, so that a test that fits on one thread fits on many:
// the threads that the C library starts from here on get a stack of kThreadStack (its default
// is the stack limit, often 8 MiB; the program's own threads map theirs themselves,
// detail::LeanThread), and under a limit of address space they share one malloc arena (each
// arena of its own reserves tens of MiB of address space, whether it is used or not) and large
// blocks are always mapped on their own, so that what one try of a test freed is not kept in
// the heap for the next. Without a limit, reserved address space costs nothing, and the arenas
// of their own spare the threads reading a file in pieces a wait for one another. Takes effect
// once, in the first call; the solving of named tests calls it before it starts any thread.
void make_threads_lean();

}  // namespace velkarin
