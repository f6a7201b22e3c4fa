#pragma once
// The "Date" header line (RFC 9110 section 5.6.7, IMF-fixdate), cached per worker loop so the
// text is formatted at most once a second and reading the clock costs no system call.

#include <cstdint>
#include <string_view>

namespace http {

inline constexpr std::size_t kImfFixdateBytes = 29;

// Writes `unixSeconds` (UTC) as "Sun, 06 Nov 1994 08:49:37 GMT" into `out` (29 bytes, no NUL).
// Valid for years 0 to 9999.
void FormatImfFixdate(std::int64_t unixSeconds, char* out);

// One per worker loop; not shared between threads.
class DateCache {
 public:
  // Returns "Date: <IMF-fixdate>\r\n" for the current second. The view stays valid until the
  // next call.
  std::string_view Line();

 private:
  std::int64_t second_ = -1;
  char line_[6 + kImfFixdateBytes + 2] = {};
};

}  // namespace http
