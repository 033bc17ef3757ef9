#include "velkarin/reader.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "../run_on_threads.hpp"
#include "decimal.hpp"
#include "reader_detail.hpp"
#include "velkarin/cores.hpp"
#include "velkarin/escape.hpp"

namespace velkarin {
namespace {

// Space, tab, line feed, vertical tab, form feed and carriage return, as isspace in the C locale;
// every other byte, a digit above all, fails the first comparison.
bool is_space(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && (u == ' ' || (u >= '\t' && u <= '\r'));
}

bool is_digit(char c) {
  return static_cast<unsigned char>(c) - unsigned{'0'} < 10;
}

bool is_letter(char c) {
  const char lower = static_cast<char>(c | 0x20);
  return lower >= 'a' && lower <= 'z';
}

// How much of a token a message shows; one byte more tells whether it goes on.
constexpr std::size_t kShown = 40;

// A token as it is shown in a message: quoted, escaped, long ones cut.
std::string quoted(std::string_view token) {
  std::string out = "\"";
  out += escaped(token.substr(0, kShown));
  if (token.size() > kShown) out += "...";
  out += '"';
  return out;
}

// Refuses the input: "name:line: expected <expected>, found <found>".
[[noreturn]] void refuse(std::string_view name, std::int64_t line, std::string_view expected,
                         const std::string& found) {
  throw InputError(escaped_name(name) + ":" + std::to_string(line) + ": expected " +
                   std::string(expected) + ", found " + found);
}

// What a token must be: the count n (read as a 64-bit integer) or a real (read as a double).
enum class Kind { kCount, kReal };

// A token taken byte by byte, in bounded memory, as std::from_chars would read it once one
// leading '+' is dropped (see without_plus): it tells as soon as a byte rules out every number of
// the kind wanted, and it keeps a summary that reads as the same number as the whole token.
//
// The summary of a real in decimal notation is its sign, its first kMaxDigits significant digits,
// a sticky digit 1 when any digit after those is not 0, and its decimal exponent; written as
// "[-]0.<digits>[1]e<exponent>" it rounds to the same double as the token, and is out of range
// exactly when the token is. Proof: let x > 0 be the token's value with leading digit at 10^E,
// x_K its truncation to K = kMaxDigits significant digits and u = 10^(E-K+1) the unit of x_K's
// last digit, so x_K <= x < x_K + u; the summary's value x' lies in the same interval and equals
// x_K exactly when x does. Round-to-nearest-even of x is fixed by how x compares with every
// double and with every midpoint between neighbouring doubles (the boundaries of overflow,
// 2^1024 - 2^970, and of underflow to zero, 2^-1075, among them). Each of those is N * 2^p with
// N < 2^54 odd, so its exact decimal form has at most 768 significant digits (N * 5^1075 < 10^768
// for the smallest p, fewer digits for every larger p). Let m be one of them. If m's leading digit
// lies below 10^E, then m < 10^E <= x_K <= x, x'. If it lies above, m >= 10^(E+1) > x, x'. If it
// is at 10^E, m is a multiple of 10^(E-767), hence of u since K >= 768, and the half-open interval
// [x_K, x_K + u) holds no multiple of u but x_K: x and x' both lie above m, or both equal it, or
// both lie below. So x and x' round alike and overflow or underflow alike. Integer digits past
// the K-th still move the exponent, and zeros before the first significant digit only move it.
// An exponent beyond 10^17 stays at 10^17 (no token that can be read is long enough to bring it
// back into range), and the summary's exponent is cut to +-99999, far outside the range of
// doubles on both sides. A count keeps its first 20 significant digits: 20 digits are already
// beyond 64 bits. Inf and nan keep their words; a nan's payload does not change the value.
class TokenSummary {
 public:
  void reset(Kind kind) {
    kind_ = kind;
    state_ = State::kStart;
    negative_ = false;
    digits_.clear();
    sticky_ = false;
    point_ = 0;
    exponent_negative_ = false;
    exponent_ = 0;
    word_ = nullptr;
    word_pos_ = 0;
  }

