#pragma once
// A plain UTF-8 encoder (RFC 3629 section 3) for tests and fuzz targets that build expected
// texts from code points. It checks nothing: callers pass values up to U+10FFFF (a surrogate
// would come out as its three-byte pattern, which is not well-formed UTF-8).

#include <string>

namespace testsupport {

inline void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

inline std::string EncodeUtf8(char32_t c) {
  std::string s;
  AppendUtf8(c, s);
  return s;
}

}  // namespace testsupport
