// End to end: the built program, run in a fresh temporary directory per case, with its standard
// output, standard error and exit status checked exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "velkarin/cores.hpp"

#ifndef VELKARIN_BINARY
#error "VELKARIN_BINARY must name the program under test"
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* kTestFile = "velkarin.19.in";

enum class Setup { kFile, kMissing, kDirectory };

struct Case {
  std::string_view what;
  Setup setup;
  std::string_view input;  // the content of velkarin.19.in, for Setup::kFile
  int status;
  std::string_view out;  // the exact standard output
  std::string_view err;  // the exact standard error
};

constexpr Case ok(std::string_view what, std::string_view input, std::string_view line) {
  return {what, Setup::kFile, input, 0, line, ""};
}

constexpr Case bad(std::string_view what, Setup setup, std::string_view input,
                   std::string_view message) {
  return {what, setup, input, 1, "", message};
}

constexpr Case bad(std::string_view what, std::string_view input, std::string_view message) {
  return bad(what, Setup::kFile, input, message);
}

const Case kCases[] = {
    ok("two items", "2 10\n150 230\n", "0.45\n"),
    ok("count rounding", "1 100 70\n", "0.07\n"),
    ok("three items", "3 24\n626 670 1066\n", "2.36985714285714\n"),
    ok("every threshold", "1 60 1000\n", "1\n"),
    ok("no items", "0 60\n", "0\n"),
    ok("stop 1 at once", "2 0.5 1000 3000\n", "6\n"),
    ok("stop 2 before a candidate", "1 1.1 1000\n", "1.81818181818182\n"),
    ok("threshold equal to f", "2 1.2 1200 2000\n", "4\n"),
    ok("down to count 1", "1 2 1500\n", "1.5\n"),
    ok("CR LF and tabs", "2\t10\r\n150\r\n230\r\n", "0.45\n"),
    ok("notations", "+2 1e1 1.5E2 230.0", "0.45\n"),
    ok("no final line end, trailing text", "2 10 150 230 garbage", "0.45\n"),

    bad("missing file", Setup::kMissing, "",
        "velkarin_60: velkarin.19.in: cannot open: No such file or directory\n"),
    bad("a directory", Setup::kDirectory, "",
        "velkarin_60: velkarin.19.in: cannot read: Is a directory\n"),
    bad("empty file", "",
        "velkarin_60: velkarin.19.in:1: expected the count n (a whole number), found end of "
        "file\n"),
    bad("10^12 values claimed, three given", "1000000000000 10\n150 230 1066\n",
        "velkarin_60: velkarin.19.in:2: expected a value, found end of file\n"),
    bad("a value missing", "3 10\r\n150\r\n230\r\n",
        "velkarin_60: velkarin.19.in:3: expected a value, found end of file\n"),
    bad("n not a number", "x230 10 150",
        "velkarin_60: velkarin.19.in:1: expected the count n (a whole number), found \"x230\"\n"),
    bad("n not whole", "2.5 10 150 230",
        "velkarin_60: velkarin.19.in:1: expected the count n (a whole number), found \"2.5\"\n"),
    bad("n negative", "-1 10",
        "velkarin_60: velkarin.19.in:1: expected a count n of 0 or more, found \"-1\"\n"),
    bad("f zero", "2 0 150 230",
        "velkarin_60: velkarin.19.in:1: expected a positive finite rate f, found \"0\"\n"),
    bad("a value with trailing letters", "2 10\n150 230abc\n",
        "velkarin_60: velkarin.19.in:2: expected a value, found \"230abc\"\n"),
    bad("a value in hexadecimal", "1 10 0x96",
        "velkarin_60: velkarin.19.in:1: expected a value, found \"0x96\"\n"),
    bad("a value out of range", "1 10 1e400",
        "velkarin_60: velkarin.19.in:1: expected a positive finite value within the range of a "
        "double, found \"1e400\"\n"),
    bad("a negative value", "1 10 -230",
        "velkarin_60: velkarin.19.in:1: expected a positive finite value, found \"-230\"\n"),
    bad("a zero value", "1 10 0",
        "velkarin_60: velkarin.19.in:1: expected a positive finite value, found \"0\"\n"),
    bad("an infinite value", "1 10 inf",
        "velkarin_60: velkarin.19.in:1: expected a positive finite value, found \"inf\"\n"),
    bad("a NaN value", "1 10 nan",
        "velkarin_60: velkarin.19.in:1: expected a positive finite value, found \"nan\"\n"),
    bad("a rate so small that the first result overflows", "1 1e-320 1000",
        "velkarin_60: velkarin.19.in:1: expected a rate f for which the first result, total count "
        "/ f, is finite, found \"1e-320\"\n"),
    bad("a count of 0", "1 1e-300 1e-300",
        "velkarin_60: velkarin.19.in:1: expected a value whose count ceil(a * f) is at least 1, "
        "found \"1e-300\"\n"),
    bad("a total count past 2^53", "3 1e12 9e6 9e6 9e6",
        "velkarin_60: velkarin.19.in:1: expected values whose total count is at most 2^53, found "
        "\"9e6\", where the total passes it at value 2\n"),
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Outcome {
  int status = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Starts the program in `dir` with `args`, standard input read from `input`, and standard output
// and standard error sent to files next to `dir` ("stdout" and "stderr"); `address_space` > 0
// limits its virtual memory to that many bytes. `in_child`, where set, runs in the child just
// before the program starts (it may close or replace the descriptors, or restrict the CPUs);
// false from it fails the case. Returns the child's pid, or -1 where it could not be started.
pid_t start_in(const fs::path& dir, const std::vector<std::string>& args = {},
               std::string_view input = "", rlim_t address_space = 0,
               const std::function<bool()>& in_child = {}) {
  const fs::path in_path = dir.parent_path() / "stdin";
  const fs::path out_path = dir.parent_path() / "stdout";
  const fs::path err_path = dir.parent_path() / "stderr";
  std::ofstream(in_path, std::ios::binary) << input;
  std::vector<char*> argv = {const_cast<char*>("velkarin_60")};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0 || dup2(in, STDIN_FILENO) < 0 ||
        dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
      _exit(127);
    }
    close(in);
    close(out);
    close(err);
    if (address_space > 0) {
      const rlimit limit{address_space, address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    signal(SIGPIPE, SIG_DFL);  // the harness ignores it for its FIFO writers
    alarm(60);                 // a program that hangs is killed and fails the case
    if (in_child && !in_child()) _exit(127);
    execv(VELKARIN_BINARY, argv.data());
    _exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  return pid;
}

// Waits for the program that start_in started as `pid`; its wait status, or -1 where there is
// none.
int wait_for(pid_t pid) {
  if (pid < 0) return -1;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
    }
  }
  return wstatus;
}

// Runs the program as start_in starts it, and waits for it to end.
Outcome run_in(const fs::path& dir, const std::vector<std::string>& args = {},
               std::string_view input = "", rlim_t address_space = 0,
               const std::function<bool()>& in_child = {}) {
  Outcome run;
  const int wstatus = wait_for(start_in(dir, args, input, address_space, in_child));
  if (wstatus == -1) return run;
  if (WIFEXITED(wstatus)) {
    run.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    ADD_FAILURE() << "killed by signal " << WTERMSIG(wstatus);
  }
  run.out = slurp(dir.parent_path() / "stdout");
  run.err = slurp(dir.parent_path() / "stderr");
  return run;
}

// A fresh directory "<tmp>/velkarin_e2e.XXXXXX", removed again when the case ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velkarin_e2e.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    } else {
      path_ = pattern;
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(EndToEnd, ProgramOutputAndStatus) {
  ASSERT_TRUE(fs::exists(VELKARIN_BINARY)) << VELKARIN_BINARY;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.what) + ": \"" + std::string(c.input) + "\"");
    const TempDir tmp;
    if (tmp.path().empty()) continue;
    const fs::path dir = tmp.path() / "run";
    fs::create_directory(dir);
    switch (c.setup) {
      case Setup::kFile: {
        std::ofstream(dir / kTestFile, std::ios::binary) << c.input;
        break;
      }
      case Setup::kMissing:
        break;
      case Setup::kDirectory:
        fs::create_directory(dir / kTestFile);
        break;
    }
    const Outcome run = run_in(dir);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out) << "standard output";
    EXPECT_EQ(run.err, c.err) << "standard error";
  }
}

