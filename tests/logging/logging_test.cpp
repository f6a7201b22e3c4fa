#include "logging/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace {

std::string Line(long long unixSeconds, std::string_view message) {
  std::string out(message.size() + logging::kStampBytes + 1, '\0');
  out.resize(logging::FormatLine(unixSeconds, message, out.data()));
  return out;
}

// The stamp is the local date and time; the line ends in exactly one line feed.
TEST(Logging, LineForm) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const struct {
    std::string_view name;
    long long when;
    std::string_view message, line;
  } kCases[] = {
      {"epoch", 0, "listening on http://0.0.0.0:8008",
       "1970/01/01 00:00:00 listening on http://0.0.0.0:8008\n"},
      {"fields padded", 1'736'085'807, "x", "2025/01/05 14:03:27 x\n"},
      {"own line feed kept, none added", 0, "m\n", "1970/01/01 00:00:00 m\n"},
      {"empty message", 0, "", "1970/01/01 00:00:00 \n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Line(c.when, c.message), c.line);
  }
  ::setenv("TZ", "CET-1", 1);  // the local time (here UTC+1, a POSIX rule), not UTC
  ::tzset();
  EXPECT_EQ(Line(0, "x"), "1970/01/01 01:00:00 x\n");
}

}  // namespace
