#include "velkarin/progress_line.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

namespace velkarin {
namespace {

constexpr int kKills[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

KillWatch::KillWatch(std::function<void()> last_word) : last_word_(std::move(last_word)) {
  sigemptyset(&watched_);
  for (const int sig : kKills) {
    // A signal ignored from the start (nohup, a background job) stays ignored: blocked, it
    // would be kept for the watch instead.
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&watched_, sig);
  }
  if (pthread_sigmask(SIG_BLOCK, &watched_, &old_mask_) != 0) return;
  blocked_ = true;
  signal_fd_ = signalfd(-1, &watched_, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ >= 0 && wake_fd_ >= 0) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // no thread, no watch
    }
  }
  if (!watching()) stop();
}

KillWatch::~KillWatch() {
  stop();
}

void KillWatch::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int* fd : {&signal_fd_, &wake_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (blocked_) pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  blocked_ = false;
}

void KillWatch::run() {
  pollfd fds[] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    last_word_();
    // Dies of the signal: its default action, delivered to this thread, which alone now lets
    // it through. Every other thread still blocks it, so nothing runs on after.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the default action of each of them ends the process
  }
}

ProgressLine::ProgressLine(Progress& progress, bool shown) : progress_(progress) {
  if (!shown) return;
  // A kill erases the line first. It waits up to half a second for a line being drawn, or for
  // what is written under it, but not for ever: a result blocked on a full pipe must not keep
  // the program from dying. The mutex stays locked: nothing is drawn again.
  kills_.emplace([this] {
    for (int tries = 0; tries < 50; ++tries) {
      if (mutex_.try_lock()) {
        erase();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // A line that a kill could leave behind is not drawn at all.
  if (!kills_->watching()) return;
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error&) {
    // no thread, no line: the run goes on without it
  }
}

void ProgressLine::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  {
    const std::lock_guard lock(mutex_);
    erase();
  }
  if (kills_) kills_->stop();
}

void ProgressLine::run(const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(250);
  Clock::time_point start = Clock::now();  // moved on by the time held, which is not the run's
  Clock::time_point shown_from = start + std::chrono::seconds(1);
  Clock::time_point next = start + kTick;
  Clock::time_point held_since = start;
  bool held = false;
  for (;;) {
    const bool now_held = progress_.wait(stop, next, held);
    if (stop.stop_requested()) return;
    const Clock::time_point now = Clock::now();
    if (now_held != held) {
      held = now_held;
      if (held) {
        held_since = now;
        const std::lock_guard lock(mutex_);
        erase();
      } else {
        start += now - held_since;
        shown_from = now + std::chrono::seconds(1);
      }
      continue;
    }
    next += kTick;
    if (held || now < shown_from) continue;
    const double done = progress_.done();
    const double spent = std::chrono::duration<double>(now - start).count();
    char line[160];
    if (done > 0.0 && done < 1.0) {
      std::snprintf(line, sizeof line,
                    "\rvelkarin_60: %.0f%% done, %.1f s, about %.1f s left\x1b[K", 100.0 * done,
                    spent, spent * (1.0 - done) / done);
    } else {
      std::snprintf(line, sizeof line, "\rvelkarin_60: %.0f%% done, %.1f s\x1b[K", 100.0 * done,
                    spent);
    }
    const std::lock_guard lock(mutex_);
    std::fputs(line, stderr);
    drawn_ = true;
  }
}

void ProgressLine::erase() {
  if (!drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  drawn_ = false;
}

}  // namespace velkarin