// A FIFO as the test file, fed by a writer that sends `head`, then up to `tail_bytes` bytes of
// `tail_byte` until a write fails, and holds the FIFO open until the program has ended. A program
// that waited for the end of the input, or read on past what decides, would never end (the alarm
// in run_in kills it, and the case fails).
struct FifoCase {
  std::string_view what;
  std::string_view head;
  char tail_byte;
  std::uint64_t tail_bytes;
  int status;
  std::string_view out;
  std::string_view err;
};

constexpr std::uint64_t kMiB = 1 << 20;

const FifoCase kFifoCases[] = {
    {"writer kept open", "2 10\n150 230\n", ' ', 0, 0, "0.45\n", ""},
    {"trailing bytes that would block the writer", "2 10\n150 230\n", 'x', 256 * kMiB, 0, "0.45\n",
     ""},
    {"an endless stream of NUL bytes", "", '\0', 256 * kMiB, 1, "",
     "velkarin_60: velkarin.19.in:1: expected the count n (a whole number), found "
     "\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
     "\\x00"
     "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x"
     "00"
     "\\x00\\x00...\"\n"},
};

class FifoWriter {
 public:
  FifoWriter(const fs::path& fifo, const FifoCase& c)
      : thread_([this, fifo, c] { run(fifo, c); }) {}
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  // Tells the writer that the program has ended, and waits for it; returns the tail bytes that
  // it got into the FIFO.
  std::uint64_t finish() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      program_ended_ = true;
    }
    ended_.notify_all();
    thread_.join();
    return tail_written_;
  }

 private:
  void run(const fs::path& fifo, const FifoCase& c) {
    // Opened without blocking, so that a program that never opens the FIFO cannot hang the test.
    int fd = -1;
    while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (ended_.wait_for(lock, std::chrono::milliseconds(1), [&] { return program_ended_; })) {
        return;
      }
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    bool open_end = write_all(fd, c.head.data(), c.head.size());
    const std::string block(64 * 1024, c.tail_byte);
    while (open_end && tail_written_ < c.tail_bytes) {
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(block.size(), c.tail_bytes - tail_written_));
      open_end = write_all(fd, block.data(), n);
      if (open_end) tail_written_ += n;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [&] { return program_ended_; });
    close(fd);
  }

  static bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t put = write(fd, p, n);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;  // EPIPE once the program has closed its end
      p += put;
      n -= static_cast<std::size_t>(put);
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  bool program_ended_ = false;
  std::uint64_t tail_written_ = 0;
  std::thread thread_;
};

TEST(EndToEnd, ReadsAFifoOnlyAsFarAsItMust) {
  ASSERT_TRUE(fs::exists(VELKARIN_BINARY)) << VELKARIN_BINARY;
  std::signal(SIGPIPE, SIG_IGN);  // a write to a FIFO that the program has closed fails instead
  for (const FifoCase& c : kFifoCases) {
    SCOPED_TRACE(c.what);
    const TempDir tmp;
    if (tmp.path().empty()) continue;
    const fs::path dir = tmp.path() / "run";
    fs::create_directory(dir);
    ASSERT_EQ(mkfifo((dir / kTestFile).c_str(), 0600), 0) << std::strerror(errno);
    FifoWriter writer(dir / kTestFile, c);
    const Outcome run = run_in(dir);
    const std::uint64_t written = writer.finish();
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out) << "standard output";
    EXPECT_EQ(run.err, c.err) << "standard error";
    if (c.tail_bytes > 0) {
      EXPECT_LT(written, c.tail_bytes) << "the program read all that the writer had to send";
    }
  }
}

// Out of memory while the values arrive: the documented message, not a bare std::bad_alloc, in
// every form of the command line. The room for all 8,000,000 values claimed (64 MB) is more than
// the 48 MiB of address space that the program gets, so its table grows with the values that
// arrive, and growing past 2^21 values takes 32 MiB beside the 16 MiB that it holds. (The
// sanitizers' runtimes need far more address space than that to start at all.)
struct OutOfMemoryCase {
  std::string_view what;
  std::vector<std::string> args;
  bool big_on_stdin;  // the big test is standard input, else the file big.in (or velkarin.19.in)
  std::string_view out;
  std::string_view err_start;  // the message up to the line of the value being read
};

TEST(EndToEnd, OutOfMemoryIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's runtime does not start within the limit";
#else
  ASSERT_TRUE(fs::exists(VELKARIN_BINARY)) << VELKARIN_BINARY;
  const TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const fs::path dir = tmp.path() / "run";
  fs::create_directory(dir);
  // Values of count 2, which take entries, so that the reader holds them all.
  constexpr int kValues = 4000000;
  std::string big = "8000000 1000\n";
  for (int i = 0; i < kValues; ++i) big += "2\n";
  std::ofstream(dir / kTestFile, std::ios::binary) << big;
  std::ofstream(dir / "big.in", std::ios::binary) << big;
  std::ofstream(dir / "b\x1b[Kig.in", std::ios::binary) << big;
  std::ofstream(dir / "good.in", std::ios::binary) << "2 10\n150 230\n";

  const OutOfMemoryCase cases[] = {
      {"no arguments", {}, false, "", "velkarin_60: velkarin.19.in:"},
      {"one file", {"big.in"}, false, "", "velkarin_60: big.in:"},
      {"standard input", {"-"}, true, "", "velkarin_60: (standard input):"},
      {"several files", {"good.in", "big.in"}, false, "good.in: 0.45\n", "velkarin_60: big.in:"},
      {"several, standard input",
       {"good.in", "-"},
       true,
       "good.in: 0.45\n",
       "velkarin_60: (standard input):"},
      {"several, a name with an escape sequence",
       {"good.in", "b\x1b[Kig.in"},
       false,
       "good.in: 0.45\n",
       "velkarin_60: b\\x1b[Kig.in:"},
  };
  for (const OutOfMemoryCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = run_in(dir, c.args, c.big_on_stdin ? std::string_view(big) : "", 48 * kMiB);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out) << "standard output";
    const std::string_view err = run.err;
    EXPECT_TRUE(err.starts_with(c.err_start) &&
                err.find(": out of memory while reading value ") != std::string_view::npos &&
                err.ends_with(" of 8000000\n") && err.find('\n') == err.size() - 1)
        << "standard error: " << err;
  }
#endif
}

// The files that the argument cases run on, and what each gives alone.
struct TestFile {
  const char* name;
  std::string_view content;
};

const TestFile kArgumentFiles[] = {
    {kTestFile, "3 24\n626 670 1066\n"},  // 2.36985714285714
    {"good.in", "2 10\n150 230\n"},       // 0.45
    {"other.in", "1 2 1500\n"},           // 1.5
    {"bad.in", "1 10 0x96"},              // expected a value
    {"-x", "1 60 1000\n"},                // 1, a file named like an option
};

