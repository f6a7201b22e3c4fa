// RoutingPath, DecodePath and IsCanonicalEscaping against a plain decoder and a
// plain canonical escaper: the routing path is the decoding exactly when escaping the decoding
// gives back the input, and escaping any bytes gives a canonical path that routes as those bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "reference.h"
#include "text/percent.h"

namespace {

std::string Escape(std::string_view s) {
  static constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~$&+,/:;=@";
  std::string out;
  for (const char c : s) {
    if (kPlain.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += "0123456789ABCDEF"[b >> 4];
      out += "0123456789ABCDEF"[b & 15];
    }
  }
  return out;
}

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  // Kept across inputs, as a connection reuses its scratch from request to request.
  static std::string scratch, decoded;

  const std::optional<std::string> want = fuzzref::PercentDecode(path, fuzzref::Plus::kLiteral);
  CHECK(text::DecodePath(path, decoded) == want.has_value());
  if (want) CHECK(decoded == *want);
  const bool canonical = want && Escape(*want) == path;
  if (want) CHECK(text::IsCanonicalEscaping(path, *want) == canonical);

  const std::string_view route = text::RoutingPath(path, scratch);
  if (path.empty()) {
    CHECK(route == "/");
  } else if (canonical) {
    CHECK(route == *want);
  } else {
    CHECK(route == path && route.data() == path.data());
  }
  CHECK(path.empty() || Inside(route, path) || Inside(route, scratch));

  // Read as decoded bytes, the input has one canonical form, which routes back to it.
  const std::string escaped = Escape(path);
  CHECK(text::IsCanonicalEscaping(escaped, path));
  CHECK(escaped.empty() || text::RoutingPath(escaped, scratch) == path);
  return 0;
}
