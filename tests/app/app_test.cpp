/*
 * Drives the service's handlers through a router with no network in between: a request goes into
 * Serve, the handler answers into a Recorder, and the checks read back the status, media type,
 * body and the number of calls made. The lookup tests ask for one descriptor under many spellings,
 * and the profile tests ask for actor documents under many names. The last test leaves the router
 * out and feeds RecordPath and Answer a small record of its own, which is how it reaches the
 * encoding failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/handlers.h"
#include "app/prepared.h"
#include "app/routes.h"
#include "base/result.h"
#include "finger/webfinger.h"
#include "profile/profile.h"
#include "router/router.h"
#include "support/documents.h"
#include "support/recorder.h"

namespace {

using testsupport::Recorder;
using testsupport::TestRequest;

constexpr std::string_view kDomain = "social.example";
// For this account the descriptor is 143 bytes: 105 fixed ones, plus the user name (5) and the
// domain (14) written twice each.
const std::string kDescriptor = testsupport::Descriptor("alice", kDomain);

// The actor document under kDomain for a user name already in its JSON-escaped form.
std::string Actor(std::string_view u, std::string_view pem = testsupport::kDefaultPem) {
  return testsupport::ActorDocument(kDomain, u, pem);
}

// The service's route table over the test account alice@social.example.
struct Service {
  // Members are built in the order they are declared and destroyed in reverse, so wf and pp exist
  // before the constructor body registers routes over them and are still there when the router
  // goes. Keep r last.
  finger::Webfinger wf = finger::NewWebfinger("alice", std::string(kDomain));
  profile::ProfileProvider pp = profile::NewProfileProvider(std::string(kDomain));
  router::Router r;
  Service() { app::AddRoutes(r, wf, pp); }

  Recorder Get(std::string_view target) {
    // A new request and recorder for each call keep the call counts of one answer out of the next.
    TestRequest t("GET", target);
    Recorder w;
    r.Serve(w, t.request);
    return w;
  }
};

// A 200 answer: no status call, one write, the named media type, the exact body.
void ExpectDocument(const Recorder& w, std::string_view mediaType, std::string_view body) {
  EXPECT_EQ(w.status, 200);
  // The recorder reads 200 although nobody set it, so a handler that began to set the status
  // itself would fail here even with the right code.
  EXPECT_EQ(w.statusCalls, 0);
  EXPECT_EQ(w.writeCalls, 1);
  EXPECT_EQ(w.mediaType, mediaType);
  EXPECT_TRUE(w.headers.empty());
  EXPECT_FALSE(w.headerAfterWrite);
  EXPECT_EQ(w.body, body);
}

// A failed lookup: 404, one write of the 30-byte error document, no media type of its own.
void ExpectErrorDocument(const Recorder& w) {
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.statusCalls, 1);
  EXPECT_EQ(w.writeCalls, 1);
  // The engine fills the gap: on the wire this answer goes out as text/plain; charset=utf-8.
  EXPECT_EQ(w.mediaTypeCalls, 0);
  EXPECT_TRUE(w.headers.empty());
  EXPECT_EQ(w.body, testsupport::kErrorDocument);
  EXPECT_EQ(w.body.size(), 30u);
}

TEST(WebFingerHandler, Outcomes) {
  // The first resource pair that survives parsing decides. A pair with a bad escape (%zz) is
  // dropped and the next one counts, but a well-formed pair naming bob ends the search even if
  // alice follows. The parameter name is compared after unescaping, so %72esource works, yet with
  // its letter case, so Resource does not. The actor's URL fails here because this account has no
  // separate web domain.
  const struct {
    std::string_view name, query;
    bool found;
  } kCases[] = {
      {"exact account name", "resource=acct:alice@social.example", true},
      {"all capitals", "resource=ACCT:ALICE@SOCIAL.EXAMPLE", true},
      {"mixed case", "resource=Acct:aLiCe@Social.Example", true},
      {"escaped : and @", "resource=acct%3Aalice%40social.example", true},
      {"escaped parameter name", "%72esource=acct:alice@social.example", true},
      {"other parameters around", "rel=self&resource=acct:alice@social.example&x", true},
      {"first of several counts", "resource=acct:alice@social.example&resource=bob", true},
      {"dropped bad escape, later one counts", "resource=%zz&resource=acct:alice@social.example",
       true},
      {"no query", "", false},
      {"no resource", "rel=self", false},
      {"pair without =", "resource", false},
      {"empty value", "resource=", false},
      {"without the scheme", "resource=alice@social.example", false},
      {"the self link", "resource=https://social.example/users/alice", false},
      {"trailing +, read as a space", "resource=acct:alice@social.example+", false},
      {"trailing slash", "resource=acct:alice@social.example/", false},
      {"another account", "resource=acct:bob@social.example", false},
      {"non-matching first wins",
       "resource=acct:bob@social.example&resource=acct:alice@social.example", false},
      {"pair holding ;", "resource=acct:alice@social.example;", false},
      {"name is case-sensitive", "Resource=acct:alice@social.example", false},
      {"U+00DF is not ss", "resource=acct:alice@social.example%C3%9F", false},
  };
  Service s;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The question mark is sent even when the query is empty, so the "no query" case asks for the
    // path with nothing behind the mark.
    Recorder w = s.Get("/.well-known/webfinger?" + std::string(c.query));
    if (c.found) {
      ExpectDocument(w, app::kDescriptorMediaType, kDescriptor);
    } else {
      ExpectErrorDocument(w);
    }
  }
}

// The handle on one host, the service on another: the handle, the name on the service's host and
// the actor's URL (as Fedify sends it, percent-encoded) find the one descriptor, and the actor
// document's URLs are on the service's host.
TEST(WebFingerHandler, HandleOnAnotherHost) {
  const finger::Webfinger wf = finger::NewWebfinger("alice", "example.org", "social.example.org");
  // The provider gets the service's host, not the handle's, so that the URLs in the actor document
  // agree with the alias and the self link in the descriptor.
  const profile::ProfileProvider pp = profile::NewProfileProvider("social.example.org");
  router::Router r;
  app::AddRoutes(r, wf, pp);
  auto get = [&](std::string_view target) {
    TestRequest t("GET", target);
    Recorder w;
    r.Serve(w, t.request);
    return w;
  };
  // The subject keeps the handle's host while both URLs use the service's. The aliases member
  // appears only when a web domain is set.
  const std::string descriptor =
      R"({"subject":"acct:alice@example.org","aliases":["https://social.example.org/users/alice"],)"
      R"("links":[{"rel":"self","type":"application/activity+json",)"
      R"("href":"https://social.example.org/users/alice"}]})";
  const struct {
    std::string_view name, query;
    bool found;
  } kCases[] = {
      {"handle", "resource=acct:alice@example.org", true},
      {"handle, escaped", "resource=acct%3Aalice%40example.org", true},
      {"name on the service's host", "resource=acct:Alice@Social.Example.Org", true},
      {"actor URL", "resource=https%3A%2F%2Fsocial.example.org%2Fusers%2Falice", true},
      {"actor URL, plain", "resource=https://social.example.org/users/alice", true},
      {"actor URL on the handle's host", "resource=https://example.org/users/alice", false},
      {"profile URL", "resource=https://social.example.org/@alice", false},
      {"a third host", "resource=acct:alice@www.example.org", false},
      {"another user", "resource=acct:bob@social.example.org", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Recorder w = get("/.well-known/webfinger?" + std::string(c.query));
    if (c.found) {
      ExpectDocument(w, app::kDescriptorMediaType, descriptor);
    } else {
      ExpectErrorDocument(w);
    }
  }
  ExpectDocument(get("/users/alice"), app::kActorMediaType,
                 testsupport::ActorDocument("social.example.org", "alice"));
}

// The captured name reaches the document decoded as the router decodes it; how each byte is
// then escaped is the encoder's and tested there.
TEST(ProfileHandler, ActorDocuments) {
  const struct {
    std::string_view name, path, escapedUser;
  } kCases[] = {
      {"the account", "/users/alice", "alice"},
      {"letter case kept", "/users/Alice", "Alice"},
      {"not the account", "/users/bob", "bob"},
      {"punctuation kept", "/users/a.b-c_d~e", "a.b-c_d~e"},
      {"leading @", "/users/@alice", "@alice"},
      {"escaped @ stays escaped", "/users/a%40b", "a%40b"},
      {"escaped space", "/users/al%20ice", "al ice"},
      {"non-ASCII as UTF-8", "/users/caf%C3%A9", "caf\xC3\xA9"},
      {"lower-case escapes kept", "/users/caf%c3%a9", "caf%c3%a9"},
      {"HTML-safe escapes", "/users/%3Cb%3E&amp", "\\u003cb\\u003e\\u0026amp"},
      {"byte that is not UTF-8", "/users/%FF", "\\ufffd"},
  };
  Service s;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectDocument(s.Get(c.path), app::kActorMediaType, Actor(c.escapedUser));
  }
}

TEST(ProfileHandler, KeyTextWithLineBreaks) {
  // Both kinds of line break are present, a bare LF and a CRLF, and each must come out as a
  // two-character escape, since a raw one is not allowed inside a JSON string.
  const std::string pem = "-----BEGIN PUBLIC KEY-----\nMFkw\r\n-----END PUBLIC KEY-----\n";
  const profile::ProfileProvider pp = profile::NewProfileProvider(std::string(kDomain), pem);
  router::Router r;
  // The handler is registered by hand over this provider, so the test needs no Webfinger.
  r.Get("/users/{user}", app::ProfileHandler(pp));
  TestRequest t("GET", "/users/alice");
  Recorder w;
  r.Serve(w, t.request);
  ExpectDocument(
      w, app::kActorMediaType,
      Actor("alice", "-----BEGIN PUBLIC KEY-----\\nMFkw\\r\\n-----END PUBLIC KEY-----\\n"));
}

// The ending both handlers share, after the record path that defines both documents, driven
// with a stand-in record and encoder.
struct Note {
  std::string text;
};
// Shared by both encoders below and never reset by them, so a case that checks it must set it to
// zero first; the "document" case leaves it at 1.
int encodeCalls = 0;
base::Error EncodeNote(const Note& n, std::string& out) {
  ++encodeCalls;
  // Appends without clearing, as FailHalfway does, so anything left in the buffer would show up in
  // the answer. The text is not escaped: keep quotes and backslashes out of test notes.
  out += "{\"note\":\"" + n.text + "\"}";
  return {};
}
base::Error FailHalfway(const Note&, std::string& out) {
  ++encodeCalls;
  out += "{\"partial";  // must never reach the client
  return base::MakeError(base::ErrorCode::kEncoding, "cannot encode");
}

TEST(Answer, ThreeOutcomes) {
  std::string buffer;  // reused across the cases, as a handler reuses its thread's
  {
    SCOPED_TRACE("document");
    Recorder w;
    app::Answer(w, app::RecordPath(base::Result<Note>{{"hi"}, {}}, EncodeNote, buffer),
                "application/x-note");
    ExpectDocument(w, "application/x-note", R"({"note":"hi"})");
  }
  {
    SCOPED_TRACE("lookup failed: the encoder is not asked");
    encodeCalls = 0;
    Recorder w;
    // A failed Result still holds a value, here an empty Note. RecordPath has to look at the error
    // first, or that empty note would be encoded and sent.
    const base::Result<Note> gone{{}, base::MakeError(base::ErrorCode::kNotFound, "gone")};
    app::Answer(w, app::RecordPath(gone, EncodeNote, buffer), "application/x-note");
    ExpectErrorDocument(w);
    EXPECT_EQ(encodeCalls, 0);
  }
  {
    SCOPED_TRACE("encoding failed: 500, no body, no media type");
    encodeCalls = 0;
    Recorder w;
    app::Answer(w, app::RecordPath(base::Result<Note>{{"hi"}, {}}, FailHalfway, buffer),
                "application/x-note");
    EXPECT_EQ(encodeCalls, 1);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.statusCalls, 1);
    // Unlike a failed lookup, this failure sends no error document. The half-written text is in
    // the buffer by now, so a single write would show that it leaked.
    EXPECT_EQ(w.writeCalls, 0);
    EXPECT_EQ(w.mediaTypeCalls, 0);
    EXPECT_TRUE(w.headers.empty());
    EXPECT_EQ(w.body, "");
  }
  {
    SCOPED_TRACE("the reused buffer starts empty after a failure");
    Recorder w;
    // Relies on the case before it, which left {"partial in the buffer. If RecordPath did not
    // empty it, the body would be {"partial{"note":"again"}, so keep these two cases in this
    // order.
    app::Answer(w, app::RecordPath(base::Result<Note>{{"again"}, {}}, EncodeNote, buffer),
                "application/x-note");
    EXPECT_EQ(w.body, R"({"note":"again"})");
  }
}

}  // namespace