constexpr std::string_view kStdin = "1 100 70\n";  // 0.07

// 200,000 items, a megabyte: standard input that is read in many pieces.
const std::string kLongStdin = [] {
  std::string text = "200000 60\n";
  for (int i = 0; i < 200000; ++i) text += std::to_string(1000 + i % 1000) + "\n";
  return text;
}();

struct ArgumentCase {
  std::string_view what;
  std::vector<std::string> args;
  std::string_view input;  // standard input
  int status;
  std::string_view out;
  std::string_view err;
};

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

constexpr std::string_view kUnknownX =
    "velkarin_60: unrecognized option '--x'; try 'velkarin_60 --help' for more information\n";

const ArgumentCase kArgumentCases[] = {
    {"none", {}, kStdin, 0, "2.36985714285714\n", ""},
    {"one file", {"good.in"}, kStdin, 0, "0.45\n", ""},
    {"one bad file",
     {"bad.in"},
     kStdin,
     1,
     "",
     "velkarin_60: bad.in:1: expected a value, found \"0x96\"\n"},
    {"one missing file",
     {"missing.in"},
     kStdin,
     1,
     "",
     "velkarin_60: missing.in: cannot open: No such file or directory\n"},
    {"standard input", {"-"}, kStdin, 0, "0.07\n", ""},
    {"bad standard input",
     {"-"},
     "2 10\n150 230abc\n",
     1,
     "",
     "velkarin_60: (standard input):2: expected a value, found \"230abc\"\n"},
    {"several",
     {"good.in", "-", "other.in"},
     kStdin,
     0,
     "good.in: 0.45\n(standard input): 0.07\nother.in: 1.5\n",
     ""},
    {"several, two failing",
     {"good.in", "bad.in", "-", "missing.in", "other.in"},
     kStdin,
     1,
     "good.in: 0.45\n(standard input): 0.07\nother.in: 1.5\n",
     "velkarin_60: bad.in:1: expected a value, found \"0x96\"\n"
     "velkarin_60: missing.in: cannot open: No such file or directory\n"},
    {"standard input twice: the second finds it used up",
     {"-", "good.in", "-"},
     kStdin,
     1,
     "(standard input): 0.07\ngood.in: 0.45\n",
     "velkarin_60: (standard input):1: expected the count n (a whole number), found end of "
     "file\n"},
    {"a long standard input twice: the second waits for the first",
     {"-", "-", "good.in"},
     kLongStdin,
     1,
     "(standard input): 301501.8\ngood.in: 0.45\n",
     "velkarin_60: (standard input):1: expected the count n (a whole number), found end of "
     "file\n"},
    {"the same file twice",
     {"good.in", "good.in"},
     kStdin,
     0,
     "good.in: 0.45\ngood.in: 0.45\n",
     ""},
    {"unknown option", {"--x"}, kStdin, 2, "", kUnknownX},
    {"unknown option after a file: nothing is solved",
     {"good.in", "--x"},
     kStdin,
     2,
     "",
     kUnknownX},
    {"unknown short option",
     {"-x"},
     kStdin,
     2,
     "",
     "velkarin_60: unrecognized option '-x'; try 'velkarin_60 --help' for more information\n"},
    {"-- ends the options", {"--", "-x"}, kStdin, 0, "1\n", ""},
    {"-- before several",
     {"good.in", "--", "-x", "--help"},
     kStdin,
     1,
     "good.in: 0.45\n-x: 1\n",
     "velkarin_60: --help: cannot open: No such file or directory\n"},
    {"-- alone is the form without arguments", {"--"}, kStdin, 0, "2.36985714285714\n", ""},
    {"--help", {"--help"}, kStdin, 0, kHelp, ""},
    {"--help after a file", {"good.in", "--help"}, kStdin, 0, kHelp, ""},
    {"--version", {"--version"}, kStdin, 0, "velkarin_60 " VELKARIN_VERSION "\n", ""},
};

// A fresh temporary directory with a directory "run" in it, where the program runs.
class RunDir {
 public:
  RunDir() {
    if (!tmp_.path().empty()) fs::create_directory(run());
  }
  bool ok() const { return !tmp_.path().empty(); }
  fs::path run() const { return tmp_.path() / "run"; }
  void write(const std::string& name, std::string_view content) const {
    std::ofstream(run() / name, std::ios::binary) << content;
  }

 private:
  TempDir tmp_;
};

TEST(EndToEnd, Arguments) {
  for (const ArgumentCase& c : kArgumentCases) {
    std::string args;
    for (const std::string& arg : c.args) args += " " + arg;
    SCOPED_TRACE(std::string(c.what) + ": velkarin_60" + args);
    const RunDir dir;
    if (!dir.ok()) continue;
    for (const TestFile& file : kArgumentFiles) dir.write(file.name, file.content);
    const Outcome run = run_in(dir.run(), c.args, c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out) << "standard output";
    EXPECT_EQ(run.err, c.err) << "standard error";
  }
}

// The usage error of a --threads value that is not a count from 1 to 1024, shown escaped.
std::string bad_thread_count(std::string_view shown) {
  return "velkarin_60: invalid thread count '" + std::string(shown) +
         "' for --threads (expected a whole number from 1 to 1024); try 'velkarin_60 --help' for "
         "more information\n";
}

constexpr std::string_view kThreadsWithoutValue =
    "velkarin_60: option '--threads' requires a value, as in --threads=N; try 'velkarin_60 "
    "--help' for more information\n";

