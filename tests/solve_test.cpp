// Solving named tests: what comes back for each input, alone and several at once, when the sweep
// runs out of memory or the input cannot be read.
#include "velkarin/solve.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "velkarin/cores.hpp"
#include "velkarin/reference_sweep.hpp"

namespace {

namespace fs = std::filesystem;

// A set of CPUs large enough for any machine this runs on.
constexpr std::size_t kSetCpus = std::size_t{1} << 16;

double out_of_memory(velkarin::Test&&, std::size_t) {
  throw std::bad_alloc();
}

// A fresh directory holding good.in (0.45) and bad.in, removed when the test ends.
class Files {
 public:
  Files() {
    std::string pattern = (fs::temp_directory_path() / "velkarin_solve.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::ofstream(dir_ / "good.in", std::ios::binary) << "2 10\n150 230\n";
    std::ofstream(dir_ / "bad.in", std::ios::binary) << "1 10 0x96";
  }
  ~Files() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  bool ok() const { return !dir_.empty(); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

struct Expected {
  const char* file;
  bool ok;
  std::string text;  // with "@" standing for the file's path
};

std::string expand(const std::string& text, const std::string& path) {
  const std::size_t at = text.find('@');
  return at == std::string::npos ? text : text.substr(0, at) + path + text.substr(at + 1);
}

TEST(Solve, OneInputAndSeveral) {
  const Files files;
  ASSERT_TRUE(files.ok());
  const struct {
    const char* what;
    velkarin::Sweep sweep;
    std::vector<Expected> alone;     // solve_input on each file
    std::vector<Expected> together;  // solve_inputs on all of them, in order
  } cases[] = {
      {"the sweep solves",
       [](velkarin::Test&& test, std::size_t) { return velkarin::reference_sweep(test); },
       {{"good.in", true, "0.45\n"}, {"bad.in", false, "@:1: expected a value, found \"0x96\""}},
       {{"good.in", true, "0.45\n"},
        {"bad.in", false, "@:1: expected a value, found \"0x96\""},
        {"missing.in", false, "@: cannot open: No such file or directory"},
        {"good.in", true, "0.45\n"}}},
      {"the sweep runs out of memory",
       &out_of_memory,
       {{"good.in", false, "out of memory while solving the test"},
        {"bad.in", false, "@:1: expected a value, found \"0x96\""}},
       {{"good.in", false, "@: out of memory while solving the test"},
        {"bad.in", false, "@:1: expected a value, found \"0x96\""},
        {"good.in", false, "@: out of memory while solving the test"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Expected& e : c.alone) {
      SCOPED_TRACE(std::string("alone: ") + e.file);
      const velkarin::Solved solved = velkarin::solve_input(files.path(e.file), c.sweep, 2);
      EXPECT_EQ(solved.ok, e.ok);
      EXPECT_EQ(solved.text, expand(e.text, files.path(e.file)));
    }
    std::vector<std::string> inputs;
    for (const Expected& e : c.together) inputs.push_back(files.path(e.file));
    std::size_t emitted = 0;
    velkarin::solve_inputs(inputs, c.sweep, 2, [&](std::size_t i, const velkarin::Solved& solved) {
      ASSERT_EQ(i, emitted);
      ++emitted;
      SCOPED_TRACE(std::string("together: ") + c.together[i].file);
      EXPECT_EQ(solved.ok, c.together[i].ok);
      EXPECT_EQ(solved.text, expand(c.together[i].text, inputs[i]));
    });
    EXPECT_EQ(emitted, inputs.size());
  }
}

// Sweeps at work right now, and the most there have been at once.
std::atomic<int> g_sweeping{0};
std::atomic<int> g_most_sweeping{0};

// The reference sweep, counted, and held long enough for the pool's other threads, if any, to
// start theirs meanwhile.
double counted_sweep(velkarin::Test&& test, std::size_t) {
  const int now = ++g_sweeping;
  for (int most = g_most_sweeping;
       now > most && !g_most_sweeping.compare_exchange_weak(most, now);) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  --g_sweeping;
  return velkarin::reference_sweep(test);
}

// Called from a thread restricted to k CPUs, as under taskset, with the usable cores as the
// program passes them by default, solve_inputs sweeps at most k tests at once, one at a time on
// one CPU, and still hands back every result in order.
TEST(Solve, SeveralInputsTakeNoMoreThreadsThanUsableCpus) {
  const Files files;
  ASSERT_TRUE(files.ok());
  const std::vector<std::string> inputs(8, files.path("good.in"));
  cpu_set_t* const all = CPU_ALLOC(kSetCpus);
  ASSERT_NE(all, nullptr);
  const std::size_t size = CPU_ALLOC_SIZE(kSetCpus);
  ASSERT_EQ(sched_getaffinity(0, size, all), 0);
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < kSetCpus; ++cpu) {
    if (CPU_ISSET_S(cpu, size, all)) cpus.push_back(cpu);
  }
  CPU_FREE(all);
  for (const std::size_t k : {std::size_t{1}, std::size_t{2}}) {
    if (k > cpus.size()) continue;
    SCOPED_TRACE("on " + std::to_string(k) + " CPUs");
    g_most_sweeping = 0;
    bool restricted = false;
    std::vector<std::string> texts;
    std::thread([&] {
      cpu_set_t* const some = CPU_ALLOC(kSetCpus);
      if (some == nullptr) return;
      CPU_ZERO_S(size, some);
      for (std::size_t i = 0; i < k; ++i) CPU_SET_S(cpus[i], size, some);
      restricted = sched_setaffinity(0, size, some) == 0;
      CPU_FREE(some);
      if (!restricted) return;
      velkarin::solve_inputs(
          inputs, &counted_sweep, velkarin::usable_cores(),
          [&](std::size_t, const velkarin::Solved& solved) { texts.push_back(solved.text); });
    }).join();
    ASSERT_TRUE(restricted);
    EXPECT_EQ(texts, std::vector<std::string>(inputs.size(), "0.45\n"));
    EXPECT_GE(g_most_sweeping, 1);
    EXPECT_LE(g_most_sweeping, static_cast<int>(k));
  }
}

// The thread counts that sweeps were handed, the fewest and the most, and the threads that the
// sweeps at work held at once, now and at most.
std::atomic<std::size_t> g_fewest_handed{0};
std::atomic<std::size_t> g_most_handed{0};
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_most_held{0};

void lower_to(std::atomic<std::size_t>& fewest, std::size_t value) {
  for (std::size_t now = fewest; value < now && !fewest.compare_exchange_weak(now, value);) {
  }
}

void raise_to(std::atomic<std::size_t>& most, std::size_t value) {
  for (std::size_t now = most; value > now && !most.compare_exchange_weak(now, value);) {
  }
}

// The reference sweep, recording the threads it was handed, and held long enough for the other
// workers, if any, to start theirs meanwhile.
double share_recording_sweep(velkarin::Test&& test, std::size_t threads) {
  lower_to(g_fewest_handed, threads);
  raise_to(g_most_handed, threads);
  raise_to(g_most_held, g_held += threads);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g_held -= threads;
  return velkarin::reference_sweep(test);
}

// The run's threads: a test solved alone gets them all; with several files, min(files, threads)
// workers share them, each test getting max(1, threads / workers), and the tests at work never
// hold more than the run's threads together.
TEST(Solve, FilesAndTheirTestsShareTheThreads) {
  const Files files;
  ASSERT_TRUE(files.ok());
  const struct {
    bool alone;  // solve_input, else solve_inputs
    std::size_t files;
    std::size_t threads;
    std::size_t share;  // what each test is handed
  } cases[] = {
      // clang-format off
      // A test solved alone: all of them.
      {true, 1, 1, 1}, {true, 1, 7, 7}, {true, 1, 1024, 1024},
      // One file: one worker, all of them.
      {false, 1, 1, 1}, {false, 1, 5, 5}, {false, 1, 1024, 1024},
      // As many threads as files or fewer: one each.
      {false, 2, 1, 1}, {false, 2, 2, 1}, {false, 5, 2, 1}, {false, 5, 4, 1}, {false, 5, 5, 1},
      {false, 12, 3, 1}, {false, 12, 12, 1},
      // More threads than files: threads / files each, rounded down.
      {false, 2, 3, 1}, {false, 2, 4, 2}, {false, 2, 1024, 512},
      {false, 3, 7, 2}, {false, 3, 8, 2}, {false, 3, 9, 3}, {false, 3, 1024, 341},
      {false, 5, 9, 1}, {false, 5, 10, 2}, {false, 5, 14, 2}, {false, 12, 25, 2},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alone ? "alone" : "together") + ", " + std::to_string(c.files) +
                 " files, " + std::to_string(c.threads) + " threads");
    g_fewest_handed = std::numeric_limits<std::size_t>::max();
    g_most_handed = 0;
    g_most_held = 0;
    std::vector<std::string> texts;
    const std::vector<std::string> inputs(c.files, files.path("good.in"));
    if (c.alone) {
      texts.push_back(
          velkarin::solve_input(inputs.front(), &share_recording_sweep, c.threads).text);
    } else {
      velkarin::solve_inputs(
          inputs, &share_recording_sweep, c.threads,
          [&](std::size_t, const velkarin::Solved& solved) { texts.push_back(solved.text); });
    }
    EXPECT_EQ(texts, std::vector<std::string>(c.files, "0.45\n"));
    EXPECT_EQ(g_fewest_handed, c.share);
    EXPECT_EQ(g_most_handed, c.share);
    EXPECT_LE(g_most_held, c.threads);
  }
}

}  // namespace
