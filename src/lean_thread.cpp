/*
 * Runs a function on a pthread whose stack is mapped here. The constructor moves the function to
 * the heap, and start() takes it over and frees it on the new thread. A non-null stack_ marks a
 * thread still to be joined; join(), the destructor and the move constructor go by it.
 */
#include "lean_thread.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "velkarin/thread_budget.hpp"

namespace velkarin::detail {
namespace {

void* start(void* arg) {
  const std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
  (*run)();
  return nullptr;
}

}  // namespace

LeanThread::LeanThread(std::function<void()> run) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // A page below the stack that nothing may touch, so that an overflow faults.
  const std::size_t mapped = kThreadStack + page;
  void* const stack =
      mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
  // Unmaps the stack on every throw below; disarmed once the thread runs on it.
  struct Unmap {
    void* stack;
    std::size_t mapped;
    ~Unmap() {
      if (stack != nullptr) munmap(stack, mapped);
    }
  } unmap{stack, mapped};
  if (mprotect(stack, page, PROT_NONE) != 0) {
    throw std::system_error(errno, std::generic_category(), "mprotect");
  }
  auto job = std::make_unique<std::function<void()>>(std::move(run));
  pthread_attr_t attr;
  if (const int error = pthread_attr_init(&attr); error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_attr_init");
  }
  // The lowest usable address: with a 4096-byte page, stack + 4096, just above the closed page.
  int error = pthread_attr_setstack(&attr, static_cast<char*>(stack) + page, kThreadStack);
  if (error == 0) error = pthread_create(&id_, &attr, &start, job.get());
  pthread_attr_destroy(&attr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  job.release();  // the thread owns it now
  unmap.stack = nullptr;
  stack_ = stack;
  mapped_ = mapped;
}

LeanThread::~LeanThread() {
  join();
}

// The null left in other.stack_ makes its join() and destructor do nothing.
LeanThread::LeanThread(LeanThread&& other) noexcept
    : id_(other.id_), stack_(std::exchange(other.stack_, nullptr)), mapped_(other.mapped_) {}

void LeanThread::join() {
  if (stack_ == nullptr) return;
  pthread_join(id_, nullptr);
  // The thread runs on this memory, so the join must come first.
  munmap(stack_, mapped_);
  stack_ = nullptr;
}

}  // namespace velkarin::detail
