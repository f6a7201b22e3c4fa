#pragma once
// The engine's ResponseWriter: turns a handler's SetStatus / AddHeader / SetMediaType / Write
// calls into the bytes of one answer. Bodies up to 2048 bytes wait in the writer until the
// handler returns and get Content-Length; a write that does not fit makes the head go out at
// once and the body follow in chunks (HTTP/1.1: small writes gather in the writer, up to 2048
// bytes a chunk, and a larger write is a chunk of its own) or raw until the close (HTTP/1.0).
// One writer per worker loop, reused for every request it serves.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/codec/byte_buffer.h"
#include "http/codec/date.h"
#include "http/codec/head.h"
#include "http/codec/memory.h"
#include "http/response.h"

namespace http {

// Where a writer sends what it cannot hold any longer. The worker loop implements it.
class Flusher {
 public:
  // Pushes what was appended to the output so far towards the socket. Returns false when the
  // connection is gone.
  virtual bool Flush() = 0;

 protected:
  ~Flusher() = default;
};

// What the writer needs to know of the request it answers.
struct AnswerContext {
  int versionMinor = 1;
  bool headMethod = false;      // HEAD: the body is counted but never sent
  bool closeToken = false;      // "Connection: close"
  bool keepAliveToken = false;  // "Connection: keep-alive"
  bool forcedClose = false;     // known before the handler runs: Expect: 100-continue + body,
                                // or an unread remainder over the bound
  // The request body had not ended when the handler began. A head that would go out while the
  // handler runs waits instead, since its Connection line depends on how the body ends.
  bool bodyPending = false;
};

// How an answer ends when its handler has returned: by its request's connection rules, or with
// "Connection: close" and a close for a reason found after the handler (the unread rest of a
// body over the bound, its framing broken after the head went out, the peer's EOF).
enum class Closing : std::uint8_t { kAsRequested, kForced };

// An answer whose head must wait (for the rest of a request body to be discarded): a copy of
// everything the writer held, owned by the connection. Its blocks are all above glibc's
// per-thread cache sizes (memory.h).
struct HeldAnswer : memory::AboveThreadCache {
  AnswerContext context;
  int status = 200;
  bool bodyAllowed = true;
  bool streamed = false;  // a body over the buffer: `body` holds its chunks, framing included
  std::uint64_t length = 0;
  ByteBuffer ownLines;
  std::string_view contentType;  // a literal, as SetMediaType's type is, or empty
  ByteBuffer body;
};

class EngineResponseWriter final : public ResponseWriter {
 public:
  // `out` collects the answers' bytes.
  EngineResponseWriter(ByteBuffer& out, DateCache& date);

  // Starts a new answer, forgetting the previous one. `flusher` (may be null) is asked to send
  // when `out` grows large during a long body; it is used until the next Begin.
  void Begin(const AnswerContext& context, Flusher* flusher = nullptr);

  // AddHeader ignores the lines the engine writes itself (Content-Length, Transfer-Encoding,
  // Connection, Date) and any name or value holding CR or LF.
  void SetStatus(int code) override;
  base::Result<std::size_t> Write(std::string_view bytes) override;
  void AddHeader(std::string_view name, std::string_view value) override;
  void SetMediaType(std::string_view type) override;

  // Forgets the flusher Begin was given, once the answer is finished or held.
  void DropFlusher() { flusher_ = nullptr; }
  // Drops an answer that is neither finished nor held (its connection is gone, or a refusal
  // takes its place), with the stream it may have gathered.
  void Discard();

  // Whether the head has gone out already (a write bypassed the buffer and the connection's
  // fate was known).
  bool HeadSent() const { return headSent_; }
  // Marks the connection gone: later writes fail and nothing more is appended.
  void MarkBroken() { broken_ = true; }

  // What Finish(Closing::kAsRequested) would decide about the connection.
  ConnectionDecision Preview() const;
  // Completes the answer after the handler returned: the whole answer with Content-Length,
  // or the rest of the streamed body and the last chunk.
  ConnectionDecision Finish(Closing closing);
  // Copies the unsent answer (the head was not sent) into `held` instead of finishing it.
  void Hold(HeldAnswer& held);
  // Composes and appends a held answer.
  static ConnectionDecision FinishHeld(const HeldAnswer& held, Closing closing, DateCache& date,
                                       ByteBuffer& out);

 private:
  struct OwnHeader {
    std::uint32_t name, nameSize, value, valueSize;  // offsets into ownBytes_
  };

  void RenderOwnLines();
  std::string_view ContentType() const;
  void StartStream();
  void AppendStreamHead(ConnectionLine line);
  void Buffer(std::string_view bytes);
  void EmitBuffered();
  void Emit(std::string_view bytes);

  ByteBuffer& out_;
  DateCache& date_;
  Flusher* flusher_ = nullptr;

  AnswerContext context_;
  int status_ = 0;  // 0: not set yet
  bool wrote_ = false;
  bool streaming_ = false;  // the body outgrew the buffer: no Content-Length
  bool headSent_ = false;
  bool deferred_ = false;  // streaming while the head waits for the request body's end
  bool chunked_ = false;
  bool broken_ = false;
  bool ownContentType_ = false;  // an own "Content-Type" line is among ownLines_
  ConnectionDecision streamDecision_;
  std::uint64_t total_ = 0;  // body bytes written, sent or not
  std::size_t buffered_ = 0;
  std::vector<OwnHeader> own_;
  std::string ownBytes_;
  std::string ownLines_;
  std::string_view mediaType_;  // as the handler named it: it outlives the answer
  ByteBuffer deferredBody_;     // a deferred stream's chunks, framing included
  char buffer_[kAnswerBufferBytes];
};

}  // namespace http
