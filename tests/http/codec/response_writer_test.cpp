// The response writer without a socket: what the handler's calls turn into, byte for byte.
// The wire tests show the same heads end to end; these cover the writer's own rules.
#include "http/codec/response_writer.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "http/codec/status.h"
#include "support/date_mask.h"

namespace http {
namespace {

using testsupport::MaskDate;

std::string Body(std::size_t n, char c = 'b') { return std::string(n, c); }

struct Outcome {
  std::string bytes;
  ConnectionDecision decision;
};

// Runs one request through a fresh writer: Begin, the handler, then Finish. The bytes are read
// only after Finish, because a short answer's Content-Length and a streamed answer's closing "0"
// chunk cannot be known while the handler may still write. The date is masked so that expected
// strings can be compared whole.
Outcome Answer(const AnswerContext& context,
               const std::function<void(EngineResponseWriter&)>& handler,
               Closing closing = Closing::kAsRequested) {
  ByteBuffer out;
  DateCache date;
  EngineResponseWriter w(out, date);
  w.Begin(context);
  handler(w);
  Outcome o;
  o.decision = w.Finish(closing);
  o.bytes = MaskDate(std::string(out.view()));
  return o;
}

AnswerContext Http10(bool keepAlive = false) {
  AnswerContext c;
  c.versionMinor = 0;
  c.keepAliveToken = keepAlive;
  return c;
}

// The first Write settles the head even though one byte is still only buffered. The calls after it
// therefore leave no trace: no X-Late line, and the default text/plain type stays.
TEST(EngineResponseWriter, StatusAndHeaderCallsFollowTheirRules) {
  auto o = Answer({}, [](EngineResponseWriter& w) {
    w.SetStatus(404);
    w.SetStatus(500);  // only the first call counts
    (void)w.Write("x");
    w.SetStatus(201);  // too late
    w.AddHeader("X-Late", "1");
    w.SetMediaType("application/late");
  });
  EXPECT_EQ(o.bytes,
            "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 1\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nx");
}

// The lines are added as X-B, A-A, X-A and come out as A-A, X-A, X-B, ahead of the writer's own
// Date and Content-Length.
TEST(EngineResponseWriter, OwnLinesAreSortedByNameAndCopied) {
  auto o = Answer({}, [](EngineResponseWriter& w) {
    std::string name = "X-B", value = "2";
    w.AddHeader(name, value);
    // Had AddHeader kept a view of the string, the answer would now say "Zzz" instead of "X-B".
    name = "Zzz";  // the handler's storage changes after the call
    w.AddHeader("A-A", "1");
    w.AddHeader("X-A", "3");
    (void)w.Write("x");
  });
  EXPECT_EQ(o.bytes,
            "HTTP/1.1 200 OK\r\nA-A: 1\r\nX-A: 3\r\nX-B: 2\r\nDate: <date>\r\nContent-Length: 1\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nx");
}

// Names that the writer composes itself are dropped whatever their case, so the length stays 2 for
// the body "xy" although the handler claimed 1. A CR LF in a name or a value drops the whole line
// rather than just the part behind the break, so only X-Ok remains.
TEST(EngineResponseWriter, OwnLinesCannotTouchTheFraming) {
  auto o = Answer({}, [](EngineResponseWriter& w) {
    w.AddHeader("Content-Length", "1");
    w.AddHeader("transfer-encoding", "chunked");
    w.AddHeader("Connection", "close");
    w.AddHeader("Date", "yesterday");
    w.AddHeader("X-A", "1\r\nX-Injected: 2");
    w.AddHeader("X-B\r\nX-C", "3");
    w.AddHeader("X-Ok", "4");
    (void)w.Write("xy");
  });
  EXPECT_EQ(o.bytes,
            "HTTP/1.1 200 OK\r\nX-Ok: 4\r\nDate: <date>\r\nContent-Length: 2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nxy");
}

TEST(EngineResponseWriter, NamedMediaTypeReplacesAnOwnContentType) {
  auto o = Answer({}, [](EngineResponseWriter& w) {
    // The lower-case name still counts as Content-Type, so the answer carries a single type line,
    // the one from SetMediaType.
    w.AddHeader("content-type", "text/html");
    w.SetMediaType("application/activity+json");
    (void)w.Write("{}");
  });
  EXPECT_EQ(o.bytes,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n"
            "Content-Type: application/activity+json\r\n\r\n{}");
}

// The limit is 2048 buffered bytes. 1000 + 1000 + 48 just fits, so the length is known when the
// head is composed; 2049 does not, so the head leaves without a length and the body is chunked.
// Chunk sizes are hexadecimal: 2049 is 801, 3000 is bb8, and the gathered 5 + 7 = 12 is c. An
// answer with no body bytes has length 0 and no Content-Type.
TEST(EngineResponseWriter, BufferBoundaryDecidesTheFraming) {
  const std::string text = "Content-Type: text/plain; charset=utf-8\r\n";
  const struct {
    const char* name;
    std::vector<std::size_t> writes;
    std::string want;
  } kCases[] = {
      {"writes that fit gather",
       {1000, 1000, 48},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n" + text + "\r\n" + Body(2048)},
      {"one over: head at once, one chunk",
       {2049},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + text + "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
           Body(2049) + "\r\n0\r\n\r\n"},
      {"the buffered part goes first, the big write as its own chunk",
       {10, 3000},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + text + "Transfer-Encoding: chunked\r\n\r\na\r\n" +
           Body(10) + "\r\nbb8\r\n" + Body(3000) + "\r\n0\r\n\r\n"},
      {"after the head, small writes gather into chunks",
       {3000, 5, 7},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + text + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
           Body(3000) + "\r\nc\r\n" + Body(12) + "\r\n0\r\n\r\n"},
      {"empty writes add nothing",
       {0, 0},
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = Answer({}, [&](EngineResponseWriter& w) {
      for (std::size_t n : c.writes) {
        auto [count, err] = w.Write(Body(n));
        // A write reports its full size whether its bytes were buffered or sent on as a chunk.
        EXPECT_EQ(count, n);
        EXPECT_FALSE(err);
      }
    });
    EXPECT_EQ(o.bytes, c.want);
    // Both framings mark the end of the body, so an HTTP/1.1 connection can be used again in every
    // case.
    EXPECT_TRUE(o.decision.keepOpen);
  }
}

// A Connection line appears only where the outcome differs from the version's default: 1.1 stays
// open unless told otherwise, 1.0 closes. The exception is a 1.0 client that asked for keep-alive
// and is forced to close, which is told so. The streamed 1.0 case has 3000 bytes, over the buffer,
// and HTTP/1.0 has no chunked coding, so closing is what ends the body and keep-alive is not
// promised.
TEST(EngineResponseWriter, ConnectionLinePerRequest) {
  const struct {
    const char* name;
    // The rows fill this by position, so they depend on the field order of AnswerContext. Swapping
    // two of its flags would still compile but change what a row tests.
    AnswerContext context;
    std::size_t body;
    Closing after;
    std::string line;
    bool open;
  } kCases[] = {
      {"1.1", {}, 5, Closing::kAsRequested, "", true},
      {"1.1 close",
       {1, false, true, false, false},
       5,
       Closing::kAsRequested,
       "Connection: close\r\n",
       false},
      {"1.1 forced before the handler",
       {1, false, false, false, true},
       5,
       Closing::kAsRequested,
       "Connection: close\r\n",
       false},
      {"1.1 forced after the handler", {}, 5, Closing::kForced, "Connection: close\r\n", false},
      {"1.0", Http10(), 5, Closing::kAsRequested, "", false},
      {"1.0 keep-alive", Http10(true), 5, Closing::kAsRequested, "Connection: keep-alive\r\n",
       true},
      {"1.0 keep-alive, forced after", Http10(true), 5, Closing::kForced, "Connection: close\r\n",
       false},
      {"1.0 forced after", Http10(), 5, Closing::kForced, "", false},
      {"1.0 keep-alive, streamed", Http10(true), 3000, Closing::kAsRequested, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = Answer(
        c.context, [&](EngineResponseWriter& w) { (void)w.Write(Body(c.body)); }, c.after);
    std::size_t at = o.bytes.find("Connection: ");
    // Cuts out the line with its CR LF, which is what the + 2 is for. An answer without the line
    // gives an empty string, so absence is compared like any other value.
    std::string line =
        at == std::string::npos ? "" : o.bytes.substr(at, o.bytes.find("\r\n", at) + 2 - at);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(o.decision.keepOpen, c.open);
  }
}

// A 304 refuses body bytes with a count of 0 and an error, and its head has no Content-Length. A
// 299 may have a body but got none, so it says length 0; it has no known phrase, yet the space
// after the code stays.
TEST(EngineResponseWriter, StatusesWithoutContent) {
  auto o = Answer({}, [](EngineResponseWriter& w) {
    w.SetStatus(304);
    auto [count, err] = w.Write("x");
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(err);
  });
  EXPECT_EQ(o.bytes, "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n");
  o = Answer({}, [](EngineResponseWriter& w) { w.SetStatus(299); });
  EXPECT_EQ(o.bytes, "HTTP/1.1 299 \r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// An answer held while the request body is pending, finished once the body has ended (with
// `forced`: ended past the bound), is the answer the writer gives when the body's fate is known
// before the handler runs. A long answer's head waits too, so it can say "Connection: close".
TEST(EngineResponseWriter, HeldAnswerComesOutLikeAFinishedOne) {
  auto notFound = [](EngineResponseWriter& w) {
    w.AddHeader("X-Content-Type-Options", "nosniff");
    w.SetStatus(404);
    (void)w.Write("404 page not found\n");
  };
  // 100 + 3000 bytes pass the 2048 limit, so this answer is chunked. The different letters would
  // show chunks that came out in the wrong order.
  auto longWrites = [](EngineResponseWriter& w) {
    (void)w.Write(Body(100, 'a'));
    (void)w.Write(Body(3000, 'c'));  // streams the first write and is a chunk of its own
    (void)w.Write(Body(10, 'd'));
  };
  const struct {
    const char* name;
    AnswerContext context;
    std::function<void(EngineResponseWriter&)> handler;
  } kCases[] = {
      {"1.0 keep-alive, short", Http10(true), notFound},
      {"1.1, short", {}, notFound},
      {"1.1, long", {}, longWrites},
  };
  for (const auto& c : kCases) {
    for (bool forced : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (forced ? ", forced" : ""));
      AnswerContext known = c.context;
      known.forcedClose = forced;
      // The reference: here the forced close is known before the handler runs, and Finish is
      // called with kAsRequested.
      Outcome finished = Answer(known, c.handler);
      AnswerContext pending = c.context;
      pending.bodyPending = true;

      ByteBuffer out;
      DateCache date;
      EngineResponseWriter w(out, date);
      w.Begin(pending);
      c.handler(w);
      // Holds for the long answer too: its 3110 bytes would have streamed by now if the request
      // body were not pending.
      EXPECT_FALSE(w.HeadSent());
      EXPECT_TRUE(out.empty());
      HeldAnswer held;
      // From here the answer must live in `held` alone, since the writer is reused on the next
      // line.
      w.Hold(held);
      w.Begin({});  // the writer serves another request meanwhile
      (void)w.Write("other");
      // Drops anything the second request may have put out, so that the comparison below sees the
      // held answer only.
      out.Clear();
      const Closing closing = forced ? Closing::kForced : Closing::kAsRequested;
      ConnectionDecision d = EngineResponseWriter::FinishHeld(held, closing, date, out);
      EXPECT_EQ(MaskDate(std::string(out.view())), finished.bytes);
      EXPECT_EQ(d.keepOpen, finished.decision.keepOpen);

      // The same when the body ends before the writer lets the answer go: Finish decides.
      Outcome direct = Answer(pending, c.handler, closing);
      EXPECT_EQ(direct.bytes, finished.bytes);
      EXPECT_EQ(direct.decision.keepOpen, finished.decision.keepOpen);
    }
  }
}

// Stands for a connection that is gone: each flush fails, and the count shows how often the writer
// tried.
class FailingFlusher final : public Flusher {
 public:
  bool Flush() override {
    ++calls;
    return false;
  }
  int calls = 0;
};

TEST(EngineResponseWriter, WritesFailOnceTheConnectionIsGone) {
  ByteBuffer out;
  DateCache date;
  FailingFlusher flusher;
  EngineResponseWriter w(out, date);
  w.Begin({}, &flusher);
  auto first = w.Write(Body(1 << 20));  // large enough to be pushed towards the socket
  EXPECT_EQ(flusher.calls, 1);
  EXPECT_EQ(first.error.code, base::ErrorCode::kClosed);
  auto second = w.Write("x");
  // The failure sticks. One byte would fit the buffer, but it is refused because the earlier flush
  // failed.
  EXPECT_EQ(second.error.code, base::ErrorCode::kClosed);
  // Nothing asked for a close here; the failed flush alone rules out reusing the connection.
  EXPECT_FALSE(w.Finish(Closing::kAsRequested).keepOpen);
}

TEST(ReasonPhrase, StandardPhrases) {
  EXPECT_EQ(ReasonPhrase(200), "OK");
  EXPECT_EQ(ReasonPhrase(404), "Not Found");
  EXPECT_EQ(ReasonPhrase(405), "Method Not Allowed");
  EXPECT_EQ(ReasonPhrase(413), "Content Too Large");
  EXPECT_EQ(ReasonPhrase(500), "Internal Server Error");
  // A code without a phrase gives an empty text, which the writer puts out as it is, as in the 299
  // answer above.
  EXPECT_EQ(ReasonPhrase(599), "");
  // The head is composed into room reserved by this bound.
  for (int code = 100; code <= 999; ++code) {
    EXPECT_LE(ReasonPhrase(code).size(), kLongestReasonPhrase) << code;
  }
}

}  // namespace
}  // namespace http
