// velkarin_60: solves each test named on the command line, or with none the test
// "velkarin.19.in" in the current directory, and prints the smallest step-length cost that the
// threshold sweep finds, with 15 significant digits.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkarin/cores.hpp"
#include "velkarin/escape.hpp"
#include "velkarin/fast_sweep.hpp"
#include "velkarin/progress.hpp"
#include "velkarin/progress_line.hpp"
#include "velkarin/reference_sweep.hpp"
#include "velkarin/solve.hpp"

#ifndef VELKARIN_VERSION
#error "VELKARIN_VERSION must give the program's version"
#endif

namespace {

constexpr const char* kTestFile = "velkarin.19.in";

// The fast engine uses the values up as it groups them, so that they are held only once, and
// takes up to `threads` threads for the test; the reference sweep takes one.
// The engine needs only the values that take entries: the reader counts the others and keeps
// none of them, which spares the table of a test whose values mostly never take one.
#ifdef VELKARIN_REFERENCE_SWEEP
constexpr velkarin::Sweep kSweep = [](velkarin::Test&& test, const velkarin::SweepContext&) {
  return velkarin::reference_sweep(test);
};
constexpr velkarin::Held kHeld = velkarin::Held::kAll;
#else
constexpr velkarin::Sweep kSweep = [](velkarin::Test&& test, const velkarin::SweepContext& c) {
  return velkarin::fast_sweep_outcome(
             std::move(test),
             velkarin::FastSweepOptions{
                 .threads = c.threads, .budget = c.budget, .progress = c.progress})
      .ans;
};
constexpr velkarin::Held kHeld = velkarin::Held::kThoseThatTakeEntries;
#endif

// --threads=N: the most threads that read and solve the tests, N from 1 to kMostThreads.
constexpr std::string_view kThreadsOption = "--threads";
constexpr std::string_view kThreadsPrefix = "--threads=";
constexpr std::size_t kMostThreads = 1024;

constexpr std::string_view kHelp =
    "Usage: velkarin_60 [OPTION]... [FILE]...\n"
    "Solve each test FILE and print its smallest step-length cost, with 15 significant digits.\n"
    "With no FILE, solve velkarin.19.in in the current directory. FILE - is standard input.\n"
    "With several FILEs, print one line per FILE, in the order given, each prefixed with its\n"
    "name; they are solved in parallel, sharing the threads.\n"
    "\n"
    "  --threads=N  read and solve the tests on at most N threads, N from 1 to 1024; by\n"
    "               default, one for each CPU that the process may run on\n"
    "  --help       display this help and exit\n"
    "  --version    output version information and exit\n"
    "  --           end the options: every argument after it is a FILE\n"
    "\n"
    "Exit status is 0 if every test was solved, 1 if any failed (one line on standard error\n"
    "for each), 2 for a usage error.\n";

constexpr std::string_view kVersion = "velkarin_60 " VELKARIN_VERSION "\n";

int fail(std::string_view what) {
  std::fprintf(stderr, "velkarin_60: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

// Standard output, written through stdio. The errno of the first write or flush that fails is
// kept, taken right after that call, and nothing more is written: the run then fails with it.
class Output {
 public:
  // `closed`: descriptor 1 was closed when the program started. It holds /dev/null now, so that
  // no file takes it, but what is written there reaches no one: every write fails as a write to a
  // closed descriptor does.
  explicit Output(bool closed) : closed_(closed) {}

  void put(std::string_view text) {
    if (error_ != 0 || text.empty()) return;
    if (closed_) {
      error_ = EBADF;
      return;
    }
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) failed();
  }

  // Hands what is buffered to the system, so that a message on standard error written next comes
  // after it where both streams go to one place.
  void flush() {
    if (error_ != 0) return;
    errno = 0;
    if (std::fflush(stdout) != 0) failed();
  }

  // Flushes; a failure to write any of it is the run's failure, with its reason.
  int finish(int status) {
    flush();
    if (error_ == 0) return status;
    return fail(std::string("cannot write the result to standard output: ") +
                std::strerror(error_));
  }

 private:
  // A stream that fails without a reason from the system still fails: as an I/O error.
  void failed() { error_ = errno != 0 ? errno : EIO; }

  bool closed_;
  int error_ = 0;
};

// A usage error: one line on standard error that points to --help, and exit status 2.
int usage_error(std::string_view what) {
  fail(std::string(what) + "; try 'velkarin_60 --help' for more information");
  return 2;
}

// The thread count that `text` writes: decimal digits alone, no sign, a value from 1 to
// kMostThreads. None for anything else, the empty text included.
std::optional<std::size_t> thread_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Held at kMostThreads + 1 once past the range, so that any number of digits is safe.
    count = std::min(count * 10 + static_cast<std::size_t>(c - '0'), kMostThreads + 1);
  }
  if (count < 1 || count > kMostThreads) return std::nullopt;
  return count;
}

