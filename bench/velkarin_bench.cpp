// velkarin_bench: the program on the fast engine against the program on the reference sweep.
//
// For each workload the harness generates the test with a fixed seed into a temporary directory
// and runs a list of programs there as child processes, in turns, R times each: the engine and
// the reference, the engine alone (--scaling without --with-reference), the program against
// its reader alone and a plain from_chars loop (--reader), or the engine on one thread against
// the engine as a user runs it, with no options (--threads). One loop, measure(), runs them all:
// it reports each program's median wall time and peak resident memory (ru_maxrss from wait4),
// and checks that every run of a program printed the same line and that the programs that must
// agree printed one line. The thresholds taken come from fast_sweep_outcome, run inside the
// harness on the parsed test. The tables are printed in Markdown; with --json FILE the
// measurements are also written as JSON, one record per workload, in the same form in every
// mode, for tools/plot_bench.py (which plots them and prints the same tables again).
//
// The children are started by a launcher process that is forked before the harness allocates
// anything: a forked child's ru_maxrss includes what its parent had resident at the fork, so a
// launcher of a few hundred kilobytes keeps the measured peak the program's own. A request names
// the program, at most one argument for it and the directory to run it in, each in a field of
// fixed size that ends in a NUL, and how many times in a row to run it (--tiny runs a test of a
// millisecond many times for one sample); the launcher runs nothing for a request that breaks
// this.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/generator.hpp"
#include "testkit/read_file.hpp"
#include "velkarin/cores.hpp"
#include "velkarin/fast_sweep.hpp"
#include "velkarin/reader.hpp"
#include "velkarin/result_line.hpp"

namespace {

constexpr const char* kEngineBinary = VELKARIN_ENGINE_BINARY;
constexpr const char* kReferenceBinary = VELKARIN_REFERENCE_BINARY;
constexpr const char* kTestFile = "velkarin.19.in";
constexpr const char* kOutputFile = "stdout.txt";
constexpr std::uint64_t kDefaultSeed = 1;
constexpr int kDefaultRepeats = 3;
constexpr double kScalingRates[] = {60.0, 120.0, 240.0};
constexpr double kFewScalingRates[] = {100.0, 1000.0, 10000.0};  // few-100
constexpr const char* kPlainReadBinary = VELKARIN_PLAIN_READ_BINARY;
constexpr const char* kReaderOnlyBinary = VELKARIN_READER_ONLY_BINARY;
constexpr const char* kReaderFromCharsBinary = VELKARIN_READER_FROM_CHARS_BINARY;
// The reading rows: 10^7 values at a rate so small that every count is 1 and the sweep stops at
// its first threshold, so that the program's time is reading; and reals at f = 1, where every
// first threshold lies above f, and at f = 2 and f = 100, where most values take entries (at
// f = 100, some 5 * 10^9 of them).
constexpr std::int64_t kReadingValues = 10000000;
constexpr double kReadingRate = 1e-4;
constexpr double kReadingRealRates[] = {1e-4, 1.0, 2.0, 100.0};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "velkarin_bench: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr, "velkarin_bench: %s\nTry 'velkarin_bench --help'.\n", what.c_str());
  std::exit(2);
}

// ---------------------------------------------------------------------------------------------
// The launcher: runs a program in a directory and reports its exit status, wall time and peak.

// The most runs in a row of one request.
constexpr int kMostRunsInARow = 100000;

struct Request {
  char program[4096];
  char dir[4096];
  char argument[256];    // the program's one argument, where has_argument is set
  int has_argument = 0;  // 0: the program runs with no arguments
  int runs = 1;          // runs in a row, 1 to kMostRunsInARow
};

// Of `runs` runs in a row: the wall time of them all, the largest peak, and the status of the
// last one run, which is the first that did not exit with status 0, if any.
struct Reply {
  int status = 0;       // as wait4 gives it
  int error = 0;        // errno of a failed fork or wait4 (EINVAL: a malformed request), else 0
  long maxrss_kib = 0;  // ru_maxrss: the peak resident set, in KiB
  std::int64_t wall_ns = 0;
};

