// The CPUs this process may run on: the affinity mask, the cgroup v2 quota and how their files
// read.
#include "velkarin/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cores_detail.hpp"

namespace {

namespace fs = std::filesystem;

// The count is quota divided by period, rounded up and never below 1: "300 7" is 42.86 and gives
// 43, "1000 100000" is a hundredth of a CPU and gives 1, and even a quota of 0 gives 1. The
// largest 64-bit quota is still read, and the next number up is refused instead of wrapping.
TEST(Cores, CpuMaxGivesWholeCpusRoundedUp) {
  const struct {
    std::string_view text;
    // Null covers both "max" and text that cannot be read, so a caller cannot tell an unlimited
    // cgroup from a malformed file.
    std::optional<std::size_t> cores;
  } kCases[] = {
      {"max 100000\n", std::nullopt},
      {"max 100000", std::nullopt},
      {"100000 100000\n", 1},
      {"50000 100000\n", 1},
      {"1000 100000\n", 1},
      {"100001 100000\n", 2},
      {"150000 100000\n", 2},
      {"400000 100000\n", 4},
      {"250000 50000\n", 5},
      {"0 100000\n", 1},
      {"18446744073709551615 1\n", std::size_t{18446744073709551615U}},
      {"300 7", 43},
      // Not of the kernel's form: no quota is read from it.
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"max", std::nullopt},
      {"100000", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"100000 max\n", std::nullopt},
      {"-100000 100000\n", std::nullopt},
      {"+100000 100000\n", std::nullopt},
      {"1e5 100000\n", std::nullopt},
      {"100000x 100000\n", std::nullopt},
      {"18446744073709551616 100000\n", std::nullopt},
      {"100000 100000 100000\n", std::nullopt},
  };
  for (const auto& c : kCases) {
    // The quotes make the empty row and the ones with a line end recognizable in a failure.
    SCOPED_TRACE(::testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(velkarin::detail::cpu_max_cores(c.text), c.cores);
  }
}

// The path is what follows "0::" at the start of a line, so "10::" must not match although it
// contains those characters. It has to begin with a slash. A ".." is refused only as a whole
// component, since it could lead out of the mount: "/a/.." is rejected while "/a/..b/c." passes.
TEST(Cores, CgroupPathIsThatOfTheUnifiedHierarchy) {
  const struct {
    std::string_view text;
    std::optional<std::string> path;
  } kCases[] = {
      {"0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope"},
      {"0::/\n", "/"},
      {"0::/a/b", "/a/b"},
      {"12:cpu,cpuacct:/docker/1f\n1:name=systemd:/x\n0::/system.slice/docker-1f.scope\n",
       "/system.slice/docker-1f.scope"},
      {"2:cpu:/\n1:memory:/m\n", std::nullopt},
      {"", std::nullopt},
      {"0::\n", std::nullopt},
      {"0::relative/path\n", std::nullopt},
      {"0::/../../outside\n", std::nullopt},
      {"0::/a/../b\n", std::nullopt},
      {"0::/a/..\n", std::nullopt},
      {"0::/a/..b/c.\n", "/a/..b/c."},
      {"10::/not/the/unified/one\n", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(velkarin::detail::cgroup_v2_path(c.text), c.path);
  }
}

// A fresh directory that stands for the cgroup hierarchy's mount, removed when the test ends.
class Hierarchy {
 public:
  Hierarchy() {
    std::string pattern = (fs::temp_directory_path() / "velkarin_cores.XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, which is why the pattern is a
    // modifiable string. On failure root_ stays empty, and ok() reports that.
    if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~Hierarchy() {
    // With an error_code, remove_all reports a failed removal instead of throwing, and an
    // exception leaving a destructor would end the whole test program.
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  Hierarchy(const Hierarchy&) = delete;
  Hierarchy& operator=(const Hierarchy&) = delete;

  // Check this before add(): with an empty root_, its paths would be relative to the current
  // directory.
  bool ok() const { return !root_.empty(); }
  std::string root() const { return root_.string(); }
  // The cgroup at `path` ("" the root), with `cpu_max` as its cpu.max unless that is null.
  void add(const std::string& path, const char* cpu_max) const { add(path, "cpu.max", cpu_max); }
  // The cgroup at `path`, with `text` as its file `name` unless that is null.
  void add(const std::string& path, const char* name, const char* text) const {
    // The dot keeps the cgroup under root_. Joining with an absolute path such as "/a" would
    // discard root_ and yield "/a" itself, while "./a" stays below it, and an empty path becomes
    // ".", the root.
    fs::create_directories(root_ / ("." + path));
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the code under test reads it.
    if (text != nullptr) std::ofstream(root_ / ("." + path) / name) << text;
  }

 private:
  fs::path root_;
};

// Limits apply from the cgroup itself up to the root, never from a child. With 8 CPUs at the root,
// 1.5 at /a and 3 at /a/b, the answer for /a/b is 1.5 rounded up, 2. A level whose file is absent,
// unlimited or unreadable is passed over, and so is a directory that does not exist: "/gone/away"
// still gets the root's 5.
TEST(Cores, CgroupQuotaIsTheSmallestOnTheWayUp) {
  struct Cgroup {
    std::string path;
    const char* cpu_max;  // null: no cpu.max file
  };
  const struct {
    std::string_view what;
    std::vector<Cgroup> cgroups;
    std::string path;
    std::optional<std::size_t> cores;
  } kCases[] = {
      {"no file anywhere", {{"/a/b", nullptr}}, "/a/b", std::nullopt},
      {"no quota anywhere",
       {{"", "max 100000\n"}, {"/a", "max 100000\n"}, {"/a/b", "max 100000\n"}},
       "/a/b",
       std::nullopt},
      {"the cgroup's own", {{"/a", nullptr}, {"/a/b", "250000 100000\n"}}, "/a/b", 3},
      {"a parent's", {{"/a", "150000 100000\n"}, {"/a/b", "max 100000\n"}}, "/a/b", 2},
      {"the root's", {{"", "400000 100000\n"}, {"/a/b", nullptr}}, "/a/b", 4},
      {"the smallest of several",
       {{"", "800000 100000\n"}, {"/a", "150000 100000\n"}, {"/a/b", "300000 100000\n"}},
       "/a/b",
       2},
      {"a child's does not count",
       {{"/a", "max 100000\n"}, {"/a/b", "100000 100000\n"}},
       "/a",
       std::nullopt},
      {"a file of another form sets none",
       {{"/a", "300000 100000\n"}, {"/a/b", "garbage\n"}},
       "/a/b",
       3},
      {"the root alone", {{"", "200000 100000\n"}}, "/", 2},
      {"a trailing slash", {{"/a", "200000 100000\n"}}, "/a/", 2},
      {"a cgroup that is gone", {{"", "500000 100000\n"}}, "/gone/away", 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each row builds its own tree, so no cpu.max of an earlier row can lower a later result.
    const Hierarchy hierarchy;
    ASSERT_TRUE(hierarchy.ok());
    for (const Cgroup& cgroup : c.cgroups) hierarchy.add(cgroup.path, cgroup.cpu_max);
    EXPECT_EQ(velkarin::detail::cgroup_cores(hierarchy.root(), c.path), c.cores);
  }
}

// The mask's count and the quota: the fewer of the two, whichever it is, and never 0.
TEST(Cores, UsableCoresAreTheFewerOfMaskAndQuota) {
  const struct {
    std::size_t mask;
    std::optional<std::size_t> quota;
    std::size_t cores;
  } kCases[] = {
      {8, 2, 2},  // a quota below the mask's CPUs
      {2, 8, 2},  // a quota above them
      {4, 4, 4},
      {4, std::nullopt, 4},  // no quota
      {0, 3, 3},             // no count of the mask's CPUs: the quota alone
      {0, std::nullopt, 1},  // neither
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.mask << " CPUs in the mask, quota "
                                      << (c.quota ? std::to_string(*c.quota) : "none"));
    EXPECT_EQ(velkarin::detail::cores_within(c.mask, c.quota), c.cores);
  }
}

// A set of CPUs large enough for any machine this runs on.
constexpr std::size_t kSetCpus = std::size_t{1} << 16;

// A plain cpu_set_t holds 1024 CPUs, so the set is allocated for 65536, and the CPU_*_S macros
// need its size in bytes alongside. The pointer is null if the allocation fails, so test it before
// use.
struct CpuSet {
  std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set{CPU_ALLOC(kSetCpus),
                                                       [](cpu_set_t* s) { CPU_FREE(s); }};
  std::size_t size = CPU_ALLOC_SIZE(kSetCpus);
};

// Restricted to k CPUs of its own mask, a thread counts k, and usable_cores() at most k: 1 on
// one CPU, as under taskset -c 0, whatever the machine has.
TEST(Cores, UsableCoresFollowTheAffinityMask) {
  CpuSet all;
  ASSERT_TRUE(all.set);
  ASSERT_EQ(sched_getaffinity(0, all.size, all.set.get()), 0);
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < kSetCpus; ++cpu) {
    // The numbers of the allowed CPUs may have gaps, so they are collected here and later picked
    // by index: with CPUs 4 and 6 allowed, k = 1 means CPU 4.
    if (CPU_ISSET_S(cpu, all.size, all.set.get())) cpus.push_back(cpu);
  }
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(velkarin::detail::affinity_cores(), cpus.size());
  std::vector<std::size_t> counts = {1, cpus.size()};
  if (cpus.size() > 2) counts.push_back(2);
  for (const std::size_t k : counts) {
    SCOPED_TRACE("on " + std::to_string(k) + " of " + std::to_string(cpus.size()) + " CPUs");
    std::size_t affinity = 0;
    std::size_t usable = 0;
    bool restricted = false;
    // An affinity call with pid 0 changes the calling thread only, so a short-lived thread takes
    // the restriction and the test's own mask stays whole for the next k. The join makes the three
    // results readable afterwards.
    std::thread([&] {
      CpuSet some;
      // Leaving early keeps restricted false, which fails the assertion after the join.
      if (!some.set) return;
      // The allocated set starts with unspecified bits, so it is cleared before CPUs are added.
      CPU_ZERO_S(some.size, some.set.get());
      for (std::size_t i = 0; i < k; ++i) CPU_SET_S(cpus[i], some.size, some.set.get());
      restricted = sched_setaffinity(0, some.size, some.set.get()) == 0;
      affinity = velkarin::detail::affinity_cores();
      usable = velkarin::usable_cores();
    }).join();
    ASSERT_TRUE(restricted);
    EXPECT_EQ(affinity, k);
    EXPECT_GE(usable, 1U);
    EXPECT_LE(usable, k);
    if (k == 1) {
      EXPECT_EQ(usable, 1U);
    }
  }
}

// A count given stands for itself; kUsableCores for the cores this process may use, the same
// count on every call.
TEST(Cores, ResolvedThreadsAreTheCountOrTheUsableCores) {
  for (const std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{1024}}) {
    EXPECT_EQ(velkarin::resolve_threads(k), k);
  }
  const std::size_t cores = velkarin::usable_cores();
  EXPECT_EQ(velkarin::resolve_threads(velkarin::kUsableCores), cores);
  EXPECT_EQ(velkarin::resolve_threads(velkarin::kUsableCores), cores);
}

}  // namespace
