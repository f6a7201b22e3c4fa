#pragma once
// The process log: stamped lines on standard error. It knows nothing of requests; the start-up
// code and the HTTP layer are its only writers.

#include <cstddef>
#include <string_view>

namespace logging {

// Writes `message` to standard error as one line "YYYY/MM/DD HH:MM:SS message\n", stamped with
// the local time. A message that already ends in a line feed gets no second one. The line goes
// out in one write under a lock, so lines of concurrent writers never mix. Failures to write are
// ignored: there is nowhere left to report them.
void Print(std::string_view message);

// Writes `message` as Print does, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// Formats the line Print writes for `message` at the time `unixSeconds` into `out` (at least
// message.size() + kStampBytes + 1 bytes) and returns its length. Apart from Print so that the
// line's form can be checked at a fixed time.
inline constexpr std::size_t kStampBytes = 20;
std::size_t FormatLine(long long unixSeconds, std::string_view message, char* out);

}  // namespace logging
