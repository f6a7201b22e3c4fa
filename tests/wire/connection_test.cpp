// Connection behaviour over real sockets: the keep-alive and close rules, pipelining, request
// bodies, refused requests and the head size limit.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/codec/parser.h"
#include "wire/answers.h"
#include "wire/wire_client.h"
#include "wire/wire_fixture.h"

namespace wire {
namespace {

// Finds the value between the header name and the line's own CRLF. The 14 is the length of
// "\r\nConnection: " with its leading CRLF, so for "close" the end lies at + 19 and the result is
// 5 characters long. An absent line gives "".
std::string ConnectionLine(const std::string& answer) {
  std::size_t head = answer.find("\r\n\r\n");
  std::size_t at = answer.find("\r\nConnection: ");
  // A match past the blank line is body text, not a header, and counts as no Connection line.
  if (at == std::string::npos || at > head) return "";
  // Starting at + 2 steps over the CRLF that precedes the header name; from at itself the search
  // would find that one again.
  std::size_t end = answer.find("\r\n", at + 2);
  return answer.substr(at + 14, end - at - 14);
}

// After an answer: is the connection still usable? Checks with one more request, or that the
// server closed it.
bool StaysOpen(Client& client) {
  // A successful send alone proves little, since the kernel may accept bytes for a connection the
  // peer has already closed. The verdict comes from the complete answer below.
  if (!client.Send(Req("/hello"))) return false;
  return MaskDate(client.ReadAnswer()) == kHello;
}

// Adds nothing to WireTest but a suite name of its own; port_ is inherited.
class WireConnection : public WireTest {};

TEST_F(WireConnection, KeepAliveAndCloseRules) {
  const struct {
    const char* name;
    std::string request;
    std::string line;  // the answer's Connection value, "" for none
    // Separate from the header value because an HTTP/1.0 answer may close without saying so: two
    // rows expect "" and a close. In the last one the 3000-byte answer carries no Content-Length,
    // so only the end of the connection can mark where the body ends, despite the keep-alive
    // request.
    bool open;
  } kCases[] = {
      {"1.1 stays open", Req("/hello"), "", true},
      {"1.1 close", Req("/hello", "Connection: close\r\n"), "close", false},
      {"1.1 close among tokens, any case", Req("/hello", "Connection: Keep-Alive, CLOSE\r\n"),
       "close", false},
      {"1.1 long answer with close", Req("/size/3000", "Connection: close\r\n"), "close", false},
      {"1.0 closes", Req("/hello", "", "GET", 0), "", false},
      {"1.0 keep-alive with Content-Length", Req("/hello", "Connection: keep-alive\r\n", "GET", 0),
       "keep-alive", true},
      {"1.0 keep-alive, any case", Req("/hello", "Connection: KEEP-Alive\r\n", "GET", 0),
       "keep-alive", true},
      {"1.0 keep-alive without Content-Length",
       Req("/size/3000", "Connection: keep-alive\r\n", "GET", 0), "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row, since the closing rows leave theirs unusable.
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request));
    std::string answer = client.ReadAnswer();
    EXPECT_EQ(ConnectionLine(answer), c.line);
    if (c.open) {
      EXPECT_TRUE(StaysOpen(client));
    } else {
      EXPECT_TRUE(client.PeerClosed());
    }
  }
}

// Compares the whole answer, so the order of the header lines counts here; ConnectionLine would
// find the value wherever it stood in the head.
TEST_F(WireConnection, CloseLineComesAfterContentType) {
  Client client(port_);
  ASSERT_TRUE(client.Send(Req("/hello", "Connection: close\r\n")));
  EXPECT_EQ(MaskDate(client.ReadAnswer()),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nhello");
}

// Sends 301 requests in one batch and expects the answers in request order. The numbered echoes
// reveal a lost, repeated or swapped answer, and the chunked one shows that its end is framed
// correctly for the answer behind it.
TEST_F(WireConnection, ManyPipelinedRequestsInOneWrite) {
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += Req("/echo/" + std::to_string(i));
  batch += Req("/size/3000");  // a chunked answer in the middle
  for (int i = 200; i < 300; ++i) batch += Req("/echo/" + std::to_string(i));
  Client client(port_);
  ASSERT_TRUE(client.Send(batch));
  for (int i = 0; i < 300; ++i) {
    // The answer to /size/3000 sits between echoes 199 and 200, so this round reads two answers:
    // the chunked one here, then /echo/200 below.
    if (i == 200) {
      EXPECT_NE(client.ReadAnswer().find("Transfer-Encoding: chunked"), std::string::npos);
    }
    std::string answer = client.ReadAnswer();
    std::string want = "GET /echo/" + std::to_string(i);
    ASSERT_EQ(answer.substr(answer.size() - want.size()), want) << answer;
  }
  // Nothing may follow the last answer, such as a second copy of one already read.
  EXPECT_TRUE(client.Silent(50));
}

// Covers both body framings, a chunk extension and a trailer with every element cut at every byte.
// If the server miscounted a body, its leftover bytes would be parsed as the next request line and
// the following echo would not match.
TEST_F(WireConnection, OneByteAtATime) {
  std::string requests = Req("/echo/a") + Req("/echo/b", "Content-Length: 3\r\n", "POST") + "xyz" +
                         Req("/echo/c", "Transfer-Encoding: chunked\r\n", "POST") +
                         "3;ext=1\r\nabc\r\n0\r\nTrailer: t\r\n\r\n" + Req("/echo/d");
  Client client(port_);
  ASSERT_TRUE(client.SendByteByByte(requests));
  for (const char* want : {"GET /echo/a", "POST /echo/b", "POST /echo/c", "GET /echo/d"}) {
    std::string answer = client.ReadAnswer();
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), want);
  }
}

