// fuzz_sweep: fast_sweep_outcome must give reference_sweep_outcome's ans, bit for bit, and the
// same number of thresholds taken, on every test that the reader accepts.
//
// The first byte chooses how the input becomes a test:
//   below 0x80  the whole input is the text of a test file, read by read_test;
//   0x80-0xef   a structured decoding of the bytes after it that almost always gives a valid test:
//               a few values (1 to 8 mostly, up to 200 at times) from a set rich in equal values
//               and exact multiples, a rate from a small set or one that is a threshold exactly;
//   0xf0 up     few items with large counts (10^3 to 10^5 steps each): a single item, a handful
//               or up to 300, in one of the shapes of testkit/few_items_shapes.hpp (three-decimal
//               or integer values, exact multiples of one base, a few values repeated, values a
//               thousandth apart, a single item, one dominant value), drawn from the bytes; at
//               times with the rate moved up by a power of two into the last binades of the
//               doubles (where thresholds are subnormal) or beside 2^900, and the values down by
//               the same power.
// The structured decodings write the text of a test too and read it with read_test, so a test
// that fails is printed as a file that the program reads the same way. The byte after the last
// one they use (the last byte of the input, for text) picks the engine's options from kOptions.
//
// Tests whose total thresholds could be many (more than kMaxThresholds) are skipped, so that the
// reference stays fast; those of more than kMaxThreadedTinyEpochThresholds run an option set of
// tiny epochs on threads with the defaults instead.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/tuned_sweep.hpp"
#include "testkit/few_items_shapes.hpp"
#include "testkit/option_sets.hpp"
#include "velkarin/fast_sweep.hpp"
#include "velkarin/reader.hpp"
#include "velkarin/reference_sweep.hpp"
#include "velkarin/test.hpp"

namespace {

constexpr std::int64_t kMaxThresholds = 2000000;
constexpr std::int64_t kMaxThreadedTinyEpochThresholds = 100000;
constexpr const char* kName = "velkarin.19.in";

// Values as the file holds them (the reader divides them by 1000): equal values, exact multiples
// and values whose quotients meet.
constexpr std::string_view kValues[32] = {
    "125",  "250",  "375",  "500",  "625",   "1000",  "1500",   "2000", "3000",   "70",       "150",
    "230",  "626",  "670",  "1066", "1",     "2",     "3",      "7",    "10",     "100",      "999",
    "1001", "1250", "2500", "4000", "12500", "40000", "100000", "0.5",  "33.333", "1234.567",
};

// Rates: small and large, integers and not, and ones that equal a threshold of the values above.
constexpr std::string_view kRates[32] = {
    "0.5", "1",     "1.1", "1.2", "1.5",  "2",     "2.5",   "3",    "4",    "8",    "10",
    "24",  "60",    "100", "120", "1000", "0.125", "0.25",  "0.75", "1.25", "0.3",  "0.7",
    "6.4", "0.001", "7",   "12",  "200",  "0.626", "1.066", "0.07", "0.15", "0.23",
};

// The engine's options: its own defaults, buckets only, tiny and small epochs and buckets, many
// buckets per epoch, anchor blocks and phase epochs small enough that small tests cross many (and
// one item taken alone wherever it can be), the
// passes over the items in chunks on threads, the staircase, everywhere it can go and where it
// pays, and small blocks of near-equal values, on one thread and on three.
// All but the threaded sets run on one thread.
const velkarin::testkit::TuningOnThreads kOptions[] = {
    {},
    {.tuning = velkarin::testkit::kBucketsOnly},
    {.tuning = velkarin::testkit::kTinyEpochs},
    {.tuning = velkarin::testkit::kSmallEpochs},
    {.tuning = velkarin::testkit::kManyBuckets},
    {.tuning = velkarin::testkit::kFewTiny},
    {.tuning = velkarin::testkit::kFewSmall},
    velkarin::testkit::kChunksOnThreeThreads,
    velkarin::testkit::kTinyEpochsOnTwoThreads,
    velkarin::testkit::kChunksOnOneThread,
    {.tuning = velkarin::testkit::kStaircaseEverywhere},
    {.tuning = velkarin::testkit::kStaircaseSmall},
    {.tuning = velkarin::testkit::kSmallBlocks},
    velkarin::testkit::kBlocksOnThreeThreads,
};

// The input's bytes, taken in order; also the source of the few-items shapes' draws.
class Bytes final : public velkarin::testkit::DrawSource {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // As many bytes as the range needs (none for a single value), big-endian, reduced mod its
  // size: every value of the range can be had, and a mutated byte moves the draw.
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) override {
    const std::uint64_t r = hi - lo + 1;  // 0 stands for the full 2^64 range
    std::uint64_t x = 0;
    for (int bits = 0; bits < 64 && (r == 0 || std::uint64_t{1} << bits < r); bits += 8) {
      x = x << 8 | u8();
    }
    return r == 0 ? x : lo + x % r;
  }