// --threads=N: the value is checked whatever else the command line holds, and the first option
// that ends the run decides, as for every option. Whatever N, the results are the same.
TEST(EndToEnd, ThreadsOption) {
  const struct {
    std::string_view what;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"zero", {"--threads=0", "good.in"}, 2, "", bad_thread_count("0")},
      {"empty", {"--threads=", "good.in"}, 2, "", bad_thread_count("")},
      {"a letter", {"--threads=x", "good.in"}, 2, "", bad_thread_count("x")},
      {"past 1024", {"--threads=1025", "good.in"}, 2, "", bad_thread_count("1025")},
      {"far past 1024, past 2^64",
       {"--threads=100000000000000000000000", "good.in"},
       2,
       "",
       bad_thread_count("100000000000000000000000")},
      {"negative", {"--threads=-1", "good.in"}, 2, "", bad_thread_count("-1")},
      {"a plus sign", {"--threads=+2", "good.in"}, 2, "", bad_thread_count("+2")},
      {"trailing letters", {"--threads=2x", "good.in"}, 2, "", bad_thread_count("2x")},
      {"a leading space", {"--threads= 2", "good.in"}, 2, "", bad_thread_count(" 2")},
      {"a trailing space", {"--threads=2 ", "good.in"}, 2, "", bad_thread_count("2 ")},
      {"an exponent", {"--threads=1e3", "good.in"}, 2, "", bad_thread_count("1e3")},
      {"a fraction", {"--threads=2.0", "good.in"}, 2, "", bad_thread_count("2.0")},
      {"control bytes and UTF-8, escaped",
       {"--threads=\x1b[31m4\r\xc3\xa9", "good.in"},
       2,
       "",
       bad_thread_count("\\x1b[31m4\\x0d\\xc3\\xa9")},
      {"without =", {"--threads", "good.in"}, 2, "", std::string(kThreadsWithoutValue)},
      {"without =, the count apart",
       {"--threads", "4", "good.in"},
       2,
       "",
       std::string(kThreadsWithoutValue)},
      {"after the files: nothing is solved",
       {"good.in", "other.in", "--threads=0"},
       2,
       "",
       bad_thread_count("0")},
      {"a bad one after a good one", {"--threads=2", "--threads=x"}, 2, "", bad_thread_count("x")},
      {"a bad one before --help decides", {"--threads=x", "--help"}, 2, "", bad_thread_count("x")},
      {"--help before a bad one decides", {"--help", "--threads=x"}, 0, std::string(kHelp), ""},
      {"a bad one before an unknown option decides",
       {"--threads=0", "--x"},
       2,
       "",
       bad_thread_count("0")},
      {"an unknown option before a bad one decides",
       {"--x", "--threads=0"},
       2,
       "",
       std::string(kUnknownX)},
      {"a misspelling is unknown",
       {"--thread=2", "good.in"},
       2,
       "",
       "velkarin_60: unrecognized option '--thread=2'; try 'velkarin_60 --help' for more "
       "information\n"},
      {"a longer name is unknown",
       {"--threadsx=2", "good.in"},
       2,
       "",
       "velkarin_60: unrecognized option '--threadsx=2'; try 'velkarin_60 --help' for more "
       "information\n"},
      {"after --, a file",
       {"--", "--threads=2"},
       1,
       "",
       "velkarin_60: --threads=2: cannot open: No such file or directory\n"},

      {"1, no file", {"--threads=1"}, 0, "0.45\n", ""},
      {"1024, no file", {"--threads=1024"}, 0, "0.45\n", ""},
      {"1", {"--threads=1", "good.in"}, 0, "0.45\n", ""},
      {"2", {"--threads=2", "good.in"}, 0, "0.45\n", ""},
      {"15", {"--threads=15", "good.in"}, 0, "0.45\n", ""},
      {"1024", {"--threads=1024", "good.in"}, 0, "0.45\n", ""},
      {"leading zeros are digits", {"--threads=0008", "good.in"}, 0, "0.45\n", ""},
      {"after the file", {"good.in", "--threads=3"}, 0, "0.45\n", ""},
      {"standard input", {"--threads=4", "-"}, 0, "0.07\n", ""},
      {"given twice: the last counts",
       {"--threads=1024", "good.in", "--threads=1"},
       0,
       "0.45\n",
       ""},
      {"1, several files",
       {"--threads=1", "good.in", "-", "bad.in", "other.in"},
       1,
       "good.in: 0.45\n(standard input): 0.07\nother.in: 1.5\n",
       "velkarin_60: bad.in:1: expected a value, found \"0x96\"\n"},
      {"2, several files",
       {"good.in", "-", "bad.in", "other.in", "--threads=2"},
       1,
       "good.in: 0.45\n(standard input): 0.07\nother.in: 1.5\n",
       "velkarin_60: bad.in:1: expected a value, found \"0x96\"\n"},
      {"1024, several files",
       {"--threads=1024", "good.in", "-", "bad.in", "other.in"},
       1,
       "good.in: 0.45\n(standard input): 0.07\nother.in: 1.5\n",
       "velkarin_60: bad.in:1: expected a value, found \"0x96\"\n"},
  };
  for (const auto& c : cases) {
    std::string args;
    for (const std::string& arg : c.args) args += " " + arg;
    SCOPED_TRACE(std::string(c.what) + ": velkarin_60" + args);
    const RunDir dir;
    ASSERT_TRUE(dir.ok());
    dir.write(kTestFile, "2 10\n150 230\n");  // the example
    for (const TestFile& file : kArgumentFiles) {
      if (std::string_view(file.name) != kTestFile) dir.write(file.name, file.content);
    }
    const Outcome run = run_in(dir.run(), c.args, kStdin);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out) << "standard output";
    EXPECT_EQ(run.err, c.err) << "standard error";
  }
}

// Many more files than cores, a slow one first and some failing: the lines are those of each
// file run alone, prefixed, in the order given.
TEST(EndToEnd, SeveralFilesGiveTheLinesOfEachAlone) {
  const RunDir dir;
  ASSERT_TRUE(dir.ok());
  const std::size_t count = 3 * std::max(1U, std::thread::hardware_concurrency()) + 4;
  std::vector<std::string> names;
  std::string expected_out;
  std::string expected_err;
  std::string input;  // the test that one of them, "-", reads from standard input
  bool any_failed = false;
  for (std::size_t k = 0; k < count; ++k) {
    std::string name = "t";
    name += std::to_string(k) + ".in";
    std::string content;
    if (k % 5 == 3) {
      content = "2 10 150 x" + std::to_string(k);
    } else {
      // The first test has many items, so that the later ones finish first.
      const std::size_t items = k == 0 ? 20000 : 1 + k % 7;
      content = std::to_string(items) + " 60\n";
      for (std::size_t i = 0; i < items; ++i) {
        content += std::to_string(1 + (i * 7919 + k * 104729) % 99991) + "\n";
      }
    }
    const bool from_stdin = k == count / 2;
    if (from_stdin) {
      input = content;
    } else {
      dir.write(name, content);
    }
    names.push_back(from_stdin ? "-" : name);
    const Outcome alone = run_in(dir.run(), {names.back()}, input);
    ASSERT_EQ(alone.status == 0, alone.err.empty()) << name;
    if (alone.status == 0) {
      expected_out += (from_stdin ? "(standard input)" : name) + ": " + alone.out;
    } else {
      any_failed = true;
      expected_err += alone.err;
    }
  }
  ASSERT_TRUE(any_failed);
  const Outcome together = run_in(dir.run(), names, input);
  EXPECT_EQ(together.status, 1);
  EXPECT_EQ(together.out, expected_out);
  EXPECT_EQ(together.err, expected_err);
}

// What the child does before the program starts: close these descriptors.
std::function<bool()> closing(std::vector<int> fds) {
  return [fds] {
    for (const int fd : fds) close(fd);
    return true;
  };
}

constexpr std::string_view kStdinEmpty =
    "velkarin_60: (standard input):1: expected the count n (a whole number), found end of file\n";

constexpr std::string_view kStdoutClosed =
    "velkarin_60: cannot write the result to standard output: Bad file descriptor\n";