TEST_F(WireConnection, SlowReaderKeepsOrderOfPipelinedAnswers) {
  // The first answer fills the socket buffers, so the second request waits behind it.
  Client client(port_);
  ASSERT_TRUE(client.Send(Req("/size/8000000") + Req("/echo/after") + Req("/hello")));
  // Gives the server time to run into the full buffers before the client starts draining them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string big = client.ReadAnswer();
  // Counts the chunked answer exactly: head and blank line, 6 hex digits (8000000 is 7a1200) and
  // CRLF, the data and CRLF, then the 5 bytes of "0\r\n\r\n".
  EXPECT_EQ(big.size(), big.find("\r\n\r\n") + 4 + 6 + 2 + 8000000 + 2 + 5);
  std::string after = client.ReadAnswer();
  EXPECT_EQ(after.substr(after.find("\r\n\r\n") + 4), "GET /echo/after");
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kHello);
}

// The end of the client's input must not discard requests already sent: all three answers arrive,
// and only then does the server close.
TEST_F(WireConnection, PeerThatShutsItsSendingSideGetsEveryAnswer) {
  Client client(port_);
  ASSERT_TRUE(client.Send(Req("/hello") + Req("/size/100000") + Req("/hello")));
  client.ShutdownWrite();
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kHello);
  // 186a0 is 100000 in hexadecimal, the size line of the single chunk.
  EXPECT_NE(client.ReadAnswer().find("186a0\r\n"), std::string::npos);
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kHello);
  EXPECT_TRUE(client.PeerClosed());
}