  // Takes the token's next byte; false once no number of the kind can start with the bytes taken.
  bool take(char c) {
    switch (state_) {
      case State::kStart:
        if (c == '+') return to(State::kAfterPlus);
        if (c == '-') {
          negative_ = true;
          return to(State::kBody);
        }
        return body(c);
      case State::kAfterPlus:
        // "+" is dropped only before a number without a sign of its own.
        if (c == '+' || c == '-') return fail();
        return body(c);
      case State::kBody:
        return body(c);
      case State::kInt:
        if (is_digit(c)) return integer_digit(c);
        if (kind_ == Kind::kCount) return fail();
        if (c == '.') return to(State::kFrac);
        if (c == 'e' || c == 'E') return to(State::kExp);
        return fail();
      case State::kDot:
        if (is_digit(c)) return fraction_digit(c);
        return fail();
      case State::kFrac:
        if (is_digit(c)) return fraction_digit(c);
        if (c == 'e' || c == 'E') return to(State::kExp);
        return fail();
      case State::kExp:
        if (c == '+' || c == '-') {
          exponent_negative_ = c == '-';
          return to(State::kExpSign);
        }
        [[fallthrough]];
      case State::kExpSign:
      case State::kExpDigits:
        if (!is_digit(c)) return fail();
        if (exponent_ < kMaxExponent) {
          exponent_ = std::min(exponent_ * 10 + (c - '0'), kMaxExponent);
        }
        return to(State::kExpDigits);
      case State::kWord: {
        // Letters in either case; every other byte keeps its value under | 0x20 or gives one
        // that is no lowercase letter.
        const char lower = static_cast<char>(c | 0x20);
        if (word_[word_pos_] != '\0' && lower == word_[word_pos_]) {
          ++word_pos_;
          return true;
        }
        if (word_ == kNan && word_pos_ == 3 && c == '(') return to(State::kNanPayload);
        return fail();
      }
      case State::kNanPayload:
        if (c == ')') return to(State::kNanClosed);
        if (is_digit(c) || c == '_' || is_letter(c)) return true;
        return fail();
      case State::kNanClosed:
      case State::kBad:
        return fail();
    }
    return fail();
  }

  // Whether the bytes taken are a number in full.
  bool complete() const {
    switch (state_) {
      case State::kInt:
      case State::kFrac:
      case State::kExpDigits:
      case State::kNanClosed:
        return true;
      case State::kWord:
        return word_pos_ == 3 || (word_ == kInfinity && word_pos_ == 8);
      default:
        return false;
    }
  }

  // A short token that reads as the same number as the bytes taken; for a complete one only.
  void write(std::string& out) const {
    out.clear();
    if (negative_) out += '-';
    if (state_ == State::kWord || state_ == State::kNanClosed) {
      out += word_ == kNan ? "nan" : "inf";
      return;
    }
    if (digits_.empty()) {
      out += '0';
      return;
    }
    if (kind_ == Kind::kCount) {
      out += digits_;
      return;
    }
    out += "0.";
    out += digits_;
    if (sticky_) out += '1';
    out += 'e';
    const std::int64_t e = point_ + (exponent_negative_ ? -exponent_ : exponent_);
    out += std::to_string(std::clamp<std::int64_t>(e, -kMaxShownExponent, kMaxShownExponent));
  }

 private:
  enum class State {
    kStart,       // nothing yet
    kAfterPlus,   // a leading '+'
    kBody,        // a '-': the number itself must follow
    kInt,         // digits before a point
    kDot,         // a point with no digit before it
    kFrac,        // digits before and after a point, or a point after digits
    kExp,         // an 'e' after the mantissa
    kExpSign,     // the exponent's sign
    kExpDigits,   // the exponent's digits
    kWord,        // a prefix of "infinity" or "nan"
    kNanPayload,  // "nan(" and letters, digits and '_'
    kNanClosed,   // "nan(...)"
    kBad,         // not a number, whatever follows
  };

  static constexpr std::size_t kMaxDigits = 800;
  static constexpr std::size_t kMaxCountDigits = 20;
  static constexpr std::int64_t kMaxExponent = 100000000000000000;  // 10^17
  static constexpr std::int64_t kMaxShownExponent = 99999;
  static constexpr const char* kInfinity = "infinity";
  static constexpr const char* kNan = "nan";

  bool to(State s) {
    state_ = s;
    return true;
  }

  bool fail() {
    state_ = State::kBad;
    return false;
  }

  bool body(char c) {
    if (is_digit(c)) return integer_digit(c);
    if (kind_ == Kind::kCount) return fail();
    if (c == '.') return to(State::kDot);
    const char lower = static_cast<char>(c | 0x20);
    if (lower == 'i' || lower == 'n') {
      word_ = lower == 'i' ? kInfinity : kNan;
      word_pos_ = 1;
      return to(State::kWord);
    }
    return fail();
  }

  bool integer_digit(char c) {
    state_ = State::kInt;
    if (digits_.empty() && c == '0') return true;
    significant(c);
    ++point_;
    return true;
  }

  bool fraction_digit(char c) {
    state_ = State::kFrac;
    if (digits_.empty() && c == '0') {
      --point_;
      return true;
    }
    significant(c);
    return true;
  }

  void significant(char c) {
    if (digits_.size() < (kind_ == Kind::kCount ? kMaxCountDigits : kMaxDigits)) {
      digits_ += c;
    } else if (c != '0') {
      sticky_ = true;
    }
  }