// Started with descriptors 0, 1 or 2 closed: they hold /dev/null before any file is opened, so no
// test file takes one of them. Standard input reads as empty, a closed standard output fails the
// run as soon as there is something to write to it, and a closed standard error drops the
// messages. The first case was a race before: the file opened as descriptor 0 was read by "-",
// by whichever worker came first; it runs many times.
TEST(EndToEnd, ClosedStandardDescriptors) {
  const struct {
    std::string_view what;
    std::vector<int> closed;
    std::vector<std::string> args;
    int runs;
    int status;
    std::string_view out;
    std::string_view err;
  } cases[] = {
      {"standard input: \"-\" finds it empty, the file after it is solved",
       {STDIN_FILENO},
       {"-", "good.in"},
       20,
       1,
       "good.in: 0.45\n",
       kStdinEmpty},
      {"standard input, \"-\" after the file",
       {STDIN_FILENO},
       {"good.in", "-", "other.in"},
       5,
       1,
       "good.in: 0.45\nother.in: 1.5\n",
       kStdinEmpty},
      {"standard input, \"-\" alone", {STDIN_FILENO}, {"-"}, 1, 1, "", kStdinEmpty},
      {"standard output: a result", {STDOUT_FILENO}, {"good.in"}, 1, 1, "", kStdoutClosed},
      {"standard output: several results",
       {STDOUT_FILENO},
       {"good.in", "bad.in", "other.in"},
       5,
       1,
       "",
       std::string_view("velkarin_60: bad.in:1: expected a value, found \"0x96\"\n"
                        "velkarin_60: cannot write the result to standard output: Bad file "
                        "descriptor\n")},
      {"standard output: nothing to write, only messages",
       {STDOUT_FILENO},
       {"bad.in", "missing.in"},
       1,
       1,
       "",
       "velkarin_60: bad.in:1: expected a value, found \"0x96\"\n"
       "velkarin_60: missing.in: cannot open: No such file or directory\n"},
      {"standard output: --help", {STDOUT_FILENO}, {"--help"}, 1, 1, "", kStdoutClosed},
      {"standard output: --version", {STDOUT_FILENO}, {"--version"}, 1, 1, "", kStdoutClosed},
      {"standard error: the results still come out",
       {STDERR_FILENO},
       {"bad.in", "good.in"},
       5,
       1,
       "good.in: 0.45\n",
       ""},
      {"all three", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, {"-", "good.in"}, 5, 1, "", ""},
  };
  for (const auto& c : cases) {
    std::string args;
    for (const std::string& arg : c.args) args += " " + arg;
    SCOPED_TRACE(std::string(c.what) + ": velkarin_60" + args);
    const RunDir dir;
    ASSERT_TRUE(dir.ok());
    for (const TestFile& file : kArgumentFiles) dir.write(file.name, file.content);
    for (int k = 0; k < c.runs; ++k) {
      SCOPED_TRACE("run " + std::to_string(k + 1) + " of " + std::to_string(c.runs));
      const Outcome run = run_in(dir.run(), c.args, kStdin, 0, closing(c.closed));
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, c.out) << "standard output";
      EXPECT_EQ(run.err, c.err) << "standard error";
      // The test files are as they were: nothing was written into one.
      for (const TestFile& file : kArgumentFiles) {
        EXPECT_EQ(slurp(dir.run() / file.name), file.content) << file.name;
      }
    }
  }
}

// Standard output on /dev/full: every write fails, and the message gives the system's reason,
// whatever was being written.
TEST(EndToEnd, WriteFailuresGiveTheirReason) {
  ASSERT_TRUE(fs::exists("/dev/full"));
  constexpr std::string_view kFull =
      "velkarin_60: cannot write the result to standard output: No space left on device\n";
  const struct {
    std::string_view what;
    std::vector<std::string> args;
    std::string_view err;
  } cases[] = {
      {"no arguments", {}, kFull},
      {"one file", {"good.in"}, kFull},
      {"standard input", {"-"}, kFull},
      {"several files", {"good.in", "-", "other.in"}, kFull},
      {"several, one failing",
       {"good.in", "bad.in"},
       std::string_view("velkarin_60: bad.in:1: expected a value, found \"0x96\"\n"
                        "velkarin_60: cannot write the result to standard output: No space left "
                        "on device\n")},
      {"--help", {"--help"}, kFull},
      {"--version", {"--version"}, kFull},
  };
  const auto full_stdout = [] {
    const int fd = open("/dev/full", O_WRONLY);
    return fd > STDERR_FILENO && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO && close(fd) == 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunDir dir;
    ASSERT_TRUE(dir.ok());
    for (const TestFile& file : kArgumentFiles) dir.write(file.name, file.content);
    const Outcome run = run_in(dir.run(), c.args, kStdin, 0, full_stdout);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "") << "standard output";
    EXPECT_EQ(run.err, c.err) << "standard error";
  }
}

// Names and options are shown escaped wherever they appear, in result lines and in messages: a
// name can neither forge a line nor split one, and an ordinary one is shown as it is.
TEST(EndToEnd, NamesAndOptionsAreShownEscaped) {
  constexpr std::string_view kGood = "2 10\n150 230\n";
  constexpr std::string_view kBad = "1 10 0x96";
  const struct {
    std::string_view what;
    std::vector<std::pair<std::string, std::string_view>> files;  // name, content
    std::vector<std::string> args;
    int status;
    std::string_view out;
    std::string_view err;
  } cases[] = {
      {"a CR and an escape sequence forge no line",
       {{"x\rgood.in: 0.45\x1b[K", kGood}},
       {"good.in", "x\rgood.in: 0.45\x1b[K"},
       0,
       "good.in: 0.45\nx\\x0dgood.in: 0.45\\x1b[K: 0.45\n",
       ""},
      {"a line end in a name keeps one line to the file",
       {{"one\ntwo.in", kGood}},
       {"one\ntwo.in", "good.in"},
       0,
       "one\\x0atwo.in: 0.45\ngood.in: 0.45\n",
       ""},
      {"every other control byte, DEL, bytes from 0x80 up, the quote and the backslash",
       {{"\x01\t\x1f\x7f caf\xc3\xa9 \"q\" b\\s.in", kGood}},
       {"\x01\t\x1f\x7f caf\xc3\xa9 \"q\" b\\s.in", "good.in"},
       0,
       "\\x01\\x09\\x1f\\x7f caf\\xc3\\xa9 \\x22q\\x22 b\\x5cs.in: 0.45\ngood.in: 0.45\n",
       ""},
      {"ordinary names stay as they are",
       {{"sub-dir/my file_2.in", kGood}},
       {"sub-dir/my file_2.in", "./good.in"},
       0,
       "sub-dir/my file_2.in: 0.45\n./good.in: 0.45\n",
       ""},
      {"a bad file, alone",
       {{"b\x1b[2Jad\r.in", kBad}},
       {"b\x1b[2Jad\r.in"},
       1,
       "",
       "velkarin_60: b\\x1b[2Jad\\x0d.in:1: expected a value, found \"0x96\"\n"},
      {"a bad file among several",
       {{"b\x1b[2Jad\n.in", kBad}},
       {"good.in", "b\x1b[2Jad\n.in"},
       1,
       "good.in: 0.45\n",
       "velkarin_60: b\\x1b[2Jad\\x0a.in:1: expected a value, found \"0x96\"\n"},
      {"a missing file",
       {},
       {"miss\ting\n.in"},
       1,
       "",
       "velkarin_60: miss\\x09ing\\x0a.in: cannot open: No such file or directory\n"},
      {"a directory",
       {},
       {"good.in", "\x1b]0;title\x07/"},
       1,
       "good.in: 0.45\n",
       "velkarin_60: \\x1b]0;title\\x07/: cannot read: Is a directory\n"},
      {"an unknown option",
       {},
       {"--\x1b[31mx\r"},
       2,
       "",
       "velkarin_60: unrecognized option '--\\x1b[31mx\\x0d'; try 'velkarin_60 --help' for more "
       "information\n"},
      {"an unknown short option",
       {},
       {"good.in", "-\n"},
       2,
       "",
       "velkarin_60: unrecognized option '-\\x0a'; try 'velkarin_60 --help' for more "
       "information\n"},
      {"the empty name is seen, alone",
       {},
       {""},
       1,
       "",
       "velkarin_60: '': cannot open: No such file or directory\n"},
      {"the empty name is seen, among several",
       {},
       {"good.in", ""},
       1,
       "good.in: 0.45\n",
       "velkarin_60: '': cannot open: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunDir dir;
    ASSERT_TRUE(dir.ok());
    dir.write("good.in", kGood);
    fs::create_directory(dir.run() / "sub-dir");
    fs::create_directory(dir.run() / "\x1b]0;title\x07");
    for (const auto& [name, content] : c.files) dir.write(name, content);
    const Outcome run = run_in(dir.run(), c.args, kStdin);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out) << "standard output";
    EXPECT_EQ(run.err, c.err) << "standard error";
  }
}

