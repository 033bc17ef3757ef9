// velkarin_bench: the program on the fast engine against the program on the reference sweep.
//
// For each workload the harness generates the test with a fixed seed into a temporary directory
// and runs both programs there as child processes, alternating, R times each. It reports the
// median wall time and the peak resident memory (ru_maxrss from wait4) of each, checks that all
// runs printed the same line, and prints a Markdown table. The thresholds taken come from
// fast_sweep_outcome, run inside the harness on the parsed test. With --json FILE it also writes
// the measurements as JSON, one record per workload run, for tools/plot_bench.py (with --reader,
// one record per reading workload, with a time and a peak for each of the programs it runs).
//
// The children are started by a launcher process that is forked before the harness allocates
// anything: a forked child's ru_maxrss includes what its parent had resident at the fork, so a
// launcher of a few hundred kilobytes keeps the measured peak the program's own.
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/generator.hpp"
#include "testkit/read_file.hpp"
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
// its first threshold, so that the program's time is reading and grouping.
constexpr std::int64_t kReadingValues = 10000000;
constexpr double kReadingRate = 1e-4;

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

struct Request {
  char program[4096];
  char dir[4096];
};

struct Reply {
  int status = 0;       // as wait4 gives it
  int error = 0;        // errno of a failed fork or wait4, else 0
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

// The launcher's loop: one request in, one child, one reply out, until the harness closes.
[[noreturn]] void serve(int in, int out) {
  Request req{};
  while (read_full(in, &req, sizeof req)) {
    Reply rep;
    const std::int64_t start = now_ns();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(req.dir) != 0) {
        std::fprintf(stderr, "velkarin_bench: cannot enter %s: %s\n", req.dir,
                     std::strerror(errno));
        _exit(126);
      }
      const int fd = open(kOutputFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "velkarin_bench: cannot open %s/%s: %s\n", req.dir, kOutputFile,
                     std::strerror(errno));
        _exit(126);
      }
      close(fd);
      char* const argv[] = {req.program, nullptr};
      execv(req.program, argv);
      std::fprintf(stderr, "velkarin_bench: cannot run %s: %s\n", req.program,
                   std::strerror(errno));
      _exit(127);
    }
    if (pid < 0) {
      rep.error = errno;
    } else {
      rusage ru{};
      pid_t got = 0;
      while ((got = wait4(pid, &rep.status, 0, &ru)) < 0 && errno == EINTR) {
      }
      rep.wall_ns = now_ns() - start;
      if (got < 0) {
        rep.error = errno;
      } else {
        rep.maxrss_kib = ru.ru_maxrss;
      }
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

  Reply run(const std::string& program, const std::string& dir) {
    Request req{};
    if (program.size() >= sizeof req.program || dir.size() >= sizeof req.dir) {
      die("path too long: " + program + " in " + dir);
    }
    std::memcpy(req.program, program.c_str(), program.size() + 1);
    std::memcpy(req.dir, dir.c_str(), dir.size() + 1);
    Reply rep;
    if (!write_full(to_, &req, sizeof req) || !read_full(from_, &rep, sizeof rep)) {
      die("the launcher process has gone");
    }
    if (rep.error != 0) die(std::string("cannot run ") + program + ": " + std::strerror(rep.error));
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

// The cores this machine offers to threads, as the programs see them (0 where unknown).
unsigned cores() {
  return std::thread::hardware_concurrency();
}

// ---------------------------------------------------------------------------------------------
// Measuring.

struct Timing {
  std::int64_t median_ns = 0;
  long peak_kib = 0;  // the largest peak over the runs
};

struct Measurement {
  velkarin::testkit::Workload workload;
  std::int64_t taken = 0;
  std::optional<Timing> reference;
  Timing engine;
};

Timing summarize(std::vector<std::int64_t> wall, const std::vector<long>& peaks) {
  std::sort(wall.begin(), wall.end());
  const std::size_t mid = wall.size() / 2;
  Timing t;
  t.median_ns = wall.size() % 2 == 1 ? wall[mid] : (wall[mid - 1] + wall[mid]) / 2;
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

// Generates the test of `w`, runs the programs on it `repeats` times each, alternating which goes
// first, and checks every line they print against each other and against the harness's own.
Measurement measure(Launcher& launcher, const velkarin::testkit::Workload& w, std::uint64_t seed,
                    int repeats, bool with_reference) {
  Measurement m;
  m.workload = w;
  const std::string dir = make_temp_dir();
  std::string expected;
  {
    const std::string text = velkarin::testkit::generate_test(w, seed);
    write_text(dir + "/" + kTestFile, text);
    std::fprintf(stderr, "velkarin_bench: %s: counting the thresholds taken\n", label(w).c_str());
    try {
      const velkarin::Test test = velkarin::read_test(text, kTestFile);
      const velkarin::SweepOutcome outcome = velkarin::fast_sweep_outcome(test);
      m.taken = outcome.taken;
      expected = velkarin::result_line(outcome.ans);
    } catch (const velkarin::InputError& e) {
      die(label(w) + ": the generated test is not accepted: " + e.what() + "; it is kept at " +
          dir + "/" + kTestFile);
    }
  }

  struct Program {
    const char* name;
    const char* path;
    std::vector<std::int64_t> wall;
    std::vector<long> peaks;
    std::string first_line;
  };
  Program reference{"reference", kReferenceBinary, {}, {}, {}};
  Program engine{"engine", kEngineBinary, {}, {}, {}};

  const auto run_once = [&](Program& p, int r) {
    std::fprintf(stderr, "velkarin_bench: %s: %s, run %d of %d\n", label(w).c_str(), p.name, r + 1,
                 repeats);
    const Reply rep = launcher.run(p.path, dir);
    const std::string line = velkarin::testkit::read_file(dir + "/" + kOutputFile);
    if (!WIFEXITED(rep.status) || WEXITSTATUS(rep.status) != 0) {
      die(label(w) + ": the " + p.name + " program " + p.path + " " + describe_status(rep.status) +
          "; the test is kept at " + dir + "/" + kTestFile);
    }
    if (p.wall.empty()) {
      p.first_line = line;
    } else if (line != p.first_line) {
      die(label(w) + ": the " + p.name + " program printed \"" + p.first_line + "\" and then \"" +
          line + "\" on the same test; the test is kept at " + dir + "/" + kTestFile);
    }
    p.wall.push_back(rep.wall_ns);
    p.peaks.push_back(rep.maxrss_kib);
  };

  for (int r = 0; r < repeats; ++r) {
    if (!with_reference) {
      run_once(engine, r);
    } else if (r % 2 == 0) {
      run_once(reference, r);
      run_once(engine, r);
    } else {
      run_once(engine, r);
      run_once(reference, r);
    }
  }

  const auto strip = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  };
  if (with_reference && reference.first_line != engine.first_line) {
    die("MISMATCH on " + label(w) + ", seed " + std::to_string(seed) +
        ": the reference printed \"" + strip(reference.first_line) + "\", the engine printed \"" +
        strip(engine.first_line) + "\"; the test is kept at " + dir + "/" + kTestFile);
  }
  if (engine.first_line != expected) {
    die("MISMATCH on " + label(w) + ", seed " + std::to_string(seed) + ": the engine printed \"" +
        strip(engine.first_line) + "\", fast_sweep_outcome in the harness gives \"" +
        strip(expected) + "\"; the test is kept at " + dir + "/" + kTestFile);
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  m.engine = summarize(engine.wall, engine.peaks);
  if (with_reference) m.reference = summarize(reference.wall, reference.peaks);
  return m;
}

// ---------------------------------------------------------------------------------------------

void print_usage() {
  std::printf(
      "usage: velkarin_bench [--repeats R] [--seed S] [--json FILE] [WORKLOAD...]\n"
      "       velkarin_bench --scaling [--with-reference] [--repeats R] [--seed S] [--json FILE]\n"
      "       velkarin_bench --reader [--repeats R] [--seed S] [--json FILE]\n"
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
      "  --json FILE        also write the measurements to FILE as JSON\n"
      "  --help             this text\n"
      "\n"
      "workloads (default: all but the few-items family; 'few' runs that family):\n",
      kEngineBinary, kReferenceBinary, kDefaultRepeats,
      static_cast<unsigned long long>(kDefaultSeed));
  for (const velkarin::testkit::Workload& w : velkarin::testkit::workloads()) {
    std::printf("  %-11.*s n = %lld, f = %s, %.*s\n", static_cast<int>(w.name.size()),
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
    } else if (arg.size() > 1 && arg[0] == '-') {
      usage_error("unknown option '" + std::string(arg) + "'");
    } else if (arg == "few") {  // the few-items family
      o.workloads.insert(o.workloads.end(), velkarin::testkit::few_items_workloads().begin(),
                         velkarin::testkit::few_items_workloads().end());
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
  if (o.with_reference && !o.scaling) {
    usage_error("--with-reference goes with --scaling (the main table always runs both)");
  }
  if (!o.scaling && !o.reader && o.workloads.empty()) {
    o.workloads.assign(velkarin::testkit::workloads().begin(),
                       velkarin::testkit::workloads().end());
  }
  return o;
}

void print_comparison(const std::vector<Measurement>& ms, const Options& o) {
  std::printf(
      "Seed %llu; wall time is the median of %d alternating run%s of each program; peak is "
      "ru_maxrss; %u cores.\n\n",
      static_cast<unsigned long long>(o.seed), o.repeats, o.repeats == 1 ? "" : "s", cores());
  std::vector<std::vector<std::string>> rows;
  for (const Measurement& m : ms) {
    const Timing& ref = *m.reference;
    rows.push_back(
        {std::string(m.workload.name), format_count(m.workload.n),
         velkarin::testkit::rate_text(m.workload.f), format_count(m.taken),
         format_time(ref.median_ns), format_time(m.engine.median_ns),
         format_ratio(static_cast<double>(ref.median_ns) /
                      static_cast<double>(std::max<std::int64_t>(m.engine.median_ns, 1))),
         format_mib(ref.peak_kib), format_mib(m.engine.peak_kib),
         format_ratio(static_cast<double>(ref.peak_kib) /
                      static_cast<double>(std::max(m.engine.peak_kib, 1L)))});
  }
  print_table({"workload", "n", "f", "thresholds taken", "reference time", "engine time",
               "ratio (reference/engine)", "reference peak MiB", "engine peak MiB", "memory ratio"},
              rows);
}

void print_scaling(const std::vector<Measurement>& ms, const Options& o) {
  std::printf("Seed %llu; wall time is the median of %d run%s%s; peak is ru_maxrss; %u cores.\n\n",
              static_cast<unsigned long long>(o.seed), o.repeats, o.repeats == 1 ? "" : "s",
              o.with_reference ? " of each program, alternating" : "", cores());
  std::vector<std::vector<std::string>> rows;
  for (const Measurement& m : ms) {
    std::vector<std::string> row = {std::string(m.workload.name),
                                    format_count(m.workload.n),
                                    velkarin::testkit::rate_text(m.workload.f),
                                    format_count(m.taken),
                                    format_time(m.engine.median_ns),
                                    format_ns_per(m.engine.median_ns, m.taken),
                                    format_mib(m.engine.peak_kib)};
    if (m.reference) {
      row.push_back(format_time(m.reference->median_ns));
      row.push_back(format_ns_per(m.reference->median_ns, m.taken));
      row.push_back(
          format_ratio(static_cast<double>(m.reference->median_ns) /
                       static_cast<double>(std::max<std::int64_t>(m.engine.median_ns, 1))));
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

// ---------------------------------------------------------------------------------------------
// Reading: the program against its reader alone and against a plain chunked from_chars loop.

struct ReadingProgram {
  const char* name;
  const char* path;
  std::vector<std::int64_t> wall;
  std::vector<long> peaks;
  std::string first_line;
  Timing timing;
};

struct ReadingMeasurement {
  velkarin::testkit::Workload workload;
  std::uint64_t bytes = 0;
  std::vector<ReadingProgram> programs;  // plain loop, reader, reader on from_chars, program
};

ReadingMeasurement measure_reading(Launcher& launcher, const velkarin::testkit::Workload& w,
                                   std::uint64_t seed, int repeats) {
  ReadingMeasurement m;
  m.workload = w;
  const std::string dir = make_temp_dir();
  {
    const std::string text = velkarin::testkit::generate_test(w, seed);
    m.bytes = text.size();
    write_text(dir + "/" + kTestFile, text);
  }
  m.programs = {{"plain loop", kPlainReadBinary, {}, {}, {}, {}},
                {"reader", kReaderOnlyBinary, {}, {}, {}, {}},
                {"reader on from_chars", kReaderFromCharsBinary, {}, {}, {}, {}},
                {"program", kEngineBinary, {}, {}, {}, {}}};
  const std::size_t count = m.programs.size();
  for (int r = 0; r < repeats; ++r) {
    for (std::size_t k = 0; k < count; ++k) {  // each round starts with the next program
      ReadingProgram& p = m.programs[(k + static_cast<std::size_t>(r)) % count];
      std::fprintf(stderr, "velkarin_bench: %s: %s, run %d of %d\n", label(w).c_str(), p.name,
                   r + 1, repeats);
      const Reply rep = launcher.run(p.path, dir);
      const std::string line = velkarin::testkit::read_file(dir + "/" + kOutputFile);
      if (!WIFEXITED(rep.status) || WEXITSTATUS(rep.status) != 0) {
        die(label(w) + ": " + p.path + " " + describe_status(rep.status) +
            "; the test is kept at " + dir + "/" + kTestFile);
      }
      if (p.wall.empty()) {
        p.first_line = line;
      } else if (line != p.first_line) {
        die(label(w) + ": " + p.path + " printed two different lines on the same test");
      }
      p.wall.push_back(rep.wall_ns);
      p.peaks.push_back(rep.maxrss_kib);
    }
  }
  // Both builds of the reader must read the same values.
  if (m.programs[1].first_line != m.programs[2].first_line) {
    die("MISMATCH on " + label(w) +
        ": the reader and the reader on from_chars read different "
        "values; the test is kept at " +
        dir + "/" + kTestFile);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  for (ReadingProgram& p : m.programs) p.timing = summarize(p.wall, p.peaks);
  return m;
}

void print_reading(const std::vector<ReadingMeasurement>& ms, const Options& o) {
  std::printf(
      "Seed %llu, f = %s; wall time is the median of %d run%s of each program, in turns; peak is "
      "ru_maxrss, in MiB; %u cores.\n\n",
      static_cast<unsigned long long>(o.seed), velkarin::testkit::rate_text(kReadingRate).c_str(),
      o.repeats, o.repeats == 1 ? "" : "s", cores());
  const auto ratio = [](const Timing& a, const Timing& b) {
    return format_ratio(static_cast<double>(a.median_ns) /
                        static_cast<double>(std::max<std::int64_t>(b.median_ns, 1)));
  };
  std::vector<std::vector<std::string>> rows;
  for (const ReadingMeasurement& m : ms) {
    const Timing& plain = m.programs[0].timing;
    const Timing& reader = m.programs[1].timing;
    const Timing& from_chars = m.programs[2].timing;
    const Timing& program = m.programs[3].timing;
    rows.push_back({std::string(m.workload.name), format_count(m.workload.n),
                    format_mib(static_cast<long>(m.bytes / 1024)), format_time(plain.median_ns),
                    format_time(reader.median_ns), format_time(from_chars.median_ns),
                    format_time(program.median_ns), ratio(reader, plain), ratio(from_chars, reader),
                    ratio(program, plain), format_mib(plain.peak_kib), format_mib(reader.peak_kib),
                    format_mib(program.peak_kib)});
  }
  print_table({"workload", "n", "text MiB", "plain loop", "reader", "reader on from_chars",
               "program", "reader/plain", "from_chars/fast path", "program/plain", "plain peak",
               "reader peak", "program peak"},
              rows);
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

// One record per workload run: times in nanoseconds, peaks in KiB, ratio reference/engine; the
// reference's fields are null where it was not run.
void write_json(const std::string& path, const std::vector<Measurement>& ms, const Options& o) {
  const auto number = [](std::int64_t v) { return std::to_string(v); };
  std::string out = "{\n  \"seed\": " + std::to_string(o.seed) +
                    ",\n  \"repeats\": " + std::to_string(o.repeats) + ",\n  \"records\": [";
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const Measurement& m = ms[i];
    std::string ref_ns = "null";
    std::string ref_kib = "null";
    std::string ratio = "null";
    if (m.reference) {
      ref_ns = number(m.reference->median_ns);
      ref_kib = number(m.reference->peak_kib);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.6g",
                    static_cast<double>(m.reference->median_ns) /
                        static_cast<double>(std::max<std::int64_t>(m.engine.median_ns, 1)));
      ratio = buf;
    }
    out += std::string(i == 0 ? "" : ",") + "\n    {\"workload\": " + json_string(m.workload.name) +
           ", \"n\": " + number(m.workload.n) +
           ", \"f\": " + velkarin::testkit::rate_text(m.workload.f) +
           ", \"thresholds_taken\": " + number(m.taken) + ", \"reference_median_ns\": " + ref_ns +
           ", \"engine_median_ns\": " + number(m.engine.median_ns) +
           ", \"reference_peak_kib\": " + ref_kib +
           ", \"engine_peak_kib\": " + number(m.engine.peak_kib) + ", \"ratio\": " + ratio +
           ", \"cores\": " + std::to_string(cores()) + "}";
  }
  out += "\n  ]\n}\n";
  write_text(path, out);
}

// The --reader rows: one record per workload, with the text's size in bytes and, for each of the
// programs run, its median wall time in nanoseconds and its peak in KiB.
void write_reading_json(const std::string& path, const std::vector<ReadingMeasurement>& ms,
                        const Options& o) {
  std::string out = "{\n  \"mode\": \"reader\",\n  \"seed\": " + std::to_string(o.seed) +
                    ",\n  \"repeats\": " + std::to_string(o.repeats) + ",\n  \"records\": [";
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const ReadingMeasurement& m = ms[i];
    out += std::string(i == 0 ? "" : ",") + "\n    {\"workload\": " + json_string(m.workload.name) +
           ", \"n\": " + std::to_string(m.workload.n) +
           ", \"f\": " + velkarin::testkit::rate_text(m.workload.f) +
           ", \"bytes\": " + std::to_string(m.bytes) + ", \"programs\": [";
    for (std::size_t k = 0; k < m.programs.size(); ++k) {
      const ReadingProgram& p = m.programs[k];
      out += std::string(k == 0 ? "" : ", ") + "{\"name\": " + json_string(p.name) +
             ", \"median_ns\": " + std::to_string(p.timing.median_ns) +
             ", \"peak_kib\": " + std::to_string(p.timing.peak_kib) + "}";
    }
    out += "], \"cores\": " + std::to_string(cores()) + "}";
  }
  out += "\n  ]\n}\n";
  write_text(path, out);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  Launcher launcher;  // before the tests are generated, so that it stays small
  const bool json = !options.json_path.empty();
  try {
    if (options.reader) {
      std::vector<ReadingMeasurement> reading;
      for (const char* name : {"dense-int", "dense-real"}) {
        const auto w = velkarin::testkit::find_workload(name, kReadingValues, kReadingRate);
        reading.push_back(measure_reading(launcher, *w, options.seed, options.repeats));
      }
      print_reading(reading, options);
      if (json) write_reading_json(options.json_path, reading, options);
      return 0;
    }
    std::vector<Measurement> ms;
    if (options.scaling) {
      for (const double f : kScalingRates) {
        const auto w = velkarin::testkit::find_workload("dense-real", std::nullopt, f);
        ms.push_back(measure(launcher, *w, options.seed, options.repeats, options.with_reference));
      }
      for (const double f : kFewScalingRates) {
        const auto w = velkarin::testkit::find_workload("few-100", std::nullopt, f);
        ms.push_back(measure(launcher, *w, options.seed, options.repeats, options.with_reference));
      }
      print_scaling(ms, options);
    } else {
      for (const velkarin::testkit::Workload& w : options.workloads) {
        ms.push_back(measure(launcher, w, options.seed, options.repeats, true));
      }
      print_comparison(ms, options);
    }
    if (json) write_json(options.json_path, ms, options);
  } catch (const std::exception& e) {
    die(e.what());
  }
  return 0;
}
