// The documents made ready at start-up give the record path's bytes: the actor template is in
// use for the accounts a deployer configures, agrees with Get and the encoder on the names that
// test its cuts, and steps aside when the marker is not unique.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/handlers.h"
#include "app/prepared.h"
#include "app/routes.h"
#include "finger/webfinger.h"
#include "json/encoder.h"
#include "profile/profile.h"
#include "router/router.h"
#include "support/documents.h"
#include "support/recorder.h"

namespace {

std::string RecordPath(const profile::ProfileProvider& pp, std::string_view user) {
  std::string doc;
  EXPECT_FALSE(json::Encode(pp.Get(user).value, doc));
  return doc;
}

// The document `actor` gives for `user`, which must not fail.
std::string Filled(const app::ActorDocument& actor, std::string_view user, std::string& buffer) {
  const app::Bytes got = actor.For(user, buffer);
  EXPECT_FALSE(got.error);
  return std::string(got.value);
}

TEST(ActorDocument, TemplateGivesTheRecordPathsBytes) {
  const struct {
    std::string_view name, domain, pem;
    bool context;
  } kAccounts[] = {
      {"plain domain", "social.example", testsupport::kDefaultPem, true},
      {"domain with a port", "localhost:8008", testsupport::kDefaultPem, true},
      {"without @context", "social.example", testsupport::kDefaultPem, false},
      {"UTF-8 domain",
       "b\xC3\xBC"
       "cher.example",
       testsupport::kDefaultPem, true},
      {"escapes in domain and key", "a<b>&c", "-----BEGIN\r\nKEY\"\\-----\n", true},
  };
  // Each name tests one way the bytes beside a cut could join the name's: sequences cut off at
  // its start or end, continuation bytes, stray bytes, U+2028 and its prefixes, escapes.
  const std::string_view kNames[] = {
      "alice",
      "Alice",
      "a",
      "\x80",
      "\xBF\x80",
      "\xA0\x80\x80",
      "\xC3",
      "x\xE2\x82",
      "x\xF0\x9F\x98",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9\xE2",
      "\xF4\x90\x80\x80",
      "\xED\xA0\x80",
      "\xC0\xAF",
      "caf\xC3\xA9 \xF0\x9F\x98\x80",
      "<&>\"\\/'",
      "\x01\x1f\x7f\n\t",
      "{{user}}",
      std::string_view("\0", 1),
  };
  for (const auto& a : kAccounts) {
    SCOPED_TRACE(a.name);
    const profile::ProfileProvider pp =
        profile::NewProfileProvider(std::string(a.domain), std::string(a.pem), a.context);
    const app::ActorDocument actor(pp);
    ASSERT_TRUE(actor.Templated());
    std::string filled;
    for (std::string_view user : kNames) {
      SCOPED_TRACE(testing::PrintToString(std::string(user)));
      EXPECT_EQ(Filled(actor, user, filled), RecordPath(pp, user));
    }
    const std::string longName(3000, 'u');  // longer than the engine's answer buffer
    EXPECT_EQ(Filled(actor, longName, filled), RecordPath(pp, longName));
  }
  // The helper's spelling of the document, as a check on the check.
  const profile::ProfileProvider pp = profile::NewProfileProvider("social.example");
  std::string filled;
  EXPECT_EQ(Filled(app::ActorDocument(pp), "al\"ice", filled),
            testsupport::ActorDocument("social.example", "al\\\"ice"));
}

// The account's own document is made whole at start-up: the same bytes, with the buffer left
// alone; any other spelling of the name (its case, a prefix) is filled as before. With the
// template stepping aside, the account's document comes from the record path.
TEST(ActorDocument, AccountsOwnDocumentIsMadeWhole) {
  for (const std::string domain : {"social.example", "x{{user}}.example"}) {
    SCOPED_TRACE(domain);
    const profile::ProfileProvider pp = profile::NewProfileProvider(domain);
    const app::ActorDocument actor(pp, "alice");
    EXPECT_EQ(actor.Templated(), domain == "social.example");
    std::string buffer = "untouched";
    EXPECT_EQ(Filled(actor, "alice", buffer), RecordPath(pp, "alice"));
    EXPECT_EQ(buffer, "untouched");
    for (std::string_view other : {"Alice", "alic", "alicee", "bob"}) {
      SCOPED_TRACE(std::string(other));
      EXPECT_EQ(Filled(actor, other, buffer), RecordPath(pp, other));
      EXPECT_EQ(buffer, RecordPath(pp, other));
    }
  }
}

// A domain that holds the marker would put cuts where no name stands: the template is not
// used, and the handler answers through Get itself with the same bytes.
TEST(ActorDocument, TemplateStepsAsideWhenTheMarkerIsNotUnique) {
  const std::string domain = "x{{user}}.example";
  const finger::Webfinger wf = finger::NewWebfinger("alice", domain);
  const profile::ProfileProvider pp = profile::NewProfileProvider(domain);
  EXPECT_FALSE(app::ActorDocument(pp).Templated());
  router::Router r;
  app::AddRoutes(r, wf, pp);
  testsupport::TestRequest t("GET", "/users/bob");
  testsupport::Recorder w;
  r.Serve(w, t.request);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, RecordPath(pp, "bob"));
}

TEST(DescriptorDocument, IsTheEncodedLookupOfTheAccount) {
  const finger::Webfinger wf = finger::NewWebfinger("alice", "social.example");
  const app::DescriptorDocument descriptor(wf);
  const app::Bytes d = descriptor.For(wf.accountName);
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.value, testsupport::Descriptor("alice", "social.example"));
}

}  // namespace