bool read_full(int fd, void* buf, std::size_t size) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    const ssize_t got = read(fd, p, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_full(int fd, const void* buf, std::size_t size) {
  const auto* p = static_cast<const char*>(buf);
  while (size > 0) {
    const ssize_t put = write(fd, p, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether the text field `field` ends within its bounds, so that it reads as a C string.
template <std::size_t N>
bool ends_in_nul(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

// Runs the program of `req` once, as a child, and adds its wall time to `rep`, its peak where it
// is the largest, and its status or the errno of a failed fork or wait4.
void run_child(Request& req, Reply& rep) {
  const std::int64_t start = now_ns();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(req.dir) != 0) {
      std::fprintf(stderr, "velkarin_bench: cannot enter %s: %s\n", req.dir, std::strerror(errno));
      _exit(126);
    }
    const int fd = open(kOutputFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
      std::fprintf(stderr, "velkarin_bench: cannot open %s/%s: %s\n", req.dir, kOutputFile,
                   std::strerror(errno));
      _exit(126);
    }
    close(fd);
    char* const argv[] = {req.program, req.has_argument != 0 ? req.argument : nullptr, nullptr};
    execv(req.program, argv);
    std::fprintf(stderr, "velkarin_bench: cannot run %s: %s\n", req.program, std::strerror(errno));
    _exit(127);
  }
  if (pid < 0) {
    rep.error = errno;
    return;
  }
  rusage ru{};
  pid_t got = 0;
  while ((got = wait4(pid, &rep.status, 0, &ru)) < 0 && errno == EINTR) {
  }
  rep.wall_ns += now_ns() - start;
  if (got < 0) {
    rep.error = errno;
  } else {
    rep.maxrss_kib = std::max(rep.maxrss_kib, ru.ru_maxrss);
  }
}

// The launcher's loop: one request in, its runs in a row (up to the first that fails), one reply
// out, until the harness closes. A request whose fields do not end in a NUL, whose has_argument
// is neither 0 nor 1, or whose runs are out of range, gets the reply EINVAL and starts nothing.
[[noreturn]] void serve(int in, int out) {
  Request req{};
  while (read_full(in, &req, sizeof req)) {
    Reply rep;
    if (!ends_in_nul(req.program) || !ends_in_nul(req.dir) || !ends_in_nul(req.argument) ||
        (req.has_argument != 0 && req.has_argument != 1) || req.runs < 1 ||
        req.runs > kMostRunsInARow) {
      rep.error = EINVAL;
      if (!write_full(out, &rep, sizeof rep)) break;
      continue;
    }
    for (int i = 0; i < req.runs; ++i) {
      run_child(req, rep);
      if (rep.error != 0 || !WIFEXITED(rep.status) || WEXITSTATUS(rep.status) != 0) break;
    }
    if (!write_full(out, &rep, sizeof rep)) break;
  }
  _exit(0);
}

class Launcher {
 public:
  Launcher() {
    int to_launcher[2];
    int from_launcher[2];
    if (pipe2(to_launcher, O_CLOEXEC) != 0 || pipe2(from_launcher, O_CLOEXEC) != 0) {
      die(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) die(std::string("cannot fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      close(to_launcher[1]);
      close(from_launcher[0]);
      serve(to_launcher[0], from_launcher[1]);
    }
    close(to_launcher[0]);
    close(from_launcher[1]);
    to_ = to_launcher[1];
    from_ = from_launcher[0];
  }

  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  ~Launcher() {
    close(to_);
    close(from_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Runs `program` in `dir` `runs` times in a row, with `argument` as its one argument where it
  // is given, else with none. No field may hold a NUL of its own or fill its place in the
  // request.
  Reply run(std::string_view program, std::optional<std::string_view> argument,
            std::string_view dir, int runs = 1) {
    if (runs < 1 || runs > kMostRunsInARow) die("runs in a row out of range");
    Request req{};
    req.runs = runs;
    const auto fill = [](char* field, std::size_t size, std::string_view text, const char* what) {
      if (text.size() >= size || text.find('\0') != std::string_view::npos) {
        die(std::string(what) + " too long or not a C string: " + std::string(text));
      }
      std::memcpy(field, text.data(), text.size());
      field[text.size()] = '\0';
    };
    fill(req.program, sizeof req.program, program, "program path");
    fill(req.dir, sizeof req.dir, dir, "directory");
    if (argument) {
      fill(req.argument, sizeof req.argument, *argument, "argument");
      req.has_argument = 1;
    }
    Reply rep;
    if (!write_full(to_, &req, sizeof req) || !read_full(from_, &rep, sizeof rep)) {
      die("the launcher process has gone");
    }
    if (rep.error != 0) {
      die("cannot run " + std::string(program) + ": " + std::strerror(rep.error));
    }
    return rep;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Formatting.

// Three significant digits, for values from 0.001 to 999999.
std::string three_digits(double v) {
  char buf[64];
  const char* format = v < 10.0 ? "%.2f" : v < 100.0 ? "%.1f" : "%.0f";
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string format_time(std::int64_t ns) {
  const auto t = static_cast<double>(ns);
  if (t < 1e3) return std::to_string(ns) + " ns";
  if (t < 1e6) return three_digits(t / 1e3) + " µs";
  if (t < 1e9) return three_digits(t / 1e6) + " ms";
  return three_digits(t / 1e9) + " s";
}

std::string format_ratio(double r) {
  return three_digits(r) + "×";
}

std::string format_mib(long kib) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(kib) / 1024.0);
  return buf;
}

// 12345678 as "12,345,678".
std::string format_count(std::int64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  const std::size_t first = digits[0] == '-' ? 1 : 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > first && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_ns_per(std::int64_t ns, std::int64_t count) {
  if (count <= 0) return "–";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ns) / static_cast<double>(count));
  return buf;
}

// Characters, not bytes: µ, × and – take two or three bytes in UTF-8.
std::size_t display_width(const std::string& s) {
  std::size_t w = 0;
  for (const char c : s) w += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
  return w;
}

// A Markdown table, padded so that it also reads well as plain text. The first column is left
// aligned, the others right aligned.
void print_table(const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(header.size(), 3);
  for (std::size_t c = 0; c < header.size(); ++c) {
    width[c] = std::max(width[c], display_width(header[c]));
    for (const auto& row : rows) width[c] = std::max(width[c], display_width(row[c]));
  }
  const auto print_row = [&](const std::vector<std::string>& row) {
    std::string line = "|";
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string pad(width[c] - display_width(row[c]), ' ');
      line += ' ';
      line += c == 0 ? row[c] + pad : pad + row[c];
      line += " |";
    }
    std::printf("%s\n", line.c_str());
  };
  print_row(header);
  std::string rule = "|";
  for (std::size_t c = 0; c < header.size(); ++c) {
    // ":---" aligns left, "---:" right.
    rule += c == 0 ? " :" : " ";
    rule.append(width[c] - 1, '-');
    rule += c == 0 ? " |" : ": |";
  }
  std::printf("%s\n", rule.c_str());
  for (const auto& row : rows) print_row(row);
  std::fflush(stdout);
}

// The CPUs the harness may run on, as the program counts them for its pool of threads: those of
// its affinity mask, at most a cgroup v2 CPU quota. The program started with no arguments takes
// that many threads at most; --threads runs it on 1, 2, 4, ... of them.
std::size_t cores() {
  return velkarin::usable_cores();
}

// ---------------------------------------------------------------------------------------------
// Measuring.

// A program that the harness runs on each test: its name in the tables, the messages and the
// JSON, its binary, and whether it must print the same line as every other program that agrees.
// The engine and the reference agree, and print the result; the two builds of the reader agree,
// and print what they read; the plain loop's sum is of the values as written, before they are
// divided by 1000, and the whole program beside the readers prints the result. A program may
// take one argument, as the engine takes --threads=N; `threads` is that N, 0 where none is given.
struct Program {
  std::string_view name;
  const char* path;
  bool agrees;
  std::optional<std::string_view> argument = std::nullopt;
  std::size_t threads = 0;
};

struct Timing {
  std::int64_t min_ns = 0;
  std::int64_t median_ns = 0;
  std::int64_t max_ns = 0;
  long peak_kib = 0;  // the largest peak over the runs
};

// A generated test, written to kTestFile in a temporary directory of its own where the programs
// run; the directory goes once the test has been measured, and stays where a check fails.
struct GeneratedTest {
  velkarin::testkit::Workload workload;
  std::uint64_t seed = 0;
  std::string dir;
  std::uint64_t bytes = 0;  // the size of the text
  // Where the harness solved the test itself: the thresholds taken and the line that the
  // programs that agree must print.
  std::optional<std::int64_t> taken;
  std::optional<std::string> expected;
};

// One workload measured: the test and each program's median and peak, in the order run.
struct Measurement {
  velkarin::testkit::Workload workload;
  std::optional<std::int64_t> taken;
  std::uint64_t bytes = 0;
  struct Result {
    std::string name;
    std::size_t threads = 0;  // the program's --threads, 0 where it was not given
    Timing timing;
  };
  std::vector<Result> results;

  // The timing of the program called `name`, or null where it was not run.
  const Timing* find(std::string_view name) const {
    for (const Result& r : results) {
      if (r.name == name) return &r.timing;
    }
    return nullptr;
  }
};

Timing summarize(std::vector<std::int64_t> wall, const std::vector<long>& peaks) {
  std::sort(wall.begin(), wall.end());
  const std::size_t mid = wall.size() / 2;
  Timing t;
  t.min_ns = wall.front();
  t.median_ns = wall.size() % 2 == 1 ? wall[mid] : (wall[mid - 1] + wall[mid]) / 2;
  t.max_ns = wall.back();
  t.peak_kib = *std::max_element(peaks.begin(), peaks.end());
  return t;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return std::string("was killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  return "ended with wait status " + std::to_string(status);
}

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velkarin-bench.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    die("cannot create a temporary directory " + pattern + ": " + std::strerror(errno));
  }
  return pattern;
}

void write_text(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) die("cannot create " + path + ": " + std::strerror(errno));
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !ok) die("cannot write " + path);
}

std::string label(const velkarin::testkit::Workload& w) {
  return std::string(w.name) + " (n = " + std::to_string(w.n) +
         ", f = " + velkarin::testkit::rate_text(w.f) + ")";
}

// Writes `text`, the test of `w` on `seed`, to a new temporary directory. With `solve`, the
// harness also reads it and runs fast_sweep_outcome on it, for the thresholds taken and the
// expected line.
GeneratedTest write_test(const velkarin::testkit::Workload& w, std::uint64_t seed,
                         const std::string& text, bool solve) {
  GeneratedTest test;
  test.workload = w;
  test.seed = seed;
  test.dir = make_temp_dir();
  test.bytes = text.size();
  write_text(test.dir + "/" + kTestFile, text);
  if (solve) {
    std::fprintf(stderr, "velkarin_bench: %s: counting the thresholds taken\n", label(w).c_str());
    try {
      const velkarin::Test parsed = velkarin::read_test(text, kTestFile);
      const velkarin::SweepOutcome outcome = velkarin::fast_sweep_outcome(parsed);
      test.taken = outcome.taken;
      test.expected = velkarin::result_line(outcome.ans);
    } catch (const velkarin::InputError& e) {
      die(label(w) + ": the generated test is not accepted: " + e.what() + "; it is kept at " +
          test.dir + "/" + kTestFile);
    }
  }
  return test;
}

GeneratedTest generate(const velkarin::testkit::Workload& w, std::uint64_t seed, bool solve) {
  return write_test(w, seed, velkarin::testkit::generate_test(w, seed), solve);
}

std::string strip_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs each of `programs` on the test once to warm up (the file in the page cache, the binary
// loaded; not counted), then `repeats` times, in turns: round r starts with program r mod count
// and goes on in the list's order, so that each goes first as often as the others (two programs
// alternate) and drift in the machine's speed hits them alike. Each counted sample is
// `in_a_row` runs in a row, its time their mean. Every run must exit with status 0, and the
// last of each sample print the line of its program's first run; the programs that agree must
// print one line, the expected one where the harness solved the test. Then the test's directory
// goes, and the result holds each program's least, median and greatest wall time (of a sample)
// and largest peak.
Measurement measure(Launcher& launcher, const GeneratedTest& test,
                    std::span<const Program> programs, int repeats, int in_a_row = 1) {
  const std::string where = "; the test is kept at " + test.dir + "/" + kTestFile;
  const std::string name = label(test.workload);
  struct Runs {
    std::vector<std::int64_t> wall;
    std::vector<long> peaks;
    std::string first_line;
  };
  std::vector<Runs> runs(programs.size());
  const std::size_t count = programs.size();
  for (int r = -1; r < repeats; ++r) {
    for (std::size_t k = 0; k < count; ++k) {
      const bool warm_up = r < 0;
      const std::size_t i = warm_up ? k : (k + static_cast<std::size_t>(r)) % count;
      const Program& p = programs[i];
      Runs& runs_of_p = runs[i];
      if (warm_up) {
        std::fprintf(stderr, "velkarin_bench: %s: %.*s, warm-up run\n", name.c_str(),
                     static_cast<int>(p.name.size()), p.name.data());
      } else {
        std::fprintf(stderr, "velkarin_bench: %s: %.*s, run %d of %d\n", name.c_str(),
                     static_cast<int>(p.name.size()), p.name.data(), r + 1, repeats);
      }
      const int runs_now = warm_up ? 1 : in_a_row;
      const Reply rep = launcher.run(p.path, p.argument, test.dir, runs_now);
      const std::string line = velkarin::testkit::read_file(test.dir + "/" + kOutputFile);
      if (!WIFEXITED(rep.status) || WEXITSTATUS(rep.status) != 0) {
        die(name + ": the " + std::string(p.name) + " program " + p.path + " " +
            describe_status(rep.status) + where);
      }
      if (warm_up) {
        runs_of_p.first_line = line;
        continue;
      }
      if (line != runs_of_p.first_line) {
        die(name + ": the " + std::string(p.name) + " program printed \"" +
            strip_line_end(runs_of_p.first_line) + "\" and then \"" + strip_line_end(line) +
            "\" on the same test" + where);
      }
      runs_of_p.wall.push_back(rep.wall_ns / runs_now);
      runs_of_p.peaks.push_back(rep.maxrss_kib);
    }
  }

  const std::string mismatch = "MISMATCH on " + name + ", seed " + std::to_string(test.seed);
  std::optional<std::size_t> first_agreeing;
  for (std::size_t i = 0; i < count; ++i) {
    if (!programs[i].agrees) continue;
    if (!first_agreeing) {
      first_agreeing = i;
    } else if (runs[i].first_line != runs[*first_agreeing].first_line) {
      die(mismatch + ": the " + std::string(programs[*first_agreeing].name) + " printed \"" +
          strip_line_end(runs[*first_agreeing].first_line) + "\", the " +
          std::string(programs[i].name) + " printed \"" + strip_line_end(runs[i].first_line) +
          "\"" + where);
    }
  }
  if (first_agreeing && test.expected && runs[*first_agreeing].first_line != *test.expected) {
    die(mismatch + ": the " + std::string(programs[*first_agreeing].name) + " printed \"" +
        strip_line_end(runs[*first_agreeing].first_line) +
        "\", fast_sweep_outcome in the harness gives \"" + strip_line_end(*test.expected) + "\"" +
        where);
  }

  std::error_code ec;
  std::filesystem::remove_all(test.dir, ec);
  Measurement m;
  m.workload = test.workload;
  m.taken = test.taken;
  m.bytes = test.bytes;
  for (std::size_t i = 0; i < count; ++i) {
    m.results.push_back({std::string(programs[i].name), programs[i].threads,
                         summarize(runs[i].wall, runs[i].peaks)});
  }
  return m;
}

// The programs of each mode, in the order a round runs them. The engine against the reference,
// and alone as the work grows, on one thread: --threads compares thread counts.
constexpr Program kComparisonPrograms[] = {
    {"reference", kReferenceBinary, true},
    {"engine", kEngineBinary, true, "--threads=1", 1},
};
constexpr Program kEngineAlone[] = {
    {"engine", kEngineBinary, true, "--threads=1", 1},
};
constexpr Program kReadingPrograms[] = {
    {"plain loop", kPlainReadBinary, false},
    {"reader", kReaderOnlyBinary, true},
    {"reader on from_chars", kReaderFromCharsBinary, true},
    {"program", kEngineBinary, false},
    {"program on 1 thread", kEngineBinary, false, "--threads=1", 1},
};

// The programs of --threads: the engine on one thread, and as a user runs it, with no options
// (its threads are then the cores, as it counts them).
const Program kThreadPrograms[] = {
    {"engine --threads=1", kEngineBinary, true, "--threads=1", 1},
    {"engine", kEngineBinary, true, std::nullopt, velkarin::usable_cores()},
};

// The programs of --tiny: the reference, the engine on one thread, and the engine as a user runs
// it; with --baseline, another build of the program after them, with no options.
const Program kTinyPrograms[] = {
    {"reference", kReferenceBinary, true},
    {"engine --threads=1", kEngineBinary, true, "--threads=1", 1},
    {"engine", kEngineBinary, true, std::nullopt, velkarin::usable_cores()},
};

// The programs of --many: as --threads; with --baseline, another build after them, on one thread
// and with no options.
// The rows are the many-items workloads (many_items_workloads()), or those named.

// The tests of --tiny, whose runs take about a millisecond, most of it the start and the end of
// the process: the bundled example, and 100 real values at f = 60. Each sample is this many
// runs in a row.
constexpr const char* kExampleFile = VELKARIN_SOURCE_DIR "/examples/velkarin.19.in";
constexpr std::int64_t kTinyValues = 100;
constexpr double kTinyRate = 60.0;
constexpr int kTinyRunsInARow = 100;

// The clustered family of --threads: values within a relative width of each other, from 10^-6
// to 10^-2, few and many of them, at small rates.
std::vector<velkarin::testkit::Workload> clustered_family() {
  const std::span<const velkarin::testkit::Workload> widths =
      velkarin::testkit::clustered_width_workloads();
  return {widths.begin(), widths.end()};
}

// The default workloads of --threads: every family the harness knows, the clustered one among
// them, and two tests of about 10^9 thresholds each over many items, so that the engine splits
// the sweep among its threads.
std::vector<velkarin::testkit::Workload> thread_workloads() {
  std::vector<velkarin::testkit::Workload> all;
  for (const auto list : {velkarin::testkit::workloads(), velkarin::testkit::few_items_workloads(),
                          velkarin::testkit::coinciding_workloads(),
                          velkarin::testkit::clustered_width_workloads()}) {
    all.insert(all.end(), list.begin(), list.end());
  }
  all.push_back(*velkarin::testkit::find_workload("few-long", 100002, 200.0));
  all.push_back(*velkarin::testkit::find_workload("dense-real", std::nullopt, 2000.0));
  return all;
}

// ---------------------------------------------------------------------------------------------

void print_usage() {
  std::printf(
      "usage: velkarin_bench [--repeats R] [--seed S] [--json FILE] [WORKLOAD...]\n"
      "       velkarin_bench --scaling [--with-reference] [--repeats R] [--seed S] [--json FILE]\n"
      "       velkarin_bench --reader [--repeats R] [--seed S] [--json FILE]\n"
      "       velkarin_bench --threads [--repeats R] [--seed S] [--json FILE] [WORKLOAD...]\n"
      "       velkarin_bench --tiny [--baseline PROGRAM] [--repeats R] [--seed S] [--json FILE]\n"
      "       velkarin_bench --many [--baseline PROGRAM] [--repeats R] [--seed S] [--json FILE]\n"
      "                      [WORKLOAD...]\n"
      "\n"
      "Runs %s (the engine) and\n"
      "%s (the reference)\n"
      "side by side on generated tests and prints a Markdown table: median wall time over R\n"
      "alternating runs of each, peak resident memory (ru_maxrss), and the thresholds taken.\n"
      "Every run must print the same line, or the harness stops with exit status 1.\n"
      "\n"
      "options:\n"
      "  --repeats R        runs of each program per test (default %d)\n"
      "  --seed S           seed of the generated tests (default %llu)\n"
      "  --scaling          dense-real at f = 60, 120 and 240, and few-100 at f = 100, 1000 and\n"
      "                     10000: the engine's time per threshold\n"
      "  --with-reference   with --scaling, run the reference too (slow at f = 240)\n"
      "  --reader           10^7 values: the program, its reader alone, that reader on\n"
      "                     std::from_chars alone, and a plain loop that reads 1 MiB chunks and\n"
      "                     parses every token with std::from_chars\n"
      "  --threads          the engine alone with --threads=1 and with no options (the %zu\n"
      "                     cores), and the ratio of the two, on every workload listed below,\n"
      "                     few-long at n = 100002, f = 200 and dense-real at f = 2000 (about\n"
      "                     10^9 thresholds each), or on the workloads named\n"
      "  --tiny             the bundled example and 100 real values at f = 60, each sample %d\n"
      "                     runs in a row: the reference, the engine with --threads=1 and with\n"
      "                     no options\n"
      "  --many             many items with many thresholds each (the many-E-F and many-int-E-F\n"
      "                     workloads, or those named): the engine with --threads=1 and with no\n"
      "                     options, and the time of each per threshold\n"
      "  --baseline PROGRAM with --tiny, also PROGRAM (another build of velkarin_60), with no\n"
      "                     options, beside the engine; with --many, PROGRAM --threads=1 and\n"
      "                     PROGRAM with no options\n"
      "  --json FILE        also write the measurements to FILE as JSON\n"
      "  --help             this text\n"
      "\n"
      "workloads (default: the first five; 'few' runs the few-items family, 'coinciding' the\n"
      "family where thresholds coincide or values cluster, 'widths' the clustered family):\n",
      kEngineBinary, kReferenceBinary, kDefaultRepeats,
      static_cast<unsigned long long>(kDefaultSeed), cores(), kTinyRunsInARow);
  for (const velkarin::testkit::Workload& w : velkarin::testkit::all_workloads()) {
    std::printf("  %-16.*s n = %lld, f = %s, %.*s\n", static_cast<int>(w.name.size()),
                w.name.data(), static_cast<long long>(w.n),
                velkarin::testkit::rate_text(w.f).c_str(), static_cast<int>(w.values.size()),
                w.values.data());
  }
}

template <class T>
bool parse_whole(std::string_view text, T& out) {
  const char* const end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out);
  return r.ec == std::errc() && r.ptr == end && !text.empty();
}

struct Options {
  int repeats = kDefaultRepeats;
  std::uint64_t seed = kDefaultSeed;
  bool scaling = false;
  bool with_reference = false;
  bool reader = false;
  bool threads = false;
  bool tiny = false;
  bool many = false;
  std::string baseline;   // --tiny --baseline: another build run beside the engine; empty: none
  std::string json_path;  // empty: no JSON
  std::vector<velkarin::testkit::Workload> workloads;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_usage();
      std::exit(0);
    }
    if (arg == "--repeats" || arg == "--seed") {
      if (i + 1 >= argc) usage_error("option " + std::string(arg) + " needs a value");
      const std::string_view value = argv[++i];
      if (arg == "--repeats") {
        if (!parse_whole(value, o.repeats) || o.repeats < 1 || o.repeats > 1000) {
          usage_error("--repeats expects a whole number from 1 to 1000, found '" +
                      std::string(value) + "'");
        }
      } else if (!parse_whole(value, o.seed)) {
        usage_error("--seed expects a whole number from 0 to 18446744073709551615, found '" +
                    std::string(value) + "'");
      }
    } else if (arg == "--json") {
      if (i + 1 >= argc) usage_error("option --json needs a file name");
      o.json_path = argv[++i];
    } else if (arg == "--scaling") {
      o.scaling = true;
    } else if (arg == "--with-reference") {
      o.with_reference = true;
    } else if (arg == "--reader") {
      o.reader = true;
    } else if (arg == "--threads") {
      o.threads = true;
    } else if (arg == "--tiny") {
      o.tiny = true;
    } else if (arg == "--many") {
      o.many = true;
    } else if (arg == "--baseline") {
      if (i + 1 >= argc) usage_error("option --baseline needs a program");
      o.baseline = argv[++i];
      if (o.baseline.empty()) usage_error("option --baseline needs a program");
    } else if (arg.size() > 1 && arg[0] == '-') {
      usage_error("unknown option '" + std::string(arg) + "'");
    } else if (arg == "few") {  // the few-items family
      o.workloads.insert(o.workloads.end(), velkarin::testkit::few_items_workloads().begin(),
                         velkarin::testkit::few_items_workloads().end());
    } else if (arg == "coinciding") {  // coinciding thresholds and clustered values
      o.workloads.insert(o.workloads.end(), velkarin::testkit::coinciding_workloads().begin(),
                         velkarin::testkit::coinciding_workloads().end());
    } else if (arg == "widths") {  // clustered values at relative widths 10^-6 to 10^-2
      const std::vector<velkarin::testkit::Workload> family = clustered_family();
      o.workloads.insert(o.workloads.end(), family.begin(), family.end());
    } else if (const auto w = velkarin::testkit::find_workload(arg)) {
      o.workloads.push_back(*w);
    } else {
      std::string names;
      for (const velkarin::testkit::Workload& known : velkarin::testkit::workloads()) {
        names += names.empty() ? "" : ", ";
        names += known.name;
      }
      usage_error("unknown workload '" + std::string(arg) + "' (known: " + names + ")");
    }
  }
  if (o.scaling && !o.workloads.empty()) {
    usage_error("--scaling runs dense-real and few-100 only and takes no workload names");
  }
  if (o.reader && (o.scaling || o.with_reference || !o.workloads.empty())) {
    usage_error("--reader runs its own tests and goes with --repeats, --seed and --json only");
  }
  if (o.threads && (o.scaling || o.reader || o.with_reference)) {
    usage_error(
        "--threads runs the engine alone and goes with --repeats, --seed, --json and "
        "workload names only");
  }
  if (o.tiny && (o.scaling || o.reader || o.threads || o.with_reference || !o.workloads.empty())) {
    usage_error(
        "--tiny runs its own tests and goes with --baseline, --repeats, --seed and --json only");
  }
  if (o.many && (o.scaling || o.reader || o.threads || o.tiny || o.with_reference)) {
    usage_error(
        "--many runs the engine alone and goes with --baseline, --repeats, --seed, --json and "
        "workload names only");
  }
  if (!o.baseline.empty() && !o.tiny && !o.many) {
    usage_error("--baseline goes with --tiny or --many");
  }
  if (o.with_reference && !o.scaling) {
    usage_error("--with-reference goes with --scaling (the main table always runs both)");
  }
  if (o.threads && o.workloads.empty()) {
    o.workloads = thread_workloads();
  } else if (o.many && o.workloads.empty()) {
    o.workloads.assign(velkarin::testkit::many_items_workloads().begin(),
                       velkarin::testkit::many_items_workloads().end());
  } else if (!o.scaling && !o.reader && !o.tiny && o.workloads.empty()) {
    o.workloads.assign(velkarin::testkit::workloads().begin(),
                       velkarin::testkit::workloads().end());
  }
  return o;
}

// ---------------------------------------------------------------------------------------------
// Tables and JSON.

// What a run of the harness measured, as its tables and its JSON name it.
enum class Mode { kComparison, kScaling, kReader, kThreads, kTiny, kMany };

Mode mode_of(const Options& o) {
  if (o.tiny) return Mode::kTiny;
  if (o.many) return Mode::kMany;
  if (o.reader) return Mode::kReader;
  if (o.scaling) return Mode::kScaling;
  return o.threads ? Mode::kThreads : Mode::kComparison;
}

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::kComparison:
      return "comparison";
    case Mode::kScaling:
      return "scaling";
    case Mode::kReader:
      return "reader";
    case Mode::kThreads:
      return "threads";
    case Mode::kTiny:
      return "tiny";
    case Mode::kMany:
      return "many";
  }
  return "comparison";
}

