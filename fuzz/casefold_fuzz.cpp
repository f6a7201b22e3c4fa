// DecodeUtf8 and EqualFold against plain references. The input is cut in two at a position its
// first byte chooses; EqualFold must be reflexive and symmetric, agree with a comparison of
// code-point lists decoded by a straightforward decoder and folded with the same table, and
// equate each half with its own folding.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "support/utf8_encode.h"
#include "text/casefold.h"
#include "text/utf8.h"

namespace {

struct Decoded {
  char32_t value;
  std::size_t length;
  bool wellFormed;
};

// Reads the length from the lead byte's bit pattern, gathers the payload, and only then rejects
// overlong forms, surrogates and values above U+10FFFF.
Decoded Decode(std::string_view s, std::size_t pos) {
  const Decoded bad{0xFFFD, 1, false};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t length;
  char32_t value;
  if ((b0 & 0x80) == 0) return {b0, 1, true};
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    value = b0 & 0x07;
  } else {
    return bad;
  }
  if (pos + length > s.size()) return bad;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return bad;
    value = value << 6 | (b & 0x3F);
  }
  const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < shortest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return bad;
  }
  return {value, length, true};
}

std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = Decode(s, i);
    out.push_back(d.value);
    i += d.length;
  }
  return out;
}

bool ReferenceEqualFold(std::string_view a, std::string_view b) {
  const std::vector<char32_t> x = CodePoints(a), y = CodePoints(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i] && text::SimpleFold(x[i]) != text::SimpleFold(y[i])) return false;
  }
  return true;
}

// The text with each code point replaced by its folding (ill-formed bytes by U+FFFD).
std::string Folded(std::string_view s) {
  std::string out;
  for (const char32_t c : CodePoints(s)) testsupport::AppendUtf8(text::SimpleFold(c), out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = data[0] % (rest.size() + 1);
  const std::string_view a = rest.substr(0, cut), b = rest.substr(cut);

  for (std::size_t i = 0; i < rest.size(); ++i) {
    const text::CodePoint got = text::DecodeUtf8(rest, i);
    const Decoded want = Decode(rest, i);
    CHECK(got.value == want.value && got.length == want.length &&
          got.wellFormed == want.wellFormed);
  }

  CHECK(text::EqualFold(a, a) && text::EqualFold(b, b));
  const bool equal = text::EqualFold(a, b);
  CHECK(equal == text::EqualFold(b, a));
  CHECK(equal == ReferenceEqualFold(a, b));
  CHECK(text::EqualFold(a, Folded(a)) && text::EqualFold(Folded(b), b));
  return 0;
}
