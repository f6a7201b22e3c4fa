// Every byte value, 0x00 to 0xFF, in each place of a request head whose bytes belong to one
// class. Bytes of 0x80 and above are where a class or comparison that leans on the sign of
// `char` goes wrong: signed on amd64, unsigned on arm64. Each place is bracketed by letters, so
// that no byte under test stands at the edge of its field.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/codec/parser.h"

namespace http {
namespace {

bool Alnum(int b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}
bool In(int b, const char* set) {
  for (; *set != '\0'; ++set) {
    if (b == static_cast<unsigned char>(*set)) return true;
  }
  return false;
}
// RFC 9110 section 5.6.2.
bool Tchar(int b) { return Alnum(b) || In(b, "!#$%&'*+-.^_`|~"); }
// A reg-name byte as it is (RFC 3986 section 2): unreserved and sub-delims.
bool HostChar(int b) { return Alnum(b) || In(b, "-._~!$&'()*+,;="); }

struct Place {
  const char* name;
  std::string (*head)(const std::string& byte);
  bool (*allowed)(int b);
};

const Place kPlaces[] = {
    {"method", [](const std::string& b) { return "G" + b + "T / HTTP/1.1\r\nHost: a\r\n\r\n"; },
     Tchar},
    // ':' would end the name and start the value.
    {"header name",
     [](const std::string& b) { return "GET / HTTP/1.1\r\nHost: a\r\nX" + b + "Y: v\r\n\r\n"; },
     [](int b) { return Tchar(b) || b == ':'; }},
    // Two hex digits follow, so that '%' starts a whole escape.
    {"target", [](const std::string& b) { return "GET /a" + b + "bb HTTP/1.1\r\nHost: a\r\n\r\n"; },
     [](int b) { return b > 0x20 && b != 0x7F; }},
    {"header value",
     [](const std::string& b) { return "GET / HTTP/1.1\r\nHost: a\r\nX: a" + b + "b\r\n\r\n"; },
     [](int b) { return b == '\t' || (b >= 0x20 && b != 0x7F); }},
    {"host", [](const std::string& b) { return "GET / HTTP/1.1\r\nHost: a" + b + "b\r\n\r\n"; },
     HostChar},
};

TEST(ParseRequestHead, EveryByteInEveryClass) {
  for (const Place& place : kPlaces) {
    for (int b = 0; b < 256; ++b) {
      const std::string head = place.head(std::string(1, static_cast<char>(b)));
      RequestHead parsed;
      std::vector<Header> headers;
      const ParseStatus got = ParseRequestHead(head, 0, parsed, headers).status;
      EXPECT_EQ(got == ParseStatus::kComplete, place.allowed(b))
          << place.name << ", byte 0x" << std::hex << b << ": status " << static_cast<int>(got);
    }
  }
}

}  // namespace
}  // namespace http
