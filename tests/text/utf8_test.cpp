#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Encode(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | c >> 6);
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | c >> 12);
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | c >> 18);
    s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = Encode(c) + "x";  // a following byte must not be taken
    const text::CodePoint p = text::DecodeUtf8(s, 0);
    ASSERT_TRUE(p.wellFormed) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(p.value, c);
    ASSERT_EQ(p.length, s.size() - 1);
  }
}

TEST(Utf8, IllFormedStartsGiveOneReplacementByte) {
  const struct {
    const char* name;
    std::string input;
  } kCases[] = {
      {"stray continuation", "\x80"},
      {"last continuation", "\xBF"},
      {"overlong two-byte C0", "\xC0\xAF"},
      {"overlong two-byte C1", "\xC1\xBF"},
      {"overlong three-byte", "\xE0\x9F\xBF"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF"},
      {"surrogate low end", "\xED\xA0\x80"},
      {"surrogate high end", "\xED\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"F5 lead", "\xF5\x80\x80\x80"},
      {"FF byte", "\xFF"},
      {"cut off two-byte", "\xC3"},
      {"cut off three-byte", "\xE2\x82"},
      {"cut off four-byte", "\xF0\x9F\x98"},
      {"bad second byte", "\xE2\x28\xA1"},
      {"bad third byte", "\xE2\x82\x28"},
      {"bad fourth byte", "\xF0\x9F\x98\x28"},
      {"lead then lead", "\xC3\xC3\xA9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const text::CodePoint p = text::DecodeUtf8(c.input, 0);
    EXPECT_FALSE(p.wellFormed);
    EXPECT_EQ(p.value, U'\uFFFD');
    EXPECT_EQ(p.length, 1u);
  }
}

TEST(Utf8, DecodesAtAnOffsetWithinTheView) {
  const std::string s = "a\xC3\xA9\xE2\x82";
  EXPECT_EQ(text::DecodeUtf8(s, 1).value, U'\u00E9');
  EXPECT_EQ(text::DecodeUtf8(s, 1).length, 2u);
  // The view ends inside the sequence: cut off even though more bytes follow in memory.
  EXPECT_FALSE(text::DecodeUtf8(std::string_view(s).substr(0, 2), 1).wellFormed);
  EXPECT_FALSE(text::DecodeUtf8(s, 3).wellFormed);
  EXPECT_FALSE(text::DecodeUtf8(s, 4).wellFormed);
}

}  // namespace
