#include "json/encoder.h"

#include <array>
#include <cstdint>

namespace json {
namespace {

// What a byte below 0x80 is written as; an empty entry means "copy it". Bytes of 0x80 and up
// go through the UTF-8 check instead.
struct Escape {
  char text[6];
  std::uint8_t size;  // 0: the byte is written as it is
};

constexpr std::array<Escape, 128> MakeEscapes() {
  std::array<Escape, 128> t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (int c = 0; c < 0x20; ++c) t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  // HTML-safe: the document can be embedded in a <script> block or an HTML attribute.
  t['<'] = {{'\\', 'u', '0', '0', '3', 'c'}, 6};
  t['>'] = {{'\\', 'u', '0', '0', '3', 'e'}, 6};
  t['&'] = {{'\\', 'u', '0', '0', '2', '6'}, 6};
  return t;
}
constexpr std::array<Escape, 128> kEscapes = MakeEscapes();

// True for every byte that ends a run of bytes copied unchanged: escapes and non-ASCII.
constexpr std::array<bool, 256> MakeStops() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c >= 0x80 || kEscapes[c].size != 0;
  return t;
}
constexpr std::array<bool, 256> kStops = MakeStops();

constexpr bool InRange(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

// Returns the length of the well-formed UTF-8 sequence at `p` (RFC 3629 section 4: shortest
// form, no surrogates, at most U+10FFFF), or 0 when none starts there. `p[0]` >= 0x80.
std::size_t SequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  if (c < 0xC2) return 0;  // continuation byte, or the overlong C0/C1
  if (c <= 0xDF) return avail >= 2 && InRange(p[1], 0x80, 0xBF) ? 2 : 0;
  if (c <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
    return InRange(p[1], lo, hi) && InRange(p[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (c <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // F4 90 and up is above U+10FFFF
    return InRange(p[1], lo, hi) && InRange(p[2], 0x80, 0xBF) && InRange(p[3], 0x80, 0xBF) ? 4
                                                                                           : 0;
  }
  return 0;
}

}  // namespace

void AppendString(std::string_view text, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;  // start of the bytes not yet copied
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  while (p != end) {
    const unsigned char c = *p;
    if (!kStops[c]) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      out.append(kEscapes[c].text, kEscapes[c].size);
      run = ++p;
      continue;
    }
    const std::size_t n = SequenceLength(p, static_cast<std::size_t>(end - p));
    // U+2028 and U+2029 end a line in JavaScript source (before ES2019), so they are escaped.
    const bool separator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
    if (n != 0 && !separator) {
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (separator) {
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
    } else {
      out.append("\\ufffd", 6);
      ++p;
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out += '"';
}

namespace detail {

base::Error FailureError(Failure failure) {
  if (failure == Failure::kCycle) {
    return base::MakeError(base::ErrorCode::kEncoding, "json: reference cycle in record");
  }
  return base::MakeError(base::ErrorCode::kEncoding, "json: record nested too deeply");
}

}  // namespace detail
}  // namespace json
