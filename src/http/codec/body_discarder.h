#pragma once
// Skipping a request body that no handler reads, so that the next request on the connection is
// found, and deciding when the rest is not worth reading. One discarder per body: started from
// the request head's framing, then fed the bytes that came with the head and every later read,
// in any split; the outcome depends only on the bytes.
//
// The bounds (RFC 9112 section 9.3 lets a server close rather than read an unwanted body):
// a declared length of kDiscardLimit or more is never read, since all of it is unread after
// the handler; a chunked body is read until more than kDiscardLimit data bytes, or more than
// kDiscardFramingLimit bytes of its framing (size lines, extensions, line ends, trailers),
// have arrived.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/codec/parser.h"

namespace http {

inline constexpr std::uint64_t kDiscardLimit = 262'144;

// Five bytes of framing per data byte is the least a chunk takes ("1\r\n", the byte, "\r\n"),
// so an honest body of one-byte chunks reaches the data bound with 1.25 MiB of framing; eight
// per data byte leaves room for short extensions beside that, and for a trailer section. Only a
// body of framing with little data in it meets this bound, which caps what a peer makes the
// engine read for nothing (without it, one-byte chunks with 4 KiB of extension each took about
// 1 GiB before the data bound applied).
inline constexpr std::uint64_t kDiscardFramingLimit = 8 * kDiscardLimit;

enum class DiscardStatus : std::uint8_t {
  kMore,     // every byte given was body: more is needed
  kDone,     // the body ended; what follows is the next request
  kTooLong,  // past a bound: the connection closes instead
  kBad,      // malformed chunked framing
};

struct DiscardStep {
  DiscardStatus status = DiscardStatus::kMore;
  std::size_t consumed = 0;  // bytes of the input that were body
};

class BodyDiscarder {
 public:
  BodyDiscarder() = default;
  // For the body that `head` announces (none, a declared length or chunked).
  explicit BodyDiscarder(const RequestHead& head);

  // Whether the head announced a body at all (a declared length of 0 is none).
  bool HasBody() const { return kind_ != BodyKind::kNone; }

  // Skips what of `rest` is body. kDone: the body ended after `consumed` bytes (the rest of
  // `rest` is the next request). kMore: all of `rest` was body. kTooLong and kBad are final;
  // where reading stopped then does not matter.
  [[nodiscard]] DiscardStep Feed(std::string_view rest) {
    // Most requests have no body: that answer costs no call.
    if (kind_ == BodyKind::kNone) return {DiscardStatus::kDone, 0};
    return FeedBody(rest);
  }

 private:
  DiscardStep FeedBody(std::string_view rest);

  BodyKind kind_ = BodyKind::kNone;
  std::uint64_t left_ = 0;     // declared bytes still to skip
  std::uint64_t chunked_ = 0;  // bytes of a chunked body so far, framing and data
  ChunkedDecoder decoder_;
};

}  // namespace http
