/*
 * Builds the bytes of HTTP/1.x response heads and appends them to the caller's buffer.
 * DecideConnection first settles whether the connection stays open and which Connection line says
 * so; that line then reaches AppendHead through HeadParts. Chunked bodies take their size lines
 * from AppendChunkSize, while refused requests get a fixed answer instead. No state is kept
 * between calls.
 */
#include "http/head.h"

#include "http/status.h"

namespace http {
namespace {

void AppendDecimal(std::uint64_t v, ByteBuffer& out) {
  char digits[20];
  char* end = digits + sizeof digits;
  char* p = end;
  // Digits come out last first, so they fill the array from its end; 20 places hold the largest
  // 64-bit value, and 0 still gives "0".
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.Append(p, static_cast<std::size_t>(end - p));
}

void AppendStatusLine(int versionMinor, int status, ByteBuffer& out) {
  if (status == 200) {
    out.Append(versionMinor == 0 ? std::string_view("HTTP/1.0 200 OK\r\n")
                                 : std::string_view("HTTP/1.1 200 OK\r\n"));
    return;
  }
  char line[13] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '0', '0', '0', ' '};
  if (versionMinor == 0) line[7] = '0';
  // Fills the zeros at indexes 9 to 11: 404 gives 404 / 100 % 10 = 4, 404 / 10 % 10 = 0, 404 % 10
  // = 4.
  line[9] = static_cast<char>('0' + status / 100 % 10);
  line[10] = static_cast<char>('0' + status / 10 % 10);
  line[11] = static_cast<char>('0' + status % 10);
  out.Append(line, sizeof line);
  out.Append(ReasonPhrase(status));
  out.Append("\r\n");
}

}  // namespace

ConnectionDecision DecideConnection(int versionMinor, bool closeToken, bool keepAliveToken,
                                    bool hasContentLength, bool forcedClose) {
  if (versionMinor >= 1) {
    if (closeToken || forcedClose) return {ConnectionLine::kClose, false};
    return {ConnectionLine::kNone, true};
  }
  // HTTP/1.0 closes by default, and without a Content-Length only the close ends the body, so
  // staying open needs both the token and a length.
  if (keepAliveToken && hasContentLength) {
    if (forcedClose) return {ConnectionLine::kClose, false};
    return {ConnectionLine::kKeepAlive, true};
  }
  return {ConnectionLine::kNone, false};
}

void AppendHead(const HeadParts& parts, std::string_view dateLine, ByteBuffer& out) {
  AppendStatusLine(parts.versionMinor, parts.status, out);
  // Both go in untouched, so each must bring its own line endings.
  out.Append(parts.ownLines);
  out.Append(dateLine);
  if (parts.contentLength) {
    out.Append("Content-Length: ");
    AppendDecimal(parts.length, out);
    out.Append("\r\n");
  }
  if (!parts.contentType.empty()) {
    out.Append("Content-Type: ");
    out.Append(parts.contentType);
    out.Append("\r\n");
  }
  if (parts.connection == ConnectionLine::kClose) out.Append("Connection: close\r\n");
  if (parts.connection == ConnectionLine::kKeepAlive) out.Append("Connection: keep-alive\r\n");
  if (parts.chunked) out.Append("Transfer-Encoding: chunked\r\n");
  out.Append("\r\n");
}

void AppendChunkSize(std::uint64_t size, ByteBuffer& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Sixteen hex digits cover 64 bits, plus two bytes for the line end; 26 stores 'a', then '1'
  // before it, giving "1a".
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

// These answers carry no Content-Length, so the caller must close after sending one. Statuses that
// are not errors give an empty view.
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
    case ParseStatus::kIncomplete:
      break;
  }
  return {};
}

}  // namespace http