// The timing of a program that every record of its mode has.
const Timing& timing_of(const Measurement& m, std::string_view name) {
  const Timing* t = m.find(name);
  if (t == nullptr) die(label(m.workload) + ": no timing of the " + std::string(name));
  return *t;
}

std::string format_taken(const std::optional<std::int64_t>& taken) {
  return taken ? format_count(*taken) : "–";
}

// a's median over b's, as a ratio.
std::string time_ratio(const Timing& a, const Timing& b) {
  return format_ratio(static_cast<double>(a.median_ns) /
                      static_cast<double>(std::max<std::int64_t>(b.median_ns, 1)));
}

void print_comparison(const std::vector<Measurement>& ms, const Options& o) {
  std::printf(
      "Seed %llu; wall time is the median of %d alternating run%s of each program; peak is "
      "ru_maxrss; %zu cores.\n\n",
      static_cast<unsigned long long>(o.seed), o.repeats, o.repeats == 1 ? "" : "s", cores());
  std::vector<std::vector<std::string>> rows;
  for (const Measurement& m : ms) {
    const Timing& ref = timing_of(m, "reference");
    const Timing& engine = timing_of(m, "engine");
    rows.push_back({std::string(m.workload.name), format_count(m.workload.n),
                    velkarin::testkit::rate_text(m.workload.f), format_taken(m.taken),
                    format_time(ref.median_ns), format_time(engine.median_ns),
                    time_ratio(ref, engine), format_mib(ref.peak_kib), format_mib(engine.peak_kib),
                    format_ratio(static_cast<double>(ref.peak_kib) /
                                 static_cast<double>(std::max(engine.peak_kib, 1L)))});
  }
  print_table({"workload", "n", "f", "thresholds taken", "reference time", "engine time",
               "ratio (reference/engine)", "reference peak MiB", "engine peak MiB", "memory ratio"},
              rows);
}

