/*
 * Stamps a message with the local time, ends it with a line feed and sends it to standard error.
 * Print picks a buffer, FormatLine fills it, and WriteAll alone takes the lock, so formatting runs
 * outside it. Fatal goes through Print before it exits.
 */
#include "logging/logging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

namespace logging {
namespace {

std::mutex gWriteLock;

void WriteAll(const char* data, std::size_t size) {
  std::lock_guard<std::mutex> hold(gWriteLock);
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take fewer bytes than asked: if 30 of 50 go out, the next pass sends the other 20,
    // still under the lock.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::size_t FormatLine(long long unixSeconds, std::string_view message, char* out) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  // Written digit by digit: the fields' ranges are known, and snprintf into a stamp-sized
  // buffer cannot prove that to the compiler.
  const auto put = [&out](int value, int digits) {
    // Fills from the right, so 7 in two digits becomes "07".
    for (int i = digits - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
    out += digits;
  };
  char* const start = out;
  put(local.tm_year + 1900, 4);
  *out++ = '/';
  put(local.tm_mon + 1, 2);
  *out++ = '/';
  put(local.tm_mday, 2);
  *out++ = ' ';
  put(local.tm_hour, 2);
  *out++ = ':';
  put(local.tm_min, 2);
  *out++ = ':';
  put(local.tm_sec, 2);
  *out++ = ' ';
  std::memcpy(out, message.data(), message.size());
  out += message.size();
  if (message.empty() || message.back() != '\n') *out++ = '\n';
  return static_cast<std::size_t>(out - start);
}

void Print(std::string_view message) {
  char small[512];
  std::string large;
  char* out = small;
  // The stamp and a line feed add 21 bytes, so messages of up to 491 bytes fit the stack buffer.
  if (message.size() + kStampBytes + 1 > sizeof small) {
    large.resize(message.size() + kStampBytes + 1);
    out = large.data();
  }
  std::size_t n = FormatLine(static_cast<long long>(std::time(nullptr)), message, out);
  WriteAll(out, n);
}

void Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

}  // namespace logging
