// Skipping an unread request body, and the bounds past which it is not worth reading.
#include "http/codec/body_discarder.h"

#include <algorithm>

namespace http {

BodyDiscarder::BodyDiscarder(const RequestHead& head) : kind_(head.body) {
  if (kind_ == BodyKind::kLength) {
    left_ = head.contentLength;
    if (left_ == 0) kind_ = BodyKind::kNone;
  }
}

DiscardStep BodyDiscarder::FeedBody(std::string_view rest) {
  switch (kind_) {
    case BodyKind::kNone: return {DiscardStatus::kDone, 0};
    case BodyKind::kLength: {
      // Handlers never read the body, so all of a declared length is unread, whatever part
      // of it has arrived already.
      if (left_ >= kDiscardLimit) return {DiscardStatus::kTooLong, 0};
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
      left_ -= take;
      return {left_ == 0 ? DiscardStatus::kDone : DiscardStatus::kMore, take};
    }
    case BodyKind::kChunked: break;
  }
  const ChunkStep step = decoder_.Feed(rest);
  chunked_ += step.consumed;
  // Both counts only grow, and the decoder stops at the body's end or at its first bad byte: so
  // the bounds, looked at after every feed and before the decoder's status, find a bound
  // crossed before that point in every split of the bytes.
  const std::uint64_t data = decoder_.DataBytes();
  if (data > kDiscardLimit || chunked_ - data > kDiscardFramingLimit) {
    return {DiscardStatus::kTooLong, step.consumed};
  }
  switch (step.status) {
    case ChunkStatus::kBad: return {DiscardStatus::kBad, step.consumed};
    case ChunkStatus::kDone: return {DiscardStatus::kDone, step.consumed};
    case ChunkStatus::kMore: break;
  }
  return {DiscardStatus::kMore, step.consumed};
}

}  // namespace http
