#pragma once
// The two endpoint handlers and the one way both end an answer: the error document with 404
// when the lookup failed, the encoded record with 200, or 500 with no body when encoding failed.
// Handlers set no header line of their own; they name the body's media type on 200 only.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "finger/webfinger.h"
#include "http/response.h"
#include "profile/profile.h"

namespace app {

// The fixed body of every 404 that an endpoint writes (not the encoder's output: it has a
// space after the colon).
inline constexpr std::string_view kErrorDocument = R"({"error": "account not found"})";

// RFC 7033 section 10.2.
inline constexpr std::string_view kDescriptorMediaType = "application/jrd+json";
// ActivityPub section 3.2.
inline constexpr std::string_view kActorMediaType = "application/activity+json";

// Returns the handler of GET /.well-known/webfinger: it looks the first "resource" query value
// up in `wf` and answers through Answer. `wf` must outlive the handler.
[[nodiscard]] http::Handler WebFingerHandler(const finger::Webfinger& wf);

// Returns the handler of GET /users/{user}: it asks `pp` for the captured user name's profile
// and answers through Answer. `pp` must outlive the handler.
[[nodiscard]] http::Handler ProfileHandler(const profile::ProfileProvider& pp);

// Per-thread buffers above this size are released after use instead of kept for reuse.
inline constexpr std::size_t kKeptBufferBytes = 65'536;

// Appends the JSON of a record to `out`, or fails.
template <class Record>
using Encoder = base::Error (*)(const Record&, std::string& out);

// Ends an answer after a lookup, the same way for both endpoints. A failed `looked` gives
// SetStatus(404) and one Write of kErrorDocument. Otherwise `encode` turns the record into bytes
// in a buffer the calling thread reuses: when it fails, SetStatus(500) and no Write; else the
// body is labelled `mediaType` (which must outlive the call) and written in one Write, which sets
// 200. The error texts are never written.
template <class Record>
void Answer(http::ResponseWriter& w, const base::Result<Record>& looked,
            std::string_view mediaType, std::type_identity_t<Encoder<Record>> encode) {
  if (looked.error) {
    w.SetStatus(404);
    (void)w.Write(kErrorDocument);
    return;
  }
  thread_local std::string body;
  body.clear();
  if (encode(looked.value, body)) {
    w.SetStatus(500);
    return;
  }
  w.SetMediaType(mediaType);
  (void)w.Write(body);
  // Write has taken the bytes; one huge user name should not pin its memory to the thread.
  if (body.capacity() > kKeptBufferBytes) std::string().swap(body);
}

}  // namespace app
