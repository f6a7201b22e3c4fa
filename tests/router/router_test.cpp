/*
 * Checks which handler or built-in reply a method and target lead to. Most cases run through
 * RunCase, which serves one request on a fresh Fixture and then looks either at the calls its
 * handlers noted or at the reply the Recorder caught. The remaining tests build their own routers
 * to cover the root path, route order and reuse of a request. The last one fills the captures by
 * hand and tests Param without any routing.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/recorder.h"

namespace {

using testsupport::Recorder;
using testsupport::TestRequest;

// The first two name the handler that ran; the others are replies by the router itself, 404 and
// 405.
enum class Outcome { kWebFinger, kProfile, kNotFound, kNotAllowed };

// A router with the service's two patterns whose handlers note which one ran and what "user"
// held, so the cases see routing alone.
struct Fixture {
  router::Router r;
  std::vector<std::pair<Outcome, std::string>> calls;

  // The handlers keep a pointer to this object, so a Fixture must stay where it was built; a copy
  // would note its calls in the original.
  Fixture() {
    r.Get("/.well-known/webfinger", [this](http::ResponseWriter&, http::Request& q) {
      // This pattern has no capture, so "user" must read as empty. Anything else would be left
      // over from an earlier request.
      calls.emplace_back(Outcome::kWebFinger, std::string(router::Param(q, "user")));
    });
    r.Get("/users/{user}", [this](http::ResponseWriter&, http::Request& q) {
      calls.emplace_back(Outcome::kProfile, std::string(router::Param(q, "user")));
    });
  }
};

struct Case {
  std::string_view name, method, target;
  Outcome want;
  // Stays empty for the webfinger route and for the router's own replies, which capture nothing.
  std::string_view user = {};
};

// The router's own replies, exactly: 404 with its two header lines and 19-byte body, 405 with
// nothing at all (no Allow).
void ExpectReply(const Recorder& w, Outcome want) {
  if (want == Outcome::kNotFound) {
    EXPECT_EQ(w.status, 404);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    EXPECT_EQ(w.headers, headers);
    EXPECT_EQ(w.body, "404 page not found\n");
    // The body goes out in one write, and not at all for a 405.
    EXPECT_EQ(w.writeCalls, 1);
  } else {
    EXPECT_EQ(w.status, 405);
    EXPECT_TRUE(w.headers.empty());
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.writeCalls, 0);
  }
  EXPECT_EQ(w.statusCalls, 1);
  // The content type was added as a plain header line, so the separate media type call must stay
  // unused.
  EXPECT_EQ(w.mediaTypeCalls, 0);
  // A writer ignores header lines that come after the first write, so the order of the router's
  // calls matters.
  EXPECT_FALSE(w.headerAfterWrite);
}

void RunCase(const Case& c) {
  SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.method) + " " + std::string(c.target));
  Fixture f;
  TestRequest t(c.method, c.target);
  Recorder w;
  f.r.Serve(w, t.request);
  if (c.want == Outcome::kWebFinger || c.want == Outcome::kProfile) {
    // Stops the case if no handler ran, because the next lines read the first call.
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].first, c.want);
    EXPECT_EQ(f.calls[0].second, c.user);
    // Both counts start at zero and only grow, so a sum of zero means neither call was made.
    EXPECT_EQ(w.statusCalls + w.writeCalls, 0);  // the router itself wrote nothing
  } else {
    EXPECT_TRUE(f.calls.empty());
    ExpectReply(w, c.want);
  }
}

// The path ends at the first '?', even if slashes follow. Escapes are decoded only in canonical
// form, with upper-case digits and for a byte that needs escaping: %C3%A9 and %20 decode, while
// %c3%a9, %40 and %2F stay as sent. Keeping %2F also keeps a%2Fb one segment. Dots, double slashes
// and trailing slashes are not tidied up, so such paths match as they stand or not at all.
TEST(Router, RoutingPathsAndCaptures) {
  const Case kCases[] = {
      {"webfinger", "GET", "/.well-known/webfinger", Outcome::kWebFinger},
      {"query not routed", "GET", "/.well-known/webfinger?resource=acct:a@b", Outcome::kWebFinger},
      {"profile", "GET", "/users/alice", Outcome::kProfile, "alice"},
      {"profile, query not routed", "GET", "/users/alice?x=1/y", Outcome::kProfile, "alice"},
      {"query holding a slash", "GET", "/users/alice?/more", Outcome::kProfile, "alice"},
      {"dots not resolved", "GET", "/users/..", Outcome::kProfile, ".."},
      {"%2F does not split the segment", "GET", "/users/a%2Fb", Outcome::kProfile, "a%2Fb"},
      {"%40 is not canonical", "GET", "/users/a%40b", Outcome::kProfile, "a%40b"},
      {"plain @", "GET", "/users/a@b", Outcome::kProfile, "a@b"},
      {"upper-case escapes decode", "GET", "/users/caf%C3%A9", Outcome::kProfile, "caf\xC3\xA9"},
      {"lower-case escapes kept", "GET", "/users/caf%c3%a9", Outcome::kProfile, "caf%c3%a9"},
      {"escaped space decodes", "GET", "/users/a%20b", Outcome::kProfile, "a b"},
      {"raw non-ASCII kept as sent", "GET", "/users/caf\xC3\xA9", Outcome::kProfile, "caf\xC3\xA9"},
      {"bad escape kept as sent", "GET", "/users/100%", Outcome::kProfile, "100%"},
      {"trailing slash", "GET", "/users/alice/", Outcome::kNotFound},
      {"further segment", "GET", "/users/alice/inbox", Outcome::kNotFound},
      {"empty segment", "GET", "/users/", Outcome::kNotFound},
      {"no segment", "GET", "/users", Outcome::kNotFound},
      {"double slash", "GET", "//users/alice", Outcome::kNotFound},
      {"escaped slash before segment", "GET", "/users%2Falice", Outcome::kNotFound},
      {"case of the path", "GET", "/.WELL-KNOWN/webfinger", Outcome::kNotFound},
      {"webfinger trailing slash", "GET", "/.well-known/webfinger/", Outcome::kNotFound},
      {"non-canonical escape routes as sent", "GET", "/.well-known/web%66inger",
       Outcome::kNotFound},
      {"root", "GET", "/", Outcome::kNotFound},
      {"empty path", "GET", "", Outcome::kNotFound},
      {"asterisk", "GET", "*", Outcome::kNotFound},
  };
  for (const Case& c : kCases) RunCase(c);
}

// The method is judged before the path. An unknown one gets 405 everywhere, even at /nowhere, and
// names are compared exactly, so "get" is unknown. A known method other than GET gets 405 only
// where a route matches the path, and 404 elsewhere.
TEST(Router, Methods) {
  const Case kCases[] = {
      {"HEAD on a route", "HEAD", "/users/alice", Outcome::kNotAllowed},
      {"OPTIONS on a route", "OPTIONS", "/.well-known/webfinger", Outcome::kNotAllowed},
      {"POST on a route", "POST", "/users/alice", Outcome::kNotAllowed},
      {"DELETE on a route", "DELETE", "/.well-known/webfinger?resource=x", Outcome::kNotAllowed},
      {"PATCH on a route", "PATCH", "/users/a%2Fb", Outcome::kNotAllowed},
      {"POST elsewhere", "POST", "/inbox", Outcome::kNotFound},
      {"HEAD elsewhere", "HEAD", "/users/alice/", Outcome::kNotFound},
      {"TRACE elsewhere", "TRACE", "/", Outcome::kNotFound},
      {"CONNECT with no path", "CONNECT", "", Outcome::kNotFound},
      {"lower-case get on a route", "get", "/users/alice", Outcome::kNotAllowed},
      {"lower-case get elsewhere", "get", "/nowhere", Outcome::kNotAllowed},
      {"PROPFIND elsewhere", "PROPFIND", "/nowhere", Outcome::kNotAllowed},
      {"HTTP/2 preface", "PRI", "*", Outcome::kNotAllowed},
      {"prefix of a method", "GE", "/users/alice", Outcome::kNotAllowed},
      {"method with a suffix", "GETS", "/users/alice", Outcome::kNotAllowed},
  };
  for (const Case& c : kCases) RunCase(c);
}

TEST(Router, EmptyPathRoutesAsRoot) {
  router::Router r;
  int calls = 0;
  r.Get("/", [&](http::ResponseWriter&, http::Request&) { ++calls; });
  // The same empty target gives 404 in the table above, where no root route exists; with one
  // registered it must be found.
  TestRequest t("GET", "");
  Recorder w;
  r.Serve(w, t.request);
  EXPECT_EQ(calls, 1);
}

TEST(Router, SeveralCapturesAndRouteOrder) {
  router::Router r;
  std::string seen;
  r.Get("/a/{x}/b/{y}", [&](http::ResponseWriter&, http::Request& q) {
    seen = std::string(router::Param(q, "x")) + "|" + std::string(router::Param(q, "y"));
  });
  // Both patterns match /a/one/b/c, and this one has more fixed segments. The first registered
  // still wins, so the order of registration matters, and its second capture takes "c".
  r.Get("/a/{z}/b/c", [&](http::ResponseWriter&, http::Request&) { seen = "second"; });
  TestRequest t("GET", "/a/one/b/c");
  Recorder w;
  r.Serve(w, t.request);
  EXPECT_EQ(seen, "one|c");
}

TEST(Router, RoutingRecordIsClearedForEachRequest) {
  Fixture f;
  TestRequest profile("GET", "/users/alice");
  Recorder w1;
  f.r.Serve(w1, profile.request);
  // The same Request object reused for a request that matches a route without captures, as
  // the engine reuses its per-connection state.
  http::Request& q = profile.request;
  // Only the path changes; the captures of the first request are still in the record when Serve
  // begins.
  q.path = "/.well-known/webfinger";
  Recorder w2;
  f.r.Serve(w2, q);
  ASSERT_EQ(f.calls.size(), 2u);
  EXPECT_EQ(f.calls[1].first, Outcome::kWebFinger);
  // Without clearing, this would still be "alice", since the second route writes no captures of
  // its own.
  EXPECT_EQ(f.calls[1].second, "");
}

TEST(Param, LastPairWinsAndMissingIsEmpty) {
  // A request that was never routed has no pairs, and asking it for a name gives an empty view.
  http::Request q;
  EXPECT_EQ(router::Param(q, "user"), "");
  q.params.pairs[0] = {"user", "first"};
  q.params.pairs[1] = {"other", "x"};
  q.params.pairs[2] = {"user", "last"};
  // The count tells how many of the pairs are in use, so it must agree with the three filled
  // above.
  q.params.count = 3;
  EXPECT_EQ(router::Param(q, "user"), "last");
  EXPECT_EQ(router::Param(q, "other"), "x");
  // Names are compared with their letter case. A missing name looks the same as an empty capture,
  // so callers cannot tell the two apart.
  EXPECT_EQ(router::Param(q, "User"), "");
  EXPECT_EQ(router::Param(q, ""), "");
}

}  // namespace
