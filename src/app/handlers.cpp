#include "app/handlers.h"

#include <string>

#include "router/router.h"
#include "text/query.h"

namespace app {

void Answer(http::ResponseWriter& w, const Bytes& doc, std::string_view mediaType) {
  if (doc.error.code == base::ErrorCode::kNotFound) {
    w.SetStatus(404);
    (void)w.Write(kErrorDocument);
  } else if (doc.error) {
    w.SetStatus(500);
  } else {
    w.SetMediaType(mediaType);
    (void)w.Write(doc.value);
  }
}

http::Handler WebFingerHandler(const finger::Webfinger& wf) {
  return [descriptor = DescriptorDocument(wf)](http::ResponseWriter& w, http::Request& request) {
    // Reused per thread, so a steady stream of lookups decodes without allocating.
    thread_local std::string resource;
    (void)text::FirstQueryValue(request.rawQuery, "resource", resource);
    Answer(w, descriptor.For(resource), kDescriptorMediaType);
    if (resource.capacity() > kKeptBufferBytes) std::string().swap(resource);
  };
}

http::Handler ProfileHandler(const profile::ProfileProvider& pp, std::string_view account) {
  return [actor = ActorDocument(pp, account)](http::ResponseWriter& w, http::Request& request) {
    thread_local std::string body;
    Answer(w, actor.For(router::Param(request, "user"), body), kActorMediaType);
    // Write has taken the bytes; one huge user name should not pin its memory to the thread.
    if (body.capacity() > kKeptBufferBytes) std::string().swap(body);
  };
}

}  // namespace app
