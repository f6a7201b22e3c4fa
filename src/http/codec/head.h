#pragma once
// Composing the head of an answer (RFC 9112 section 4 and 6): the status line, the reply's own
// lines, Date, Content-Length, Content-Type, Connection, Transfer-Encoding, in that order and
// each only when it applies. Also the connection rules and the fixed answers the engine gives
// to requests it cannot hand on. No I/O.

#include <cstdint>
#include <string_view>

#include "http/codec/byte_buffer.h"
#include "http/codec/parser.h"

namespace http {

// The largest body an answer holds back before its head goes out; a write beyond it makes the
// head go out at once, without Content-Length.
inline constexpr std::size_t kAnswerBufferBytes = 2048;

inline constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

enum class ConnectionLine : std::uint8_t { kNone, kClose, kKeepAlive };

struct ConnectionDecision {
  ConnectionLine line = ConnectionLine::kNone;
  bool keepOpen = false;
};

// Decides the "Connection" line and whether the connection stays open after the answer
// (RFC 9112 section 9.3): HTTP/1.1 stays open unless the request said "close"; HTTP/1.0 only
// when it asked for "keep-alive" and the answer carries Content-Length, and then says so.
// `forcedClose` turns a row that would stay open into "Connection: close" and a close.
ConnectionDecision DecideConnection(int versionMinor, bool closeToken, bool keepAliveToken,
                                    bool hasContentLength, bool forcedClose);

struct HeadParts {
  int status = 200;              // 100 to 999
  int versionMinor = 1;          // the status line says HTTP/1.0 for 0, HTTP/1.1 otherwise
  std::string_view ownLines;     // the reply's own lines, "Name: value\r\n" each, sorted
  bool contentLength = false;    // whether to send Content-Length ...
  std::uint64_t length = 0;      // ... with this value
  std::string_view contentType;  // empty: no Content-Type line
  ConnectionLine connection = ConnectionLine::kNone;
  bool chunked = false;  // Transfer-Encoding: chunked
};

// Appends the head described by `parts`, with `dateLine` ("Date: ...\r\n") as its Date line, and
// the empty line that ends it.
void AppendHead(const HeadParts& parts, std::string_view dateLine, ByteBuffer& out);

// Appends a chunk's size line: lowercase hexadecimal without leading zeros, then CRLF.
void AppendChunkSize(std::uint64_t size, ByteBuffer& out);

inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The whole answer the engine sends for a request head it refuses (400, 431, 501, 505), after
// which it closes the connection. Empty for kComplete and kIncomplete.
std::string_view ErrorAnswer(ParseStatus status);

}  // namespace http
