#pragma once
// Skipping a request body that no handler reads, so that the next request on the connection is
// found, and deciding when the rest is not worth reading. One discarder per body: started from
// the request head's framing, then fed the bytes that came with the head and every later read,
// in any split; the outcome depends only on the bytes.
//
// The bound (RFC 9112 section 9.3 lets a server close rather than read an unwanted body):
// a declared length of kDiscardLimit or more is never read, since all of it is unread after
// the handler; a chunked body is read until more than kDiscardLimit data bytes (framing not
// counted) have arrived.

#include <cstddef>
#include <cstdint>

#include "http/codec/parser.h"

namespace http {

inline constexpr std::uint64_t kDiscardLimit = 262'144;

class BodyDiscarder {
 public:
  enum class Step : std::uint8_t {
    kMore,     // every byte given was body: more is needed
    kDone,     // the body ended; what follows is the next request
    kTooLong,  // past the bound: the connection closes instead
    kBad,      // malformed chunked framing
  };

  BodyDiscarder() = default;
  // For the body that `head` announces (none, a declared length or chunked).
  explicit BodyDiscarder(const RequestHead& head);

  // Whether the head announced a body at all (a declared length of 0 is none).
  bool HasBody() const { return kind_ != BodyKind::kNone; }

  // Skips body bytes of `data` from `pos` on, advancing `pos` past them.
  Step Feed(const char* data, std::size_t size, std::size_t& pos);

 private:
  BodyKind kind_ = BodyKind::kNone;
  std::uint64_t left_ = 0;  // declared bytes still to skip
  ChunkedDecoder chunked_;
};

}  // namespace http