// Out of memory in the sweep, not in the reading: two million distinct values, each of count 2,
// take 16 MB as they are read, well within the 40 MiB of address space that the program gets,
// but grouping them takes 16 bytes an item more, and then 16 for the items beside the values,
// past it. With several files the message names
// the input, standard input as "(standard input)", escaped like every name.
TEST(EndToEnd, OutOfMemoryInTheSweepIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's runtime does not start within the limit";
#else
  ASSERT_TRUE(fs::exists(VELKARIN_BINARY)) << VELKARIN_BINARY;
  const RunDir dir;
  ASSERT_TRUE(dir.ok());
  // Two million distinct values in [1, 3] at f = 2: every one takes entries, so the items are
  // made, and they do not fit beside the values.
  constexpr int kValues = 2000000;
  std::string big = std::to_string(kValues) + " 2\n";
  for (int k = 1; k <= kValues; ++k) {
    const std::string thousandths = std::to_string(1000 + k % 1000);
    big += std::to_string(1000 + k / 1000) + "." + thousandths.substr(1) + "\n";
  }
  dir.write("big.in", big);
  dir.write("b\rig.in", big);
  dir.write("good.in", "2 10\n150 230\n");
  constexpr std::string_view kAlone = "velkarin_60: out of memory while solving the test\n";
  const struct {
    std::string_view what;
    std::vector<std::string> args;
    bool big_on_stdin;
    std::string_view out;
    std::string_view err;
  } cases[] = {
      {"one file", {"big.in"}, false, "", kAlone},
      {"standard input", {"-"}, true, "", kAlone},
      {"several files",
       {"good.in", "big.in"},
       false,
       "good.in: 0.45\n",
       "velkarin_60: big.in: out of memory while solving the test\n"},
      {"several, standard input",
       {"good.in", "-"},
       true,
       "good.in: 0.45\n",
       "velkarin_60: (standard input): out of memory while solving the test\n"},
      {"several, a name with a CR",
       {"b\rig.in", "good.in"},
       false,
       "good.in: 0.45\n",
       "velkarin_60: b\\x0dig.in: out of memory while solving the test\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run =
        run_in(dir.run(), c.args, c.big_on_stdin ? std::string_view(big) : "", 40 * kMiB);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out) << "standard output";
    EXPECT_EQ(run.err, c.err) << "standard error";
  }
  // Without the limit the same test is solved: what ran out above was memory.
  const Outcome unlimited = run_in(dir.run(), {"good.in", "-"}, big);
  EXPECT_EQ(unlimited.status, 0);
  EXPECT_EQ(unlimited.out, "good.in: 0.45\n(standard input): 4500000\n");
#endif
}

// Opens the FIFO at `path` for writing once a reader has opened it, without blocking; -1 once
// `stop` is set, or when `patience` runs out first.
int open_when_read(const fs::path& path, const std::atomic<bool>& stop,
                   std::chrono::milliseconds patience = std::chrono::minutes(2)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENXIO) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// Several files under an affinity mask of one CPU, as under taskset -c 0, or with --threads=1,
// are solved one at a time; with --threads=2 two are solved at once, whatever the mask, and
// without it, as many as the cores that the process may use (this one's, which the program
// inherits). The first
// file is a FIFO that sends nothing until the test lets it: while it holds a worker, the second
// FIFO is opened only by a second worker. A run with one worker never opens it early, however
// slow the machine; one with two opens it as soon as that worker starts.
TEST(EndToEnd, ThreadsBoundTheFilesSolvedAtOnce) {
  std::signal(SIGPIPE, SIG_IGN);
  // One CPU of the mask that this process has: the one it runs on now.
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0) << std::strerror(errno);
  const auto cpus = static_cast<std::size_t>(cpu) + 1;
  const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> one(CPU_ALLOC(cpus),
                                                             [](cpu_set_t* s) { CPU_FREE(s); });
  ASSERT_TRUE(one);
  const std::size_t size = CPU_ALLOC_SIZE(cpus);
  CPU_ZERO_S(size, one.get());
  CPU_SET_S(static_cast<std::size_t>(cpu), size, one.get());

  const struct {
    std::string_view what;
    bool one_cpu;  // run under an affinity mask of one CPU
    std::vector<std::string> args;
    bool two_at_once;
  } cases[] = {
      {"every CPU", false, {"first.in", "second.in", "good.in"}, velkarin::usable_cores() >= 2},
      {"one CPU", true, {"first.in", "second.in", "good.in"}, false},
      {"one CPU, --threads=1", true, {"--threads=1", "first.in", "second.in", "good.in"}, false},
      {"every CPU, --threads=1", false, {"first.in", "--threads=1", "second.in", "good.in"}, false},
      {"one CPU, --threads=2", true, {"--threads=2", "first.in", "second.in", "good.in"}, true},
      {"every CPU, --threads=2", false, {"first.in", "second.in", "good.in", "--threads=2"}, true},
      {"every CPU, --threads=2 then 1: the last counts",
       false,
       {"--threads=2", "first.in", "second.in", "good.in", "--threads=1"},
       false},
      {"one CPU, --threads=1 then 2: the last counts",
       true,
       {"--threads=1", "first.in", "second.in", "good.in", "--threads=2"},
       true},
  };
  for (const auto& c : cases) {
    std::string args;
    for (const std::string& arg : c.args) args += " " + arg;
    SCOPED_TRACE(std::string(c.what) + ": velkarin_60" + args);
    const RunDir dir;
    ASSERT_TRUE(dir.ok());
    dir.write("good.in", "2 10\n150 230\n");
    ASSERT_EQ(mkfifo((dir.run() / "first.in").c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_EQ(mkfifo((dir.run() / "second.in").c_str(), 0600), 0) << std::strerror(errno);

    std::atomic<bool> ended = false;
    bool second_opened_early = false;
    bool first_opened = false;
    std::thread writer([&] {
      const auto send = [](int fd, std::string_view text) {
        if (fd < 0) return false;
        const bool sent = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return sent;
      };
      const int first = open_when_read(dir.run() / "first.in", ended);
      first_opened = first >= 0;
      if (!first_opened) return;
      // Where a second worker is expected, it has all the time it needs; where none is, any
      // reader of the second FIFO within the wait is one too many.
      const int early = open_when_read(
          dir.run() / "second.in", ended,
          c.two_at_once ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(300));
      second_opened_early = early >= 0;
      send(first, "2 10\n150 230\n");
      // A second worker reads the FIFO it opened; else the one worker opens it next.
      send(early >= 0 ? early : open_when_read(dir.run() / "second.in", ended), "1 2 1500\n");
    });
    const Outcome run = run_in(dir.run(), c.args, "", 0, [&] {
      return !c.one_cpu || sched_setaffinity(0, size, one.get()) == 0;
    });
    ended = true;
    writer.join();
    EXPECT_TRUE(first_opened);
    EXPECT_EQ(second_opened_early, c.two_at_once) << "a second file opened while the first waited";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "first.in: 0.45\nsecond.in: 1.5\ngood.in: 0.45\n") << "standard output";
    EXPECT_EQ(run.err, "") << "standard error";
  }
}

// A test of `n` real values with three decimals in [1, 10000] from a fixed sequence, at rate f.
std::string real_values_test(int n, std::string_view f, std::uint64_t seed) {
  std::string text = std::to_string(n);
  text.append(" ").append(f).append("\n");
  std::uint64_t x = seed;
  for (int i = 0; i < n; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const std::uint64_t thousandths = 1000 + (x >> 33) % 9999001;
    const std::string low = std::to_string(1000 + thousandths % 1000);
    text.append(std::to_string(thousandths / 1000)).append(".").append(low, 1).append("\n");
  }
  return text;
}

