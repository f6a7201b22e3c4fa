// The engine's response writer: a handler's calls turned into the bytes of one answer.
#include "http/codec/response_writer.h"

#include <algorithm>
#include <cstring>

#include "text/ascii.h"

namespace http {
namespace {

// Large streamed bodies go to the socket in steps of this size rather than piling up.
constexpr std::size_t kFlushBytes = 256 * 1024;

// RFC 9110 sections 15.2, 15.3.5 and 15.4.5: these answers never carry content.
bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Inlined into Finish, where every answer up to 2048 bytes passes.
[[gnu::always_inline]] inline ConnectionDecision ComposeWhole(
    const AnswerContext& c, int status, bool bodyAllowed, std::string_view ownLines,
    std::string_view contentType, std::string_view body, std::uint64_t length, Closing closing,
    DateCache& date, ByteBuffer& out) {
  HeadParts parts;
  parts.status = status;
  parts.versionMinor = c.versionMinor;
  parts.ownLines = ownLines;
  // A HEAD answer states the length only of a body that was written (RFC 9110 section 9.3.2).
  parts.contentLength = bodyAllowed && (!c.headMethod || length > 0);
  parts.length = length;
  if (bodyAllowed && length > 0) parts.contentType = contentType;
  ConnectionDecision d =
      DecideConnection(c.versionMinor, c.closeToken, c.keepAliveToken, parts.contentLength,
                       c.forcedClose || closing == Closing::kForced);
  parts.connection = d.line;
  AppendHead(parts, date.Line(), out);
  if (!c.headMethod) out.Append(body);
  return d;
}

}  // namespace

EngineResponseWriter::EngineResponseWriter(ByteBuffer& out, DateCache& date)
    : out_(out), date_(date) {}

void EngineResponseWriter::Begin(const AnswerContext& context, Flusher* flusher) {
  context_ = context;
  flusher_ = flusher;
  status_ = 0;
  wrote_ = streaming_ = headSent_ = deferred_ = chunked_ = broken_ = ownContentType_ = false;
  total_ = 0;
  buffered_ = 0;
  if (!own_.empty()) {
    own_.clear();
    ownBytes_.clear();
  }
  mediaType_ = {};
}

void EngineResponseWriter::Discard() {
  deferredBody_.Release();
  deferred_ = false;
}

void EngineResponseWriter::SetStatus(int code) {
  if (status_ != 0 || wrote_ || code < 100 || code > 999) return;
  status_ = code;
}

void EngineResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  if (wrote_) return;
  // The engine owns the framing lines: a second Content-Length or Transfer-Encoding would let
  // a peer read the answer two ways (RFC 9112 section 6.3). A line break would inject lines.
  if (text::EqualsLower(name, "content-length") || text::EqualsLower(name, "transfer-encoding") ||
      text::EqualsLower(name, "connection") || text::EqualsLower(name, "date") ||
      name.find_first_of("\r\n:") != std::string_view::npos ||
      value.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  // Copied: the head may be composed after the handler's own storage is gone.
  OwnHeader h{static_cast<std::uint32_t>(ownBytes_.size()), static_cast<std::uint32_t>(name.size()),
              static_cast<std::uint32_t>(ownBytes_.size() + name.size()),
              static_cast<std::uint32_t>(value.size())};
  ownBytes_.append(name);
  ownBytes_.append(value);
  own_.push_back(h);
}

void EngineResponseWriter::SetMediaType(std::string_view type) {
  if (wrote_) return;
  mediaType_ = type;
}

void EngineResponseWriter::RenderOwnLines() {
  ownLines_.clear();
  ownContentType_ = false;
  if (own_.empty()) return;
  auto name = [this](const OwnHeader& h) {
    return std::string_view(ownBytes_).substr(h.name, h.nameSize);
  };
  // Sorted in place by insertion, which is stable: std::stable_sort takes a temporary buffer
  // from the heap on every answer, and a reply has a handful of lines at most.
  for (std::size_t i = 1; i < own_.size(); ++i) {
    const OwnHeader h = own_[i];
    std::size_t j = i;
    for (; j > 0 && name(h) < name(own_[j - 1]); --j) own_[j] = own_[j - 1];
    own_[j] = h;
  }
  for (const OwnHeader& h : own_) {
    if (text::EqualsLower(name(h), "content-type")) {
      // A named media type replaces the reply's own line; it goes after Content-Length.
      if (!mediaType_.empty()) continue;
      ownContentType_ = true;
    }
    ownLines_.append(name(h));
    ownLines_.append(": ");
    ownLines_.append(std::string_view(ownBytes_).substr(h.value, h.valueSize));
    ownLines_.append("\r\n");
  }
}

std::string_view EngineResponseWriter::ContentType() const {
  if (!mediaType_.empty()) return mediaType_;
  if (ownContentType_) return {};
  return kDefaultContentType;
}

base::Result<std::size_t> EngineResponseWriter::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  wrote_ = true;
  if (broken_) return {0, base::MakeError(base::ErrorCode::kClosed, "connection closed")};
  if (!BodyAllowed(status_)) {
    return {0, base::MakeError(base::ErrorCode::kInvalid, "the status allows no body")};
  }
  total_ += bytes.size();
  if (!streaming_) {
    if (bytes.size() <= kAnswerBufferBytes - buffered_) {
      Buffer(bytes);
      return {bytes.size(), {}};
    }
    StartStream();
  }
  if (bytes.size() <= kAnswerBufferBytes - buffered_) {
    Buffer(bytes);
  } else {
    EmitBuffered();
    if (bytes.size() <= kAnswerBufferBytes) {
      Buffer(bytes);
    } else {
      Emit(bytes);
    }
  }
  if (broken_) return {0, base::MakeError(base::ErrorCode::kClosed, "connection closed")};
  return {bytes.size(), {}};
}

