// The IMF-fixdate of the Date line, and its per-loop cache.
#include "http/codec/date.h"

#include <cstring>
#include <ctime>

namespace http {
namespace {

void TwoDigits(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void FormatImfFixdate(std::int64_t unixSeconds, char* out) {
  static constexpr char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::int64_t days = unixSeconds / 86400;
  std::int64_t secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t weekday = days % 7;
  if (weekday < 0) weekday += 7;

  // Civil date from a day count (the proleptic Gregorian calendar, eras of 400 years).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  unsigned year = static_cast<unsigned>(yoe + era * 400 + (month <= 2 ? 1 : 0));

  std::memcpy(out, kDays + 3 * weekday, 3);
  out[3] = ',';
  out[4] = ' ';
  TwoDigits(out + 5, day);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * (month - 1), 3);
  out[11] = ' ';
  TwoDigits(out + 12, year / 100 % 100);
  TwoDigits(out + 14, year % 100);
  out[16] = ' ';
  TwoDigits(out + 17, static_cast<unsigned>(secs / 3600));
  out[19] = ':';
  TwoDigits(out + 20, static_cast<unsigned>(secs / 60 % 60));
  out[22] = ':';
  TwoDigits(out + 23, static_cast<unsigned>(secs % 60));
  std::memcpy(out + 25, " GMT", 4);
}

std::string_view DateCache::Line() {
  // The coarse clock is read through the vDSO: no system call, a few nanoseconds.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != second_) {
    second_ = now.tv_sec;
    std::memcpy(line_, "Date: ", 6);
    FormatImfFixdate(second_, line_ + 6);
    line_[6 + kImfFixdateBytes] = '\r';
    line_[7 + kImfFixdateBytes] = '\n';
  }
  return {line_, sizeof line_};
}

}  // namespace http