void print_scaling(const std::vector<Measurement>& ms, const Options& o) {
  std::printf("Seed %llu; wall time is the median of %d run%s%s; peak is ru_maxrss; %zu cores.\n\n",
              static_cast<unsigned long long>(o.seed), o.repeats, o.repeats == 1 ? "" : "s",
              o.with_reference ? " of each program, alternating" : "", cores());
  std::vector<std::vector<std::string>> rows;
  for (const Measurement& m : ms) {
    const Timing& engine = timing_of(m, "engine");
    const std::int64_t taken = m.taken.value_or(0);
    std::vector<std::string> row = {std::string(m.workload.name),
                                    format_count(m.workload.n),
                                    velkarin::testkit::rate_text(m.workload.f),
                                    format_taken(m.taken),
                                    format_time(engine.median_ns),
                                    format_ns_per(engine.median_ns, taken),
                                    format_mib(engine.peak_kib)};
    if (o.with_reference) {
      const Timing& ref = timing_of(m, "reference");
      row.push_back(format_time(ref.median_ns));
      row.push_back(format_ns_per(ref.median_ns, taken));
      row.push_back(time_ratio(ref, engine));
    }
    rows.push_back(std::move(row));
  }
  std::vector<std::string> header = {"workload",         "n",           "f",
                                     "thresholds taken", "engine time", "engine ns/threshold",
                                     "engine peak MiB"};
  if (o.with_reference) {
    header.insert(header.end(),
                  {"reference time", "reference ns/threshold", "ratio (reference/engine)"});
  }
  print_table(header, rows);
}

