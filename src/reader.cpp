#include "velkarin/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "velkarin/decimal.hpp"

namespace velkarin {
namespace {

// Space, tab, line feed, vertical tab, form feed and carriage return, as isspace in the C locale;
// every other byte, a digit above all, fails the first comparison.
bool is_space(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && (u == ' ' || (u >= '\t' && u <= '\r'));
}

// A token as it is shown in a message: quoted, non-printable bytes as \xNN, long ones cut.
std::string quoted(std::string_view token) {
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  for (std::size_t i = 0; i < token.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(token[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (token.size() > kShown) out += "...";
  out += '"';
  return out;
}

// Splits the text into whitespace-separated tokens and knows the line of each.
class Scanner {
 public:
  Scanner(std::string_view text, std::string_view name) : text_(text), name_(name) {}

  // The next token; empty once the text is used up.
  std::string_view next() {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
    if (pos_ > start) token_line_ = line_;
    return text_.substr(start, pos_ - start);
  }

  // Fails at the last token read: "name:line: expected <expected>, found <found>". At the end of
  // the text that is the line of the last token, where the missing one should have followed.
  [[noreturn]] void fail(const std::string& expected, const std::string& found) const {
    fail_at(token_line_, expected, found);
  }

  // The same at a given line.
  [[noreturn]] void fail_at(std::int64_t line, const std::string& expected,
                            const std::string& found) const {
    throw InputError(std::string(name_) + ":" + std::to_string(line) + ": expected " + expected +
                     ", found " + found);
  }

  // The line of the last token read.
  std::int64_t line() const { return token_line_; }

  [[noreturn]] void fail(const std::string& expected, std::string_view token) const {
    fail(expected, token.empty() ? std::string("end of file") : quoted(token));
  }

 private:
  std::string_view text_;
  std::string_view name_;
  std::size_t pos_ = 0;
  std::int64_t line_ = 1;
  std::int64_t token_line_ = 1;
};

// One leading '+' is accepted, as formatted extraction accepts it; "+-1" and "++1" are not.
std::string_view without_plus(std::string_view token) {
  if (token.size() >= 2 && token[0] == '+' && token[1] != '+' && token[1] != '-') {
    token.remove_prefix(1);
  }
  return token;
}

enum class Parsed { kOk, kNotANumber, kOutOfRange };

template <class T>
Parsed parse_number(std::string_view token, T& out) {
  token = without_plus(token);
  std::errc ec;
  if constexpr (std::is_floating_point_v<T>) {
    ec = parse_decimal(token, out);
  } else {
    const char* const end = token.data() + token.size();
    const std::from_chars_result r = std::from_chars(token.data(), end, out);
    ec = r.ptr == end ? r.ec : std::errc::invalid_argument;
  }
  if (ec == std::errc::result_out_of_range) return Parsed::kOutOfRange;
  if (ec != std::errc()) return Parsed::kNotANumber;
  return Parsed::kOk;
}

// A positive finite real, or a failure that names `what`. `token` is what was read.
double read_positive(Scanner& in, const std::string& what, std::string_view& token) {
  token = in.next();
  double x = 0.0;
  switch (parse_number(token, x)) {
    case Parsed::kNotANumber:
      in.fail("a " + what, token);
    case Parsed::kOutOfRange:
      in.fail("a positive finite " + what + " within the range of a double", token);
    case Parsed::kOk:
      break;
  }
  if (!(x > 0.0) || !std::isfinite(x)) in.fail("a positive finite " + what, token);
  return x;
}

}  // namespace

std::string read_file(const std::string& path) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) throw InputError(path + ": cannot open: " + std::strerror(errno));
  std::string text;
  char buf[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, file.get())) > 0) text.append(buf, got);
  if (std::ferror(file.get())) throw InputError(path + ": cannot read: " + std::strerror(errno));
  return text;
}

Test read_test(std::string_view text, std::string_view name) {
  Scanner in(text, name);
  Test test;

  const std::string_view n_token = in.next();
  switch (parse_number(n_token, test.n)) {
    case Parsed::kNotANumber:
      in.fail("the count n (a whole number)", n_token);
    case Parsed::kOutOfRange:
      in.fail("the count n within 64 bits", n_token);
    case Parsed::kOk:
      break;
  }
  if (test.n < 0) in.fail("a count n of 0 or more", n_token);

  std::string_view token;
  test.f = read_positive(in, "rate f", token);
  const std::int64_t f_line = in.line();
  const std::string f_token = quoted(token);

  // The header is not trusted with the size of the table: every value takes at least two bytes,
  // so the text itself bounds what is worth reserving.
  test.a.reserve(static_cast<std::size_t>(
      std::min<std::int64_t>(test.n, static_cast<std::int64_t>(text.size() / 2 + 1))));
  constexpr auto kMaxTotal = static_cast<std::int64_t>(kMaxTotalCount);
  std::int64_t total = 0;  // the counts' sum; each count is at most 2^53, so this cannot overflow
  for (std::int64_t i = 1; i <= test.n; ++i) {
    const double x = read_positive(in, "value", token) / 1000.0;
    if (!(x * test.f <= kMaxTotalCount)) {
      in.fail("a value whose count ceil(a * f) is at most 2^53", token);
    }
    const std::int64_t c = count_of(x, test.f);
    if (c < 1) in.fail("a value whose count ceil(a * f) is at least 1", token);
    total += c;
    if (total > kMaxTotal) {
      in.fail("values whose total count is at most 2^53",
              quoted(token) + ", where the total passes it at value " + std::to_string(i));
    }
    test.a.push_back(x);
  }
  // A rate so small that total / f overflows would print "inf": no test has that answer.
  if (!std::isfinite(static_cast<double>(total) / test.f)) {
    in.fail_at(f_line, "a rate f for which the first result, total count / f, is finite", f_token);
  }
  return test;
}

}  // namespace velkarin