  // The next byte; 0 once the input is used up.
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Big-endian; each byte is read in its own statement, so the order is fixed.
  std::uint32_t u16() {
    const std::uint32_t hi = u8();
    return hi << 8 | u8();
  }
  std::uint32_t u24() {
    const std::uint32_t hi = u16();
    return hi << 8 | u8();
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | u8();
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The double that a token stands for, correctly rounded, as the reader parses it.
double written(std::string_view token) {
  double x = 0.0;
  std::from_chars(token.data(), token.data() + token.size(), x, std::chars_format::general);
  return x;
}

// The item value that the reader makes of a token.
double scaled(std::string_view token) {
  return written(token) / 1000.0;
}

// The shortest decimal that reads back as x.
std::string shortest(double x) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  (void)ec;
  return std::string(buf, end);
}

// milli / 1000 with three decimals.
std::string milli_text(std::uint64_t milli) {
  std::string s = std::to_string(milli / 1000);
  const std::uint64_t frac = milli % 1000;
  s += '.';
  s += static_cast<char>('0' + frac / 100);
  s += static_cast<char>('0' + frac / 10 % 10);
  s += static_cast<char>('0' + frac % 10);
  return s;
}

// The decoding of few items with large counts: the text of a test.
std::string decode_few(Bytes& in) {
  using velkarin::testkit::FewItemsShape;
  const FewItemsShape shape =
      velkarin::testkit::kFewItemsShapes[in.u8() % std::size(velkarin::testkit::kFewItemsShapes)];
  const std::uint8_t n_byte = in.u8();
  std::size_t n = 1;
  if (shape != FewItemsShape::kSingle) n = n_byte < 0xf0 ? 1 + n_byte % 12 : 13 + in.u8() % 288;
  constexpr std::string_view kFewRates[8] = {"1000", "100", "60", "8", "1.5", "0.75", "24", "3.3"};
  const std::string_view rate = kFewRates[in.u8() % 8];
  const double f = written(rate);
  // Steps per item: 10^3 to 10^5, fewer where the items would pass the threshold budget.
  const double steps = std::min(std::pow(10.0, 3.0 + 2.0 * in.u16() / 65535.0),
                                static_cast<double>(kMaxThresholds) / 2.0 / static_cast<double>(n));
  const double v = steps * 1000.0 / f;  // a value of about `steps` steps, in the file's units
  std::vector<std::string> values;
  for (const velkarin::testkit::FileValue& x :
       velkarin::testkit::few_items_values(shape, n, v, in)) {
    values.push_back(x.text());
  }
  // The byte after the values may move the test near the top of the range: the rate times 2^k
  // and every value times 2^-k, so that the counts stay about the same.
  std::string rate_text(rate);
  const std::uint8_t scale = in.u8();
  if (scale >= 0xc0) {
    const int binade = std::ilogb(f);
    const int k = scale < 0xe0 ? 1020 + scale % 4 - binade : 898 + scale % 4 - binade;
    rate_text = shortest(std::ldexp(f, k));
    for (std::string& value : values) value = shortest(std::ldexp(written(value), -k));
  }
  std::string text = std::to_string(n) + " " + rate_text + "\n";
  for (std::size_t i = 0; i < n; ++i) {
    text += values[i];
    text += i + 1 < n ? ' ' : '\n';
  }
  return text;
}

// The structured decoding: the text of a test.
std::string decode(Bytes& in) {
  // n: 1 to 8 mostly, 9 to 200 at times, 0 rarely.
  const std::uint8_t n_byte = in.u8();
  std::size_t n = 0;
  if (n_byte < 0xe0) {
    n = 1 + n_byte % 8;
  } else if (n_byte < 0xff) {
    n = 9 + in.u8() % 192;
  }

  // The rate's choice comes before the values, so that mutating one leaves the other in place.
  const std::uint8_t rate_byte = in.u8();
  const std::uint8_t rate_a = in.u8();
  const std::uint8_t rate_b = in.u8();

  std::vector<std::string> values;
  values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = in.u8();
    if (b < 0x80) {
      values.emplace_back(kValues[b % 32]);
    } else if (b < 0xc0) {  // an earlier value again
      const std::size_t back = 1 + b % 4;
      values.push_back(i == 0 ? std::string(kValues[0]) : values[i >= back ? i - back : 0]);
    } else if (b < 0xe0) {  // three decimals, 0.001 to 10000.000
      values.push_back(milli_text(in.u24() % 10000000 + 1));
    } else if (b < 0xf8) {  // an integer, 1 to 100000
      values.push_back(std::to_string(in.u24() % 100000 + 1));
    } else if (i == 0) {
      values.emplace_back(kValues[0]);
    } else {  // a multiple of the value before
      const auto k = static_cast<double>(1 + in.u8() % 8);
      values.push_back(shortest(written(values[i - 1]) * k));
    }
  }

