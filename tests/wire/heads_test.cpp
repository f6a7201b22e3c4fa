// The head and framing of each kind of answer, end to end: one request on a fresh connection,
// the whole answer compared byte for byte with only the Date value masked.
#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "wire/answers.h"
#include "wire/wire_client.h"
#include "wire/wire_fixture.h"

namespace wire {
namespace {

// Pins down which lines an answer's head has, their order, and how its body is framed, by
// comparing complete answers with literal text. A table pairs each request with its expected
// bytes; MaskDate replaces the one value that changes between runs, and DateIsCurrent checks that
// value separately. The fixture supplies the port and the handler's shared call counter, which
// shows whether a request got as far as the handler.
constexpr std::string_view kText = "Content-Type: text/plain; charset=utf-8\r\n";

class WireHeads : public WireTest {};

// Up to 2048 bytes an answer waits and gets a Content-Length; beyond that it is streamed. With
// writes of 1000, 1000 and 1000, the first two gather to 2000 bytes and the third would make 3000,
// so the gathered part leaves as chunk 7d0 and the third as chunk 3e8. HTTP/1.0 has no chunks, so
// there a long body runs until the close.
TEST_F(WireHeads, EachKindOfAnswer) {
  // A std::string, because the expected texts are joined with + and a string_view does not join
  // with a literal that way.
  const std::string t(kText);
  const struct {
    const char* name;
    std::string request;
    std::string want;
    // The reader has to be told, since the head alone can mislead: HEAD /notfound announces 19
    // bytes that never come.
    bool head = false;  // no body follows the head
  } kCases[] = {
      {"200 small", Req("/hello"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" + t + "\r\nhello"},
      {"no call at all: 200, empty", Req("/writes/"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"500 empty", Req("/status/500"),
       "HTTP/1.1 500 Internal Server Error\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"405 empty", Req("/status/405"),
       "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"other codes get their standard phrase", Req("/status/201"),
       "HTTP/1.1 201 Created\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"204 carries no Content-Length", Req("/status/204"),
       "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n", true},
      {"own lines sorted, before Date; no second Content-Type", Req("/notfound"),
       "HTTP/1.1 404 Not Found\r\n" + t +
           "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
           "404 page not found\n"},
      {"named media type after Content-Length", Req("/type"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 7\r\n"
       "Content-Type: application/jrd+json\r\n\r\n{\"a\":1}"},
      {"2048 bytes: Content-Length", Req("/size/2048"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n" + t + "\r\n" + Body(2048)},
      {"2049 bytes: one chunk", Req("/size/2049"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + t + "Transfer-Encoding: chunked\r\n\r\n" +
           Chunked(2049)},
      {"1 MiB: one chunk", Req("/size/1048576"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + t + "Transfer-Encoding: chunked\r\n\r\n" +
           Chunked(1048576)},
      {"small writes gather, the one that overflows streams them", Req("/writes/1000,1000,1000"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + t + "Transfer-Encoding: chunked\r\n\r\n7d0\r\n" +
           Body(1000) + Body(1000) + "\r\n3e8\r\n" + Body(1000) + "\r\n0\r\n\r\n"},
      {"HTTP/1.0 2048 bytes", Req("/size/2048", "", "GET", 0),
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n" + t + "\r\n" + Body(2048)},
      {"HTTP/1.0 2049 bytes: raw until the close", Req("/size/2049", "", "GET", 0),
       "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + t + "\r\n" + Body(2049)},
      {"HEAD keeps the length of a written body", Req("/notfound", "", "HEAD"),
       "HTTP/1.1 404 Not Found\r\n" + t +
           "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n",
       true},
      {"HEAD of an empty body: no Content-Length", Req("/status/405", "", "HEAD"),
       "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\n\r\n", true},
      {"HEAD of a long body: chunked, no chunk", Req("/size/5000", "", "HEAD"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + t + "Transfer-Encoding: chunked\r\n\r\n", true},
      {"OPTIONS * is answered by the engine", Req("*", "", "OPTIONS"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"absolute form is routed by its path", Req("http://t/hello"),
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" + t + "\r\nhello"},
      {"the HTTP/2 preface is handed on", "PRI * HTTP/2.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" + t + "\r\nPRI *"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request));
    // Only the Date value is masked, so a missing, extra or reordered line fails the comparison.
    EXPECT_EQ(MaskDate(client.ReadAnswer(c.head)), c.want);
  }
}

// Both requests share one connection and are answered in order. Once the second answer is in, the
// OPTIONS request has been dealt with too, so the counter can be read without a race; the single
// call is the one for /hello.
TEST_F(WireHeads, OptionsStarNeverReachesTheHandler) {
  Client client(port_);
  ASSERT_TRUE(client.Send(Req("*", "", "OPTIONS") + Req("/hello")));
  client.ReadAnswer();
  client.ReadAnswer();
  EXPECT_EQ(state_->calls.load(), 1);
}

// Compares the day only, in UTC as HTTP dates are. The day is taken before and after the exchange
// and either may match, so a run across midnight does not fail.
TEST_F(WireHeads, DateIsCurrent) {
  auto day = [] {
    char text[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y", &tm);
    return std::string(text);
  };
  std::string before = day();
  Client client(port_);
  ASSERT_TRUE(client.Send(Req("/hello")));
  std::string answer = client.ReadAnswer();
  std::string after = day();
  std::size_t at = answer.find("\r\nDate: ");
  // Stops here if there is no Date line, because npos + 8 would wrap to offset 7 and compare
  // unrelated text.
  ASSERT_NE(at, std::string::npos);
  // Skips the 8 characters of "\r\nDate: " and takes 16: weekday, comma, day, month and year with
  // their spaces, the length that day() produces.
  std::string got = answer.substr(at + 8, 16);
  EXPECT_TRUE(got == before || got == after) << got;
}

}  // namespace
}  // namespace wire