  Kind kind_ = Kind::kReal;
  State state_ = State::kStart;
  bool negative_ = false;
  std::string digits_;      // the significant digits kept, from the first that is not 0
  bool sticky_ = false;     // a digit past those kept is not 0
  std::int64_t point_ = 0;  // the value is 0.<digits> * 10^point_ before the written exponent
  bool exponent_negative_ = false;
  std::int64_t exponent_ = 0;  // the written exponent's magnitude, at most kMaxExponent
  const char* word_ = nullptr;
  std::size_t word_pos_ = 0;
};

// A token as the scanner hands it out. The views stay valid until the scanner's next call.
struct Token {
  std::string_view text;      // what to parse: the token itself, or its summary
  std::string_view shown;     // the token as written, at least its first kShown + 1 bytes
  bool not_a_number = false;  // known not to be a number of the kind asked for
  bool empty() const { return shown.empty(); }  // the input ended before a token
};

// Splits the input into whitespace-separated tokens, chunk by chunk, and knows the line of each.
class Scanner {
 public:
  Scanner(detail::ByteSource& source, std::string_view name, const detail::ReaderLimits& limits)
      : source_(source),
        name_(name),
        chunk_(std::max<std::size_t>(limits.chunk, 1)),
        keep_(limits.keep) {}

  // The next token, which must be a number of kind `kind`; empty once the input is used up. It
  // asks the source for no more than it takes to see the byte after the token, or, for a token
  // that cannot be a number, the bytes that the message shows.
  Token next(Kind kind) {
    for (;;) {
      while (p_ != end_ && is_space(*p_)) {
        // LF, CR LF and a lone CR each end one line.
        if (*p_ == '\r' || (*p_ == '\n' && !after_cr_)) ++line_;
        after_cr_ = *p_ == '\r';
        ++p_;
      }
      if (p_ != end_) break;
      if (!refill()) return {};
    }
    token_line_ = line_;
    after_cr_ = false;
    const char* const start = p_;
    const char* q = start;
    while (q != end_ && !is_space(*q)) ++q;
    if (q != end_) {
      p_ = q;
      const std::string_view token(start, static_cast<std::size_t>(q - start));
      return {token, token, false};
    }
    return spanning(kind);
  }

  [[noreturn]] void fail(const std::string& expected, const std::string& found) const {
    refuse(name_, token_line_, expected, found);
  }

  // Fails at the last token read: "name:line: expected <expected>, found <token>". At the end of
  // the input that is the line of the last token, where the missing one should have followed.
  [[noreturn]] void fail(const std::string& expected, const Token& token) const {
    fail(expected, token.empty() ? std::string("end of file") : quoted(token.shown));
  }

  // The line of the last token read.
  std::int64_t line() const { return token_line_; }
  // The input's name, as messages give it before escaping.
  std::string_view name() const { return name_; }

  // Continues an input of which some other reader has taken everything before the source's
  // first byte: the line there, whether the byte before it is a CR, and the line of the last
  // token taken.
  void resume(std::int64_t line, bool after_cr, std::int64_t token_line) {
    line_ = line;
    after_cr_ = after_cr;
    token_line_ = token_line;
  }

 private:
  bool refill() {
    if (at_end_) return false;
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(chunk_);  // read into before use
    const std::size_t got = source_.read(buf_.get(), chunk_);
    if (got == 0) {
      at_end_ = true;
      return false;
    }
    p_ = buf_.get();
    end_ = p_ + got;
    return true;
  }

  // A token that runs to the end of the chunk: taken byte by byte into the summary, and kept as
  // written while it is at most keep_ bytes long, until its end shows or it cannot be a number.
  Token spanning(Kind kind) {
    summary_.reset(kind);
    written_.clear();
    shown_.clear();
    std::size_t length = 0;
    bool bad = false;
    for (;;) {
      const char* const start = p_;
      while (p_ != end_ && !is_space(*p_)) {
        const char c = *p_++;
        if (shown_.size() <= kShown) shown_ += c;
        if (!bad) bad = !summary_.take(c);
        if (bad && shown_.size() > kShown) return {shown_, shown_, true};
      }
      const auto piece = static_cast<std::size_t>(p_ - start);
      length += piece;
      if (length <= keep_) written_.append(start, piece);
      if (p_ != end_ || !refill()) break;
    }
    if (bad) return {shown_, shown_, true};
    if (length <= keep_) return {written_, written_, false};
    if (!summary_.complete()) return {shown_, shown_, true};
    summary_.write(summarised_);
    return {summarised_, shown_, false};
  }

