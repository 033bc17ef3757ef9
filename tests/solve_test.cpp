// Solving named tests: what comes back for each input, alone and several at once, when the sweep
// runs out of memory or the input cannot be read.
#include "velkarin/solve.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "velkarin/reference_sweep.hpp"

namespace {

namespace fs = std::filesystem;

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

}  // namespace
