/*
 * Wires both handlers to one account, so the WebFinger self link's /users/ path has a route.
 */
#include "app/routes.h"

#include "app/handlers.h"

namespace app {

void AddRoutes(router::Router& r, const finger::Webfinger& wf, const profile::ProfileProvider& pp) {
  r.Get(kWebFingerPath, WebFingerHandler(wf));
  r.Get(kProfilePattern, ProfileHandler(pp, wf.username));
}

}  // namespace app
