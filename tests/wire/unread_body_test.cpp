// The unread-body bound on both sides of its boundary, for a declared length and for a chunked
// body, with the body sent together with the head, after it, and in small writes, each for an
// answer that waits in the writer (up to 2048 bytes) and one whose head is composed while the
// handler runs (2049 bytes and more). Handlers never read a body, so all of a declared length
// counts as unread, however much of it came with the head; a chunked body counts its data
// bytes, not its framing. Either way a close is announced with "Connection: close".
#include <string>

#include <gtest/gtest.h>

#include "wire/answers.h"
#include "wire/wire_client.h"
#include "wire/wire_fixture.h"

namespace wire {
namespace {

enum class Split { kWithHead, kAfterHead, kSmallWrites };

// One byte per send at both ends (the head, the framing around the data, the decisive last
// data bytes) and 61-byte sends between them, so that the test stays fast.
bool SendSmall(Client& client, std::string_view bytes) {
  constexpr std::size_t kEdge = 1024;
  if (bytes.size() <= 2 * kEdge) return client.SendByteByByte(bytes);
  if (!client.SendByteByByte(bytes.substr(0, kEdge))) return false;
  std::string_view middle = bytes.substr(kEdge, bytes.size() - 2 * kEdge);
  for (std::size_t i = 0; i < middle.size(); i += 61) {
    if (!client.Send(middle.substr(i, 61))) return false;
  }
  return client.SendByteByByte(bytes.substr(bytes.size() - kEdge));
}

// Sends one request in the given split and checks its answer and what becomes of the
// connection.
void Exchange(std::uint16_t port, const std::string& requestHead, const std::string& body,
              Split split, bool open, std::size_t answerSize) {
  // A declared length is judged from the head alone: the answer does not wait for it.
  const bool early = !open && requestHead.find("Content-Length") != std::string::npos;
  Client client(port);
  std::string answer;
  switch (split) {
    case Split::kWithHead:
      ASSERT_TRUE(client.Send(requestHead + body));
      answer = client.ReadAnswer();
      break;
    case Split::kAfterHead:
      ASSERT_TRUE(client.Send(requestHead));
      if (early) {
        answer = client.ReadAnswer();
        ASSERT_TRUE(client.Send(body));
      } else {
        EXPECT_TRUE(client.Silent(50)) << "answered before the body was read";
        ASSERT_TRUE(client.Send(body));
        answer = client.ReadAnswer();
      }
      break;
    case Split::kSmallWrites:
      ASSERT_TRUE(SendSmall(client, requestHead + body));
      answer = client.ReadAnswer();
      break;
  }
  EXPECT_EQ(MaskDate(answer), SizeAnswer(answerSize, !open));
  if (open) {
    ASSERT_TRUE(client.Send(Req("/hello")));
    EXPECT_EQ(MaskDate(client.ReadAnswer()), kHello) << "the connection stays usable";
  } else {
    EXPECT_TRUE(client.PeerClosed());
  }
}

TEST_F(WireTest, UnreadBodyBoundary) {
  auto lengthBody = [](std::size_t n) {
    return std::pair{"Content-Length: " + std::to_string(n) + "\r\n\r\n", std::string(n, 'x')};
  };
  // Two chunks, so that framing sits inside the data too: one of 1000 bytes, then the rest.
  auto chunkedBody = [](std::size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n - 1000);
    return std::pair{std::string("Transfer-Encoding: chunked\r\n\r\n"),
                     "3e8;ext=1\r\n" + std::string(1000, 'y') + "\r\n" + size + "\r\n" +
                         std::string(n - 1000, 'z') + "\r\n0\r\n\r\n"};
  };
  const struct {
    const char* name;
    std::pair<std::string, std::string> request;  // framing lines of the head, body
    bool open;
  } kCases[] = {
      {"Content-Length 262143 is discarded", lengthBody(262'143), true},
      {"Content-Length 262144 closes", lengthBody(262'144), false},
      {"chunked data of 262144 bytes is discarded", chunkedBody(262'144), true},
      {"chunked data of 262145 bytes closes", chunkedBody(262'145), false},
  };
  for (const auto& c : kCases) {
    for (std::size_t answerSize : {5, 2048, 2049}) {
      for (Split split : {Split::kWithHead, Split::kAfterHead, Split::kSmallWrites}) {
        SCOPED_TRACE(std::string(c.name) + ", answer of " + std::to_string(answerSize) +
                     " bytes, split " + std::to_string(static_cast<int>(split)));
        const std::string requestHead = "POST /size/" + std::to_string(answerSize) +
                                        " HTTP/1.1\r\nHost: t\r\n" + c.request.first;
        Exchange(port_, requestHead, c.request.second, split, c.open, answerSize);
      }
    }
  }
}

}  // namespace
}  // namespace wire
