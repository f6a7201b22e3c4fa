#pragma once
// The accept back-off of one server, shared by all its worker loops. When accepting fails for
// the moment (out of descriptors, say), the process logs one line per step of one delay that
// starts at 5 ms and doubles up to 1 s, and no loop accepts until the step has passed; an accept
// that succeeds on any loop starts the next failure from 5 ms again. Each loop still accepts from
// its own listener: only failures take the lock.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace http {

class AcceptBackoff {
 public:
  // A loop's accept failed with the temporary errno value `error` at `nowMs` (CLOCK_MONOTONIC).
  // Returns when that loop may accept again. A failure while a step runs waits for the same end;
  // one after it takes the next step and logs its line.
  std::int64_t Failed(int error, std::int64_t nowMs);

  // Read before each accept and handed to Succeeded with its result.
  std::uint32_t Steps() const { return steps_.load(std::memory_order_relaxed); }

  // A loop accepted a connection; `stepsBefore` is what Steps gave before that accept. A step
  // taken meanwhile (by a loop whose accept failed while this one's took the last descriptor)
  // is not undone: the failure is not older than the success. Costs one relaxed load unless a
  // back-off is on.
  void Succeeded(std::uint32_t stepsBefore) {
    if (delayMs_.load(std::memory_order_relaxed) != 0) Reset(stepsBefore);
  }

 private:
  void Reset(std::uint32_t stepsBefore);

  std::mutex mutex_;
  std::atomic<int> delayMs_{0};          // the last step's delay; 0 after a success
  std::atomic<std::uint32_t> steps_{0};  // steps taken so far
  std::int64_t resumeMs_ = 0;            // when the last step ends (under mutex_)
};

}  // namespace http
