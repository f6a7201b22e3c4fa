// The service's route table behind the real engine on 127.0.0.1:0: whole answers compared byte
// for byte, with only the Date value masked. The router's own replies and the heads of each
// kind of answer are tested in tests/router and tests/wire; here the documents the service
// writes meet the engine's framing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/routes.h"
#include "finger/webfinger.h"
#include "http/server.h"
#include "profile/profile.h"
#include "router/router.h"
#include "support/documents.h"
#include "wire/wire_client.h"

namespace {

constexpr std::string_view kDomain = "social.example";

// The service under a test account, served in this process.
class Service {
 public:
  explicit Service(std::string_view domain = kDomain,
                   std::string publicKeyPem = std::string(profile::kDefaultPublicKeyPem),
                   bool jsonldContext = true)
      : wf_(finger::NewWebfinger("alice", std::string(domain))),
        pp_(profile::NewProfileProvider(std::string(domain), std::move(publicKeyPem),
                                        jsonldContext)) {
    app::AddRoutes(router_, wf_, pp_);
    auto [server, err] =
        http::Start({.address = "127.0.0.1:0", .handler = router_.AsHandler(), .workers = 2});
    EXPECT_FALSE(err) << err.text;
    server_ = std::move(server);
  }
  ~Service() {
    if (server_) server_->Stop();
  }

  // Sends `request` on a new connection and returns all that arrives until the server closes
  // it (the requests ask for that), with the Date value checked and masked.
  std::string Exchange(std::string_view request) const {
    if (!server_) return "no server";
    wire::Client c(server_->Port());
    if (!c.Send(request)) return "send failed";
    return wire::MaskDate(c.ReadToEnd());
  }

 private:
  finger::Webfinger wf_;
  profile::ProfileProvider pp_;
  router::Router router_;
  std::unique_ptr<http::RunningServer> server_;
};

std::string Get(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: social.example\r\nConnection: close\r\n\r\n";
}

TEST(AppWire, WebFingerAnswers) {
  Service s;
  EXPECT_EQ(s.Exchange(Get("GET", "/.well-known/webfinger?resource=acct:ALICE@social.example")),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 143\r\n"
            "Content-Type: application/jrd+json\r\nConnection: close\r\n\r\n" +
                testsupport::Descriptor("alice", kDomain));
  EXPECT_EQ(s.Exchange(Get("GET", "/.well-known/webfinger?resource=acct:bob@social.example")),
            "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Length: 30\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                std::string(testsupport::kErrorDocument));
}

// The engine buffers 2048 body bytes: a document of that size still gets Content-Length, one
// byte more goes out chunked. The user name occurs ten times in the actor document and the
// domain nine times, so some pair of domain and user name lengths gives exactly 2048 bytes; one
// more byte of key text (written once) then gives 2049. The lengths are found from the expected
// document, with and without the JSON-LD context.
TEST(AppWire, FramingBoundaryOfTheActorDocument) {
  const std::string pem(testsupport::kDefaultPem);
  for (const bool context : {true, false}) {
    SCOPED_TRACE(context ? "with @context" : "without @context");
    std::string domain, user;
    for (std::string pad; pad.size() < 10 && user.empty(); pad += 'o') {
      const std::string d = "social.example" + pad;
      std::string u;
      while (testsupport::ActorDocument(d, u, pem, context).size() < 2048) u += 'u';
      if (testsupport::ActorDocument(d, u, pem, context).size() == 2048) domain = d, user = u;
    }
    ASSERT_FALSE(user.empty()) << "no pair of lengths fits";

    Service s(domain, pem, context);
    EXPECT_EQ(s.Exchange(Get("GET", "/users/" + user)),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n"
              "Content-Type: application/activity+json\r\nConnection: close\r\n\r\n" +
                  testsupport::ActorDocument(domain, user, pem, context));

    const std::string doc2049 = testsupport::ActorDocument(domain, user, pem + "=", context);
    ASSERT_EQ(doc2049.size(), 2049u);
    Service chunked(domain, pem + "=", context);
    EXPECT_EQ(chunked.Exchange(Get("GET", "/users/" + user)),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: application/activity+json\r\n"
              "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
                  doc2049 + "\r\n0\r\n\r\n");
  }
}

}  // namespace
