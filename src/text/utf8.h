#pragma once
// UTF-8 decoding as the comparison and the JSON escaping need it: one code point at a time,
// with every byte that does not start a well-formed sequence standing alone as U+FFFD.

#include <cstddef>
#include <string_view>

namespace text {

struct CodePoint {
  char32_t value = 0;       // U+FFFD when !wellFormed
  std::size_t length = 0;   // bytes taken: 1 to 4; 1 when !wellFormed
  bool wellFormed = false;  // a shortest-form sequence, no surrogate, at most U+10FFFF
};

// Decodes the code point that starts at `s[pos]` (pos < s.size()). A byte below 0x80 is itself;
// a byte that starts no well-formed sequence (stray, cut off, overlong, surrogate, too large)
// gives {U+FFFD, 1, false}.
[[nodiscard]] CodePoint DecodeUtf8(std::string_view s, std::size_t pos);

}  // namespace text
