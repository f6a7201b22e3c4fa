// The service's route table behind the real engine on 127.0.0.1:0: whole answers compared byte
// for byte, with only the Date value masked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/routes.h"
#include "finger/webfinger.h"
#include "http/server.h"
#include "profile/profile.h"
#include "router/router.h"
#include "support/documents.h"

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
  // it (the requests ask for that), with the Date value replaced by "*".
  std::string Exchange(std::string_view request) const {
    if (!server_) return "no server";
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      char buf[4096];
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return MaskDate(got);
  }

 private:
  static std::string MaskDate(std::string_view s) {
    constexpr std::string_view kKey = "\r\nDate: ";
    constexpr std::size_t kDateBytes = 29;  // the IMF-fixdate of RFC 9110
    const std::size_t at = s.find(kKey);
    if (at == std::string_view::npos || s.size() < at + kKey.size() + kDateBytes) {
      return std::string(s);
    }
    std::string masked(s.substr(0, at + kKey.size()));
    masked += '*';
    masked += s.substr(at + kKey.size() + kDateBytes);
    return masked;
  }

  finger::Webfinger wf_;
  profile::ProfileProvider pp_;
  router::Router router_;
  std::unique_ptr<http::RunningServer> server_;
};

std::string Get(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: social.example\r\nConnection: close\r\n\r\n";
}

constexpr std::string_view kNotFoundHead =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 19\r\nConnection: close\r\n\r\n";

TEST(AppWire, RouterReplies) {
  Service s;
  const struct {
    std::string_view name;
    std::string request, want;
  } kCases[] = {
      {"404", Get("GET", "/users/alice/"), std::string(kNotFoundHead) + "404 page not found\n"},
      {"404 to HEAD keeps its length", Get("HEAD", "/nowhere"), std::string(kNotFoundHead)},
      {"405", "POST /users/alice HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       "HTTP/1.1 405 Method Not Allowed\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"405 to HEAD has no length", Get("HEAD", "/.well-known/webfinger"),
       "HTTP/1.1 405 Method Not Allowed\r\nDate: *\r\nConnection: close\r\n\r\n"},
      {"405 for an unknown method anywhere", Get("PROPFIND", "/nowhere"),
       "HTTP/1.1 405 Method Not Allowed\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.Exchange(c.request), c.want);
  }
}

TEST(AppWire, WebFingerAnswers) {
  Service s;
  EXPECT_EQ(s.Exchange(Get("GET", "/.well-known/webfinger?resource=acct:ALICE@social.example")),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 143\r\n"
            "Content-Type: application/jrd+json\r\nConnection: close\r\n\r\n"
            R"({"subject":"acct:alice@social.example","links":[{"rel":"self",)"
            R"("type":"application/activity+json","href":"https://social.example/users/alice"}]})");
  EXPECT_EQ(s.Exchange(Get("GET", "/.well-known/webfinger?resource=acct:bob@social.example")),
            "HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Length: 30\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            R"({"error": "account not found"})");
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
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2048\r\n"
              "Content-Type: application/activity+json\r\nConnection: close\r\n\r\n" +
                  testsupport::ActorDocument(domain, user, pem, context));

    const std::string doc2049 = testsupport::ActorDocument(domain, user, pem + "=", context);
    ASSERT_EQ(doc2049.size(), 2049u);
    Service chunked(domain, pem + "=", context);
    EXPECT_EQ(chunked.Exchange(Get("GET", "/users/" + user)),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/activity+json\r\n"
              "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
                  doc2049 + "\r\n0\r\n\r\n");
  }
}

}  // namespace
