/*
 * Tests the decoder from both sides: scalar values written by the plain test encoder must come
 * back with their exact length, and ill-formed input must give U+FFFD with length 1. The last test
 * checks that offsets and the end of the view are respected.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "support/utf8_encode.h"

namespace {

TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values, and the encoder would turn them into ill-formed bytes.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = testsupport::EncodeUtf8(c) + "x";  // a following byte must not be taken
    const text::CodePoint p = text::DecodeUtf8(s, 0);
    ASSERT_TRUE(p.wellFormed) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(p.value, c);
    ASSERT_EQ(p.length, s.size() - 1);
  }
}

// The overlong E0 9F BF would give U+07FF, which fits in two bytes, and F4 90 80 80 would give
// 0x110000, just past the last code point.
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
    // A length of 1 lets the caller resume at the very next byte: in C3 C3 A9 only the first lead
    // is lost.
    EXPECT_EQ(p.length, 1u);
  }
}

TEST(Utf8, DecodesAtAnOffsetWithinTheView) {
  const std::string s = "a\xC3\xA9\xE2\x82";
  EXPECT_EQ(text::DecodeUtf8(s, 1).value, U'\u00E9');
  EXPECT_EQ(text::DecodeUtf8(s, 1).length, 2u);
  // The view ends inside the sequence: cut off even though more bytes follow in memory.
  EXPECT_FALSE(text::DecodeUtf8(std::string_view(s).substr(0, 2), 1).wellFormed);
  // Offset 3 is a lead byte missing its third byte; offset 4 is a stray continuation.
  EXPECT_FALSE(text::DecodeUtf8(s, 3).wellFormed);
  EXPECT_FALSE(text::DecodeUtf8(s, 4).wellFormed);
}

}  // namespace