  detail::ByteSource& source_;
  std::string_view name_;
  std::size_t chunk_;
  std::size_t keep_;
  std::unique_ptr<char[]> buf_;
  const char* p_ = nullptr;  // the chunk's bytes not yet taken: [p_, end_)
  const char* end_ = nullptr;
  bool at_end_ = false;
  std::int64_t line_ = 1;
  std::int64_t token_line_ = 1;
  bool after_cr_ = false;  // the byte before p_ is a CR
  TokenSummary summary_;
  std::string written_;     // a spanning token as written, while it is at most keep_ bytes
  std::string shown_;       // its first kShown + 1 bytes
  std::string summarised_;  // its summary
};

// One leading '+' is accepted, as formatted extraction accepts it; "+-1" and "++1" are not.
std::string_view without_plus(std::string_view token) {
  if (token.size() >= 2 && token[0] == '+' && token[1] != '+' && token[1] != '-') {
    token.remove_prefix(1);
  }
  return token;
}

enum class Parsed { kOk, kNotANumber, kOutOfRange };

// Inlined wherever it is called, as value_refusal is: both sit in the loop over every value, where
// a call, which the compiler chose once the reader in pieces called them too, added a fifth to the
// reading's instructions.
template <class T>
[[gnu::always_inline]] inline Parsed parse_number(const Token& token, T& out) {
  if (token.not_a_number) return Parsed::kNotANumber;
  const std::string_view text = without_plus(token.text);
  std::errc ec;
  if constexpr (std::is_floating_point_v<T>) {
#ifdef VELKARIN_READER_WITHOUT_FAST_PATH
    // The benchmark's build of the reader on std::from_chars alone, to weigh the fast path.
    const char* const end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, out);
    ec = r.ptr == end ? r.ec : std::errc::invalid_argument;
#else
    ec = parse_decimal(text, out);
#endif
  } else {
    const char* const end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, out);
    ec = r.ptr == end ? r.ec : std::errc::invalid_argument;
  }
  if (ec == std::errc::result_out_of_range) return Parsed::kOutOfRange;
  if (ec != std::errc()) return Parsed::kNotANumber;
  return Parsed::kOk;
}

// A positive finite real, or a failure that names `what`. `token` is what was read.
double read_positive(Scanner& in, const char* what, Token& token) {
  token = in.next(Kind::kReal);
  double x = 0.0;
  switch (parse_number(token, x)) {
    case Parsed::kNotANumber:
      in.fail(std::string("a ") + what, token);
    case Parsed::kOutOfRange:
      in.fail(std::string("a positive finite ") + what + " within the range of a double", token);
    case Parsed::kOk:
      break;
  }
  if (!(x > 0.0) || !std::isfinite(x)) in.fail(std::string("a positive finite ") + what, token);
  return x;
}

// The first check that a value's token fails, as the "expected" part of its message; empty
// where it passes, with x the value divided by 1000 and c its count.
[[gnu::always_inline]] inline std::string_view value_refusal(const Token& token, double f,
                                                             double& x, std::int64_t& c) {
  double v = 0.0;
  switch (parse_number(token, v)) {
    case Parsed::kNotANumber:
      return "a value";
    case Parsed::kOutOfRange:
      return "a positive finite value within the range of a double";
    case Parsed::kOk:
      break;
  }
  if (!(v > 0.0) || !std::isfinite(v)) return "a positive finite value";
  x = v / 1000.0;
  if (!(x * f <= kMaxTotalCount)) return "a value whose count ceil(a * f) is at most 2^53";
  c = count_of(x, f);
  if (c < 1) return "a value whose count ceil(a * f) is at least 1";
  return {};
}

constexpr auto kMaxTotal = static_cast<std::int64_t>(kMaxTotalCount);

// The message of a total count that passes 2^53 at value i, whose token is `shown`.
std::string total_refusal(std::string_view shown, std::int64_t i) {
  return quoted(shown) + ", where the total passes it at value " + std::to_string(i);
}

// Room in the table for `count` more values: past the room taken beforehand it grows by
// doubling, but never past n, so that it holds at most 16 bytes a value while it is copied, and 8
// bytes a value once all are read.
void make_room(Test& test, std::size_t count) {
  if (test.a.size() + count <= test.a.capacity()) return;
  const std::size_t held = test.a.capacity();
  test.a.reserve(std::min(static_cast<std::size_t>(test.n),
                          std::max({2 * held, test.a.size() + count, std::size_t{1024}})));
}

void append_value(Test& test, double x) {
  if (test.a.size() == test.a.capacity()) make_room(test, 1);
  test.a.push_back(x);
}

void append_values(Test& test, const double* values, std::size_t count, Held held) {
  if (held == Held::kAll) {
    make_room(test, count);
    test.a.insert(test.a.end(), values, values + count);
    return;
  }
  for (std::size_t j = 0; j < count; ++j) {
    const std::int64_t c = count_of(values[j], test.f);
    if (never_takes_entry(values[j], c, test.f)) {
      test.left_out += c;
    } else {
      append_value(test, values[j]);
    }
  }
}

// What the header of a test gave: the rate's line and token, for the check at the end, which
// needs the total.
struct RateSeen {
  std::int64_t line = 0;
  std::string token;
};

// A rate so small that total / f overflows would print "inf": no test has that answer.
void check_first_result(std::string_view name, const Test& test, std::int64_t total,
                        const RateSeen& rate) {
  if (!std::isfinite(static_cast<double>(total) / test.f)) {
    refuse(name, rate.line, "a rate f for which the first result, total count / f, is finite",
           rate.token);
  }
}

