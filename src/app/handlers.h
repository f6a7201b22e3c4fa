#pragma once
// The two endpoint handlers and the one way both end an answer: the error document with 404
// when the lookup failed, the encoded record with 200, or 500 with no body when encoding failed.
// Handlers set no header line of their own; they name the body's media type on 200 only.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/prepared.h"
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
// up in `wf` and answers as Answer(wf.FingerResource(value)) would, with the descriptor encoded
// once here (PrepareDescriptor). `wf` must outlive the handler and stay unchanged.
[[nodiscard]] http::Handler WebFingerHandler(const finger::Webfinger& wf);

// Returns the handler of GET /users/{user}: it answers as Answer(pp.Get(user)) would for the
// captured user name, through an ActorTemplate made here (and through Get itself when the
// template is not Ready or the name is empty). `pp` must outlive the handler and stay
// unchanged.
[[nodiscard]] http::Handler ProfileHandler(const profile::ProfileProvider& pp);

// Per-thread buffers above this size are released after use instead of kept for reuse.
inline constexpr std::size_t kKeptBufferBytes = 65'536;

// Appends the JSON of a record to `out`, or fails.
template <class Record>
using Encoder = base::Error (*)(const Record&, std::string& out);

// The three endings of an answer; each is at most one SetStatus and one Write.
// 404 with kErrorDocument.
void AnswerNotFound(http::ResponseWriter& w);
// 200 (set by the one Write) with `body`, labelled `mediaType` (a literal: the engine keeps it).
void AnswerDocument(http::ResponseWriter& w, std::string_view body, std::string_view mediaType);
// A document encoded ahead of time: AnswerDocument, or 500 and no Write when encoding failed.
void AnswerEncoded(http::ResponseWriter& w, const Encoded& doc, std::string_view mediaType);

// Ends an answer after a lookup, the same way for both endpoints. A failed `looked` gives
// AnswerNotFound. Otherwise `encode` turns the record into bytes in a buffer the calling thread
// reuses: when it fails, SetStatus(500) and no Write; else AnswerDocument. The error texts are
// never written.
template <class Record>
void Answer(http::ResponseWriter& w, const base::Result<Record>& looked, std::string_view mediaType,
            std::type_identity_t<Encoder<Record>> encode) {
  if (looked.error) return AnswerNotFound(w);
  thread_local std::string body;
  body.clear();
  if (encode(looked.value, body)) {
    w.SetStatus(500);
    return;
  }
  AnswerDocument(w, body, mediaType);
  // Write has taken the bytes; one huge user name should not pin its memory to the thread.
  if (body.capacity() > kKeptBufferBytes) std::string().swap(body);
}

}  // namespace app