// Six files of 10^5 values each, on three workers, where the descriptor limit leaves room for
// one file at a time: a file that cannot be opened while another is being read waits for it to
// close, and every one is solved; where no file at all can be opened, each fails with the
// system's reason, as before.
TEST(EndToEnd, SeveralFilesWaitForAFreeDescriptor) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the undefined behavior sanitizer's checks take descriptors of their own";
#endif
  const RunDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::string> args = {"--threads=3"};
  std::string all_solved;
  std::string none_opened;
  for (int k = 0; k < 6; ++k) {
    const std::string name = "t" + std::to_string(k).append(".in");
    const std::string test = real_values_test(100000, "2", 77 + static_cast<std::uint64_t>(k));
    dir.write(name, test);
    args.push_back(name);
    const Outcome alone = run_in(dir.run(), {name});
    ASSERT_EQ(alone.status, 0) << alone.err;
    all_solved.append(name).append(": ").append(alone.out);
    none_opened.append("velkarin_60: ").append(name).append(": cannot open: Too many open files\n");
  }
  const struct {
    std::string_view what;
    int room;  // descriptors above the lowest free one that the limit leaves
    int status;
    const std::string& out;
    std::string_view err;
  } cases[] = {
      {"room for one file at a time", 1, 0, all_solved, ""},
      {"room for none", 0, 1, "", none_opened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = run_in(dir.run(), args, "", 0, [&] {
      const int lowest = dup(STDIN_FILENO);  // the lowest free descriptor
      if (lowest < 0 || close(lowest) != 0) return false;
      const auto most = static_cast<rlim_t>(lowest + c.room);
      const rlimit limit{most, most};
      return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    });
    // A program linked to shared libraries (as under the sanitizers) needs a descriptor to load
    // them before it starts: without room for one it cannot show this.
    if (c.room == 0 && run.err.find("error while loading shared libraries") != std::string::npos) {
      continue;
    }
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out) << "standard output";
    EXPECT_EQ(run.err, c.err) << "standard error";
  }
}

// Threads cost no address space that one thread would not: under the least limit of address
// space at which a test of 10^5 values is solved on one thread (found here, to 128 KiB), the
// default run and a run on four threads, with that file alone or beside a small one, give the
// same lines. Its sweep runs on threads where they are had: each would add a set of bucket
// weights (16 MiB among them) and a stack, and before, each thread's own malloc arena and a
// stack of 8 MiB, far past the limit; the first try on threads runs out, and the test is solved
// again on one thread.
TEST(EndToEnd, AddressSpaceOfOneThreadIsEnough) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes do not start within a limit of address space";
#else
  ASSERT_TRUE(fs::exists(VELKARIN_BINARY)) << VELKARIN_BINARY;
  const RunDir dir;
  ASSERT_TRUE(dir.ok());
  dir.write("big.in", real_values_test(100000, "60", 5));
  dir.write("small.in", "2 10\n150 230\n");
  const Outcome unlimited = run_in(dir.run(), {"--threads=1", "big.in"});
  ASSERT_EQ(unlimited.status, 0);
  const std::string& line = unlimited.out;
  const auto lines = [](std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) text.append(part);
    return text;
  };
  constexpr rlim_t kStep = 128 << 10;
  rlim_t fails = 0;                  // a limit under which one thread runs out, in steps
  rlim_t fits = 256 * kMiB / kStep;  // one under which it does not
  while (fits - fails > 1) {
    const rlim_t mid = (fails + fits) / 2;
    const Outcome run = run_in(dir.run(), {"--threads=1", "big.in"}, "", mid * kStep);
    (run.status == 0 && run.out == line ? fits : fails) = mid;
  }
  // A step above, for what one test beside another leaves in the heap that is not the same
  // (some KiB).
  const rlim_t limit = (fits + 1) * kStep;
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--threads=1", "big.in"}, line},
      {{"big.in"}, line},
      {{"--threads=4", "big.in"}, line},
      {{"big.in", "small.in"}, lines({"big.in: ", line, "small.in: 0.45\n"})},
      {{"small.in", "big.in"}, lines({"small.in: 0.45\nbig.in: ", line})},
      {{"--threads=4", "small.in", "big.in"}, lines({"small.in: 0.45\nbig.in: ", line})},
      {{"--threads=1", "small.in", "big.in"}, lines({"small.in: 0.45\nbig.in: ", line})},
  };
  for (const auto& c : cases) {
    std::string args;
    for (const std::string& arg : c.args) args += " " + arg;
    SCOPED_TRACE("velkarin_60" + args + " under " + std::to_string(limit >> 10) + " KiB");
    const Outcome run = run_in(dir.run(), c.args, "", limit);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out) << "standard output";
    EXPECT_EQ(run.err, "") << "standard error";
  }
#endif
}

}  // namespace

namespace {

// A test of many items that takes a single thread a few seconds: 20000 values with three
// decimals from a fixed sequence, at f = 4000, about 4 * 10^9 thresholds. Not whole values: on
// those every candidate but a few is far above ans, and the blocks take the sweep in no time.
std::string slow_test() {
  std::string text = "20000 4000\n";
  std::uint64_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const std::string decimals = std::to_string(1000 + (x >> 20) % 1000);
    text += std::to_string(1 + (x >> 33) % 100000) + "." + decimals.substr(1);
    text += '\n';
  }
  return text;
}

// What arrived at the master side of a pseudo-terminal, once its slave side is closed.
std::string drain(int master) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the slave side is closed and the data read
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

// On a terminal, a long test shows a line of its progress on standard error, redrawn in place
// and erased before the result; off one, standard error stays empty.
TEST(EndToEnd, ProgressOnATerminalOnly) {
  // The program runs in a directory of its own: run_in keeps its output beside that directory.
  TempDir dir;
  const fs::path run_dir = dir.path() / "run";
  fs::create_directory(run_dir);
  std::ofstream(run_dir / "slow.in", std::ios::binary) << slow_test();
  const Outcome plain = run_in(run_dir, {"--threads=1", "slow.in"});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "") << "off a terminal nothing goes to standard error";

  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  const Outcome shown = run_in(run_dir, {"--threads=1", "slow.in"}, "", 0,
                               [slave] { return dup2(slave, STDERR_FILENO) >= 0; });
  close(slave);
  const std::string screen = drain(master);
  close(master);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, plain.out) << "the result is the same on a terminal";
  EXPECT_NE(screen.find("\rvelkarin_60: "), std::string::npos) << "no progress line: " << screen;
  EXPECT_NE(screen.find("% done, "), std::string::npos) << screen;
  EXPECT_TRUE(screen.ends_with("\r\x1b[K")) << "the line is not erased at the end: " << screen;
  EXPECT_EQ(screen.find('\n'), std::string::npos) << "the line is one line, redrawn: " << screen;
}

// A pseudo-terminal for the program: the test reads and types on its master side, and the
// program gets its slave side as some of its standard descriptors.
class Terminal {
 public:
  Terminal() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
    }
  }
  ~Terminal() {
    close_slave();
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return master_ >= 0; }

  // For start_in: the terminal as the descriptors `fds` of the program.
  std::function<bool()> as(std::vector<int> fds) const {
    return [this, fds] {
      for (const int fd : fds) {
        if (dup2(slave_, fd) < 0) return false;
      }
      return close(master_) == 0 && close(slave_) == 0;
    };
  }

  // Once the program has it: the test keeps only the master side, so that reading it ends
  // when the program has ended.
  void close_slave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }

  void type(std::string_view text) const {
    EXPECT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Adds to screen() what arrives until it holds `want`, the program has ended or `patience`
  // has run out; whether it holds `want`.
  bool read_until(std::string_view want, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (screen_.find(want) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) break;
    }
    return screen_.find(want) != std::string::npos;
  }

  // Adds to screen() what has arrived by now.
  void read_arrived() {
    while (read_some(0)) {
    }
  }

  // Adds to screen() all that arrives until the program has ended.
  void read_to_end() {
    while (read_some(-1)) {
    }
  }

  const std::string& screen() const { return screen_; }

 private:
  // Reads what arrives within `timeout_ms` (-1: however long it takes); false when nothing
  // came, or the slave side is closed and everything read (EIO).
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string screen_;
};

