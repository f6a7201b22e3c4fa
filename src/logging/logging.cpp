#include "logging/logging.h"

#include <cerrno>
#include <cstdio>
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
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::size_t FormatLine(long long unixSeconds, std::string_view message, char* out) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  // snprintf writes the terminating NUL too, hence the +1; the stamp itself is kStampBytes.
  std::snprintf(out, kStampBytes + 1, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::memcpy(out + kStampBytes, message.data(), message.size());
  std::size_t n = kStampBytes + message.size();
  if (message.empty() || message.back() != '\n') out[n++] = '\n';
  return n;
}

void Print(std::string_view message) {
  char small[512];
  std::string large;
  char* out = small;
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
