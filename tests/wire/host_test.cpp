// The Host value over real sockets: an invalid one is refused with 400 and the connection is
// closed, however the bytes arrive and whatever was pipelined before it; a valid one is served
// on a connection that stays open.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "wire/answers.h"
#include "wire/wire_client.h"
#include "wire/wire_fixture.h"

namespace wire {
namespace {

std::string HelloWithHost(std::string_view host, std::string_view line = "GET /hello HTTP/1.1") {
  return std::string(line) + "\r\nHost: " + std::string(host) + "\r\n\r\n";
}

class WireHost : public WireTest {};

TEST_F(WireHost, ValidValuesAreServedAndKeepTheConnection) {
  for (std::string_view host : {"", "example.com:8008", "[::1]:8008", "127.0.0.1", "h:"}) {
    SCOPED_TRACE(host);
    Client client(port_);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(client.Send(HelloWithHost(host)));
      EXPECT_EQ(MaskDate(client.ReadAnswer()), kHello);
    }
  }
}

TEST_F(WireHost, InvalidValuesGet400AndTheClose) {
  const std::string kRequests[] = {
      HelloWithHost("bad host"),
      HelloWithHost("a/b"),
      HelloWithHost("user@example.com"),
      HelloWithHost("caf\xC3\xA9"),
      HelloWithHost("h:80x"),
      HelloWithHost("["),
      HelloWithHost("bad host", "GET /hello HTTP/1.0"),
      HelloWithHost("bad host", "GET http://t/hello HTTP/1.1"),
  };
  for (const std::string& request : kRequests) {
    SCOPED_TRACE(request);
    for (bool byteByByte : {false, true}) {
      Client client(port_);
      ASSERT_TRUE(byteByByte ? client.SendByteByByte(request) : client.Send(request));
      EXPECT_EQ(client.ReadToEnd(), k400);
      EXPECT_TRUE(client.PeerClosed());
    }
  }
  EXPECT_EQ(state_->calls.load(), 0);
}

TEST_F(WireHost, AnswersPipelinedBeforeTheRefusalGoOut) {
  Client client(port_);
  ASSERT_TRUE(client.Send(HelloWithHost("t") + HelloWithHost("a b") + HelloWithHost("t")));
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kHello);
  EXPECT_EQ(client.ReadToEnd(), k400);
  EXPECT_EQ(state_->calls.load(), 1);
}

}  // namespace
}  // namespace wire
