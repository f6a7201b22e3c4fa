#include "app/handlers.h"

#include "json/encoder.h"
#include "router/router.h"
#include "text/query.h"

namespace app {

void AnswerNotFound(http::ResponseWriter& w) {
  w.SetStatus(404);
  (void)w.Write(kErrorDocument);
}

void AnswerDocument(http::ResponseWriter& w, std::string_view body, std::string_view mediaType) {
  w.SetMediaType(mediaType);
  (void)w.Write(body);
}

void AnswerEncoded(http::ResponseWriter& w, const Encoded& doc, std::string_view mediaType) {
  if (doc.failed) {
    w.SetStatus(500);
    return;
  }
  AnswerDocument(w, doc.bytes, mediaType);
}

http::Handler WebFingerHandler(const finger::Webfinger& wf) {
  return
      [&wf, descriptor = PrepareDescriptor(wf)](http::ResponseWriter& w, http::Request& request) {
        // Reused per thread, so a steady stream of lookups decodes without allocating.
        thread_local std::string resource;
        (void)text::FirstQueryValue(request.rawQuery, "resource", resource);
        if (wf.Names(resource)) {
          AnswerEncoded(w, descriptor, kDescriptorMediaType);
        } else {
          AnswerNotFound(w);
        }
        if (resource.capacity() > kKeptBufferBytes) std::string().swap(resource);
      };
}

http::Handler ProfileHandler(const profile::ProfileProvider& pp) {
  return [&pp, actor = ActorTemplate(pp)](http::ResponseWriter& w, http::Request& request) {
    const std::string_view user = router::Param(request, "user");
    if (user.empty() || !actor.Ready()) {
      Answer(w, pp.Get(user), kActorMediaType, json::Encode);
      return;
    }
    thread_local std::string body;
    actor.Fill(user, body);
    AnswerDocument(w, body, kActorMediaType);
    if (body.capacity() > kKeptBufferBytes) std::string().swap(body);
  };
}

}  // namespace app
