#pragma once
// Plain reference decoders for the fuzz targets to hold the optimised ones against: written for
// clarity, not speed, straight from RFC 3986 section 2.1 (and, for queries, the form encoding's
// "+" for a space).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fuzzref {

// The value of one hexadecimal digit of either case, or -1.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether "+" stands for a space (query components) or for itself (paths).
enum class Plus { kLiteral, kSpace };

// Decodes every %XX; nullopt when a "%" is not followed by two hexadecimal digits.
inline std::optional<std::string> PercentDecode(std::string_view s, Plus plus) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus == Plus::kSpace) {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      if (s.size() - i < 3) return std::nullopt;
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

}  // namespace fuzzref
