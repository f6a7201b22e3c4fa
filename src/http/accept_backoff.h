#pragma once
// The accept back-off of one server, shared by all its worker loops. When accepting fails for
// the moment (out of descriptors, say), the process logs one line per step of one delay that
// starts at 5 ms and doubles up to 1 s, and no loop accepts until the step has passed; only an
// accept begun after that starts the next failure from 5 ms again. So the process writes at
// most one line per 5 ms, as one loop that waits out each delay would, however many loops
// accept. Each loop still accepts from its own listener: only failures, and the first success
// after them, take the lock.
//
// Memory order: the step's end and count are written under the lock and read without it before
// every accept. Failed stores the end before it counts the step, the count with release order;
// Before loads the count with acquire order first. So a loop that sees a step's count sees its
// end too, and the load cannot move past the accept that follows it. A loop that misses a step
// just begun makes one accept attempt within it, as one that began just before it does: its
// failure then waits for the same end, and its success, under the lock, finds the count changed
// and leaves the step alone. Nothing else is handed from loop to loop through these atomics.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace http {

class AcceptBackoff {
 public:
  // Microseconds of a monotonic clock; CLOCK_MONOTONIC unless a test gives its own.
  using Clock = std::int64_t (*)();
  static std::int64_t MonotonicMicros();
  explicit AcceptBackoff(Clock clock = MonotonicMicros) : clock_(clock) {}

  // The clock the steps are timed by.
  std::int64_t Now() const { return clock_(); }

  // What a loop reads before each accept and hands to Succeeded with its result.
  struct Ticket {
    std::uint32_t steps = 0;
    bool backingOff = false;         // a failure has not been followed by a success yet
    std::int64_t pausedUntilUs = 0;  // not 0 while a step runs: accept nothing before this
  };
  Ticket Before() const;

  // A loop's accept failed with the temporary errno value `error`. Returns when every loop may
  // accept again. A failure while a step runs waits for the same end; one after it takes the
  // next step and logs its line.
  std::int64_t Failed(int error);

  // The accept begun with `ticket` took a connection. Costs nothing unless a back-off is on.
  void Succeeded(const Ticket& ticket) {
    if (ticket.backingOff) Reset(ticket.steps);
  }

 private:
  void Reset(std::uint32_t stepsBefore);

  const Clock clock_;
  std::mutex mutex_;
  int delayMs_ = 0;  // the last step's delay; 0 after a success (under mutex_)
  std::atomic<std::int64_t> resumeUs_{0};  // when the last step ends; 0 after a success
  std::atomic<std::uint32_t> steps_{0};    // steps taken so far
};

}  // namespace http
