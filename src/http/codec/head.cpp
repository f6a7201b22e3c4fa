// Composing an answer's head: status line, own lines, Date, framing and Connection lines.
#include "http/codec/head.h"

#include <cstring>

#include "http/codec/status.h"

namespace http {
namespace {

// Writes at `p` and returns the end. Callers reserve the room first.
char* Put(char* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());  // an empty view may hold no pointer
  return p + s.size();
}
template <std::size_t N>
char* Put(char* p, const char (&literal)[N]) {  // a fixed size: the copy is inlined
  std::memcpy(p, literal, N - 1);
  return p + N - 1;
}

char* PutDecimal(char* p, std::uint64_t v) {
  char digits[20];
  char* end = digits + sizeof digits;
  char* d = end;
  do {
    *--d = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const auto n = static_cast<std::size_t>(end - d);
  std::memcpy(p, d, n);
  return p + n;
}

char* PutStatusLine(char* p, int versionMinor, int status) {
  if (status == 200) {
    return versionMinor == 0 ? Put(p, "HTTP/1.0 200 OK\r\n") : Put(p, "HTTP/1.1 200 OK\r\n");
  }
  char line[13] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '0', '0', '0', ' '};
  if (versionMinor == 0) line[7] = '0';
  line[9] = static_cast<char>('0' + status / 100 % 10);
  line[10] = static_cast<char>('0' + status / 10 % 10);
  line[11] = static_cast<char>('0' + status % 10);
  p = Put(p, std::string_view(line, sizeof line));
  p = Put(p, ReasonPhrase(status));
  return Put(p, "\r\n");
}

}  // namespace

ConnectionDecision DecideConnection(int versionMinor, bool closeToken, bool keepAliveToken,
                                    bool hasContentLength, bool forcedClose) {
  if (versionMinor >= 1) {
    if (closeToken || forcedClose) return {ConnectionLine::kClose, false};
    return {ConnectionLine::kNone, true};
  }
  if (keepAliveToken && hasContentLength) {
    if (forcedClose) return {ConnectionLine::kClose, false};
    return {ConnectionLine::kKeepAlive, true};
  }
  return {ConnectionLine::kNone, false};
}

void AppendHead(const HeadParts& parts, std::string_view dateLine, ByteBuffer& out) {
  // One reservation for the whole head, so each piece is a plain copy.
  constexpr std::size_t kFixed = 13 + kLongestReasonPhrase + 2 + sizeof "Content-Length: \r\n" +
                                 20 + sizeof "Content-Type: \r\n" +
                                 sizeof "Connection: keep-alive\r\n" +
                                 sizeof "Transfer-Encoding: chunked\r\n" + 2;
  const std::size_t room =
      kFixed + parts.ownLines.size() + dateLine.size() + parts.contentType.size();
  char* const start = out.Prepare(room);
  char* p = PutStatusLine(start, parts.versionMinor, parts.status);
  p = Put(p, parts.ownLines);
  p = Put(p, dateLine);
  if (parts.contentLength) {
    p = Put(p, "Content-Length: ");
    p = PutDecimal(p, parts.length);
    p = Put(p, "\r\n");
  }
  if (!parts.contentType.empty()) {
    p = Put(p, "Content-Type: ");
    p = Put(p, parts.contentType);
    p = Put(p, "\r\n");
  }
  if (parts.connection == ConnectionLine::kClose) p = Put(p, "Connection: close\r\n");
  if (parts.connection == ConnectionLine::kKeepAlive) p = Put(p, "Connection: keep-alive\r\n");
  if (parts.chunked) p = Put(p, "Transfer-Encoding: chunked\r\n");
  p = Put(p, "\r\n");
  out.Commit(static_cast<std::size_t>(p - start));
}

void AppendChunkSize(std::uint64_t size, ByteBuffer& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[18];
  char* end = digits + 16;
  char* p = end;
  do {
    *--p = kHex[size & 0xF];
    size >>= 4;
  } while (size != 0);
  end[0] = '\r';
  end[1] = '\n';
  out.Append(p, static_cast<std::size_t>(end + 2 - p));
}

std::string_view ErrorAnswer(ParseStatus status) {
  switch (status) {
    case ParseStatus::kBadRequest:
      return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n\r\n400 Bad Request";
    case ParseStatus::kHeadTooLarge:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
             "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
    case ParseStatus::kNotImplemented:
      return "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n\r\n501 Not Implemented";
    case ParseStatus::kVersionNotSupported:
      return "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; "
             "charset=utf-8\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported";
    case ParseStatus::kComplete:
    case ParseStatus::kIncomplete: break;
  }
  return {};
}

}  // namespace http