// A test typed on a terminal, standard input and standard error both: while the program waits
// for the rest of it, well past the second after which the progress line would show, nothing
// is drawn over what was typed; once it is complete, the result comes, and still no line.
TEST(EndToEnd, ProgressLineHeldWhileATestIsTyped) {
  const RunDir dir;
  ASSERT_TRUE(dir.ok());
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  const pid_t pid = start_in(dir.run(), {"-"}, "", 0, terminal.as({STDIN_FILENO, STDERR_FILENO}));
  terminal.close_slave();
  terminal.type("2 10\n150 ");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  terminal.read_arrived();
  EXPECT_EQ(terminal.screen().find("velkarin_60"), std::string::npos)
      << "a line drawn while the test was typed: " << terminal.screen();
  EXPECT_TRUE(terminal.screen().ends_with("150 "))
      << "the echo of what was typed is not last: " << terminal.screen();
  terminal.type("230\n");
  const int wstatus = wait_for(pid);
  terminal.read_to_end();
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "wait status " << wstatus;
  EXPECT_EQ(slurp(dir.run().parent_path() / "stdout"), "0.45\n");
  EXPECT_EQ(terminal.screen().find("velkarin_60"), std::string::npos) << terminal.screen();
}

// Killed while the progress line is shown: the line is erased, and the program dies of the
// signal, as the shell expects. The runs are long: a sweep of a few seconds and a FIFO that
// no one writes, which keeps the run going until the kill; they run side by side. A signal
// ignored from the start, as nohup leaves SIGHUP, stays ignored: the kill after it decides.
TEST(EndToEnd, ProgressLineErasedOnAKill) {
  struct Run {
    std::string_view what;
    int ignored;  // ignored from the start, or 0
    std::vector<int> sent;
    int dies_of;
    RunDir dir{};
    Terminal terminal{};
    pid_t pid = -1;
  };
  Run runs[] = {
      {"SIGINT", 0, {SIGINT}, SIGINT},
      {"SIGTERM", 0, {SIGTERM}, SIGTERM},
      {"SIGHUP", 0, {SIGHUP}, SIGHUP},
      {"SIGHUP ignored from the start, then SIGTERM", SIGHUP, {SIGHUP, SIGTERM}, SIGTERM},
  };
  const std::string slow = slow_test();
  for (Run& r : runs) {
    ASSERT_TRUE(r.dir.ok() && r.terminal.ok());
    r.dir.write("slow.in", slow);
    ASSERT_EQ(mkfifo((r.dir.run() / "never.in").c_str(), 0600), 0) << std::strerror(errno);
    const std::function<bool()> on_terminal = r.terminal.as({STDERR_FILENO});
    const int ignored = r.ignored;
    r.pid = start_in(r.dir.run(), {"--threads=2", "slow.in", "never.in"}, "", 0, [=] {
      return (ignored == 0 || signal(ignored, SIG_IGN) != SIG_ERR) && on_terminal();
    });
    r.terminal.close_slave();
  }
  for (Run& r : runs) {
    SCOPED_TRACE(r.what);
    const bool shown = r.terminal.read_until("% done", std::chrono::seconds(30));
    EXPECT_TRUE(shown) << "no progress line: " << r.terminal.screen();
    for (const int sig : r.sent) kill(r.pid, sig);
    const int wstatus = wait_for(r.pid);
    r.terminal.read_to_end();
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == r.dies_of)
        << "wait status " << wstatus;
    if (shown) {
      EXPECT_TRUE(r.terminal.screen().ends_with("\r\x1b[K"))
          << "the line is left on the screen: " << r.terminal.screen();
    }
  }
}

// With several files each line goes out as soon as it is due: a run killed while its last file
// holds it (a FIFO that no one writes) keeps the lines of the files before it, on one thread or
// on several.
TEST(EndToEnd, SeveralFilesKeepTheirLinesOnAKill) {
  const std::vector<std::string> kArgs[] = {
      {"good.in", "other.in", "never.in"},
      {"--threads=1", "good.in", "other.in", "never.in"},
  };
  constexpr std::string_view kDue = "good.in: 0.45\nother.in: 1.5\n";
  for (const auto& args : kArgs) {
    SCOPED_TRACE(args.front());
    const RunDir dir;
    ASSERT_TRUE(dir.ok());
    for (const TestFile& file : kArgumentFiles) dir.write(file.name, file.content);
    ASSERT_EQ(mkfifo((dir.run() / "never.in").c_str(), 0600), 0) << std::strerror(errno);
    const pid_t pid = start_in(dir.run(), args);
    const fs::path out = dir.run().parent_path() / "stdout";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (slurp(out) != kDue && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGTERM);
    const int wstatus = wait_for(pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << "wait status " << wstatus;
    EXPECT_EQ(slurp(out), kDue) << "standard output";
    EXPECT_EQ(slurp(dir.run().parent_path() / "stderr"), "") << "standard error";
  }
}

// The options of a manual page's OPTIONS section: the first word of each tag (the line after
// .TP), with roff's \- read as a hyphen and a value after '=' dropped.
std::vector<std::string> page_options(const std::string& page) {
  std::vector<std::string> options;
  std::istringstream in(page);
  std::string line;
  bool in_options = false;
  bool tag_next = false;
  while (std::getline(in, line)) {
    if (line.starts_with(".SH")) {
      in_options = line == ".SH OPTIONS";
      continue;
    }
    if (!in_options) continue;
    if (line == ".TP") {
      tag_next = true;
      continue;
    }
    if (!tag_next) continue;
    tag_next = false;
    std::string word;
    for (std::size_t i = line.find(' ') + 1; i < line.size(); ++i) {
      if (line[i] == '=' || line[i] == ' ') break;
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') continue;  // \- is -
      word += line[i];
    }
    options.push_back(word);
  }
  return options;
}

// The options that --help lists: the first word of each of its lines that starts "  -".
std::vector<std::string> help_options(const std::string& help) {
  std::vector<std::string> options;
  std::istringstream in(help);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("  -")) continue;
    const std::string word = line.substr(2, line.find(' ', 2) - 2);
    options.push_back(word.substr(0, word.find('=')));
  }
  return options;
}

// The manual page names every option that --help lists, and no other, and carries the version.
TEST(EndToEnd, ManualPageNamesEveryOption) {
  const std::string page = slurp(VELKARIN_MANUAL);
  ASSERT_FALSE(page.empty()) << VELKARIN_MANUAL;
  TempDir dir;
  const fs::path run_dir = dir.path() / "run";
  fs::create_directory(run_dir);
  const Outcome help = run_in(run_dir, {"--help"});
  ASSERT_EQ(help.status, 0);
  std::vector<std::string> listed = help_options(help.out);
  std::vector<std::string> named = page_options(page);
  EXPECT_EQ(listed, (std::vector<std::string>{"--threads", "--help", "--version", "--"}));
  std::sort(listed.begin(), listed.end());
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, listed) << "the page's OPTIONS and --help disagree";
  EXPECT_NE(page.find("\"velkarin_60 " VELKARIN_VERSION "\""), std::string::npos)
      << "the title line does not carry the version";
}
