#include "app/handlers.h"

#include "json/encoder.h"
#include "router/router.h"
#include "text/query.h"

namespace app {

http::Handler WebFingerHandler(const finger::Webfinger& wf) {
  return [&wf](http::ResponseWriter& w, http::Request& request) {
    // Reused per thread, so a steady stream of lookups decodes without allocating.
    thread_local std::string resource;
    (void)text::FirstQueryValue(request.rawQuery, "resource", resource);
    Answer(w, wf.FingerResource(resource), kDescriptorMediaType, json::Encode);
    if (resource.capacity() > kKeptBufferBytes) std::string().swap(resource);
  };
}

http::Handler ProfileHandler(const profile::ProfileProvider& pp) {
  return [&pp](http::ResponseWriter& w, http::Request& request) {
    Answer(w, pp.Get(router::Param(request, "user")), kActorMediaType, json::Encode);
  };
}

}  // namespace app