// Values i0 ... n of the test, read from `in`, where `total` holds the counts of those before;
// `item` follows the value being read.
void parse_values(Scanner& in, Test& test, std::int64_t i0, std::int64_t& total, std::int64_t& item,
                  Held held) {
  Token token;
  for (std::int64_t i = i0; i <= test.n; ++i) {
    item = i;
    token = in.next(Kind::kReal);
    double x = 0.0;
    std::int64_t c = 0;
    const std::string_view refusal = value_refusal(token, test.f, x, c);
    if (!refusal.empty()) in.fail(std::string(refusal), token);
    total += c;  // each count is at most 2^53, so this cannot overflow
    if (total > kMaxTotal) {
      in.fail("values whose total count is at most 2^53", total_refusal(token.shown, i));
    }
    if (held == Held::kThoseThatTakeEntries && never_takes_entry(x, c, test.f)) {
      test.left_out += c;
    } else {
      append_value(test, x);
    }
  }
}

// Values that room is taken for before they arrive: 128 MiB, which is never touched where a test
// claims more values than it holds.
constexpr std::int64_t kValuesBeforehand = std::int64_t{1} << 24;

// Room for the first min(n, kValuesBeforehand) values, taken before they arrive, so that a test
// of up to 2^24 values costs 8 bytes a value and its table is never copied. Where even that room
// cannot be had, the table starts empty; it grows with the values that arrive (see parse_test).
void reserve_values(Test& test) {
  try {
    test.a.reserve(static_cast<std::size_t>(std::min(test.n, kValuesBeforehand)));
  } catch (const std::bad_alloc&) {
  }
}

// The count n and the rate f, read from `in`; `item` follows what is being read: 0 the count n,
// -1 the rate f.
RateSeen parse_header(Scanner& in, Test& test, std::int64_t& item) {
  const Token n_token = in.next(Kind::kCount);
  switch (parse_number(n_token, test.n)) {
    case Parsed::kNotANumber:
      in.fail("the count n (a whole number)", n_token);
    case Parsed::kOutOfRange:
      in.fail("the count n within 64 bits", n_token);
    case Parsed::kOk:
      break;
  }
  if (test.n < 0) in.fail("a count n of 0 or more", n_token);

  item = -1;
  Token token;
  test.f = read_positive(in, "rate f", token);
  return {in.line(), quoted(token.shown)};
}

// The test, read from `in`; `item` follows what is being read: 0 the count n, -1 the rate f, i the
// i-th value.
void parse_test(Scanner& in, Test& test, std::int64_t& item, Held held) {
  const RateSeen rate = parse_header(in, test, item);
  reserve_values(test);
  std::int64_t total = 0;
  parse_values(in, test, 1, total, item, held);
  check_first_result(in.name(), test, total, rate);
}

// The text of a test held in memory, handed out in chunks like any other input.
class MemorySource final : public detail::ByteSource {
 public:
  explicit MemorySource(std::string_view text) : text_(text) {}

  std::size_t read(char* buf, std::size_t size) override {
    const std::size_t n = std::min(size, text_.size());
    std::memcpy(buf, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

// An open file descriptor, read with read(2): it returns what has arrived, so a pipe's reader
// gets its bytes as the writer sends them.
class FdSource final : public detail::ByteSource {
 public:
  FdSource(int fd, std::string_view name) : fd_(fd), name_(name) {}

  std::size_t read(char* buf, std::size_t size) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      const int error = errno;
      if (error != EINTR) {
        throw InputError(escaped_name(name_) + ": cannot read: " + std::strerror(error));
      }
    }
  }

 private:
  int fd_;
  std::string_view name_;
};

// The bytes of a random-access input from an offset on, handed out as a stream.
class OffsetSource final : public detail::ByteSource {
 public:
  OffsetSource(detail::RandomAccessSource& source, std::size_t offset)
      : source_(source), offset_(offset) {}

  std::size_t read(char* buf, std::size_t size) override {
    if (offset_ >= source_.size()) return 0;
    const std::size_t got = source_.read_at(buf, std::min(size, source_.size() - offset_), offset_);
    offset_ += got;
    return got;
  }

 private:
  detail::RandomAccessSource& source_;
  std::size_t offset_;
};

// A regular file, read with pread(2).
class FileSource final : public detail::RandomAccessSource {
 public:
  FileSource(int fd, std::size_t size, std::string_view name) : fd_(fd), size_(size), name_(name) {}

  std::size_t size() const override { return size_; }

  std::size_t read_at(char* buf, std::size_t size, std::size_t offset) override {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t r = ::pread(fd_, buf + got, size - got, static_cast<off_t>(offset + got));
      if (r > 0) {
        got += static_cast<std::size_t>(r);
        continue;
      }
      if (r == 0) break;  // the file is shorter than it was
      const int error = errno;
      if (error != EINTR) {
        throw InputError(escaped_name(name_) + ": cannot read: " + std::strerror(error));
      }
    }
    return got;
  }

 private:
  int fd_;
  std::size_t size_;
  std::string_view name_;
};

// LF, CR LF and a lone CR each end one line: true when `c`, after `prev`, ends one.
bool ends_line(char c, char prev) {
  return c == '\r' || (c == '\n' && prev != '\r');
}

