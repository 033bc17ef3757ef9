// The reader: every way a test can be refused, with its exact message, and the notations it
// accepts.
#include "velkarin/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "describe.hpp"
#include "read/reader_detail.hpp"

namespace {

constexpr std::string_view kName = "velkarin.19.in";

using velkarin::testing::describe;

// Hands out a text in the pieces the reader asks for. Asked for more once `limit` bytes are out,
// it records the fact and goes on.
class TextSource final : public velkarin::detail::ByteSource {
 public:
  explicit TextSource(std::string_view text, std::size_t limit = SIZE_MAX)
      : text_(text), limit_(limit) {}

  std::size_t read(char* buf, std::size_t size) override {
    if (given_ >= limit_) asked_past_limit_ = true;
    const std::size_t n = std::min(size, text_.size() - given_);
    std::memcpy(buf, text_.data() + given_, n);
    given_ += n;
    return n;
  }

  bool asked_past_limit() const { return asked_past_limit_; }

 private:
  std::string_view text_;
  std::size_t limit_;
  std::size_t given_ = 0;
  bool asked_past_limit_ = false;
};

struct Refused {
  std::string_view text;
  std::string_view message;
};

const Refused kRefused[] = {
    // The count n.
    {"", "velkarin.19.in:1: expected the count n (a whole number), found end of file"},
    {" \r\n\t\n", "velkarin.19.in:1: expected the count n (a whole number), found end of file"},
    {"x230 10 230", "velkarin.19.in:1: expected the count n (a whole number), found \"x230\""},
    {"2.5 10 150 230", "velkarin.19.in:1: expected the count n (a whole number), found \"2.5\""},
    {"1e3 10", "velkarin.19.in:1: expected the count n (a whole number), found \"1e3\""},
    {"+-1 10", "velkarin.19.in:1: expected the count n (a whole number), found \"+-1\""},
    {"-1 10", "velkarin.19.in:1: expected a count n of 0 or more, found \"-1\""},
    {"99999999999999999999 10",
     "velkarin.19.in:1: expected the count n within 64 bits, found \"99999999999999999999\""},
    // The rate f.
    {"2", "velkarin.19.in:1: expected a rate f, found end of file"},
    {"2 x", "velkarin.19.in:1: expected a rate f, found \"x\""},
    {"1 0 1000", "velkarin.19.in:1: expected a positive finite rate f, found \"0\""},
    {"1 -3 1000", "velkarin.19.in:1: expected a positive finite rate f, found \"-3\""},
    {"1 inf 1000", "velkarin.19.in:1: expected a positive finite rate f, found \"inf\""},
    {"1 nan 1000", "velkarin.19.in:1: expected a positive finite rate f, found \"nan\""},
    {"1 1e400 1000",
     "velkarin.19.in:1: expected a positive finite rate f within the range of a double, found "
     "\"1e400\""},
    // Values that are missing or not numbers in full.
    {"2 10 150", "velkarin.19.in:1: expected a value, found end of file"},
    {"2 10\r\n150\r\n", "velkarin.19.in:2: expected a value, found end of file"},
    {"1000000000000 10 150 230 1066", "velkarin.19.in:1: expected a value, found end of file"},
    {"2 10 150 230abc", "velkarin.19.in:1: expected a value, found \"230abc\""},
    {"1 10 x230", "velkarin.19.in:1: expected a value, found \"x230\""},
    {"1 10 0x96", "velkarin.19.in:1: expected a value, found \"0x96\""},
    {"1 10 +", "velkarin.19.in:1: expected a value, found \"+\""},
    {"2\n10\n\n150\nabc", "velkarin.19.in:5: expected a value, found \"abc\""},
    {"1 10 1e", "velkarin.19.in:1: expected a value, found \"1e\""},
    {"1 10 1e+", "velkarin.19.in:1: expected a value, found \"1e+\""},
    {"1 10 .", "velkarin.19.in:1: expected a value, found \".\""},
    {"1 10 infin", "velkarin.19.in:1: expected a value, found \"infin\""},
    {"1 10 nan(x", "velkarin.19.in:1: expected a value, found \"nan(x\""},
    {"1 10 +-5", "velkarin.19.in:1: expected a value, found \"+-5\""},
    // Line ends: LF, CR LF and a lone CR each end one line.
    {"2\r10\r150\rabc", "velkarin.19.in:4: expected a value, found \"abc\""},
    {"2\r\n10\r\n\r\n150\r\nabc", "velkarin.19.in:5: expected a value, found \"abc\""},
    {"2\n\r10 150\r\r\nabc", "velkarin.19.in:5: expected a value, found \"abc\""},
    {"2 10\r\r150", "velkarin.19.in:3: expected a value, found end of file"},
    {"2 10\r150\n230x\n", "velkarin.19.in:3: expected a value, found \"230x\""},
    // Values that are numbers but not positive finite ones.
    {"1 10 0", "velkarin.19.in:1: expected a positive finite value, found \"0\""},
    {"1 10 -230", "velkarin.19.in:1: expected a positive finite value, found \"-230\""},
    {"1 10 -0", "velkarin.19.in:1: expected a positive finite value, found \"-0\""},
    {"1 10 inf", "velkarin.19.in:1: expected a positive finite value, found \"inf\""},
    {"1 10 nan", "velkarin.19.in:1: expected a positive finite value, found \"nan\""},
    {"1 10 -Infinity", "velkarin.19.in:1: expected a positive finite value, found \"-Infinity\""},
    {"1 10 NaN(x_1)", "velkarin.19.in:1: expected a positive finite value, found \"NaN(x_1)\""},
    {"1 10 1e400",
     "velkarin.19.in:1: expected a positive finite value within the range of a double, found "
     "\"1e400\""},
    {"1 10 1e-400",
     "velkarin.19.in:1: expected a positive finite value within the range of a double, found "
     "\"1e-400\""},
    // A rate so small that the first result overflows.
    {"1 1e-320 1000",
     "velkarin.19.in:1: expected a rate f for which the first result, total count / f, is "
     "finite, found \"1e-320\""},
    {"2\n1e-308\n1000 1000",
     "velkarin.19.in:2: expected a rate f for which the first result, total count / f, is "
     "finite, found \"1e-308\""},
    // Counts the sweep cannot work with.
    {"1 1e-300 1e-300",
     "velkarin.19.in:1: expected a value whose count ceil(a * f) is at least 1, found \"1e-300\""},
    {"1 1e300 1e300",
     "velkarin.19.in:1: expected a value whose count ceil(a * f) is at most 2^53, found "
     "\"1e300\""},
    {"3 1e12 9e6 9e6 9e6",
     "velkarin.19.in:1: expected values whose total count is at most 2^53, found \"9e6\", where "
     "the total passes it at value 2"},
    // How a token is shown: non-printable bytes and quotes escaped, long tokens cut.
    {"1 10 \"x\x01\x80", "velkarin.19.in:1: expected a value, found \"\\x22x\\x01\\x80\""},
    {"1 10 12345678901234567890123456789012345678901234567890x",
     "velkarin.19.in:1: expected a value, found \"1234567890123456789012345678901234567890...\""},
};

// The reader on `text`, handed out `limits.chunk` bytes at a time.
velkarin::Test read_in_chunks(std::string_view text, const velkarin::detail::ReaderLimits& limits) {
  TextSource source(text);
  return velkarin::detail::read_test(source, kName, limits);
}

// Small chunks split tokens at every place; keep = 0 sends each split token through its summary.
std::vector<velkarin::detail::ReaderLimits> all_limits() {
  std::vector<velkarin::detail::ReaderLimits> out = {velkarin::detail::ReaderLimits{}};
  for (std::size_t chunk = 1; chunk <= 7; ++chunk) {
    out.push_back({chunk, 0});
    out.push_back({chunk, velkarin::detail::ReaderLimits{}.keep});
  }
  return out;
}

std::string describe(const velkarin::detail::ReaderLimits& limits) {
  return "chunks of " + std::to_string(limits.chunk) + ", keep " + std::to_string(limits.keep);
}

TEST(Reader, RefusesWithTheExactMessage) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE("input \"" + std::string(c.text) + "\"");
    try {
      const velkarin::Test test = velkarin::read_test(c.text, kName);
      ADD_FAILURE() << "accepted, with n = " << test.n;
    } catch (const velkarin::InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Reader, RefusesAlikeInAnyChunks) {
  for (const velkarin::detail::ReaderLimits& limits : all_limits()) {
    SCOPED_TRACE(describe(limits));
    for (const Refused& c : kRefused) {
      SCOPED_TRACE("input \"" + std::string(c.text) + "\"");
      try {
        const velkarin::Test test = read_in_chunks(c.text, limits);
        ADD_FAILURE() << "accepted, with n = " << test.n;
      } catch (const velkarin::InputError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

struct Accepted {
  std::string_view text;
  std::int64_t n;
  double f;
  std::vector<double> a;  // the values divided by 1000
};

const Accepted kAccepted[] = {
    {"2 10 150 230", 2, 10.0, {0.15, 0.23}},
    {"2 10\r\n150\r\n230\r\n", 2, 10.0, {0.15, 0.23}},
    {"\t2\t10\t150\t\t230", 2, 10.0, {0.15, 0.23}},
    {"+2 +10 +150 +230", 2, 10.0, {0.15, 0.23}},
    {"4 1e1 1e3 1.5E3 1234.5 150", 4, 10.0, {1.0, 1.5, 1.2345, 0.15}},
    {"2 5. .5e4 00.25E+4", 2, 5.0, {5.0, 2.5}},
    {"-0 60", 0, 60.0, {}},
    {"1 0.5 3000 garbage 1e400 -3 \x01", 1, 0.5, {3.0}},
    {"0 60", 0, 60.0, {}},
    {"0 60 x230", 0, 60.0, {}},
    // One count of exactly 2^53, and two that add up to exactly 2^53: the largest totals taken.
    {"1 1 9007199254740992000", 1, 1.0, {9007199254740992.0}},
    {"2 1 4503599627370496000 4503599627370496000",
     2,
     1.0,
     {4503599627370496.0, 4503599627370496.0}},
};

void expect_test(const Accepted& c, const velkarin::Test& test) {
  EXPECT_EQ(test.n, c.n);
  EXPECT_TRUE(test.f == c.f) << "f is " << describe(test.f) << ", expected " << describe(c.f);
  if (test.a.size() != c.a.size()) {
    ADD_FAILURE() << test.a.size() << " values read, expected " << c.a.size();
    return;
  }
  for (std::size_t i = 0; i < c.a.size(); ++i) {
    EXPECT_TRUE(test.a[i] == c.a[i])
        << "value " << i + 1 << " is " << describe(test.a[i]) << ", expected " << describe(c.a[i]);
  }
}

TEST(Reader, AcceptsTheNotations) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE("input \"" + std::string(c.text) + "\"");
    try {
      expect_test(c, velkarin::read_test(c.text, kName));
    } catch (const velkarin::InputError& e) {
      ADD_FAILURE() << "refused: " << e.what();
    }
  }
}

TEST(Reader, AcceptsAlikeInAnyChunks) {
  for (const velkarin::detail::ReaderLimits& limits : all_limits()) {
    SCOPED_TRACE(describe(limits));
    for (const Accepted& c : kAccepted) {
      SCOPED_TRACE("input \"" + std::string(c.text) + "\"");
      try {
        expect_test(c, read_in_chunks(c.text, limits));
      } catch (const velkarin::InputError& e) {
        ADD_FAILURE() << "refused: " << e.what();
      }
    }
  }
}

// What the reader makes of a text, as one string: the test, or the message.
std::string outcome(const std::function<velkarin::Test()>& read) {
  try {
    const velkarin::Test test = read();
    std::string out = "n = " + std::to_string(test.n) + ", f = " + describe(test.f) + ", a =";
    for (const double x : test.a) {
      out += ' ';
      out += describe(x);
    }
    if (test.left_out != 0) out += ", left out " + std::to_string(test.left_out);
    return out;
  } catch (const velkarin::InputError& e) {
    return e.what();
  }
}

// Tokens put together from the pieces of the grammar, so that most are numbers or almost numbers.
std::string random_token(std::mt19937_64& rng) {
  static constexpr std::string_view kPieces[] = {
      "+", "-",  "0",  "00",  "1",   "9",        "12",       "5",   ".",   "e",
      "E", "e+", "e-", "inf", "INF", "infinity", "Infinity", "nan", "NaN", "nan(",
      "(", ")",  "_",  "a",   "x",   "i",        "n",        "f",   "7"};
  std::string token;
  const std::uint64_t pieces = 1 + rng() % 5;
  for (std::uint64_t k = 0; k < pieces; ++k) token += kPieces[rng() % std::size(kPieces)];
  return token;
}

// Every token split into pieces of any size, and summarised (keep = 0), is read as the whole
// buffer reads it: the summary's verdict and number are those of the token itself.
TEST(Reader, SplitTokensReadAsWhole) {
  constexpr std::uint64_t kSeed = 1107;
  std::mt19937_64 rng(kSeed);
  for (int i = 0; i < 20000; ++i) {
    const std::string token = random_token(rng);
    for (const std::string& text : {"0 " + token, "1 " + token + " 1000", token + " 1 1000"}) {
      const std::string whole = outcome([&] { return velkarin::read_test(text, kName); });
      for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}}) {
        ASSERT_EQ(outcome([&] {
                    return read_in_chunks(text, {chunk, 0});
                  }),
                  whole)
            << "seed " << kSeed << ", text \"" << text << "\", chunks of " << chunk;
      }
    }
  }
}

