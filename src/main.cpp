// signpost: makes one account discoverable by WebFinger (RFC 7033) and serves ActivityPub actor
// documents, over plain HTTP on port 8008 behind a TLS-terminating proxy. The account is
// compiled in (account.h); the process reads no argument, environment variable or file.

#include <string>

#include "account.h"
#include "app/routes.h"
#include "finger/webfinger.h"
#include "http/server.h"
#include "logging/logging.h"
#include "profile/profile.h"
#include "router/router.h"

int main() {
  // The records live until exit; the handlers keep references to them.
  const finger::Webfinger wf =
      finger::NewWebfinger(std::string(account::kUsername), std::string(account::kDomain),
                           std::string(account::kWebDomain));
  const profile::ProfileProvider pp = profile::NewProfileProvider(
      std::string(account::kURLDomain), std::string(account::kPublicKeyPem),
      account::kActorJsonldContext);

  router::Router r;
  app::AddRoutes(r, wf, pp);  // GET /.well-known/webfinger, then GET /users/{user}

  // Written before listening, so it shows even when the port cannot be bound.
  logging::Print("listening on http://0.0.0.0:8008");
  const http::Server server{.address = ":8008", .handler = r.AsHandler()};
  const base::Error err = http::ListenAndServe(server);
  logging::Fatal(err.text);
}
