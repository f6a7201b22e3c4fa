#include "text/percent.h"

#include <array>

#include "text/hex.h"

namespace text {

namespace {

// The bytes a path carries unescaped in canonical form: RFC 3986's unreserved characters, the
// sub-delimiters other than ! ' ( ) * (which are escaped), and ":", "@", "/".
constexpr std::array<bool, 256> kPlainInPath = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-_.~$&+,/:;=@")) t[c] = true;
  return t;
}();

constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

bool DecodePath(std::string_view in, std::string& out) {
  out.clear();
  std::size_t done = 0;
  for (std::size_t i = in.find('%'); i != std::string_view::npos; i = in.find('%', done)) {
    const int byte = hex::EscapedByte(in, i);
    if (byte < 0) return false;
    out.append(in.substr(done, i - done));
    out.push_back(static_cast<char>(byte));
    done = i + 3;
  }
  out.append(in.substr(done));
  return true;
}

bool IsCanonicalEscaping(std::string_view raw, std::string_view decoded) {
  std::size_t r = 0;
  for (const char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (kPlainInPath[c]) {
      if (r == raw.size() || raw[r] != ch) return false;
      ++r;
    } else {
      if (raw.size() - r < 3 || raw[r] != '%' || raw[r + 1] != kUpperHex[c >> 4] ||
          raw[r + 2] != kUpperHex[c & 0xF]) {
        return false;
      }
      r += 3;
    }
  }
  return r == raw.size();
}

std::string_view RoutingPath(std::string_view path, std::string& scratch) {
  if (path.empty()) return "/";
  // Without an escape the decoding is the path itself, whichever of the two is chosen.
  if (path.find('%') == std::string_view::npos) return path;
  if (!DecodePath(path, scratch) || !IsCanonicalEscaping(path, scratch)) return path;
  return scratch;
}

}  // namespace text