// A text read as a regular file is: its size known, its bytes at any offset.
class TextFile final : public velkarin::detail::RandomAccessSource {
 public:
  explicit TextFile(std::string_view text) : text_(text) {}

  std::size_t size() const override { return text_.size(); }

  std::size_t read_at(char* buf, std::size_t size, std::size_t offset) override {
    const std::size_t n = offset < text_.size() ? std::min(size, text_.size() - offset) : 0;
    if (n > 0) std::memcpy(buf, text_.data() + offset, n);
    return n;
  }

 private:
  std::string_view text_;
};

// The reader in pieces on `text`, with every size forced down: the path taken whatever the size,
// pieces of `piece` bytes, so that they cut tokens, blanks and CR LF everywhere, and rounds of a
// few pieces.
velkarin::Test read_as_pieces(std::string_view text, std::size_t threads, std::size_t piece,
                              velkarin::Held held = velkarin::Held::kAll) {
  TextFile file(text);
  const velkarin::detail::PieceLimits limits{0, 2 * piece, piece,
                                             velkarin::detail::PieceLimits{}.head};
  return velkarin::detail::read_test_in_pieces(file, kName, threads, limits,
                                               velkarin::detail::ReaderLimits{.held = held});
}

struct PieceCase {
  std::size_t threads;
  std::size_t piece;
};

