// Solving named tests: what comes back for each input, alone and several at once, when the sweep
// runs out of memory or the input cannot be read.
#include "velkarin/solve.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sweep/tuned_sweep.hpp"
#include "sweep/workers.hpp"
#include "testkit/option_sets.hpp"
#include "velkarin/cores.hpp"
#include "velkarin/fast_sweep.hpp"
#include "velkarin/reference_sweep.hpp"
#include "velkarin/thread_budget.hpp"

namespace {

namespace fs = std::filesystem;

// A set of CPUs large enough for any machine this runs on.
constexpr std::size_t kSetCpus = std::size_t{1} << 16;

double out_of_memory(velkarin::Test&&, const velkarin::SweepContext&) {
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
       [](velkarin::Test&& test, const velkarin::SweepContext&) {
         return velkarin::reference_sweep(test);
       },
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
double counted_sweep(velkarin::Test&& test, const velkarin::SweepContext&) {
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

// The thread counts that sweeps were handed, the fewest and the most, and the budgets they took
// their threads from: how many sweeps had none, and the totals of those they had.
std::atomic<std::size_t> g_fewest_handed{0};
std::atomic<std::size_t> g_most_handed{0};
std::atomic<std::size_t> g_without_budget{0};
std::atomic<std::size_t> g_budget_total{0};

void lower_to(std::atomic<std::size_t>& fewest, std::size_t value) {
  for (std::size_t now = fewest; value < now && !fewest.compare_exchange_weak(now, value);) {
  }
}

void raise_to(std::atomic<std::size_t>& most, std::size_t value) {
  for (std::size_t now = most; value > now && !most.compare_exchange_weak(now, value);) {
  }
}

// The reference sweep, recording the threads it was handed and the budget it would take them
// from, and held long enough for the other workers, if any, to start theirs meanwhile.
double share_recording_sweep(velkarin::Test&& test, const velkarin::SweepContext& context) {
  lower_to(g_fewest_handed, context.threads);
  raise_to(g_most_handed, context.threads);
  if (const velkarin::ThreadBudget* budget = context.budget) {
    raise_to(g_budget_total, budget->total());
  } else {
    ++g_without_budget;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return velkarin::reference_sweep(test);
}

// The run's threads: every test's sweep is handed them all, the most it may get, so that it is
// swept the same way whatever else runs. Alone, or one at a time, it has them to itself; with
// several files solved at once, it takes those beyond its worker's own from the run's budget of
// all of them, which the workers share.
TEST(Solve, FilesAndTheirTestsShareTheThreads) {
  const Files files;
  ASSERT_TRUE(files.ok());
  const struct {
    bool alone;  // solve_input, else solve_inputs
    std::size_t files;
    std::size_t threads;
    bool budget;  // the sweeps take their threads from a budget of `threads`
  } cases[] = {
      // clang-format off
      // A test solved alone, or the tests one at a time: all of them, to itself.
      {true, 1, 1, false}, {true, 1, 7, false}, {true, 1, 1024, false},
      {false, 1, 1, false}, {false, 1, 5, false}, {false, 1, 1024, false},
      {false, 2, 1, false}, {false, 12, 1, false},
      // Several at once: all of them, from the budget.
      {false, 2, 2, true}, {false, 5, 2, true}, {false, 5, 4, true}, {false, 5, 5, true},
      {false, 12, 3, true}, {false, 12, 12, true}, {false, 2, 3, true}, {false, 2, 1024, true},
      {false, 3, 7, true}, {false, 5, 14, true}, {false, 12, 25, true},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alone ? "alone" : "together") + ", " + std::to_string(c.files) +
                 " files, " + std::to_string(c.threads) + " threads");
    g_fewest_handed = std::numeric_limits<std::size_t>::max();
    g_most_handed = 0;
    g_without_budget = 0;
    g_budget_total = 0;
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
    EXPECT_EQ(g_fewest_handed, c.threads);
    EXPECT_EQ(g_most_handed, c.threads);
    EXPECT_EQ(g_without_budget, c.budget ? 0 : c.files);
    EXPECT_EQ(g_budget_total, c.budget ? c.threads : 0);
  }
}

// What the sweep of the two-item test saw of its budget once the other file's worker had no file
// left: the claimants and the free threads; none where it waited in vain.
std::atomic<std::size_t> g_claimants_seen{0};
std::atomic<std::size_t> g_free_seen{0};

// The two-item test waits, up to a minute, for the budget's other claimant to leave; the others
// are solved at once.
double waiting_sweep(velkarin::Test&& test, const velkarin::SweepContext& context) {
  const velkarin::ThreadBudget* budget = context.budget;
  if (test.n == 2 && budget != nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (budget->claimants() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_claimants_seen = budget->claimants();
    g_free_seen = budget->free();
  }
  return velkarin::reference_sweep(test);
}

// A worker that finds no file left to take gives its thread back to the tests still at work:
// with two files on four threads, the long one's budget has its thread and one more free once
// the short one is done.
TEST(Solve, AWorkerWithNoFileLeftGivesItsThreadBack) {
  const Files files;
  ASSERT_TRUE(files.ok());
  std::ofstream(files.path("one.in"), std::ios::binary) << "1 2 1500\n";
  g_claimants_seen = 0;
  g_free_seen = 0;
  const std::vector<std::string> inputs = {files.path("good.in"), files.path("one.in")};
  std::vector<std::string> texts;
  velkarin::solve_inputs(inputs, &waiting_sweep, 4,
                         [&](std::size_t, const velkarin::Solved& s) { texts.push_back(s.text); });
  EXPECT_EQ(texts, (std::vector<std::string>{"0.45\n", "1.5\n"}));
  EXPECT_EQ(g_claimants_seen, 1U);
  EXPECT_EQ(g_free_seen, 3U);  // all but the long test's own
}

// A team of threads on a budget starts, at its first pass, with what the budget lends, takes the
// threads that another claimant frees before its next pass, up to its share and its most, and
// gives them all back when it ends; a claimant's share is the total over the claimants, rounded
// up. (Every round is shared here, however short.)
TEST(Solve, ATeamTakesTheThreadsThatABudgetFrees) {
  using velkarin::detail::Workers;
  velkarin::ThreadBudget budget(8, 3);  // three claimants of a thread each, a share of 3
  ASSERT_EQ(budget.free(), 5U);
  std::atomic<std::size_t> chunks_run{0};
  const auto pass = [&](Workers& team) {
    team.run(64, [&](std::size_t, std::size_t worker) {
      EXPECT_LT(worker, team.count());
      ++chunks_run;
    });
  };
  {
    Workers big(6, &budget, true);  // wants 6: its share of 3 first
    EXPECT_EQ(big.count(), 1U);     // none before its first pass
    EXPECT_EQ(budget.free(), 5U);
    pass(big);
    EXPECT_EQ(big.count(), 3U);
    EXPECT_EQ(big.most(), 6U);
    EXPECT_EQ(budget.free(), 3U);
    {
      Workers other(6, &budget, true);
      pass(other);
      EXPECT_EQ(other.count(), 3U);
      EXPECT_EQ(budget.free(), 1U);
      pass(big);  // no one has left: the share stays 3
      EXPECT_EQ(big.count(), 3U);
      budget.leave();  // the third claimant ends: a share of 4, two threads free
      EXPECT_EQ(budget.free(), 2U);
      pass(big);
      EXPECT_EQ(big.count(), 4U);
      EXPECT_EQ(budget.free(), 1U);
    }  // the other team ends, and its claimant too
    budget.leave();
    EXPECT_EQ(budget.free(), 4U);  // 8 less the big team's 4
    pass(big);
    EXPECT_EQ(big.count(), 6U);  // its most, not all 8
    EXPECT_EQ(budget.free(), 2U);
  }
  EXPECT_EQ(budget.free(), 7U);  // all but the last claimant's own
  EXPECT_EQ(chunks_run, 5U * 64);
}

// A team shares a round only where its chunks, as measured in the rounds before, give each
// thread enough work to be worth waking it: short passes run on the caller alone and start no
// thread, and a pass of long chunks brings the helpers in at the next round.
TEST(Solve, ATeamStartsItsThreadsOnlyForRoundsWorthThem) {
  using velkarin::detail::Workers;
  Workers team(4);
  const auto pass = [&](auto chunk) {
    team.run(8, [&](std::size_t, std::size_t worker) {
      EXPECT_LT(worker, team.count());
      chunk();
    });
  };
  pass([] {});  // nothing measured yet: on the caller
  EXPECT_EQ(team.count(), 1U);
  pass([] {});  // measured short
  EXPECT_EQ(team.count(), 1U);
  pass([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  EXPECT_EQ(team.count(), 1U);  // the round was planned from the short ones
  pass([] {});
  EXPECT_EQ(team.count(), 4U);  // planned from the long one
}

// A sweep whose team takes its threads from a budget, which other claimants leave while it runs,
// gives the same bits as the reference on every budget: the passes combine their chunks in
// order, whatever threads ran them.
TEST(Solve, SweepOnABudgetGivesTheSameBits) {
  std::mt19937_64 draw(20261231);
  std::uniform_int_distribution<int> thousandths(1000, 10000000);
  const struct {
    std::size_t total;
    std::size_t claimants;
    bool leave_while_sweeping;  // the other claimants leave on a thread of their own meanwhile
  } budgets[] = {{1, 1, false}, {2, 2, false}, {4, 2, true},
                 {7, 3, true},  {3, 1, false}, {15, 15, true}};
  for (int test = 0; test < 8; ++test) {
    velkarin::Test t;
    t.f = test % 2 == 0 ? 6.0 : 2.5;
    t.n = 2000;
    for (std::int64_t i = 0; i < t.n; ++i) t.a.push_back(thousandths(draw) / 1000.0 / 1000.0);
    const velkarin::SweepOutcome want = velkarin::reference_sweep_outcome(t);
    for (const auto& b : budgets) {
      SCOPED_TRACE("test " + std::to_string(test) + ", a budget of " + std::to_string(b.total) +
                   " for " + std::to_string(b.claimants));
      velkarin::ThreadBudget budget(b.total, b.claimants);
      std::thread others;
      if (b.leave_while_sweeping) {
        others = std::thread([&] {
          for (std::size_t k = 1; k < b.claimants; ++k) budget.leave();
        });
      }
      const velkarin::SweepOutcome got =
          velkarin::detail::fast_sweep_outcome(t, {.threads = b.total, .budget = &budget},
                                               velkarin::testkit::kSmallEpochsInChunksOfSeven);
      if (others.joinable()) others.join();
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.ans), std::bit_cast<std::uint64_t>(want.ans));
      EXPECT_EQ(got.taken, want.taken);
      // Every thread lent came back.
      EXPECT_EQ(budget.free(), b.total - budget.claimants());
    }
  }
}

}  // namespace
