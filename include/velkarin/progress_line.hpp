// The progress line on a terminal. Where standard error is a terminal, one line there shows how
// far the run has come once it has taken a second: the share of the work done, the time spent
// and an estimate of the time left, redrawn four times a second, and erased before anything
// else is written to either stream, and before the program dies of SIGINT, SIGTERM or SIGHUP.
// While a test is read from a terminal (Progress::hold), nothing is drawn, and the second's
// wait starts again once the reading is over. Where standard error is not a terminal, nothing.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "velkarin/progress.hpp"

namespace velkarin {

// Death by SIGINT, SIGTERM or SIGHUP, with a last word: while it lives, those of them that the
// process does not ignore are blocked in the thread that made it, and so in every thread
// started after it, and one thread of its own waits for them. On one, it calls `last_word`
// and then dies of that signal, as the shell expects of a program killed by it. Made on the
// main thread before any other, and ended after they have all been joined.
class KillWatch {
 public:
  explicit KillWatch(std::function<void()> last_word);
  ~KillWatch();
  KillWatch(const KillWatch&) = delete;
  KillWatch& operator=(const KillWatch&) = delete;

  // Whether the watch runs: false where its thread or descriptors could not be had, and then
  // nothing is blocked.
  bool watching() const { return thread_.joinable(); }

  // Ends the watch and unblocks the signals again: one that came since is then delivered, and
  // the program dies of it as it would have without the watch.
  void stop();

 private:
  void run();

  std::function<void()> last_word_;
  sigset_t watched_{};
  sigset_t old_mask_{};
  bool blocked_ = false;
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // written to end the watch
  std::thread thread_;
};

class ProgressLine {
 public:
  // `shown`: standard error is a terminal; else the line does nothing.
  ProgressLine(Progress& progress, bool shown);
  ~ProgressLine() { stop(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Runs `write` with the line erased and held off.
  template <class Write>
  void between(Write write) {
    const std::lock_guard lock(mutex_);
    erase();
    write();
  }

  // Erases the line for good, and ends the watch for kills.
  void stop();

 private:
  void run(const std::stop_token& stop);
  void erase();  // with mutex_ held

  Progress& progress_;
  // Held while the line is drawn or erased, and while others write under it.
  std::mutex mutex_;
  bool drawn_ = false;
  std::optional<KillWatch> kills_;
  std::jthread thread_;
};

}  // namespace velkarin
