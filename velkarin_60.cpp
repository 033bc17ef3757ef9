// velkarin_60: solves each test named on the command line, or with none the test
// "velkarin.19.in" in the current directory, and prints the smallest step-length cost that the
// threshold sweep finds, with 15 significant digits.
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "velkarin/fast_sweep.hpp"
#include "velkarin/reference_sweep.hpp"
#include "velkarin/solve.hpp"

#ifndef VELKARIN_VERSION
#error "VELKARIN_VERSION must give the program's version"
#endif

namespace {

constexpr const char* kTestFile = "velkarin.19.in";

// The fast engine uses the values up as it groups them, so that they are held only once.
#ifdef VELKARIN_REFERENCE_SWEEP
constexpr velkarin::Sweep kSweep = [](velkarin::Test&& test) {
  return velkarin::reference_sweep(test);
};
#else
constexpr velkarin::Sweep kSweep = [](velkarin::Test&& test) {
  return velkarin::fast_sweep(std::move(test));
};
#endif

constexpr std::string_view kHelp =
    "Usage: velkarin_60 [FILE]...\n"
    "Solve each test FILE and print its smallest step-length cost, with 15 significant digits.\n"
    "With no FILE, solve velkarin.19.in in the current directory. FILE - is standard input.\n"
    "With several FILEs, print one line per FILE, in the order given, each prefixed with its\n"
    "name; they are solved in parallel on the available cores.\n"
    "\n"
    "  --help     display this help and exit\n"
    "  --version  output version information and exit\n"
    "  --         end the options: every argument after it is a FILE\n"
    "\n"
    "Exit status is 0 if every test was solved, 1 if any failed (one line on standard error\n"
    "for each), 2 for a usage error.\n";

constexpr std::string_view kVersion = "velkarin_60 " VELKARIN_VERSION "\n";

int fail(std::string_view what) {
  std::fprintf(stderr, "velkarin_60: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

bool put(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

// Flushes standard output; a failure to write anything to it is the run's failure.
int finish(bool written, int status) {
  if (!written || std::fflush(stdout) != 0) {
    return fail("cannot write the result to standard output");
  }
  return status;
}

int solve_one(const std::string& input) {
  const velkarin::Solved solved = velkarin::solve_input(input, kSweep);
  if (!solved.ok) return fail(solved.text);
  return finish(put(solved.text), 0);
}

// One line per input, "NAME: RESULT", or its message on standard error; standard output is
// flushed before each message so that the two streams, sent to one place, keep the order given.
int solve_many(const std::vector<std::string>& inputs) {
  bool written = true;
  int status = 0;
  velkarin::solve_inputs(inputs, kSweep, [&](std::size_t i, const velkarin::Solved& solved) {
    if (solved.ok) {
      const std::string_view name = inputs[i] == velkarin::kStandardInput
                                        ? velkarin::kStandardInputName
                                        : std::string_view(inputs[i]);
      written = put(name) && put(": ") && put(solved.text) && written;
    } else {
      written = std::fflush(stdout) == 0 && written;
      status = fail(solved.text);
    }
  });
  return finish(written, status);
}

int run(int argc, char** argv) {
  std::vector<std::string> inputs;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_ended || arg == velkarin::kStandardInput || !arg.starts_with('-')) {
      inputs.emplace_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help") {
      return finish(put(kHelp), 0);
    } else if (arg == "--version") {
      return finish(put(kVersion), 0);
    } else {
      std::fprintf(stderr,
                   "velkarin_60: unrecognized option '%s'; try 'velkarin_60 --help' for more "
                   "information\n",
                   argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) return solve_one(kTestFile);
  if (inputs.size() == 1) return solve_one(inputs.front());
  return solve_many(inputs);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Each test reports its own; this is the bookkeeping's around them.
    return fail("out of memory while solving the test");
  }
}
