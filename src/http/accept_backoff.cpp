// The accept back-off shared by the worker loops: one delay and one log line per step.
#include "http/accept_backoff.h"

#include <algorithm>
#include <string>

#include "http/system_error.h"
#include "logging/logging.h"

namespace http {
namespace {

constexpr int kFirstDelayMs = 5;
constexpr int kMaxDelayMs = 1000;

// The delay is capped at 1000, so "1s" is exact.
std::string DelayText(int ms) { return ms >= 1000 ? "1s" : std::to_string(ms) + "ms"; }

}  // namespace

std::int64_t AcceptBackoff::Failed(int error, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  int delay = delayMs_.load(std::memory_order_relaxed);
  if (delay != 0 && nowMs < resumeMs_) return resumeMs_;
  // Successive steps wait 5, 10, 20 and so on to 640 ms; the next doubling, 1280, is cut to 1000.
  delay = delay == 0 ? kFirstDelayMs : std::min(delay * 2, kMaxDelayMs);
  delayMs_.store(delay, std::memory_order_relaxed);
  steps_.fetch_add(1, std::memory_order_relaxed);
  resumeMs_ = nowMs + delay;
  logging::Print("http: Accept error: " + ErrnoText(error) + "; retrying in " + DelayText(delay));
  return resumeMs_;
}

void AcceptBackoff::Reset(std::uint32_t stepsBefore) {
  std::lock_guard lock(mutex_);
  // Succeeded looked at the delay without the lock, so the count is compared here under it: with 3
  // read before the accept and 4 now, another loop's newer step keeps its delay.
  if (steps_.load(std::memory_order_relaxed) != stepsBefore) return;
  delayMs_.store(0, std::memory_order_relaxed);
  resumeMs_ = 0;
}

}  // namespace http
