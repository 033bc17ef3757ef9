// Solving named tests: what comes back for each input, alone and several at once, when the sweep
// runs out of memory or the input cannot be read.
#include "velkarin/solve.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "velkarin/reference_sweep.hpp"

namespace {

namespace fs = std::filesystem;

// A set of CPUs large enough for any machine this runs on.
constexpr std::size_t kSetCpus = std::size_t{1} << 16;

double out_of_memory(velkarin::Test&&) {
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
       [](velkarin::Test&& test) { return velkarin::reference_sweep(test); },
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
      const velkarin::Solved solved = velkarin::solve_input(files.path(e.file), c.sweep);
      EXPECT_EQ(solved.ok, e.ok);
      EXPECT_EQ(solved.text, expand(e.text, files.path(e.file)));
    }
    std::vector<std::string> inputs;
    for (const Expected& e : c.together) inputs.push_back(files.path(e.file));
    std::size_t emitted = 0;
    velkarin::solve_inputs(inputs, c.sweep, [&](std::size_t i, const velkarin::Solved& solved) {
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
double counted_sweep(velkarin::Test&& test) {
  const int now = ++g_sweeping;
  for (int most = g_most_sweeping;
       now > most && !g_most_sweeping.compare_exchange_weak(most, now);) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  --g_sweeping;
  return velkarin::reference_sweep(test);
}

// Called from a thread restricted to k CPUs, as under taskset, solve_inputs sweeps at most k
// tests at once, one at a time on one CPU, and still hands back every result in order.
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
          inputs, &counted_sweep,
          [&](std::size_t, const velkarin::Solved& solved) { texts.push_back(solved.text); });
    }).join();
    ASSERT_TRUE(restricted);
    EXPECT_EQ(texts, std::vector<std::string>(inputs.size(), "0.45\n"));
    EXPECT_GE(g_most_sweeping, 1);
    EXPECT_LE(g_most_sweeping, static_cast<int>(k));
  }
}

}  // namespace