TEST_F(WireConnection, RequestBodies) {
  // 300000 bytes, announced as 493e0 in the chunked row below. That row sends neither the chunk's
  // closing CRLF nor a last chunk, so the server has to answer without seeing the end of the body.
  const std::string big(300'000, 'x');
  const struct {
    const char* name;
    std::string first;   // sent at once
    std::string second;  // sent after checking that no answer came yet ("" to skip)
    std::string line;    // the answer's Connection value
    bool open;
  } kCases[] = {
      {"Content-Length body in the same write",
       Req("/hello", "Content-Length: 5\r\n", "POST") + "abcde", "", "", true},
      {"Content-Length body arrives later", Req("/hello", "Content-Length: 10\r\n", "POST") + "abc",
       "defghij", "", true},
      {"remainder just under 262144 is waited for",
       Req("/hello", "Content-Length: 262143\r\n", "POST"), std::string(262143, 'x'), "", true},
      {"remainder of 262144 closes", Req("/hello", "Content-Length: 262144\r\n", "POST"), "",
       "close", false},
      {"large body with HTTP/1.1 close",
       Req("/hello", "Content-Length: 1000000\r\nConnection: close\r\n", "POST") + "abc", "",
       "close", false},
      {"chunked body in the same write",
       Req("/hello", "Transfer-Encoding: chunked\r\n", "POST") + "5\r\nhello\r\n0\r\n\r\n", "", "",
       true},
      {"chunked body arrives later",
       Req("/hello", "Transfer-Encoding: chunked\r\n", "POST") + "5\r\nhel", "lo\r\n0\r\n\r\n", "",
       true},
      {"chunked body over 262144 closes",
       Req("/hello", "Transfer-Encoding: chunked\r\n", "POST") + "493e0\r\n" + big, "", "close",
       false},
      {"Expect: 100-continue with a body closes",
       Req("/hello", "Expect: 100-continue\r\nContent-Length: 100\r\n", "POST"), "", "close",
       false},
      {"Expect: 100-continue with a chunked body closes",
       Req("/hello", "Expect: 100-Continue\r\nTransfer-Encoding: chunked\r\n", "POST"), "", "close",
       false},
      {"Expect: 100-continue without a body stays open", Req("/hello", "Expect: 100-continue\r\n"),
       "", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.first));
    // Rows with a second part show that the answer is held until the body is complete. The rows
    // that expect a close leave this empty although their bodies are unfinished, so there the
    // answer has to come without the rest.
    if (!c.second.empty()) {
      EXPECT_TRUE(client.Silent(100)) << "answered before the body was read";
      ASSERT_TRUE(client.Send(c.second));
    }
    std::string answer = client.ReadAnswer();
    // The Expect rows get the final answer straight away, with no interim response before it.
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(answer.substr(answer.size() - 5), "hello");
    EXPECT_EQ(ConnectionLine(answer), c.line);
    if (c.open) {
      EXPECT_TRUE(StaysOpen(client));
    } else {
      EXPECT_TRUE(client.PeerClosed());
    }
  }
}

// Like k400, these refusals carry no Date line, so they are compared directly, without MaskDate.
constexpr std::string_view k501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n501 Not Implemented";
constexpr std::string_view k505 =
    "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n505 HTTP Version Not Supported";

