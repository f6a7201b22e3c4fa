// The accept back-off shared by the worker loops: one delay and one log line per step.
#include "http/accept_backoff.h"

#include <algorithm>
#include <ctime>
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

std::int64_t AcceptBackoff::MonotonicMicros() {
  // Finer than the steps, so that no step ends early by a rounding: one that ended up to a
  // millisecond early would let steps, and lines, come closer than the delay.
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

AcceptBackoff::Ticket AcceptBackoff::Before() const {
  Ticket t;
  t.steps = steps_.load(std::memory_order_acquire);
  const std::int64_t resume = resumeUs_.load(std::memory_order_relaxed);
  if (resume == 0) return t;
  t.backingOff = true;
  if (clock_() < resume) t.pausedUntilUs = resume;
  return t;
}

std::int64_t AcceptBackoff::Failed(int error) {
  std::lock_guard lock(mutex_);
  // Read under the lock: a step is timed from when it is taken, not from when a loop that
  // waited for the lock saw its accept fail.
  const std::int64_t now = clock_();
  const std::int64_t resume = resumeUs_.load(std::memory_order_relaxed);
  if (resume != 0 && now < resume) return resume;
  delayMs_ = delayMs_ == 0 ? kFirstDelayMs : std::min(delayMs_ * 2, kMaxDelayMs);
  const std::int64_t end = now + std::int64_t{delayMs_} * 1000;
  resumeUs_.store(end, std::memory_order_relaxed);
  steps_.fetch_add(1, std::memory_order_release);
  logging::Print("http: Accept error: " + ErrnoText(error) + "; retrying in " +
                 DelayText(delayMs_));
  return end;
}

void AcceptBackoff::Reset(std::uint32_t stepsBefore) {
  std::lock_guard lock(mutex_);
  // A step taken after the accept began is not undone: its failure is not older than the
  // success.
  if (steps_.load(std::memory_order_relaxed) != stepsBefore) return;
  delayMs_ = 0;
  resumeUs_.store(0, std::memory_order_relaxed);
}

}  // namespace http
