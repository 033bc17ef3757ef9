// End to end: the built program, run in a fresh temporary directory per case, with its standard
// output, standard error and exit status checked exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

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

// Runs the program in `dir` with standard output and standard error sent to files next to it.
Outcome run_in(const fs::path& dir) {
  const fs::path out_path = dir.parent_path() / "stdout";
  const fs::path err_path = dir.parent_path() / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0) {
      _exit(127);
    }
    close(out);
    close(err);
    alarm(60);  // a program that hangs is killed and fails the case
    execl(VELKARIN_BINARY, "velkarin_60", static_cast<char*>(nullptr));
    _exit(127);
  }
  Outcome run;
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return run;
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return run;
    }
  }
  if (WIFEXITED(wstatus)) {
    run.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    ADD_FAILURE() << "killed by signal " << WTERMSIG(wstatus);
  }
  run.out = slurp(out_path);
  run.err = slurp(err_path);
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

}  // namespace