void print_reading(const std::vector<Measurement>& ms, const Options& o) {
  std::printf(
      "Seed %llu; wall time is the median of %d run%s of each program, in turns; peak is "
      "ru_maxrss, in MiB; %zu cores.\n\n",
      static_cast<unsigned long long>(o.seed), o.repeats, o.repeats == 1 ? "" : "s", cores());
  std::vector<std::vector<std::string>> rows;
  for (const Measurement& m : ms) {
    const Timing& plain = timing_of(m, "plain loop");
    const Timing& reader = timing_of(m, "reader");
    const Timing& from_chars = timing_of(m, "reader on from_chars");
    const Timing& program = timing_of(m, "program");
    const Timing& one = timing_of(m, "program on 1 thread");
    rows.push_back(
        {std::string(m.workload.name), format_count(m.workload.n),
         velkarin::testkit::rate_text(m.workload.f), format_mib(static_cast<long>(m.bytes / 1024)),
         format_time(plain.median_ns), format_time(reader.median_ns),
         format_time(from_chars.median_ns), format_time(program.median_ns),
         format_time(one.median_ns), time_ratio(reader, plain), time_ratio(from_chars, reader),
         time_ratio(program, plain), time_ratio(one, plain), format_mib(plain.peak_kib),
         format_mib(reader.peak_kib), format_mib(program.peak_kib), format_mib(one.peak_kib)});
  }
  print_table(
      {"workload", "n", "f", "text MiB", "plain loop", "reader", "reader on from_chars", "program",
       "program, 1 thread", "reader/plain", "from_chars/fast path", "program/plain",
       "1 thread/plain", "plain peak", "reader peak", "program peak", "1 thread peak"},
      rows);
}

