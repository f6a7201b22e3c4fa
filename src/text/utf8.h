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
// gives {U+FFFD, 1, false}. Inline: the JSON escaping asks it for the length alone, and the
// value's arithmetic then drops out.
//
// The well-formed byte sequences of the Unicode Standard, Table 3-7 (also RFC 3629, section 4):
// the second byte's range depends on the first, which excludes overlong forms, surrogates and
// code points above U+10FFFF; the third and fourth bytes are always 80..BF.
[[nodiscard]] inline CodePoint DecodeUtf8(std::string_view s, std::size_t pos) {
  constexpr CodePoint kIllFormed{U'\uFFFD', 1, false};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  char32_t value;
  if (b0 < 0xC2) {
    return kIllFormed;
  } else if (b0 < 0xE0) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    length = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 < 0xF5) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return kIllFormed;
  }
  if (s.size() - pos < length) return kIllFormed;

  const auto b1 = static_cast<unsigned char>(s[pos + 1]);
  if (b1 < low || b1 > high) return kIllFormed;
  value = (value << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return kIllFormed;
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length, true};
}

}  // namespace text
