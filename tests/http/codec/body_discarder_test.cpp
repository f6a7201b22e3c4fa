// The body discarder on its own: where a body ends, when it is past a bound (its data's or its
// framing's), and that the outcome depends only on the bytes, not on how they arrive.
#include "http/codec/body_discarder.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/grind.h"

namespace http {
namespace {

// The head the body belongs to, by its framing lines.
RequestHead HeadWith(std::string_view framing) {
  const std::string raw = "POST / HTTP/1.1\r\nHost: a\r\n" + std::string(framing) + "\r\n";
  RequestHead head;
  std::vector<Header> headers;
  EXPECT_EQ(ParseRequestHead(raw, 0, head, headers).status, ParseStatus::kComplete) << framing;
  return head;  // the discarder keeps only the framing, none of the views
}

// Feeds a growing input as reads bring it; the outcome is the status and where the body ended.
struct Discarded {
  DiscardStatus status = DiscardStatus::kMore;
  std::size_t pos = 0;
  bool operator==(const Discarded&) const = default;
};

RequestHead gHead;  // the head of the case GrindEveryByteSplit is running

class DiscardSession {
 public:
  bool Feed(std::string_view received) {
    const DiscardStep step = body_.Feed(received.substr(outcome_.pos));
    outcome_.status = step.status;
    outcome_.pos += step.consumed;
    return step.status != DiscardStatus::kMore;
  }
  Discarded Outcome() const { return outcome_; }

 private:
  BodyDiscarder body_{gHead};
  Discarded outcome_;
};

std::ostream& operator<<(std::ostream& os, const Discarded& o) {
  return os << "status " << static_cast<int>(o.status) << " at " << o.pos;
}

std::string ChunkedData(std::size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, 'd') + "\r\n0\r\n\r\n";
}

// `n` chunks of one byte each, the least framing data can have.
std::string OneByteChunks(std::size_t n) {
  std::string body;
  body.reserve(6 * n + 5);
  for (std::size_t i = 0; i < n; ++i) body += "1\r\nd\r\n";
  return body + "0\r\n\r\n";
}

// A body of one-byte chunks, each with an extension of up to 4000 bytes, whose framing
// (everything but the data) is `framing` bytes in all: the shape of a peer that sends framing
// to be read for nothing.
std::string FramingOf(std::size_t framing) {
  constexpr std::string_view kLast = "0\r\n\r\n";
  std::string body;
  for (std::size_t left = framing - kLast.size(); left > 0;) {
    // A chunk's framing is "1\r\n" and "\r\n", 5 bytes, or 6 and an extension after ";".
    std::size_t chunk = std::min<std::size_t>(left, 4006);
    if (left - chunk != 0 && left - chunk < 6) chunk = left - 6;
    body += chunk == 5 ? "1\r\n" : "1;" + std::string(chunk - 6, 'e') + "\r\n";
    body += "d\r\n";
    left -= chunk;
  }
  return body += kLast;
}

// A one-byte chunk and then 2.3 MiB of trailer lines, each within the decoder's line bound.
std::string LongTrailerSection() {
  std::string body = "1\r\nd\r\n0\r\n";
  for (int i = 0; i < 40; ++i) body += "X-T: " + std::string(60'000, 't') + "\r\n";
  return body + "\r\n";
}

TEST(BodyDiscarder, EndsAndBounds) {
  const std::string next = "GET /next HTTP/1.1\r\n";
  const struct {
    const char* name;
    std::string framing;
    std::string bytes;  // what follows the head
    DiscardStatus status;
    std::size_t end;  // where the body ended (or how far it was read)
    bool grind;       // also split at every byte (small cases only)
  } kCases[] = {
      {"no body", "", next, DiscardStatus::kDone, 0, true},
      {"Content-Length 0 is no body", "Content-Length: 0\r\n", next, DiscardStatus::kDone, 0, true},
      {"a declared length, then the next head", "Content-Length: 5\r\n", "hello" + next,
       DiscardStatus::kDone, 5, true},
      {"a declared length not all there", "Content-Length: 9\r\n", "hello", DiscardStatus::kMore, 5,
       true},
      {"262143 declared: read", "Content-Length: 262143\r\n", std::string(262'143, 'x') + next,
       DiscardStatus::kDone, 262'143, false},
      {"262144 declared: not read at all", "Content-Length: 262144\r\n", "xyz",
       DiscardStatus::kTooLong, 0, true},
      {"chunked, extensions and a trailer", "Transfer-Encoding: chunked\r\n",
       "3;a=b\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n" + next, DiscardStatus::kDone, 32, true},
      {"chunked, unfinished", "Transfer-Encoding: chunked\r\n", "3\r\nab", DiscardStatus::kMore, 5,
       true},
      {"chunked, bad size", "Transfer-Encoding: chunked\r\n", "zz\r\n", DiscardStatus::kBad, 0,
       true},
      {"chunked, data not followed by CRLF", "Transfer-Encoding: chunked\r\n", "3\r\nabcX",
       DiscardStatus::kBad, 6, true},
      {"chunked data of 262144 bytes: read", "Transfer-Encoding: chunked\r\n",
       ChunkedData(262'144) + next, DiscardStatus::kDone, ChunkedData(262'144).size(), false},
      // Where reading stopped does not matter here: the connection closes.
      {"chunked data of 262145 bytes: past the bound", "Transfer-Encoding: chunked\r\n",
       ChunkedData(262'145), DiscardStatus::kTooLong, 0, false},
      // The framing's bound is out of an honest body's reach: the most data in one-byte chunks
      // has 1.25 MiB of it.
      {"262144 one-byte chunks: read", "Transfer-Encoding: chunked\r\n",
       OneByteChunks(262'144) + next, DiscardStatus::kDone, OneByteChunks(262'144).size(), false},
      {"framing of 2 MiB: read", "Transfer-Encoding: chunked\r\n", FramingOf(2'097'152) + next,
       DiscardStatus::kDone, FramingOf(2'097'152).size(), false},
      {"framing of 2 MiB and a byte: past the bound", "Transfer-Encoding: chunked\r\n",
       FramingOf(2'097'153), DiscardStatus::kTooLong, 0, false},
      {"trailer lines past the framing's bound", "Transfer-Encoding: chunked\r\n",
       LongTrailerSection(), DiscardStatus::kTooLong, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gHead = HeadWith(c.framing);
    const Discarded want{c.status, c.end};
    if (c.grind) {
      EXPECT_EQ(testsupport::GrindEveryByteSplit<DiscardSession>(c.name, c.bytes), want);
    } else {
      for (std::size_t first : {c.bytes.size(), std::size_t{1000}, c.bytes.size() - 1}) {
        DiscardSession session;
        if (!session.Feed(std::string_view(c.bytes).substr(0, first))) session.Feed(c.bytes);
        Discarded got = session.Outcome();
        if (c.status == DiscardStatus::kTooLong) got.pos = 0;
        EXPECT_EQ(got, want) << "first read of " << first << " bytes";
      }
    }
  }
}

}  // namespace
}  // namespace http