TEST_F(WireConnection, RefusedRequestsAreAnsweredAndClosed) {
  const struct {
    const char* name;
    std::string request;
    std::string_view want;
  } kCases[] = {
      {"no version", "GET /\r\n\r\n", k400},
      {"garbage line", "hello\r\n\r\n", k400},
      {"bad percent escape in the path", Req("/a%zz"), k400},
      {"control byte in the query", Req("/a?b\x01"), k400},
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", k400},
      {"two Host lines", Req("/", "Host: u\r\n"), k400},
      {"space before the colon", Req("/", "X-A : 1\r\n"), k400},
      {"obs-fold", Req("/", "X-A: 1\r\n 2\r\n"), k400},
      {"bare CR", Req("/", "X-A: 1\r2\r\n"), k400},
      {"invalid Content-Length", Req("/", "Content-Length: 1x\r\n"), k400},
      {"differing Content-Lengths", Req("/", "Content-Length: 1\r\nContent-Length: 2\r\n"), k400},
      {"Content-Length with Transfer-Encoding",
       Req("/", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), k400},
      {"HTTP/1.0 with Transfer-Encoding", Req("/", "Transfer-Encoding: chunked\r\n", "GET", 0),
       k400},
      {"bad chunk size", Req("/", "Transfer-Encoding: chunked\r\n", "POST") + "zz\r\n", k400},
      {"chunk without its CRLF",
       Req("/", "Transfer-Encoding: chunked\r\n", "POST") + "3\r\nabcX\r\n", k400},
      {"unknown transfer coding", Req("/", "Transfer-Encoding: gzip\r\n", "POST"), k501},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", k505},
      {"HTTP/3.1", "GET / HTTP/3.1\r\nHost: t\r\n\r\n", k505},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request));
    // Reading to the end checks two things at once: the refusal is the only thing sent, and the
    // connection closes after it.
    EXPECT_EQ(client.ReadToEnd(), c.want);
    // A refusal must affect its own connection only; a new client is still served.
    Client fresh(port_);
    ASSERT_TRUE(fresh.Send(Req("/hello")));
    EXPECT_EQ(MaskDate(fresh.ReadAnswer()), kHello);
  }
}

TEST_F(WireConnection, EarlierPipelinedAnswersGoOutBeforeTheRefusal) {
  Client client(port_);
  // The fourth request is well formed but follows the malformed one, so it must get no answer:
  // after two greetings the stream holds the 400 and nothing else.
  ASSERT_TRUE(client.Send(Req("/hello") + Req("/hello") + "GET /\r\n\r\n" + Req("/hello")));
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kHello);
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kHello);
  EXPECT_EQ(client.ReadToEnd(), k400);
}

// The first chunk is cut after 3 of its 5 bytes, so the answer is still held back. The second
// write completes that chunk and then gives "zz" as the next size. Since nothing has been sent
// yet, the 400 takes the place of the 200.
TEST_F(WireConnection, MalformedChunkWhileTheAnswerWaitsGets400) {
  Client client(port_);
  ASSERT_TRUE(client.Send(Req("/hello", "Transfer-Encoding: chunked\r\n", "POST") + "5\r\nhel"));
  EXPECT_TRUE(client.Silent(100));
  ASSERT_TRUE(client.Send("lo\r\nzz\r\n"));
  EXPECT_EQ(client.ReadToEnd(), k400);
}

TEST_F(WireConnection, HeadSizeLimit) {
  // "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: " + padding + "\r\n\r\n"
  auto head = [](std::size_t total) {
    std::string start = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: ";
    // Makes the head exactly total bytes long, closing blank line included. The fixed start is 37
    // bytes and the ending 4, so the padding is total - 41; total must not be smaller than 41, or
    // the unsigned subtraction wraps.
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  {
    Client client(port_);
    ASSERT_TRUE(client.Send(head(http::kMaxHeadBytes)));
    EXPECT_EQ(MaskDate(client.ReadAnswer()), kHello);
  }
  {
    Client client(port_);
    // One byte over the limit, next to the accepted case above, pins the boundary to the byte.
    ASSERT_TRUE(client.Send(head(http::kMaxHeadBytes + 1)));
    EXPECT_EQ(client.ReadToEnd(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  }
}

TEST_F(WireConnection, HeadSentSlowlyInPiecesStillParses) {
  std::string request = Req("/hello", "X-Long: " + std::string(200'000, 'v') + "\r\n");
  Client client(port_);
  // The 200000-byte value makes this at least 29 sends, so the header line is spread over many
  // writes. The last piece is shorter, as substr stops at the end of the request.
  for (std::size_t i = 0; i < request.size(); i += 7'000) {
    ASSERT_TRUE(client.Send(std::string_view(request).substr(i, 7'000)));
  }
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kHello);
  // A second request shows that the long head was consumed exactly, with no bytes left over to
  // spoil the next parse.
  EXPECT_TRUE(StaysOpen(client));
}

}  // namespace
}  // namespace wire
