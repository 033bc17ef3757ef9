// velkarin_gen: writes the test of a named workload and a seed to standard output.
//
//   velkarin_gen WORKLOAD SEED [--n N] [--f F]
//
// The same arguments always give the same bytes.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "testkit/generator.hpp"

namespace {

// Turns the command line into one generated test on standard output, in three stages: read the
// arguments, look up the workload, then generate and write. The argument loop keeps the seed as
// raw text and leaves n and f empty unless given, so the lookup can tell an override from an
// absent option. Bad arguments leave through usage_error with status 2, while a failure to
// generate or write returns 1. Messages about failures go to standard error, which keeps them out
// of the generated bytes.
constexpr std::int64_t kMaxN = 1000000000;

void print_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: velkarin_gen WORKLOAD SEED [--n N] [--f F]\n"
               "\n"
               "Writes the test file of WORKLOAD drawn with SEED (a whole number, 0 to 2^64 - 1)\n"
               "to standard output. The same arguments always give the same bytes.\n"
               "\n"
               "options:\n"
               "  --n N    number of values instead of the workload's (0 to %lld)\n"
               "  --f F    rate instead of the workload's (a positive finite real)\n"
               "  --help   this text\n"
               "\n"
               "workloads (values as the file holds them, before the division by 1000):\n",
               static_cast<long long>(kMaxN));
  for (const velkarin::testkit::Workload& w : velkarin::testkit::all_workloads()) {
    // The names are string views, which need not end in a null byte, so each is printed with its
    // length as the precision.
    std::fprintf(out, "  %-16.*s n = %lld, f = %s, %.*s\n", static_cast<int>(w.name.size()),
                 w.name.data(), static_cast<long long>(w.n),
                 velkarin::testkit::rate_text(w.f).c_str(), static_cast<int>(w.values.size()),
                 w.values.data());
  }
}

// Because this never returns, code after a failed check can rely on the value being present and in
// range.
[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr, "velkarin_gen: %s\nTry 'velkarin_gen --help'.\n", what.c_str());
  std::exit(2);
}

// The whole text must be consumed: "12x" stops at the x and fails. A leading space or plus sign
// fails too, as does a value too large for T, and a minus sign when T is unsigned.
template <class T>
bool parse_whole(std::string_view text, T& out) {
  const char* const end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out);
  return r.ec == std::errc() && r.ptr == end && !text.empty();
}

// Takes both 0.5 and 5e-1, but also "inf" and "nan", so the caller must check the range.
bool parse_real(std::string_view text, double& out) {
  const char* const end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == end && !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string_view> workload;
  std::optional<std::string_view> seed_text;
  std::optional<std::int64_t> n;
  std::optional<double> f;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      return 0;
    }
    if (arg == "--n" || arg == "--f") {
      if (i + 1 >= argc) usage_error("option " + std::string(arg) + " needs a value");
      // Advancing i takes the next argument whatever it looks like, so "--n -5" reaches the range
      // check instead of being reported as an unknown option.
      const std::string_view value = argv[++i];
      if (arg == "--n") {
        std::int64_t v = 0;
        if (!parse_whole(value, v) || v < 0 || v > kMaxN) {
          usage_error("--n expects a whole number from 0 to " + std::to_string(kMaxN) +
                      ", found '" + std::string(value) + "'");
        }
        n = v;
      } else {
        double v = 0.0;
        // Written as !(v > 0.0) because a NaN compares false and is thus rejected; v <= 0.0 would
        // let it through this test.
        if (!parse_real(value, v) || !(v > 0.0) || !std::isfinite(v)) {
          usage_error("--f expects a positive finite real, found '" + std::string(value) + "'");
        }
        f = v;
      }
      continue;
    }
    // A lone "-" passes as a positional argument, while a seed such as "-1" stops here as an
    // unknown option.
    if (arg.size() > 1 && arg[0] == '-') usage_error("unknown option '" + std::string(arg) + "'");
    if (!workload) {
      workload = arg;
    } else if (!seed_text) {
      seed_text = arg;
    } else {
      usage_error("unexpected argument '" + std::string(arg) + "'");
    }
  }
  if (!workload) usage_error("missing WORKLOAD");
  if (!seed_text) usage_error("missing SEED");

  std::uint64_t seed = 0;
  if (!parse_whole(*seed_text, seed)) {
    usage_error("SEED expects a whole number from 0 to 18446744073709551615, found '" +
                std::string(*seed_text) + "'");
  }
  const std::optional<velkarin::testkit::Workload> w =
      velkarin::testkit::find_workload(*workload, n, f);
  if (!w) {
    std::string names;
    for (const velkarin::testkit::Workload& known : velkarin::testkit::all_workloads()) {
      names += names.empty() ? "" : ", ";
      names += known.name;
    }
    usage_error("unknown workload '" + std::string(*workload) + "' (known: " + names + ")");
  }

  // The test is built fully in memory first, so an exception while generating leaves standard
  // output empty.
  std::string text;
  try {
    text = velkarin::testkit::generate_test(*w, seed);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkarin_gen: %s\n", e.what());
    return 1;
  }
  // fwrite may only fill the buffer, so an error such as a full disk can first appear at the
  // flush.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "velkarin_gen: cannot write the test to standard output\n");
    return 1;
  }
  return 0;
}