  std::string rate;
  if (rate_byte < 0x80 || n == 0) {
    rate = kRates[rate_byte % 32];
  } else if (rate_byte < 0xe0) {
    // A threshold of value j, a / m, is the rate exactly.
    const double a = scaled(values[rate_a % n]);
    rate = shortest(a / static_cast<double>(1 + rate_b % 24));
  } else if (rate_byte < 0xf8) {
    rate = std::to_string(rate_a % 100 + 1) + "." + std::to_string(rate_b % 10);
  } else {
    // Any double at all; the reader rejects what it cannot take.
    const double f = std::bit_cast<double>(in.u64());
    rate = shortest(f);
  }

  std::string text = std::to_string(n) + " " + rate + "\n";
  for (std::size_t i = 0; i < n; ++i) {
    text += values[i];
    text += i + 1 < n ? ' ' : '\n';
  }
  return text;
}

// At most the thresholds the sweep could take, the sum of count - 1 over the items, or
// kMaxThresholds + 1 where that is more.
std::int64_t threshold_bound(const velkarin::Test& test) {
  std::int64_t total = 0;
  for (const double a : test.a) {
    total += velkarin::count_of(a, test.f) - 1;
    if (total > kMaxThresholds) return kMaxThresholds + 1;
  }
  return total;
}

[[noreturn]] void report(std::string_view text, const velkarin::testkit::TuningOnThreads& set,
                         const velkarin::SweepOutcome& reference,
                         const velkarin::SweepOutcome& fast) {
  const velkarin::detail::Tuning& o = set.tuning;
  std::fprintf(stderr, "fast_sweep_outcome differs from reference_sweep_outcome on this test:\n");
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fprintf(stderr,
               "\n---\noptions: epoch_entries %zu, entries_per_bucket %zu, gather_entries %zu, "
               "skip_room %g, few_items %zu, anchor_block %zu, lone_steps %zu, phase_entries %zu, "
               "phase_wraps %g, staircase_entries %zu%s, threads %zu, thread_chunk %zu",
               o.epoch_entries, o.entries_per_bucket, o.gather_entries, o.skip_room, o.few_items,
               o.anchor_block, o.lone_steps, o.phase_entries, o.phase_wraps, o.staircase_entries,
               o.staircase_always ? " (always)" : "", set.threads, o.thread_chunk);
  std::fprintf(stderr, "\n---\nreference: ans = %a = %.17g, taken = %lld\n", reference.ans,
               reference.ans, static_cast<long long>(reference.taken));
  std::fprintf(stderr, "fast:      ans = %a = %.17g, taken = %lld\n", fast.ans, fast.ans,
               static_cast<long long>(fast.taken));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string decoded;
  std::string_view text;
  std::uint8_t options_byte = data[size - 1];
  if (data[0] < 0x80) {
    text = std::string_view(reinterpret_cast<const char*>(data), size);
  } else {
    Bytes in(data + 1, size - 1);
    decoded = data[0] < 0xf0 ? decode(in) : decode_few(in);
    text = decoded;
    options_byte = in.u8();
  }
  const velkarin::testkit::TuningOnThreads* options = &kOptions[options_byte % std::size(kOptions)];

  velkarin::Test test;
  try {
    test = velkarin::read_test(text, kName);
  } catch (const velkarin::InputError&) {
    return 0;
  }
  const std::int64_t thresholds = threshold_bound(test);
  if (thresholds > kMaxThresholds) return 0;
  // Epochs of a few entries on threads hand every pass to the team: past some 10^5 thresholds
  // that takes tens of seconds under the sanitizers, so such a test runs with the defaults.
  if (options->threads > 1 && options->tuning.epoch_entries > 0 &&
      options->tuning.epoch_entries < 1024 && thresholds > kMaxThreadedTinyEpochThresholds) {
    options = &kOptions[0];
  }

  const velkarin::SweepOutcome reference = velkarin::reference_sweep_outcome(test);
  const velkarin::SweepOutcome fast =
      velkarin::detail::fast_sweep_outcome(test, {.threads = options->threads}, options->tuning);
  if (std::bit_cast<std::uint64_t>(reference.ans) != std::bit_cast<std::uint64_t>(fast.ans) ||
      reference.taken != fast.taken) {
    report(text, *options, reference, fast);
  }
  return 0;
}
