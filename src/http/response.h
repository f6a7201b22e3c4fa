#pragma once
// The response writer a handler answers through. The engine implements it for real
// connections; tests use an in-memory recorder. Framing (Content-Length or chunked), Date and
// Connection are the engine's business, decided by what the handler wrote.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "http/request.h"

namespace http {

class ResponseWriter {
 public:
  // Sets the status code. Only the first call counts, and only before any body byte was
  // written; later calls are ignored.
  virtual void SetStatus(int code) = 0;

  // Appends `bytes` to the body; a first write without an earlier SetStatus sets 200. Returns
  // the count taken, or an error when the connection is already gone (the bytes are dropped).
  // For a HEAD request the bytes count towards the body but are never sent.
  virtual base::Result<std::size_t> Write(std::string_view bytes) = 0;

  // Adds a header line of the reply's own ("Content-Type", "X-Content-Type-Options"); the head
  // carries these sorted by name, before the engine's own lines. Must come before the first
  // Write. The writer copies `name` and `value`.
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;

  // Names the media type of the body, sent as "Content-Type" after "Content-Length" when the
  // body is not empty. Must come before the first Write; `type` is not copied and must stay
  // valid until the answer is sent (a literal in practice).
  virtual void SetMediaType(std::string_view type) = 0;

 protected:
  ~ResponseWriter() = default;
};

// A request handler: answers one request through the writer. Runs on the worker loop that owns
// the connection; must not block.
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace http
