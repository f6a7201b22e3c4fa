#include "text/casefold.h"

#include "text/ascii.h"
#include "text/casefold_table.h"
#include "text/utf8.h"

namespace text {

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return AsciiLower(static_cast<unsigned char>(c));
  if (c >= fold::kLimit) return c;
  const std::uint16_t entry =
      fold::kEntries[(char32_t{fold::kBlockOf[c >> fold::kBlockBits]} << fold::kBlockBits) |
                     (c & fold::kBlockMask)];
  return entry == 0 ? c : (c & ~char32_t{0xFFFF}) | entry;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if ((ca | cb) < 0x80) {
      if (AsciiLower(ca) != AsciiLower(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    // Two ASCII bytes are handled above; here a non-ASCII code point on one side can still
    // equal an ASCII letter on the other (U+212A KELVIN SIGN folds to "k", U+017F to "s").
    const CodePoint pa = DecodeUtf8(a, i);
    const CodePoint pb = DecodeUtf8(b, j);
    if (pa.value != pb.value && SimpleFold(pa.value) != SimpleFold(pb.value)) return false;
    i += pa.length;
    j += pb.length;
  }
  return i == a.size() && j == b.size();
}

}  // namespace text