// One row per workload: the engine on one thread and with no options, and the ratio of the
// second's median to the first's (below 1: the default is faster); then the worst ratio.
void print_threads(const std::vector<Measurement>& ms, const Options& o) {
  std::printf(
      "Seed %llu; wall time is the median of %d alternating run%s of each; peak is ru_maxrss; the "
      "default runs on the %zu cores.\n\n",
      static_cast<unsigned long long>(o.seed), o.repeats, o.repeats == 1 ? "" : "s", cores());
  std::vector<std::vector<std::string>> rows;
  double worst = 0.0;
  std::string worst_name;
  for (const Measurement& m : ms) {
    const Timing* one = m.find("engine --threads=1");
    const Timing* all = m.find("engine");
    if (one == nullptr || all == nullptr) die(label(m.workload) + ": no timing on 1 thread");
    const double ratio = static_cast<double>(all->median_ns) /
                         static_cast<double>(std::max<std::int64_t>(1, one->median_ns));
    if (ratio > worst) {
      worst = ratio;
      worst_name = label(m.workload);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ratio);
    rows.push_back({std::string(m.workload.name), format_count(m.workload.n),
                    velkarin::testkit::rate_text(m.workload.f), format_taken(m.taken),
                    format_time(one->median_ns), format_time(all->median_ns), text,
                    format_mib(one->peak_kib), format_mib(all->peak_kib)});
  }
  print_table({"workload", "n", "f", "thresholds taken", "1 thread", "default",
               "default / 1 thread", "1 thread peak MiB", "default peak MiB"},
              rows);
  if (!worst_name.empty()) std::printf("\nWorst ratio: %.2f, on %s.\n", worst, worst_name.c_str());
}

// Nanoseconds a threshold: a time over the thresholds taken, or "-" where there are none.
std::string per_threshold(std::int64_t ns, const std::optional<std::int64_t>& taken) {
  if (!taken || *taken <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / static_cast<double>(*taken));
  return text;
}

