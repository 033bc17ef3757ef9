// How far a run has come: each test weighed by the size of its input, the sizes taken from the
// named inputs, and the hold that keeps the progress line off while a test is typed.
#include "velkarin/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "velkarin/solve.hpp"

namespace {

namespace fs = std::filesystem;

using Sizes = std::vector<std::optional<std::uint64_t>>;

void set_shares(velkarin::Progress& progress, const std::vector<double>& shares) {
  for (std::size_t i = 0; i < shares.size(); ++i) progress.share(i).store(shares[i]);
}

TEST(Progress, WeighsEachTestByTheSizeOfItsInput) {
  const struct {
    const char* what;
    Sizes sizes;
    std::vector<double> shares;
    double done;
  } cases[] = {
      {"equal sizes: the mean", {4, 4}, {1, 0}, 0.5},
      {"the small one done", {1, 3}, {1, 0}, 0.25},
      {"the large one done", {1, 3}, {0, 1}, 0.75},
      {"the small ones done, the large one not begun", {1, 1, 2, 4}, {1, 1, 1, 0}, 0.5},
      {"halfway each", {2, 6}, {0.5, 0.5}, 0.5},
      {"a size unknown weighs the mean of the known",
       {1, std::nullopt, 3, std::nullopt},
       {0, 1, 0, 0},
       0.25},
      {"no size known: the mean", {std::nullopt, std::nullopt}, {1, 0}, 0.5},
      {"an empty input weighs one byte", {0, 3}, {1, 0}, 0.25},
      {"every test done", {1, std::nullopt, 5}, {1, 1, 1}, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velkarin::Progress progress(c.sizes);
    set_shares(progress, c.shares);
    EXPECT_EQ(progress.done(), c.done);
  }
  velkarin::Progress equal(4);
  set_shares(equal, {1, 0, 0, 0});
  EXPECT_EQ(equal.done(), 0.25) << "tests counted alone weigh the same";
}

// A fresh directory, removed when the test ends.
class Dir {
 public:
  Dir() {
    std::string pattern = (fs::temp_directory_path() / "velkarin_progress.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Dir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  std::string operator/(const char* name) const { return (path_ / name).string(); }
  bool ok() const { return !path_.empty(); }

 private:
  fs::path path_;
};

// Regular files have a size, standard input among them where it is one; nothing else has.
TEST(Progress, InputSizesAreThoseOfRegularFiles) {
  const Dir dir;
  ASSERT_TRUE(dir.ok());
  std::ofstream(dir / "ten.in", std::ios::binary) << "1 2 1500\n\n";
  std::ofstream(dir / "empty.in", std::ios::binary);
  std::ofstream(dir / "five.in", std::ios::binary) << "0 60\n";
  ASSERT_EQ(mkfifo((dir / "fifo.in").c_str(), 0600), 0);
  fs::create_directory(dir / "dir");
  const std::vector<std::string> inputs = {dir / "ten.in", dir / "empty.in",   dir / "fifo.in",
                                           dir / "dir",    dir / "missing.in", "-"};
  const auto sizes_with_stdin = [&](const std::string& path) {
    const int saved = dup(STDIN_FILENO);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(saved >= 0 && fd >= 0 && dup2(fd, STDIN_FILENO) == STDIN_FILENO);
    const Sizes sizes = velkarin::input_sizes(inputs);
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(fd);
    return sizes;
  };
  EXPECT_EQ(sizes_with_stdin(dir / "five.in"),
            (Sizes{10, 0, std::nullopt, std::nullopt, std::nullopt, 5}));
  EXPECT_EQ(sizes_with_stdin(dir / "fifo.in"),
            (Sizes{10, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

// Holds count up, and a wait sees each change made on another thread. (A change that woke no
// wait would still be seen, at the wait's far deadline: slow, but the line drawn meanwhile is
// what the e2e tests catch.)
TEST(Progress, HoldsCountUpAndWakeTheLine) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kFar = std::chrono::seconds(30);
  velkarin::Progress progress(1);
  const std::stop_source stop;
  EXPECT_FALSE(progress.held());
  EXPECT_FALSE(progress.wait(stop.get_token(), Clock::now(), false)) << "at its deadline";
  {
    const velkarin::Progress::Hold first(progress);
    {
      const velkarin::Progress::Hold second(progress);
      EXPECT_TRUE(progress.held());
    }
    EXPECT_TRUE(progress.held()) << "one hold is left";
    EXPECT_TRUE(progress.wait(stop.get_token(), Clock::now(), false)) << "held, at once";
  }
  EXPECT_FALSE(progress.held());

  std::thread holder([&] { progress.hold(); });
  EXPECT_TRUE(progress.wait(stop.get_token(), Clock::now() + kFar, false));
  holder.join();
  std::thread releaser([&] { progress.release(); });
  EXPECT_FALSE(progress.wait(stop.get_token(), Clock::now() + kFar, true));
  releaser.join();
}

}  // namespace
