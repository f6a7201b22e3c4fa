#pragma once
// The answers several wire tests compare with, Date masked as MaskDate writes it.

#include <cstdio>
#include <string>
#include <string_view>

#include "wire/wire_fixture.h"

namespace wire {

// The answer to GET /hello on a connection that stays open.
inline constexpr std::string_view kHello =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nhello";

// The engine's refusal of a malformed request, after which it closes the connection.
inline constexpr std::string_view k400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

// Body(n) as one chunk and the last chunk.
inline std::string Chunked(std::size_t n) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + Body(n) + "\r\n0\r\n\r\n";
}

// The HTTP/1.1 answer to GET /size/N: Content-Length up to 2048 bytes, one chunk beyond;
// `close` adds "Connection: close".
inline std::string SizeAnswer(std::size_t n, bool close) {
  std::string s = "HTTP/1.1 200 OK\r\nDate: <date>\r\n";
  if (n <= 2048) s += "Content-Length: " + std::to_string(n) + "\r\n";
  s += "Content-Type: text/plain; charset=utf-8\r\n";
  if (close) s += "Connection: close\r\n";
  if (n <= 2048) return s + "\r\n" + Body(n);
  return s + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(n);
}

}  // namespace wire