// One row per test of many items: the engine on one thread and with no options, each also per
// threshold, and the second against the first; with a baseline, the baseline on one thread and
// the engine's one thread against it, then the baseline with no options and the engine's default
// against it (below 1: the engine is faster).
void print_many(const std::vector<Measurement>& ms, const Options& o) {
  std::printf(
      "Seed %llu; wall time is the median of %d alternating run%s of each; ns / threshold is that "
      "time over the thresholds taken; the default runs on the %zu cores.\n\n",
      static_cast<unsigned long long>(o.seed), o.repeats, o.repeats == 1 ? "" : "s", cores());
  const bool with_baseline = !o.baseline.empty();
  std::vector<std::vector<std::string>> rows;
  for (const Measurement& m : ms) {
    const Timing* one = m.find("engine --threads=1");
    const Timing* all = m.find("engine");
    if (one == nullptr || all == nullptr) die(label(m.workload) + ": no timing of the engine");
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f",
                  static_cast<double>(all->median_ns) /
                      static_cast<double>(std::max<std::int64_t>(1, one->median_ns)));
    std::vector<std::string> row = {std::string(m.workload.name),
                                    format_count(m.workload.n),
                                    velkarin::testkit::rate_text(m.workload.f),
                                    format_taken(m.taken),
                                    format_time(one->median_ns),
                                    per_threshold(one->median_ns, m.taken),
                                    format_time(all->median_ns),
                                    per_threshold(all->median_ns, m.taken),
                                    ratio};
    if (with_baseline) {
      const Timing* base = m.find("baseline --threads=1");
      const Timing* base_all = m.find("baseline");
      if (base == nullptr || base_all == nullptr) {
        die(label(m.workload) + ": no timing of the baseline");
      }
      char against[32];
      std::snprintf(against, sizeof against, "%.2f",
                    static_cast<double>(one->median_ns) /
                        static_cast<double>(std::max<std::int64_t>(1, base->median_ns)));
      char against_all[32];
      std::snprintf(against_all, sizeof against_all, "%.2f",
                    static_cast<double>(all->median_ns) /
                        static_cast<double>(std::max<std::int64_t>(1, base_all->median_ns)));
      row.push_back(format_time(base->median_ns));
      row.push_back(against);
      row.push_back(format_time(base_all->median_ns));
      row.push_back(against_all);
    }
    rows.push_back(std::move(row));
  }
  std::vector<std::string> header = {"workload",
                                     "n",
                                     "f",
                                     "thresholds taken",
                                     "1 thread",
                                     "ns / threshold",
                                     "default",
                                     "ns / threshold, default",
                                     "default / 1 thread"};
  if (with_baseline) {
    header.push_back("baseline, 1 thread");
    header.push_back("1 thread / baseline");
    header.push_back("baseline, default");
    header.push_back("default / baseline default");
  }
  print_table(header, rows);
}

// One row per tiny test: the reference, the engine on one thread and with no options, the last
// against the first two, and with a baseline, the baseline and the engine against it (below 1:
// the engine is faster). Each time is the median over the samples of a run's mean time in a
// sample.
void print_tiny(const std::vector<Measurement>& ms, const Options& o) {
  std::printf(
      "Seed %llu; wall time is the median of %d samples, each the mean of %d runs in a row of one "
      "program, the programs in turns; peak is ru_maxrss; the default runs on the %zu cores.\n\n",
      static_cast<unsigned long long>(o.seed), o.repeats, kTinyRunsInARow, cores());
  const bool with_baseline = !o.baseline.empty();
  std::vector<std::vector<std::string>> rows;
  for (const Measurement& m : ms) {
    const Timing& ref = timing_of(m, "reference");
    const Timing& one = timing_of(m, "engine --threads=1");
    const Timing& engine = timing_of(m, "engine");
    std::vector<std::string> row = {std::string(m.workload.name),
                                    format_count(m.workload.n),
                                    velkarin::testkit::rate_text(m.workload.f),
                                    format_taken(m.taken),
                                    format_time(ref.median_ns),
                                    format_time(one.median_ns),
                                    format_time(engine.median_ns),
                                    time_ratio(engine, ref),
                                    time_ratio(engine, one),
                                    format_mib(engine.peak_kib)};
    if (with_baseline) {
      const Timing& base = timing_of(m, "baseline");
      row.push_back(format_time(base.median_ns));
      row.push_back(time_ratio(engine, base));
      row.push_back(format_mib(base.peak_kib));
    }
    rows.push_back(std::move(row));
  }
  std::vector<std::string> header = {"test",
                                     "n",
                                     "f",
                                     "thresholds taken",
                                     "reference",
                                     "engine, 1 thread",
                                     "engine",
                                     "engine / reference",
                                     "engine / 1 thread",
                                     "engine peak MiB"};
  if (with_baseline)
    header.insert(header.end(), {"baseline", "engine / baseline", "baseline peak MiB"});
  print_table(header, rows);
}

// Where the figures come from: the commit of the source tree the harness was built from (with
// "-dirty" where it has changes), the compiler that built it, and the processor it runs on.
#ifdef __clang__
constexpr const char* kCompiler = "clang++ " __clang_version__;
#else
constexpr const char* kCompiler = "g++ " __VERSION__;
#endif

std::string first_line_of(const char* command) {
  std::string out;
  if (std::FILE* pipe = popen(command, "r")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, pipe) != nullptr) out = buf;
    pclose(pipe);
  }
  return strip_line_end(out);
}

std::string commit() {
  const std::string c = first_line_of("git -C '" VELKARIN_SOURCE_DIR
                                      "' describe --always --dirty --abbrev=12 2>/dev/null");
  return c.empty() ? "unknown" : c;
}

std::string cpu_model() {
  std::string info;
  try {
    info = velkarin::testkit::read_file("/proc/cpuinfo");
  } catch (const std::exception&) {
    return "unknown";
  }
  const std::size_t at = info.find("model name");
  if (at == std::string::npos) return "unknown";
  const std::size_t colon = info.find(':', at);
  const std::size_t end = info.find('\n', at);
  if (colon == std::string::npos || colon > end) return "unknown";
  return info.substr(colon + 2, end - colon - 2);
}

// A JSON string: quoted, with quotes, backslashes and control characters escaped.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + '"';
}

