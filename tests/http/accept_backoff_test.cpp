// The shared accept back-off on a clock the test sets: a failure while a step runs waits for its
// end without a step of its own, and every loop is paused until then; the next failure doubles
// the delay up to 1 s; an accept begun after a step starts over, unless a step was taken while
// it was under way.
#include "http/accept_backoff.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace http {
namespace {

std::int64_t gNowUs = 0;
std::int64_t TestClock() { return gNowUs; }
void At(std::int64_t ms) { gNowUs = ms * 1000; }

TEST(AcceptBackoff, OneSequenceWhoeverFails) {
  AcceptBackoff b(TestClock);
  At(100);
  EXPECT_FALSE(b.Before().backingOff);
  EXPECT_EQ(b.Failed(EMFILE), 105'000);  // 5 ms
  At(102);
  EXPECT_EQ(b.Before().pausedUntilUs, 105'000) << "every loop waits the step out";
  EXPECT_EQ(b.Failed(EMFILE), 105'000) << "another loop, within the step: the same end";
  At(105);
  EXPECT_EQ(b.Before().pausedUntilUs, 0);
  EXPECT_EQ(b.Failed(EMFILE), 115'000);  // 10 ms
  std::int64_t now = 115;
  for (int delay : {20, 40, 80, 160, 320, 640, 1000, 1000}) {
    At(now);
    const std::int64_t end = b.Failed(EMFILE);
    EXPECT_EQ(end - now * 1000, delay * 1000);
    now = end / 1000;
  }

  // A success once the step has passed starts over from 5 ms.
  At(now);
  AcceptBackoff::Ticket ticket = b.Before();
  ASSERT_TRUE(ticket.backingOff);
  ASSERT_EQ(ticket.pausedUntilUs, 0);
  b.Succeeded(ticket);
  EXPECT_FALSE(b.Before().backingOff);
  At(now + 1);
  EXPECT_EQ(b.Failed(EMFILE), (now + 6) * 1000);

  // A success whose accept raced with a failure that took a step does not undo that step.
  At(now + 6);
  ticket = b.Before();
  const std::int64_t end = b.Failed(EMFILE);  // 10 ms, taken while the accept was under way
  b.Succeeded(ticket);
  EXPECT_EQ(b.Before().pausedUntilUs, end);
  gNowUs = end;
  EXPECT_EQ(b.Failed(EMFILE) - end, 20'000);
}

}  // namespace
}  // namespace http
