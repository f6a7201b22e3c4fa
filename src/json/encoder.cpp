#include "json/encoder.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Returns the first byte in [p, end) that is not copied as it is, or `end`.
const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* const end) {
#if defined(__SSE2__)
  // Sixteen bytes per step. The compare is signed, so bytes of 0x80 and up count as below
  // 0x20 too: one compare finds control bytes and the start of every multi-byte sequence.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_cmplt_epi8(v, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, lt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, gt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
    if (const int mask = _mm_movemask_epi8(m); mask != 0)
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p != end && !kStops[*p]) ++p;
  return p;
}

}  // namespace

void AppendString(std::string_view text, std::string& out) {
  detail::Writer w(out);
  detail::PutString(w, text);
  w.Finish();
}

void AppendEscaped(std::string_view text, std::string& out) {
  detail::Writer w(out);
  detail::PutEscaped(w, text);
  w.Finish();
}

std::size_t PlainPrefix(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return static_cast<std::size_t>(SkipPlain(p, p + text.size()) - p);
}

namespace detail {

void Writer::Grow(std::size_t n) {
  // Doubling keeps the zero-filling of resize linear over a whole encoding.
  out_.resize(std::max(pos_ + n, 2 * out_.size()));
}

// Keeps room for the rest of the text as it stands (plain bytes are copied one for one), so
// runs are copied unchecked; each escape tops the room up.
void PutEscaped(Writer& w, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;  // start of the bytes not yet copied
  const auto flush = [&] {
    // Guarded: an empty view may have a null data pointer, which memcpy must not see.
    if (p != run) w.PutRaw(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  };
  // `size` bytes replace `taken` input bytes at p.
  const auto escape = [&](const char* replacement, std::size_t size, std::size_t taken) {
    flush();
    p += taken;
    w.Room(size + static_cast<std::size_t>(end - p));
    w.PutRaw(replacement, size);
    run = p;
  };
  w.Room(text.size());
  while ((p = SkipPlain(p, end)) != end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      escape(kEscapes[c].text, kEscapes[c].size, 1);
    } else if (const text::CodePoint cp = text::DecodeUtf8(
                   {reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)}, 0);
               !cp.wellFormed) {
      escape("\\ufffd", 6, 1);
    } else if (cp.length == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end a line in JavaScript source (before ES2019).
      escape(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6, 3);
    } else {
      p += cp.length;
    }
  }
  flush();
}

base::Error FailureError(Failure failure) {
  if (failure == Failure::kCycle) {
    return base::MakeError(base::ErrorCode::kEncoding, "json: reference cycle in record");
  }
  return base::MakeError(base::ErrorCode::kEncoding, "json: record nested too deeply");
}

}  // namespace detail
}  // namespace json