bool stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

int solve_one(Output& out, const std::string& input, std::size_t threads) {
  velkarin::Progress progress(1);
  velkarin::ProgressLine line(progress, stderr_is_terminal());
  const velkarin::Solved solved = velkarin::solve_input(input, kSweep, threads, &progress, kHeld);
  line.stop();
  if (!solved.ok) return fail(solved.text);
  out.put(solved.text);
  return out.finish(0);
}

// One line per input, "NAME: RESULT", or its message on standard error. Each line is flushed
// as soon as it is due, so that a run killed on a long test keeps the lines before it, and so
// that the two streams, sent to one place, keep the order given. A progress line for all of
// them, the tests weighed by the sizes of their inputs, is erased before each.
int solve_many(Output& out, const std::vector<std::string>& inputs, std::size_t threads) {
  int status = 0;
  velkarin::Progress progress(velkarin::input_sizes(inputs));
  velkarin::ProgressLine line(progress, stderr_is_terminal());
  const auto emit = [&](std::size_t i, const velkarin::Solved& solved) {
    line.between([&] {
      if (solved.ok) {
        out.put(velkarin::shown_name(inputs[i]));
        out.put(": ");
        out.put(solved.text);
        out.flush();
      } else {
        status = fail(solved.text);
      }
    });
  };
  velkarin::solve_inputs(inputs, kSweep, threads, emit, &progress, kHeld);
  line.stop();
  return out.finish(status);
}

// The options are taken in the order given, and the first that ends the run decides: --help,
// --version, or a usage error. Of several valid --threads, the last counts.
int run(Output& out, int argc, char** argv) {
  std::vector<std::string> inputs;
  std::optional<std::size_t> threads;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_ended || arg == velkarin::kStandardInput || !arg.starts_with('-')) {
      inputs.emplace_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help") {
      out.put(kHelp);
      return out.finish(0);
    } else if (arg == "--version") {
      out.put(kVersion);
      return out.finish(0);
    } else if (arg.starts_with(kThreadsPrefix)) {
      const std::string_view value = arg.substr(kThreadsPrefix.size());
      threads = thread_count(value);
      if (!threads) {
        return usage_error("invalid thread count '" + velkarin::escaped(value) +
                           "' for --threads (expected a whole number from 1 to 1024)");
      }
    } else if (arg == kThreadsOption) {
      return usage_error("option '--threads' requires a value, as in --threads=N");
    } else {
      return usage_error("unrecognized option '" + velkarin::escaped(arg) + "'");
    }
  }
  // Without --threads, every core: counted only where a test turns out to want threads.
  const std::size_t total = threads ? *threads : velkarin::kUsableCores;
  if (inputs.empty()) return solve_one(out, kTestFile, total);
  if (inputs.size() == 1) return solve_one(out, inputs.front(), total);
  return solve_many(out, inputs, total);
}

// Descriptors 0, 1 and 2 that are closed when the program starts are opened on /dev/null, 0 for
// reading and the others for writing, before any file is opened: open() takes the lowest free
// descriptor, so a test opened as 0 would otherwise be what "-" reads as standard input, and one
// opened as 1 or 2 would be where results and messages go. Returns 0, or the errno of an open
// that failed; `stdout_closed` tells whether descriptor 1 was closed.
int open_standard_descriptors(bool& stdout_closed) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdout_closed = true;
    // Every descriptor below fd is open by now, so this open takes fd.
    if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) < 0) return errno;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    bool stdout_closed = false;
    if (const int error = open_standard_descriptors(stdout_closed); error != 0) {
      return fail(std::string("cannot open /dev/null for a closed standard descriptor: ") +
                  std::strerror(error));
    }
    Output out(stdout_closed);
    return run(out, argc, argv);
  } catch (const std::bad_alloc&) {
    // Each test reports its own; this is the bookkeeping's around them.
    return fail("out of memory while solving the test");
  }
}