void EngineResponseWriter::Buffer(std::string_view bytes) {
  if (!context_.headMethod) std::memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
}

void EngineResponseWriter::StartStream() {
  streaming_ = true;
  chunked_ = context_.versionMinor >= 1;
  RenderOwnLines();
  streamDecision_ = DecideConnection(context_.versionMinor, context_.closeToken,
                                     context_.keepAliveToken, false, context_.forcedClose);
  if (context_.bodyPending && streamDecision_.keepOpen) {
    // Whether the connection stays open depends on the rest of the request body: the head
    // waits for it, and the chunks gather behind it.
    deferred_ = true;
  } else {
    AppendStreamHead(streamDecision_.line);
  }
  EmitBuffered();
}

void EngineResponseWriter::AppendStreamHead(ConnectionLine line) {
  headSent_ = true;
  HeadParts parts;
  parts.status = status_;
  parts.versionMinor = context_.versionMinor;
  parts.ownLines = ownLines_;
  parts.contentType = ContentType();
  parts.connection = line;
  parts.chunked = chunked_;
  AppendHead(parts, date_.Line(), out_);
}

void EngineResponseWriter::EmitBuffered() {
  if (buffered_ == 0) return;
  std::size_t n = buffered_;
  buffered_ = 0;
  Emit({buffer_, n});
}

void EngineResponseWriter::Emit(std::string_view bytes) {
  if (context_.headMethod || broken_) return;
  ByteBuffer& sink = deferred_ ? deferredBody_ : out_;
  if (chunked_) {
    AppendChunkSize(bytes.size(), sink);
    sink.Append(bytes);
    sink.Append("\r\n");
  } else {
    sink.Append(bytes);
  }
  if (!deferred_ && flusher_ != nullptr && out_.size() >= kFlushBytes && !flusher_->Flush()) {
    broken_ = true;
  }
}

ConnectionDecision EngineResponseWriter::Preview() const {
  if (streaming_) return streamDecision_;
  int status = status_ == 0 ? 200 : status_;
  bool hasLength = BodyAllowed(status) && (!context_.headMethod || total_ > 0);
  return DecideConnection(context_.versionMinor, context_.closeToken, context_.keepAliveToken,
                          hasLength, context_.forcedClose);
}

ConnectionDecision EngineResponseWriter::Finish(Closing closing) {
  const bool forced = closing == Closing::kForced;
  if (status_ == 0) status_ = 200;
  if (broken_) return {ConnectionLine::kNone, false};
  if (!streaming_) {
    RenderOwnLines();
    return ComposeWhole(context_, status_, BodyAllowed(status_), ownLines_, ContentType(),
                        {buffer_, buffered_}, total_, closing, date_, out_);
  }
  EmitBuffered();
  ConnectionDecision d = streamDecision_;
  if (deferred_) {
    // The request body has ended: now the Connection line is known.
    d = DecideConnection(context_.versionMinor, context_.closeToken, context_.keepAliveToken, false,
                         context_.forcedClose || forced);
    AppendStreamHead(d.line);
    out_.Append(deferredBody_.view());
    deferredBody_.Release();
    deferred_ = false;
  }
  if (chunked_ && !context_.headMethod) out_.Append(kLastChunk);
  if (forced || broken_) d.keepOpen = false;
  return d;
}

void EngineResponseWriter::Hold(HeldAnswer& held) {
  if (status_ == 0) status_ = 200;
  held.context = context_;
  held.status = status_;
  held.bodyAllowed = BodyAllowed(status_);
  held.length = total_;
  held.streamed = deferred_;
  if (deferred_) {
    EmitBuffered();
    held.body.Append(deferredBody_.view());
    deferredBody_.Release();
    deferred_ = false;
  } else {
    RenderOwnLines();
    held.body.Append(buffer_, context_.headMethod ? 0 : buffered_);
  }
  held.ownLines.Append(ownLines_);
  held.contentType = ContentType();
}

ConnectionDecision EngineResponseWriter::FinishHeld(const HeldAnswer& held, Closing closing,
                                                    DateCache& date, ByteBuffer& out) {
  const AnswerContext& c = held.context;
  if (!held.streamed) {
    return ComposeWhole(c, held.status, held.bodyAllowed, held.ownLines.view(), held.contentType,
                        held.body.view(), held.length, closing, date, out);
  }
  // A streamed answer is held only while its connection would stay open, which for a body
  // without Content-Length means HTTP/1.1: chunked, with the Connection line decided now.
  ConnectionDecision d = DecideConnection(c.versionMinor, c.closeToken, c.keepAliveToken, false,
                                          c.forcedClose || closing == Closing::kForced);
  HeadParts parts;
  parts.status = held.status;
  parts.versionMinor = c.versionMinor;
  parts.ownLines = held.ownLines.view();
  parts.contentType = held.contentType;
  parts.connection = d.line;
  parts.chunked = c.versionMinor >= 1;
  AppendHead(parts, date.Line(), out);
  out.Append(held.body.view());
  if (parts.chunked && !c.headMethod) out.Append(kLastChunk);
  return d;
}

}  // namespace http
