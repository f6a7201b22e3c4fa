// The body discarder on its own: where a body ends, when it is past the bound, and that the
// outcome depends only on the bytes, not on how they arrive.
#include "http/codec/body_discarder.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/grind.h"

namespace http {
namespace {

using Step = BodyDiscarder::Step;

// The head the body belongs to, by its framing lines.
RequestHead HeadWith(std::string_view framing) {
  const std::string raw = "POST / HTTP/1.1\r\nHost: a\r\n" + std::string(framing) + "\r\n";
  RequestHead head;
  std::vector<Header> headers;
  EXPECT_EQ(ParseRequestHead(raw, 0, head, headers).status, ParseStatus::kComplete) << framing;
  return head;  // the discarder keeps only the framing, none of the views
}

// Feeds a growing input as reads bring it; the outcome is the step and where the body ended.
struct Discarded {
  Step step = Step::kMore;
  std::size_t pos = 0;
  bool operator==(const Discarded&) const = default;
};

RequestHead gHead;  // the head of the case GrindEveryByteSplit is running

class DiscardSession {
 public:
  bool Feed(std::string_view received) {
    outcome_.step = body_.Feed(received.data(), received.size(), outcome_.pos);
    return outcome_.step != Step::kMore;
  }
  Discarded Outcome() const { return outcome_; }

 private:
  BodyDiscarder body_{gHead};
  Discarded outcome_;
};

std::ostream& operator<<(std::ostream& os, const Discarded& o) {
  return os << "step " << static_cast<int>(o.step) << " at " << o.pos;
}

std::string ChunkedData(std::size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, 'd') + "\r\n0\r\n\r\n";
}

TEST(BodyDiscarder, EndsAndBounds) {
  const std::string next = "GET /next HTTP/1.1\r\n";
  const struct {
    const char* name;
    std::string framing;
    std::string bytes;  // what follows the head
    Step step;
    std::size_t end;  // where the body ended (or how far it was read)
    bool grind;       // also split at every byte (small cases only)
  } kCases[] = {
      {"no body", "", next, Step::kDone, 0, true},
      {"Content-Length 0 is no body", "Content-Length: 0\r\n", next, Step::kDone, 0, true},
      {"a declared length, then the next head", "Content-Length: 5\r\n", "hello" + next,
       Step::kDone, 5, true},
      {"a declared length not all there", "Content-Length: 9\r\n", "hello", Step::kMore, 5, true},
      {"262143 declared: read", "Content-Length: 262143\r\n", std::string(262'143, 'x') + next,
       Step::kDone, 262'143, false},
      {"262144 declared: not read at all", "Content-Length: 262144\r\n", "xyz", Step::kTooLong, 0,
       true},
      {"chunked, extensions and a trailer", "Transfer-Encoding: chunked\r\n",
       "3;a=b\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n" + next, Step::kDone, 32, true},
      {"chunked, unfinished", "Transfer-Encoding: chunked\r\n", "3\r\nab", Step::kMore, 5, true},
      {"chunked, bad size", "Transfer-Encoding: chunked\r\n", "zz\r\n", Step::kBad, 0, true},
      {"chunked, data not followed by CRLF", "Transfer-Encoding: chunked\r\n", "3\r\nabcX",
       Step::kBad, 6, true},
      {"chunked data of 262144 bytes: read", "Transfer-Encoding: chunked\r\n",
       ChunkedData(262'144) + next, Step::kDone, ChunkedData(262'144).size(), false},
      // Where reading stopped does not matter here: the connection closes.
      {"chunked data of 262145 bytes: past the bound", "Transfer-Encoding: chunked\r\n",
       ChunkedData(262'145), Step::kTooLong, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gHead = HeadWith(c.framing);
    const Discarded want{c.step, c.end};
    if (c.grind) {
      EXPECT_EQ(testsupport::GrindEveryByteSplit<DiscardSession>(c.name, c.bytes), want);
    } else {
      for (std::size_t first : {c.bytes.size(), std::size_t{1000}, c.bytes.size() - 1}) {
        DiscardSession session;
        if (!session.Feed(std::string_view(c.bytes).substr(0, first))) session.Feed(c.bytes);
        Discarded got = session.Outcome();
        if (c.step == Step::kTooLong) got.pos = 0;
        EXPECT_EQ(got, want) << "first read of " << first << " bytes";
      }
    }
  }
}

}  // namespace
}  // namespace http
