#pragma once
// Percent-escape helpers shared by the path and the query decoders (RFC 3986, section 2.1).

#include <array>
#include <cstddef>
#include <string_view>

namespace text::hex {

// The value of each hex digit, either case; 0xFF for every other byte.
inline constexpr std::array<unsigned char, 256> kValue = [] {
  std::array<unsigned char, 256> t{};
  t.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<unsigned char>(c - 'A' + 10);
  return t;
}();

// Whether `c` is a hex digit, either case.
constexpr bool IsDigit(char c) { return kValue[static_cast<unsigned char>(c)] != 0xFF; }

// Returns the byte that the escape starting at s[i] (a "%", i < s.size()) stands for, or -1
// when fewer than two hex digits follow it.
constexpr int EscapedByte(std::string_view s, std::size_t i) {
  if (s.size() - i < 3) return -1;
  const unsigned char high = kValue[static_cast<unsigned char>(s[i + 1])];
  const unsigned char low = kValue[static_cast<unsigned char>(s[i + 2])];
  if ((high | low) == 0xFF) return -1;
  return high << 4 | low;
}

}  // namespace text::hex