// Two to seven threads, pieces of 1 to 13 bytes.
std::vector<PieceCase> all_piece_cases() {
  std::vector<PieceCase> out;
  for (const std::size_t threads : {2, 3, 7}) {
    for (const std::size_t piece : {1, 2, 3, 5, 8, 13}) out.push_back({threads, piece});
  }
  return out;
}

std::string describe(const PieceCase& c) {
  return std::to_string(c.threads) + " threads, pieces of " + std::to_string(c.piece) + " bytes";
}

TEST(Reader, RefusesAlikeInPieces) {
  for (const PieceCase& p : all_piece_cases()) {
    SCOPED_TRACE(describe(p));
    for (const Refused& c : kRefused) {
      SCOPED_TRACE("input \"" + std::string(c.text) + "\"");
      try {
        const velkarin::Test test = read_as_pieces(c.text, p.threads, p.piece);
        ADD_FAILURE() << "accepted, with n = " << test.n;
      } catch (const velkarin::InputError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

TEST(Reader, AcceptsAlikeInPieces) {
  for (const PieceCase& p : all_piece_cases()) {
    SCOPED_TRACE(describe(p));
    for (const Accepted& c : kAccepted) {
      SCOPED_TRACE("input \"" + std::string(c.text) + "\"");
      try {
        expect_test(c, read_as_pieces(c.text, p.threads, p.piece));
      } catch (const velkarin::InputError& e) {
        ADD_FAILURE() << "refused: " << e.what();
      }
    }
  }
}

// Seeded texts of many values, with blanks, tabs and every kind of line end between them, long
// tokens, and now and then a token that is refused, a count that passes its bounds, too few
// values or a tail after the n-th: read in pieces, each gives what one stream gives, message for
// message.
TEST(Reader, PiecesReadAsOneStream) {
  constexpr std::uint64_t kSeed = 1223;
  std::mt19937_64 rng(kSeed);
  static constexpr std::string_view kBlanks[] = {" ",  "\n",         "\r\n", "\r",
                                                 "\t", "  \r\n\r\n", "\n\r"};
  for (int i = 0; i < 250; ++i) {
    const std::uint64_t n = rng() % 60;
    const bool huge = rng() % 8 == 0;  // values whose counts pass 2^53 in all
    std::string text = std::to_string(n) + (huge ? " 1e15" : " 0.5");
    const std::uint64_t written = n + (rng() % 4 == 0 ? 3 : 0) - (n > 0 && rng() % 6 == 0 ? 1 : 0);
    for (std::uint64_t k = 0; k < written; ++k) {
      text += kBlanks[rng() % std::size(kBlanks)];
      switch (rng() % 12) {
        case 0:
          text += random_token(rng);
          break;
        case 1:
          text += "1" + std::string(rng() % 40, '0') + "." + std::string(rng() % 40, '5');
          break;
        default:
          text += std::to_string(1 + rng() % 100000);
          if (rng() % 2 == 0) text += "." + std::to_string(rng() % 1000);
          break;
      }
    }
    if (rng() % 2 == 0) text += kBlanks[rng() % std::size(kBlanks)];
    const std::string want = outcome([&] { return velkarin::read_test(text, kName); });
    for (const PieceCase& p : all_piece_cases()) {
      ASSERT_EQ(outcome([&] { return read_as_pieces(text, p.threads, p.piece); }), want)
          << "seed " << kSeed << ", text " << i << " \"" << text << "\", " << describe(p);
    }
  }
}

// Rounds of pieces end where the values left are expected to fill less than a piece a thread,
// and the rest is read as one stream from there. Here the round ends between a CR and its LF:
// with pieces of 4 bytes on 2 threads, the 7 values estimated at 3 bytes each fill one round of
// 16 bytes ("\r\n1" five times and a CR), the 2 left then fall below 8 bytes, and the stream
// starts at the LF, which ends no line of its own.
TEST(Reader, StreamAfterPiecesStartsBetweenCrAndLf) {
  constexpr std::string_view kText = "7 1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n1\r\nx";
  constexpr std::string_view kMessage = "velkarin.19.in:8: expected a value, found \"x\"";
  ASSERT_EQ(outcome([&] { return velkarin::read_test(kText, kName); }), kMessage);
  EXPECT_EQ(outcome([&] { return read_as_pieces(kText, 2, 4); }), kMessage);
}

// Asked to hold only the values that take entries, the reader counts the others (count 1, or a
// first threshold above f) into left_out: the same test as holding every value and leaving those
// out afterwards, in order, and the same messages, read as one stream in any chunks or in pieces.
TEST(Reader, LeavesOutTheValuesThatNeverTakeAnEntry) {
  constexpr std::uint64_t kSeed = 1224;
  std::mt19937_64 rng(kSeed);
  static constexpr std::string_view kRates[] = {"0.001", "0.5", "1", "2", "3.7", "1e15"};
  constexpr auto kHeld = velkarin::Held::kThoseThatTakeEntries;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t n = rng() % 40;
    std::string text = std::to_string(n) + " " + std::string(kRates[rng() % std::size(kRates)]);
    const std::uint64_t written = n - (n > 0 && rng() % 8 == 0 ? 1 : 0);
    for (std::uint64_t k = 0; k < written; ++k) {
      text += rng() % 3 == 0 ? "\r\n" : " ";
      if (rng() % 30 == 0) {
        text += random_token(rng);
      } else {
        text += std::to_string(1 + rng() % 5000);
        if (rng() % 2 == 0) text += "." + std::to_string(rng() % 1000);
      }
    }
    const std::string want = outcome([&] {
      const velkarin::Test all = velkarin::read_test(text, kName);
      velkarin::Test held{all.n, all.f, {}, 0};
      for (const double x : all.a) {
        const std::int64_t c = velkarin::count_of(x, all.f);
        if (velkarin::never_takes_entry(x, c, all.f)) {
          held.left_out += c;
        } else {
          held.a.push_back(x);
        }
      }
      return held;
    });
    for (const std::size_t chunk : {1, 5, 1 << 16}) {
      const velkarin::detail::ReaderLimits limits{.chunk = chunk, .held = kHeld};
      ASSERT_EQ(outcome([&] { return read_in_chunks(text, limits); }), want)
          << "seed " << kSeed << ", text " << i << " \"" << text << "\", chunks of " << chunk;
    }
    for (const PieceCase& p : {PieceCase{2, 3}, PieceCase{7, 8}}) {
      ASSERT_EQ(outcome([&] { return read_as_pieces(text, p.threads, p.piece, kHeld); }), want)
          << "seed " << kSeed << ", text " << i << " \"" << text << "\", " << describe(p);
    }
  }
}

// A regular file of several MiB is read in pieces on several threads: the same values as one
// thread reads, and, where a token near its end is bad, the same message with the same line.
TEST(Reader, BigFileInPiecesAsOneStream) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("velkarin_reader_" + std::to_string(getpid()));
  constexpr int kValues = 600000;
  std::string text = std::to_string(kValues) + " 2\r\n";
  std::mt19937_64 rng(20261223);
  for (int k = 0; k < kValues; ++k) {
    text += std::to_string(1 + rng() % 10000000) + "." + std::to_string(rng() % 1000);
    text += k % 7 == 0 ? "\r\n" : " ";
  }
  ASSERT_GE(text.size(), velkarin::detail::PieceLimits{}.least);
  const auto outcome_of = [&](const std::string& content, std::size_t threads) {
    std::ofstream(path, std::ios::binary) << content;
    return outcome([&] { return velkarin::read_test_file(path.string(), threads); });
  };
  const std::string alone = outcome_of(text, 1);
  EXPECT_EQ(alone.substr(0, 6), "n = 60") << alone.substr(0, 200);
  EXPECT_EQ(outcome_of(text, 4), alone);
  std::string bad = text;
  bad.replace(bad.size() - 40, 1, "x");
  const std::string refused = outcome_of(bad, 1);
  EXPECT_NE(refused.find(": expected a value, found \""), std::string::npos) << refused;
  EXPECT_EQ(outcome_of(bad, 4), refused);
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// A token of exactly `keep` bytes that spans two chunks is kept as written, not summarised: its
// digits and its exponent both count. Here 10^4089 * 10^-4087 = 100.
TEST(Reader, TokenOfTheLongestKeptLengthAcrossChunks) {
  const velkarin::detail::ReaderLimits limits;
  std::string text = "1 10";
  text.resize(limits.chunk - 6, ' ');
  const std::string token = "1" + std::string(limits.keep - 7, '0') + "e-4087";
  ASSERT_EQ(token.size(), limits.keep);
  text += token;
  const velkarin::Test test = read_in_chunks(text, limits);
  ASSERT_EQ(test.a.size(), 1u);
  EXPECT_TRUE(test.a[0] == 0.1) << describe(test.a[0]);
}

// The exact decimal form of m * 2^e: the digits of m * 5^-e with a point -e places from the
// right where e < 0, else those of m * 2^e.
std::string exact_decimal(std::uint64_t m, int e) {
  std::vector<int> digits;  // least significant first
  for (; m > 0; m /= 10) digits.push_back(static_cast<int>(m % 10));
  const int factor = e >= 0 ? 2 : 5;
  for (int k = 0; k < std::abs(e); ++k) {
    int carry = 0;
    for (int& d : digits) {
      d = d * factor + carry;
      carry = d / 10;
      d %= 10;
    }
    for (; carry > 0; carry /= 10) digits.push_back(carry % 10);
  }
  std::string out;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += static_cast<char>('0' + *it);
  if (e < 0) {
    const auto fraction = static_cast<std::size_t>(-e);
    if (out.size() <= fraction) out.insert(0, fraction - out.size() + 1, '0');
    out.insert(out.size() - fraction, ".");
  }
  return out;
}

// `decimal` less one unit in its last digit.
std::string one_unit_less(std::string decimal) {
  for (auto it = decimal.rbegin(); it != decimal.rend(); ++it) {
    if (*it == '.') continue;
    if (*it != '0') {
      --*it;
      break;
    }
    *it = '9';
  }
  return decimal;
}

// What the reader must make of "0 <token>", from std::from_chars on the whole token.
std::string rate_outcome_by_from_chars(const std::string& token) {
  double x = 0.0;
  const char* const end = token.data() + token.size();
  const std::from_chars_result r = std::from_chars(token.data(), end, x);
  const std::string found = "\"" + token.substr(0, 40) + (token.size() > 40 ? "..." : "") + "\"";
  if (r.ptr != end || r.ec == std::errc::invalid_argument) {
    return "velkarin.19.in:1: expected a rate f, found " + found;
  }
  if (r.ec == std::errc::result_out_of_range) {
    return "velkarin.19.in:1: expected a positive finite rate f within the range of a double, "
           "found " +
           found;
  }
  if (!(x > 0.0) || !std::isfinite(x)) {
    return "velkarin.19.in:1: expected a positive finite rate f, found " + found;
  }
  return "n = 0, f = " + describe(x) + ", a =";
}

// Tokens of a million digits round as std::from_chars rounds them, where it matters most: at and
// beside the midpoints between neighbouring doubles (a digit a million places on decides) and at
// the ends of the range, written with the point far to the left or to the right.
TEST(Reader, LongTokensRoundAsFromChars) {
  constexpr std::size_t kLong = 1000000;
  int e_tenth = 0;
  const double m_tenth = std::frexp(0.1, &e_tenth);
  const auto tenth = static_cast<std::uint64_t>(std::ldexp(m_tenth, 53));
  const struct {
    std::uint64_t m;  // odd: m * 2^e is a midpoint
    int e;
    const char* what;
  } kMidpoints[] = {
      {(std::uint64_t{1} << 53) + 1, -53, "1 + 2^-53"},
      {2 * tenth + 1, e_tenth - 54, "above 0.1"},
      {1, -1075, "half the smallest subnormal"},
      {(std::uint64_t{1} << 53) - 1, -1075, "below the smallest normal"},
      {(std::uint64_t{1} << 54) - 1, -1075, "768 significant digits"},
      {(std::uint64_t{1} << 54) - 1, 970, "the overflow boundary"},
  };
  for (const auto& mid : kMidpoints) {
    SCOPED_TRACE(mid.what);
    const std::string m = exact_decimal(mid.m, mid.e);
    const std::size_t point = std::min(m.find('.'), m.size());
    const std::string digits = m.substr(0, point) + (point < m.size() ? m.substr(point + 1) : "");
    const std::string with_point = point < m.size() ? m : m + ".";
    const std::string tokens[] = {
        m,
        with_point + std::string(kLong, '0'),
        with_point + std::string(kLong, '0') + "1",
        one_unit_less(with_point) + std::string(kLong, '9'),
        "0." + std::string(kLong, '0') + digits + "e" + std::to_string(point + kLong),
        digits + std::string(kLong, '0') + "e-" + std::to_string(m.size() - point + kLong),
        digits + std::string(kLong, '0') + "1e-" + std::to_string(m.size() - point + kLong + 1),
    };
    for (const std::string& token : tokens) {
      SCOPED_TRACE(token.substr(0, 60) + "... (" + std::to_string(token.size()) + " bytes)");
      EXPECT_EQ(outcome([&] { return velkarin::read_test("0 " + token, kName); }),
                rate_outcome_by_from_chars(token));
    }
  }
  for (const std::string& token : {
           "0." + std::string(kLong, '0') + "e99999999999999999999",
           "1" + std::string(kLong, '0') + "e-99999999999999999999",
           std::string(kLong, '0') + "1.5",
           "1e" + std::string(kLong, '0') + "7",
           "nan(" + std::string(kLong, 'x') + ")",
           std::string(kLong, '1') + "x",
       }) {
    SCOPED_TRACE(token.substr(0, 60) + "... (" + std::to_string(token.size()) + " bytes)");
    EXPECT_EQ(outcome([&] { return velkarin::read_test("0 " + token, kName); }),
              rate_outcome_by_from_chars(token));
  }
}

TEST(Reader, LongCounts) {
  constexpr std::size_t kLong = 1000000;
  const std::string zeros(kLong, '0');
  const struct {
    std::string text;
    std::string outcome;
  } kCases[] = {
      {zeros + " 60", "n = 0, f = 0x1.ep+5 (60), a ="},
      {"-" + zeros + " 60", "n = 0, f = 0x1.ep+5 (60), a ="},
      {zeros + "1 60 1000", "n = 1, f = 0x1.ep+5 (60), a = 0x1p+0 (1)"},
      {"1" + zeros + " 60",
       "velkarin.19.in:1: expected the count n within 64 bits, found "
       "\"1000000000000000000000000000000000000000...\""},
      {zeros + "1.0 60",
       "velkarin.19.in:1: expected the count n (a whole number), found "
       "\"0000000000000000000000000000000000000000...\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(outcome([&] { return velkarin::read_test(c.text, kName); }), c.outcome);
  }
}

// The reader asks for nothing after the byte that ends the n-th value, nor after the bytes that
// the message about a token that cannot be a number shows.
TEST(Reader, ReadsNothingAfterWhatDecides) {
  const std::string nul_bytes(4096, '\0');
  const std::string ones(200, '\x01');
  const struct {
    std::string text;
    std::size_t limit;  // bytes the reader may take
    std::string outcome;
  } kCases[] = {
      {"2 10\n150 230\nnot read", 13,
       "n = 2, f = 0x1.4p+3 (10), a = 0x1.3333333333333p-3 (0.14999999999999999) "
       "0x1.d70a3d70a3d71p-3 (0.23000000000000001)"},
      {"0 60 not read", 5, "n = 0, f = 0x1.ep+5 (60), a ="},
      {"1 10 abc not read", 9, "velkarin.19.in:1: expected a value, found \"abc\""},
      {nul_bytes, 41,
       "velkarin.19.in:1: expected the count n (a whole number), found \"" + std::string(160, ' ') +
           "...\""},
      {"1 10 " + ones, 46,
       "velkarin.19.in:1: expected a value, found \"" + std::string(160, ' ') + "...\""},
  };
  for (const velkarin::detail::ReaderLimits& limits : all_limits()) {
    SCOPED_TRACE(describe(limits));
    for (const auto& c : kCases) {
      SCOPED_TRACE("input \"" + c.text.substr(0, 30) + "\"");
      TextSource source(c.text, c.limit);
      std::string got = outcome([&] { return velkarin::detail::read_test(source, kName, limits); });
      EXPECT_FALSE(source.asked_past_limit());
      for (const std::string_view escaped : {"\\x00", "\\x01"}) {
        for (std::size_t at; (at = got.find(escaped)) != std::string::npos;) {
          got.replace(at, escaped.size(), "    ");
        }
      }
      EXPECT_EQ(got, c.outcome);
    }
  }
}

// Hands out a text and then runs out of memory.
class ExhaustedSource final : public velkarin::detail::ByteSource {
 public:
  explicit ExhaustedSource(std::string_view text) : text_(text) {}
  std::size_t read(char* buf, std::size_t size) override {
    if (text_.empty()) throw std::bad_alloc();
    const std::size_t n = std::min(size, text_.size());
    std::memcpy(buf, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

TEST(Reader, OutOfMemoryNamesWhatWasBeingRead) {
  const Refused kCases[] = {
      {"", "velkarin.19.in:1: out of memory while reading the count n"},
      {"3\n", "velkarin.19.in:1: out of memory while reading the rate f"},
      {"3 10\n150\n", "velkarin.19.in:2: out of memory while reading value 2 of 3"},
  };
  for (const Refused& c : kCases) {
    SCOPED_TRACE("input \"" + std::string(c.text) + "\"");
    ExhaustedSource source(c.text);
    EXPECT_EQ(outcome([&] {
                return velkarin::detail::read_test(source, kName, velkarin::detail::ReaderLimits{});
              }),
              c.message);
  }
}

// Every message names the input as escaped() shows it, whichever way the reading failed: an
// ordinary name byte for byte, one with control bytes with none of them raw.
TEST(Reader, NamesTheInputEscaped) {
  const struct {
    std::string_view what;
    std::function<velkarin::Test(const std::string&)> read;
    std::string_view before;   // the message before the name
    std::string_view message;  // after it
  } kWays[] = {
      {"a token refused",
       [](const std::string& name) { return velkarin::read_test("1 10 0x96", name); }, "",
       ":1: expected a value, found \"0x96\""},
      {"out of memory",
       [](const std::string& name) {
         ExhaustedSource source("3 10\n150\n");
         return velkarin::detail::read_test(source, name, velkarin::detail::ReaderLimits{});
       },
       "", ":2: out of memory while reading value 2 of 3"},
      {"a file that cannot be opened",
       [](const std::string& name) { return velkarin::read_test_file("/nonexistent/" + name); },
       "/nonexistent/", ": cannot open: No such file or directory"},
      {"a stream that cannot be read",
       [](const std::string& name) {
         const struct Directory {
           int fd = open("/", O_RDONLY | O_CLOEXEC);
           ~Directory() { close(fd); }
         } directory;
         return velkarin::read_test_stream(directory.fd, name);
       },
       "", ": cannot read: Is a directory"},
  };
  for (const auto& way : kWays) {
    for (const auto& name : velkarin::testing::kShownNames) {
      SCOPED_TRACE(std::string(way.what) + ": " + std::string(name.shown));
      const std::string got = outcome([&] { return way.read(name.name); });
      EXPECT_EQ(got, std::string(way.before) + std::string(name.shown) + std::string(way.message));
    }
  }
}

}  // namespace
