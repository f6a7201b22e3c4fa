// Skipping an unread request body, and the bound past which it is not worth reading.
#include "http/codec/body_discarder.h"

#include <algorithm>

namespace http {

BodyDiscarder::BodyDiscarder(const RequestHead& head) : kind_(head.body) {
  if (kind_ == BodyKind::kLength) {
    left_ = head.contentLength;
    if (left_ == 0) kind_ = BodyKind::kNone;
  }
}

BodyDiscarder::Step BodyDiscarder::Feed(const char* data, std::size_t size, std::size_t& pos) {
  switch (kind_) {
    case BodyKind::kNone: return Step::kDone;
    case BodyKind::kLength: {
      // Handlers never read the body, so all of a declared length is unread, whatever part
      // of it has arrived already.
      if (left_ >= kDiscardLimit) return Step::kTooLong;
      std::uint64_t take = std::min<std::uint64_t>(left_, size - pos);
      pos += static_cast<std::size_t>(take);
      left_ -= take;
      return left_ == 0 ? Step::kDone : Step::kMore;
    }
    case BodyKind::kChunked: break;
  }
  ChunkStep step = chunked_.Feed({data + pos, size - pos});
  pos += step.consumed;
  if (step.status == ChunkStatus::kBad) return Step::kBad;
  if (chunked_.DataBytes() > kDiscardLimit) return Step::kTooLong;
  return step.status == ChunkStatus::kDone ? Step::kDone : Step::kMore;
}

}  // namespace http