// The measurements of every mode in one form: the mode (which table they make), the seed and the
// runs per program, then one record per workload, in the order run, with the workload's fields
// (thresholds_taken null where the harness did not solve the test, as in the reading rows;
// text_bytes the size of the generated test) and the core count, and for each program run on it,
// in the order of a round, its median wall time in nanoseconds and its largest peak in KiB, and
// where it was given --threads=N, N (in the threads mode the engine with no options, named
// "engine", carries the cores it runs on):
//
//   {"mode": "comparison", "seed": 1, "repeats": 3, "records": [
//     {"workload": "ties", "n": 50000, "f": 8, "thresholds_taken": 7904499, "text_bytes": 286715,
//      "cores": 15, "programs": [{"name": "reference", "median_ns": 1992569681, "peak_kib": 4456},
//                                {"name": "engine", "median_ns": 5919061, "peak_kib": 1808}]}]}
//
//   ... "programs": [{"name": "engine --threads=1", "threads": 1, "median_ns": ..., ...},
//                    {"name": "engine", "threads": 15, "median_ns": ..., ...}]
//
// The tiny mode adds "runs_in_a_row" after "repeats", the runs of a sample, whose times are the
// means of a run in a sample; with --baseline, "baseline", the program's path, and among the
// programs one named "baseline".
void write_json(const std::string& path, const std::vector<Measurement>& ms, const Options& o) {
  std::string out =
      "{\n  \"mode\": " + json_string(mode_name(mode_of(o))) +
      ",\n  \"commit\": " + json_string(commit()) + ",\n  \"compiler\": " + json_string(kCompiler) +
      ",\n  \"cpu\": " + json_string(cpu_model()) + ",\n  \"cores\": " + std::to_string(cores()) +
      ",\n  \"seed\": " + std::to_string(o.seed) +
      ",\n  \"repeats\": " + std::to_string(o.repeats) +
      (o.tiny ? ",\n  \"runs_in_a_row\": " + std::to_string(kTinyRunsInARow) : "") +
      (o.baseline.empty() ? "" : ",\n  \"baseline\": " + json_string(o.baseline)) +
      ",\n  \"records\": [";
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const Measurement& m = ms[i];
    out += std::string(i == 0 ? "" : ",") + "\n    {\"workload\": " + json_string(m.workload.name) +
           ", \"n\": " + std::to_string(m.workload.n) +
           ", \"f\": " + velkarin::testkit::rate_text(m.workload.f) +
           ", \"thresholds_taken\": " + (m.taken ? std::to_string(*m.taken) : "null") +
           ", \"text_bytes\": " + std::to_string(m.bytes) +
           ", \"cores\": " + std::to_string(cores()) + ", \"programs\": [";
    for (std::size_t k = 0; k < m.results.size(); ++k) {
      const Measurement::Result& r = m.results[k];
      out += std::string(k == 0 ? "" : ", ") + "{\"name\": " + json_string(r.name) +
             (r.threads != 0 ? ", \"threads\": " + std::to_string(r.threads) : "") +
             ", \"min_ns\": " + std::to_string(r.timing.min_ns) +
             ", \"median_ns\": " + std::to_string(r.timing.median_ns) +
             ", \"max_ns\": " + std::to_string(r.timing.max_ns) +
             ", \"peak_kib\": " + std::to_string(r.timing.peak_kib) + "}";
    }
    out += "]}";
  }
  out += "\n  ]\n}\n";
  write_text(path, out);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  Launcher launcher;  // before the tests are generated, so that it stays small
  try {
    std::printf("Commit %s, built with %s, on %s (%zu cores).\n\n", commit().c_str(), kCompiler,
                cpu_model().c_str(), cores());
    std::vector<Measurement> ms;
    const auto run = [&](const velkarin::testkit::Workload& w, std::span<const Program> programs,
                         bool solve) {
      const GeneratedTest test = generate(w, options.seed, solve);
      ms.push_back(measure(launcher, test, programs, options.repeats));
    };
    switch (mode_of(options)) {
      case Mode::kReader:
        run(*velkarin::testkit::find_workload("dense-int", kReadingValues, kReadingRate),
            kReadingPrograms, false);
        for (const double f : kReadingRealRates) {
          run(*velkarin::testkit::find_workload("dense-real", kReadingValues, f), kReadingPrograms,
              false);
        }
        print_reading(ms, options);
        break;
      case Mode::kScaling: {
        const std::span<const Program> programs =
            options.with_reference ? std::span<const Program>(kComparisonPrograms)
                                   : std::span<const Program>(kEngineAlone);
        for (const double f : kScalingRates) {
          run(*velkarin::testkit::find_workload("dense-real", std::nullopt, f), programs, true);
        }
        for (const double f : kFewScalingRates) {
          run(*velkarin::testkit::find_workload("few-100", std::nullopt, f), programs, true);
        }
        print_scaling(ms, options);
        break;
      }
      case Mode::kComparison:
        for (const velkarin::testkit::Workload& w : options.workloads) {
          run(w, kComparisonPrograms, true);
        }
        print_comparison(ms, options);
        break;
      case Mode::kThreads: {
        for (const velkarin::testkit::Workload& w : options.workloads) {
          run(w, kThreadPrograms, true);
        }
        print_threads(ms, options);
        break;
      }
      case Mode::kMany: {
        std::vector<Program> programs(std::begin(kThreadPrograms), std::end(kThreadPrograms));
        if (!options.baseline.empty()) {
          programs.push_back(
              {"baseline --threads=1", options.baseline.c_str(), true, "--threads=1", 1});
          programs.push_back(
              {"baseline", options.baseline.c_str(), true, std::nullopt, velkarin::usable_cores()});
        }
        for (const velkarin::testkit::Workload& w : options.workloads) run(w, programs, true);
        print_many(ms, options);
        break;
      }
      case Mode::kTiny: {
        std::vector<Program> programs(std::begin(kTinyPrograms), std::end(kTinyPrograms));
        if (!options.baseline.empty()) {
          programs.push_back({"baseline", options.baseline.c_str(), true});
        }
        // The bundled example as it stands in the source tree, its n and f as it states them.
        const std::string example = velkarin::testkit::read_file(kExampleFile);
        const velkarin::Test parsed = velkarin::read_test(example, kTestFile);
        const velkarin::testkit::Workload example_workload{
            "example", parsed.n, parsed.f, velkarin::testkit::ValueDraw::kDenseInt,
            "the bundled example, examples/velkarin.19.in"};
        const GeneratedTest tests[] = {
            write_test(example_workload, options.seed, example, true),
            generate(*velkarin::testkit::find_workload("dense-real", kTinyValues, kTinyRate),
                     options.seed, true)};
        for (const GeneratedTest& test : tests) {
          ms.push_back(measure(launcher, test, programs, options.repeats, kTinyRunsInARow));
        }
        print_tiny(ms, options);
        break;
      }
    }
    if (!options.json_path.empty()) write_json(options.json_path, ms, options);
  } catch (const std::exception& e) {
    die(e.what());
  }
  return 0;
}
