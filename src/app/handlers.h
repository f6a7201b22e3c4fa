#pragma once
// The two endpoint handlers, and the one ending both give an answer once their document is
// known (app/prepared.h): the error document with 404 when the lookup failed, 500 with no body
// when encoding failed, or the document with 200. Handlers set no header line of their own;
// they name the body's media type on 200 only.

#include <cstddef>
#include <string_view>

#include "app/prepared.h"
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

// Returns the handler of GET /.well-known/webfinger: it answers with the DescriptorDocument of
// `wf`, made here, for the first "resource" query value (empty when there is none). `wf` must
// outlive the handler and stay unchanged.
[[nodiscard]] http::Handler WebFingerHandler(const finger::Webfinger& wf);

// Returns the handler of GET /users/{user}: it answers with the ActorDocument of `pp`, made
// here (with `account`'s own document made whole), for the captured user name. `pp` must
// outlive the handler and stay unchanged.
[[nodiscard]] http::Handler ProfileHandler(const profile::ProfileProvider& pp,
                                           std::string_view account = {});

// Per-thread buffers above this size are released after use instead of kept for reuse. Every
// actor a real account serves fits (its key and domain, with a user name of over a kilobyte),
// so those answers reuse the buffer; a larger one, for a name no server sends, is made and given
// back, so that it leaves no memory pinned to the thread that served it.
inline constexpr std::size_t kKeptBufferBytes = 16'384;

// Ends an answer, the same way for both endpoints, with at most one SetStatus and one Write.
// `doc` failed with kNotFound: 404 with kErrorDocument. Failed otherwise (the encoder): 500 and
// no Write. Else 200 (set by the Write) with its bytes, labelled `mediaType` (a literal: the
// engine keeps it). The error's text is never written.
void Answer(http::ResponseWriter& w, const Bytes& doc, std::string_view mediaType);

}  // namespace app