// One piece of the values' text, the bytes [from, to) of the input, and what it gave. A token
// belongs to the piece where it starts (after whitespace, or at the start of the values), however
// far it runs past the piece's end; a line end, to the piece that holds it. So pieces can be cut
// anywhere, in a token, a run of blanks or a CR LF.
struct Piece {
  std::size_t from = 0;
  std::size_t to = 0;
  // What it gave: its values, divided by 1000, up to its first refused token, and their counts'
  // total (kMaxTotal + 1 where it passes kMaxTotal); the line ends in it, those before its last
  // token and before the refused one.
  std::vector<double> values;
  std::int64_t total = 0;
  // Where only the values that take entries are held: those of `values`, and the others' counts.
  std::vector<double> held;
  std::int64_t left_out = 0;
  std::int64_t line_ends = 0;
  std::int64_t last_token_line = -1;  // -1: no token
  bool refused = false;
  std::int64_t refused_line = 0;
  std::string_view expected;
  std::string found;
  std::size_t end = 0;      // where its scan stopped: `to`, or the end of its last token past `to`
  char end_prev = ' ';      // the byte before `end`
  bool too_long = false;    // a token runs more than a piece's length past its end
  std::size_t read = 0;     // the bytes read from from - 1 on
  std::vector<char> bytes;  // those bytes, while the piece is parsed
};

// The next token of [p, end) that starts before `owned`, the line ends before it counted; empty
// when none does.
std::string_view next_token(const char*& p, const char* owned, const char* end, char& prev,
                            std::int64_t& line_ends) {
  while (p < owned && is_space(*p)) {
    if (ends_line(*p, prev)) ++line_ends;
    prev = *p++;
  }
  if (p >= owned) return {};
  const char* const start = p;
  while (p != end && !is_space(*p)) ++p;
  prev = p[-1];
  return {start, static_cast<std::size_t>(p - start)};
}

// Where a piece's scan stands.
struct PieceScan {
  const char* p;      // the next byte
  const char* owned;  // the end of the piece's own bytes: tokens that start before it are its
  const char* end;    // the end of the bytes read
  char prev;          // the byte before p
};

// A scan of the piece's bytes from its start, past the end of a token that began before it
// (which belongs to the piece before).
PieceScan scan_of(const Piece& piece) {
  const char* const base = piece.bytes.data();
  PieceScan scan{base + 1, base + std::min(piece.bytes.size(), piece.to - piece.from + 1),
                 base + piece.bytes.size(), base[0]};
  if (!is_space(scan.prev)) {
    while (scan.p < scan.owned && !is_space(*scan.p)) ++scan.p;
    if (scan.p != base + 1) scan.prev = scan.p[-1];
  }
  return scan;
}

// Reads the piece's bytes, and past its end up to the end of a token that runs over it (at most
// `most` bytes past), then parses its tokens as values of a test of rate f, up to the first that
// is refused; and, unless `held` keeps them all, sorts out those that take entries.
void parse_piece(Piece& piece, detail::RandomAccessSource& source, double f, std::size_t most,
                 Held held) {
  const std::size_t size = source.size();
  const std::size_t want = piece.to - piece.from + 1;  // the byte before the piece, and its own
  std::vector<char>& bytes = piece.bytes;
  bytes.resize(want);
  bytes.resize(source.read_at(bytes.data(), want, piece.from - 1));
  // A token that runs over the piece's end: read on to the first whitespace after it.
  if (bytes.size() == want && !is_space(bytes.back())) {
    std::size_t extra = std::size_t{1} << 12;
    while (piece.from - 1 + bytes.size() < size) {
      if (bytes.size() - want > most) {
        piece.too_long = true;
        return;
      }
      const std::size_t at = bytes.size();
      bytes.resize(at + extra);
      bytes.resize(at + source.read_at(bytes.data() + at, extra, piece.from - 1 + at));
      if (bytes.size() == at) break;  // the file is shorter than it was
      if (std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), is_space))
        break;
      extra = std::min(2 * extra, most + 1);
    }
  }
  if (bytes.empty()) bytes.push_back(' ');  // the file is shorter than it was
  PieceScan scan = scan_of(piece);
  for (;;) {
    const std::string_view text =
        next_token(scan.p, scan.owned, scan.end, scan.prev, piece.line_ends);
    if (text.empty()) break;
    const std::int64_t ends_before = piece.line_ends;
    piece.last_token_line = ends_before;
    const Token token{text, text, false};
    double x = 0.0;
    std::int64_t c = 0;
    const std::string_view refusal = value_refusal(token, f, x, c);
    if (!refusal.empty()) {
      piece.refused = true;
      piece.refused_line = ends_before;
      piece.expected = refusal;
      piece.found = quoted(text);
      break;
    }
    piece.values.push_back(x);
    piece.total = std::min(piece.total + c, kMaxTotal + 1);
    if (held == Held::kAll) continue;
    if (never_takes_entry(x, c, f)) {
      piece.left_out += c;
    } else {
      piece.held.push_back(x);
    }
  }
  const char* const stop = std::max(scan.p, scan.owned);
  piece.end = piece.from - 1 + static_cast<std::size_t>(stop - bytes.data());
  piece.end_prev = stop[-1];
  piece.read = bytes.size();
  std::vector<char>().swap(bytes);  // read again where a message needs them
}

