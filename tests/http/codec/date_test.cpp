/*
 * Checks that FormatImfFixdate turns seconds since 1970 into the GMT date text HTTP uses, at
 * hand-picked instants and against strftime at random ones. Format wraps the fixed-size output for
 * these comparisons, and the cached header line is held against the same formatter.
 */
#include "http/codec/date.h"

#include <cstdint>
#include <ctime>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

std::string Format(std::int64_t t) {
  char out[kImfFixdateBytes];
  FormatImfFixdate(t, out);
  // The size is passed because the output is exactly kImfFixdateBytes long and no terminator is
  // looked for.
  return std::string(out, sizeof out);
}

TEST(ImfFixdate, KnownInstants) {
  EXPECT_EQ(Format(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(Format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");  // RFC 9110's example
  EXPECT_EQ(Format(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(Format(4107542399), "Sun, 28 Feb 2100 23:59:59 GMT");
  EXPECT_EQ(Format(4107542400), "Mon, 01 Mar 2100 00:00:00 GMT");  // 2100 is no leap year
  EXPECT_EQ(Format(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

TEST(ImfFixdate, AgreesWithStrftimeOverTheYears) {
  // The fixed seed repeats the same instants on each run, so a failure can be reproduced.
  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::int64_t> when(0, 253402300799);
  for (int i = 0; i < 100'000; ++i) {
    std::int64_t t = when(random);
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char want[64];
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_EQ(Format(t), want) << t;
  }
}

TEST(DateCache, LineHasTheCurrentSecond) {
  DateCache cache;
  std::time_t before = std::time(nullptr);
  std::string line(cache.Line());
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(line.size(), 6 + kImfFixdateBytes + 2);
  EXPECT_EQ(line.substr(0, 6), "Date: ");
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  std::string value = line.substr(6, kImfFixdateBytes);
  // The second may turn between the two clock reads, so either one is accepted.
  EXPECT_TRUE(value == Format(before) || value == Format(after)) << value;
}

}  // namespace
}  // namespace http
