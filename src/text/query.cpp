#include "text/query.h"

#include <cstdint>

#include "text/hex.h"
#include "text/word.h"

namespace text {

namespace {

// The position of the first "%" or "+" of `raw`, the bytes that decoding changes, or its size.
std::size_t FirstCoded(std::string_view raw) {
  std::size_t i = 0;
  for (; raw.size() - i >= 8; i += 8) {
    const std::uint64_t w = word::Load(raw.data() + i);
    if (const std::uint64_t m = word::Equal(w, '%') | word::Equal(w, '+'))
      return i + word::First(m);
  }
  while (i < raw.size() && raw[i] != '%' && raw[i] != '+') ++i;
  return i;
}

// Reports whether `raw` decodes ("%XX" and "+") to exactly `name`, without building the
// decoding. A bad escape gives false: such a pair is dropped, so it matches nothing.
bool NameMatches(std::string_view raw, std::string_view name) {
  // Each decoded byte takes one or three raw bytes.
  if (name.size() > raw.size() || raw.size() > 3 * name.size()) return false;
  // The usual case: written as it is, which matches when decoding leaves it so.
  if (raw == name) return FirstCoded(raw) == raw.size();
  std::size_t k = 0;
  for (std::size_t i = 0; i < raw.size(); ++k) {
    int c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      c = hex::EscapedByte(raw, i);
      if (c < 0) return false;
      i += 3;
    } else {
      if (c == '+') c = ' ';
      ++i;
    }
    if (k == name.size() || static_cast<unsigned char>(name[k]) != c) return false;
  }
  return k == name.size();
}

// Puts the decoding of `raw` in `out`, reusing its storage. Returns false at a bad escape,
// leaving `out` unspecified.
bool DecodeComponent(std::string_view raw, std::string& out) {
  out.assign(raw);
  std::size_t w = FirstCoded(raw);
  if (w == raw.size()) return true;
  // Decode in place: the write position never passes the read position.
  char* const p = out.data();
  for (std::size_t r = w; r < raw.size(); ++w) {
    if (raw[r] == '%') {
      const int byte = hex::EscapedByte(raw, r);
      if (byte < 0) return false;
      p[w] = static_cast<char>(byte);
      r += 3;
    } else {
      p[w] = raw[r] == '+' ? ' ' : raw[r];
      ++r;
    }
  }
  out.resize(w);
  return true;
}

}  // namespace

bool FirstQueryValue(std::string_view rawQuery, std::string_view name, std::string& value) {
  for (std::size_t start = 0; start <= rawQuery.size();) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    const std::string_view pair = rawQuery.substr(start, end - start);
    start = end + 1;
    // ";" is no separator (WHATWG URL, application/x-www-form-urlencoded). A pair holding one
    // is dropped whole, so it cannot read one way here and another way to a proxy splitting at ";".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view rawName = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!NameMatches(rawName, name)) continue;
    if (DecodeComponent(rawValue, value)) return true;
  }
  value.clear();
  return false;
}

}  // namespace text
