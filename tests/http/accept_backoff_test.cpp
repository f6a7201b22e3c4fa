// The shared accept back-off at chosen times: a failure while a step runs waits for its end
// without a step of its own; the next one doubles the delay up to 1 s; a success starts over,
// unless a step was taken while its accept was under way.
#include "http/accept_backoff.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(AcceptBackoff, OneSequenceWhoeverFails) {
  AcceptBackoff b;
  EXPECT_EQ(b.Failed(EMFILE, 100), 105);  // 5 ms
  EXPECT_EQ(b.Failed(EMFILE, 102), 105);  // another loop, within the step: the same end
  EXPECT_EQ(b.Failed(EMFILE, 105), 115);  // 10 ms
  std::int64_t now = 115, end = 0;
  for (int delay : {20, 40, 80, 160, 320, 640, 1000, 1000}) {
    end = b.Failed(EMFILE, now);
    EXPECT_EQ(end - now, delay);
    now = end;
  }
  std::uint32_t before = b.Steps();
  b.Succeeded(before);
  EXPECT_EQ(b.Failed(EMFILE, now + 1), now + 6);  // from 5 ms again, though a step ran

  // A success whose accept raced with a failure that took a step does not undo that step.
  before = b.Steps();
  end = b.Failed(EMFILE, now + 6);  // 10 ms, taken while the accept below was under way
  b.Succeeded(before);
  EXPECT_EQ(b.Failed(EMFILE, end) - end, 20);
}

}  // namespace
}  // namespace http
