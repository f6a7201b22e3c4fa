#pragma once
// Percent escapes of URL paths: decoding, the canonical re-escaping test, and the routing path
// the router matches on.

#include <string>
#include <string_view>

namespace text {

// Replaces `out` with `in` where each "%" and two hex digits (either case) is the byte they
// give; "+" stays "+". Returns false, leaving `out` unspecified, at a "%" without two hex digits.
[[nodiscard]] bool DecodePath(std::string_view in, std::string& out);

// Reports whether `raw` is exactly the canonical escaped form of `decoded`: ASCII letters,
// digits and - _ . ~ $ & + , / : ; = @ as they are, every other byte as "%" and two upper-case
// hex digits. Allocates nothing.
[[nodiscard]] bool IsCanonicalEscaping(std::string_view raw, std::string_view decoded);

// Returns the path the router matches on: the decoded path when `path` is the canonical
// escaped form of its decoding, otherwise `path` exactly as received; "/" for an empty path.
// The decoding is made in `scratch`; the returned view points into `path`, `scratch` or a
// literal, and is valid while those are unchanged.
[[nodiscard]] std::string_view RoutingPath(std::string_view path, std::string& scratch);

}  // namespace text
