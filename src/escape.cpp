/*
 * Renders bytes as printable ASCII, writing double quotes, backslashes and bytes outside 0x20 to
 * 0x7e as hex escapes.
 */
#include "velkarin/escape.hpp"

namespace velkarin {

std::string escaped(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    // Unsigned, because where char is signed a byte such as 0xe9 would index kHex below 0; here it
    // gives \xe9.
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += byte;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string escaped_name(std::string_view name) {
  return name.empty() ? std::string("''") : escaped(name);
}

}  // namespace velkarin