// The k-th token of the piece (0 first) and the line ends before it; the piece's bytes are read
// again for it.
std::pair<std::string, std::int64_t> token_of(Piece piece, std::size_t k,
                                              detail::RandomAccessSource& source) {
  piece.bytes.resize(piece.read);
  piece.bytes.resize(source.read_at(piece.bytes.data(), piece.read, piece.from - 1));
  if (piece.bytes.empty()) piece.bytes.push_back(' ');
  PieceScan scan = scan_of(piece);
  std::int64_t line_ends = 0;
  std::string_view text;
  for (std::size_t i = 0; i <= k; ++i) {
    text = next_token(scan.p, scan.owned, scan.end, scan.prev, line_ends);
  }
  return {std::string(text), line_ends};
}

// Runs job(k) for k = 0 ... count - 1 on up to `threads` threads, the calling one among them;
// what a job throws is thrown again here, once every thread has ended.
template <class Job>
void run_jobs(std::size_t count, std::size_t threads, const Job& job) {
  std::atomic<std::size_t> next{0};
  detail::run_on_threads(
      std::min(threads, count),
      [&] {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) job(k);
      },
      [&] { next.store(count, std::memory_order_relaxed); });
}

// The reader in pieces; nullopt where the input is to be read as one stream from its start
// instead (no header within the first bytes, or a token far longer than a piece).
std::optional<Test> read_in_pieces(detail::RandomAccessSource& source, std::string_view name,
                                   std::size_t threads, const detail::PieceLimits& limits,
                                   const detail::ReaderLimits& stream) {
  const std::size_t size = source.size();
  if (size == 0) return std::nullopt;
  const std::size_t piece_bytes = std::max<std::size_t>(limits.piece, 1);
  // The header: two tokens, each followed by whitespace within the first bytes, that parse as
  // the count n and a rate f.
  std::vector<char> head(std::min(size, std::max<std::size_t>(limits.head, 1)));
  head.resize(source.read_at(head.data(), head.size(), 0));
  const char* p = head.data();
  const char* const head_end = p + head.size();
  char prev = ' ';
  std::int64_t line_ends = 0;
  const std::string_view n_text = next_token(p, head_end, head_end, prev, line_ends);
  const std::string_view f_text = next_token(p, head_end, head_end, prev, line_ends);
  if (f_text.empty() || p == head_end) return std::nullopt;
  Test test;
  double f = 0.0;
  if (parse_number(Token{n_text, n_text, false}, test.n) != Parsed::kOk || test.n < 0 ||
      parse_number(Token{f_text, f_text, false}, f) != Parsed::kOk || !(f > 0.0) ||
      !std::isfinite(f)) {
    return std::nullopt;  // one stream gives the message
  }
  test.f = f;
  const RateSeen rate{1 + line_ends, quoted(f_text)};
  // Bytes a value takes, from the values in the rest of the first bytes.
  double bytes_per_value = 16.0;
  {
    const char* q = p;
    char prev_q = prev;
    std::int64_t ends = 0;
    std::size_t tokens = 0;
    while (!next_token(q, head_end, head_end, prev_q, ends).empty()) ++tokens;
    if (tokens > 1) bytes_per_value = static_cast<double>(q - p) / static_cast<double>(tokens);
  }

  const std::size_t values_start = static_cast<std::size_t>(p - head.data());  // >= 1
  std::size_t offset = values_start;    // where the next round starts
  std::int64_t line = 1 + line_ends;    // at offset
  std::int64_t last_token_line = line;  // that of f
  std::size_t resume = offset;          // where a stream would go on: past the last token read
  char resume_prev = prev;              // the byte before it
  head = {};
  reserve_values(test);
  std::int64_t total = 0;
  std::int64_t read = 0;  // values read
  std::vector<Piece> pieces;
  while (read < test.n && offset < size) {
    if (read > 0) {
      bytes_per_value = static_cast<double>(offset - values_start) / static_cast<double>(read);
    }
    const double expected = static_cast<double>(test.n - read) * bytes_per_value;
    if (expected < static_cast<double>(threads * piece_bytes)) break;
    const auto span = static_cast<std::size_t>(
        std::min({expected + static_cast<double>(piece_bytes),
                  static_cast<double>(threads * std::max(limits.round, piece_bytes)),
                  static_cast<double>(size - offset)}));
    const std::size_t count = std::max<std::size_t>(1, std::min(span / piece_bytes, threads * 64));
    pieces.assign(count, Piece{});
    for (std::size_t k = 0; k < count; ++k) {
      pieces[k].from = offset + span * k / count;
      pieces[k].to = offset + span * (k + 1) / count;
    }
    run_jobs(count, threads, [&](std::size_t k) {
      parse_piece(pieces[k], source, f, 4 * piece_bytes, stream.held);
    });
    // The pieces in order, as one stream would take them: their values, the total's check, and
    // the first refusal, unless it comes after the n-th value.
    for (const Piece& piece : pieces) {
      if (piece.too_long) return std::nullopt;
      const std::size_t taken =
          std::min(piece.values.size(), static_cast<std::size_t>(test.n - read));
      if (taken < piece.values.size() || total + piece.total > kMaxTotal) {
        // The n-th value, or the total's passing 2^53, lies in this piece: value by value.
        for (std::size_t j = 0; j < taken; ++j) {
          total += count_of(piece.values[j], f);
          if (total > kMaxTotal) {
            const auto [text, ends] = token_of(piece, j, source);
            refuse(name, line + ends, "values whose total count is at most 2^53",
                   total_refusal(text, read + static_cast<std::int64_t>(j) + 1));
          }
        }
      } else {
        total += piece.total;
      }
      if (stream.held == Held::kAll || taken < piece.values.size()) {
        append_values(test, piece.values.data(), taken, stream.held);
      } else {
        // The piece's values were sorted out as it was parsed.
        append_values(test, piece.held.data(), piece.held.size(), Held::kAll);
        test.left_out += piece.left_out;
      }
      read += static_cast<std::int64_t>(taken);
      if (read == test.n) break;
      if (piece.refused) refuse(name, line + piece.refused_line, piece.expected, piece.found);
      if (piece.last_token_line >= 0) last_token_line = line + piece.last_token_line;
      line += piece.line_ends;
      // A token that began in a piece before may run past this one's end.
      if (piece.end >= resume) {
        resume = piece.end;
        resume_prev = piece.end_prev;
      }
    }
    offset += span;
  }
  pieces = {};
  if (read < test.n) {
    if (resume >= size) refuse(name, last_token_line, "a value", "end of file");
    // The rest as one stream, from where the pieces' tokens ended (past the last round's end
    // only by the bytes of a token, which hold no line end).
    OffsetSource rest(source, resume);
    Scanner tail(rest, name, stream);
    tail.resume(line, resume_prev == '\r', last_token_line);
    std::int64_t item = read + 1;
    parse_values(tail, test, read + 1, total, item, stream.held);
  }
  check_first_result(name, test, total, rate);
  return test;
}

}  // namespace

