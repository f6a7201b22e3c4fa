// Escapes arbitrary bytes as a JSON string and checks the result with a strict decoder written
// here from RFC 8259 section 7: it must be one valid JSON string that decodes to the input with
// each byte that starts no well-formed UTF-8 sequence replaced by U+FFFD, every escape must be
// the one form the encoder promises, and nothing HTML-unsafe or line-breaking may stand raw.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "json/encoder.h"
#include "reference.h"
#include "support/utf8_encode.h"

namespace {

// Decodes one well-formed UTF-8 sequence at s[i] by computing its value and rejecting
// overlong forms, surrogates and values above U+10FFFF. Returns its length, or 0.
std::size_t DecodeOne(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  std::size_t n;
  char32_t min;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// What the escaped text must decode to: the input, each ill-formed byte as U+FFFD.
std::string Expected(std::string_view in, std::size_t& stray) {
  std::string out;
  stray = 0;
  for (std::size_t i = 0; i < in.size();) {
    char32_t cp;
    const std::size_t n = DecodeOne(in, i, cp);
    if (n == 0) {
      testsupport::AppendUtf8(0xFFFD, out);
      ++stray;
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The one spelling the encoder may use for an escaped code point.
std::string CanonicalEscape(char32_t cp) {
  switch (cp) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case 0x2028: return "\\u2028";
    case 0x2029: return "\\u2029";
    case 0xFFFD: return "\\ufffd";
    default: break;
  }
  if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
    char buf[7];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    return buf;
  }
  return "";  // this code point must stand raw
}

// Decodes the JSON string `s` strictly (RFC 8259 section 7, UTF-8 per section 8.1), checking
// on the way the escaping rules. Aborts on any violation.
std::string DecodeStrict(std::string_view s, std::size_t& replacementEscapes) {
  CHECK(s.size() >= 2 && s.front() == '"' && s.back() == '"');
  std::string out;
  replacementEscapes = 0;
  const std::size_t end = s.size() - 1;
  for (std::size_t i = 1; i < end;) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    CHECK(c >= 0x20);                         // no raw control byte
    CHECK(c != '"');                          // quotation mark only at the end
    CHECK(c != '<' && c != '>' && c != '&');  // HTML-safe
    if (c != '\\') {
      char32_t cp;
      const std::size_t n = DecodeOne(s.substr(0, end), i, cp);
      CHECK(n != 0);  // raw bytes are well-formed UTF-8
      CHECK(cp != 0x2028 && cp != 0x2029);
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    CHECK(i + 1 < end);
    const char e = s[i + 1];
    char32_t cp;
    std::size_t len = 2;
    switch (e) {
      case '"': cp = '"'; break;
      case '\\': cp = '\\'; break;
      case '/': cp = '/'; break;
      case 'b': cp = '\b'; break;
      case 'f': cp = '\f'; break;
      case 'n': cp = '\n'; break;
      case 'r': cp = '\r'; break;
      case 't': cp = '\t'; break;
      case 'u': {
        CHECK(i + 6 <= end);
        cp = 0;
        for (std::size_t k = 2; k < 6; ++k) {
          const int h = fuzzref::HexDigit(s[i + k]);
          CHECK(h >= 0);
          cp = cp * 16 + static_cast<char32_t>(h);
        }
        len = 6;
        // A surrogate is valid JSON only as a high/low pair; the encoder never needs one.
        CHECK(cp < 0xD800 || cp > 0xDFFF);
        break;
      }
      default: CHECK(false);
    }
    CHECK(s.substr(i, len) == CanonicalEscape(cp));
    if (cp == 0xFFFD) ++replacementEscapes;
    testsupport::AppendUtf8(cp, out);
    i += len;
  }
  return out;
}

void CheckEscaping(std::string_view in) {
  std::string out = "[";  // appends after what is there, leaving it alone
  json::AppendString(in, out);
  CHECK(out.front() == '[');
  std::size_t replacementEscapes = 0;
  const std::string decoded = DecodeStrict(std::string_view(out).substr(1), replacementEscapes);
  std::size_t stray = 0;
  CHECK(decoded == Expected(in, stray));
  // Exactly the stray bytes become \ufffd; a well-formed U+FFFD stays as its three bytes.
  CHECK(replacementEscapes == stray);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckEscaping(in);
  // Random bytes stop the scan every few bytes; the same input folded onto printable ASCII
  // gives long plain runs with the odd quotation mark, backslash, "<", ">" or "&" inside.
  std::string printable(in);
  for (char& c : printable) c = static_cast<char>(' ' + static_cast<unsigned char>(c) % 95);
  CheckEscaping(printable);
  return 0;
}
