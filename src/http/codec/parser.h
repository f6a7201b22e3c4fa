#pragma once
// The HTTP/1.x request-head parser and the chunked body decoder. Pure functions over bytes: no
// sockets, no allocation beyond the caller's reusable header vector. The connection code turns
// their statuses into wire answers.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace http {

// Request line, headers and the final empty line together may take this many bytes: 1 MiB of
// header plus 4 KiB of read slack. One byte more is refused with 431.
inline constexpr std::size_t kMaxHeadBytes = 1'052'672;

enum class ParseStatus {
  kComplete,             // a whole head was parsed; `consumed` is its length
  kIncomplete,           // more bytes are needed; pass `scanned` back on the next call
  kBadRequest,           // 400
  kNotImplemented,       // 501: a transfer coding other than chunked
  kVersionNotSupported,  // 505
  kHeadTooLarge,         // 431: no complete head within kMaxHeadBytes
};

enum class BodyKind { kNone, kLength, kChunked };

// The parsed head. Views point into the parsed input and are valid while it is unchanged.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view path;         // see Request::path
  std::string_view rawQuery;     // see Request::rawQuery
  int versionMinor = 1;          // 0 for HTTP/1.0; 1 for HTTP/1.1, HTTP/1.x with x > 1, the preface
  bool preface = false;          // the HTTP/2 preface line "PRI * HTTP/2.0"
  bool connectionClose = false;  // a "Connection" token "close" (any letter case)
  bool connectionKeepAlive = false;  // a "Connection" token "keep-alive" (any letter case)
  bool expectContinue = false;       // "Expect: 100-continue" (any letter case)
  BodyKind body = BodyKind::kNone;
  std::uint64_t contentLength = 0;  // with BodyKind::kLength
};

struct ParseResult {
  ParseStatus status = ParseStatus::kIncomplete;
  std::size_t consumed = 0;  // kComplete: bytes of the head, final empty line included
  std::size_t scanned = 0;   // kIncomplete: how far `input` was examined
};

// Parses the request head at the front of `input`. `scanned` is what an earlier call on the
// same growing input returned (0 at first), so a slow sender costs O(n) in all. Returns
// kComplete and fills `head` and `headers` (cleared first; capacity is reused), kIncomplete, or
// the error status for the answer the connection must give. Errors of the request line are
// reported as soon as the line is complete. Views in `head` and `headers` point into `input`.
// A Host value other than uri-host [":" port] (RFC 3986 section 3.2.2; empty is allowed) and a
// second Host line are malformed headers (kBadRequest), whatever the target's form.
[[nodiscard]] ParseResult ParseRequestHead(std::string_view input, std::size_t scanned,
                                           RequestHead& head, std::vector<Header>& headers);

enum class ChunkStatus { kMore, kDone, kBad };

struct ChunkStep {
  ChunkStatus status = ChunkStatus::kMore;
  std::size_t consumed = 0;  // bytes of `input` taken (framing, data and trailers)
};

// Walks a chunked body as it arrives, without keeping any of it: sizes, extensions (skipped),
// data, the last chunk and the trailer section. State carries over between Feed calls, so any
// split of the bytes gives the same outcome.
class ChunkedDecoder {
 public:
  // Consumes what it can of `input`. kDone: the body ended after `consumed` bytes (the rest
  // of `input` is the next request). kMore: all of `input` was consumed, more is needed.
  // kBad: the framing is malformed (bad hex, a size that overflows, a missing CRLF).
  [[nodiscard]] ChunkStep Feed(std::string_view input);
  // Chunk data bytes (not framing) consumed so far.
  std::uint64_t DataBytes() const { return dataBytes_; }

 private:
  std::uint8_t state_ = 0;
  std::uint64_t remaining_ = 0;  // data bytes left in the current chunk
  std::uint64_t dataBytes_ = 0;
  std::uint32_t lineBytes_ = 0;  // length of the current size or trailer line, for bounds
};

}  // namespace http