namespace detail {

Test read_test_in_pieces(RandomAccessSource& source, std::string_view name, std::size_t threads,
                         const PieceLimits& limits, const ReaderLimits& stream) {
  // The cores are counted, where they are wanted, only for a file big enough for pieces.
  const std::size_t most =
      threads >= 2 && source.size() >= limits.least ? resolve_threads(threads) : 1;
  if (most >= 2) {
    std::optional<Test> test;
    try {
      test = read_in_pieces(source, name, most, limits, stream);
    } catch (const std::bad_alloc&) {
      // One stream from the start names what was being read when memory ran out.
    }
    // The pieces' buffers, many and small, were taken from the heap on every thread: what they
    // leave free at its top goes back to the system, so that the sweep, or the stream, finds the
    // address space that it has after a read on one thread.
    malloc_trim(0);
    if (test) return std::move(*test);
  }
  OffsetSource whole(source, 0);
  return read_test(whole, name, stream);
}

Test read_test(ByteSource& source, std::string_view name, const ReaderLimits& limits) {
  Scanner in(source, name, limits);
  Test test;
  std::int64_t item = 0;
  try {
    parse_test(in, test, item, limits.held);
  } catch (const std::bad_alloc&) {
    std::vector<double>().swap(test.a);  // what the message needs is far less than was held
    const std::string what =
        item == 0    ? std::string("the count n")
        : item == -1 ? std::string("the rate f")
                     : "value " + std::to_string(item) + " of " + std::to_string(test.n);
    throw InputError(escaped_name(name) + ":" + std::to_string(in.line()) +
                         ": out of memory while reading " + what,
                     InputError::Cause::kMemory);
  }
  return test;
}

}  // namespace detail

Test read_test(std::string_view text, std::string_view name) {
  MemorySource source(text);
  return detail::read_test(source, name, detail::ReaderLimits{});
}

Test read_test_stream(int fd, std::string_view name, Held held) {
  FdSource source(fd, name);
  return detail::read_test(source, name, detail::ReaderLimits{.held = held});
}

Test read_test_file(const std::string& path, std::size_t threads, Held held) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;  // taken before the message's allocations can change it
    throw InputError(escaped_name(path) + ": cannot open: " + std::strerror(error),
                     InputError::Cause::kOpen, error);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const closer{fd};
  // A regular file can be read anywhere; pipes, FIFOs and terminals stay a stream.
  struct stat st {};
  if (threads >= 2 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    FileSource source(fd, static_cast<std::size_t>(st.st_size), path);
    return detail::read_test_in_pieces(source, path, threads, detail::PieceLimits{},
                                       detail::ReaderLimits{.held = held});
  }
  return read_test_stream(fd, path, held);
}

}  // namespace velkarin
