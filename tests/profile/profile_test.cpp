/*
 * Compares the actor document for a user name, byte for byte, with one composed by the test
 * support code. The provider is built for a host, optionally with its own key and without the
 * JSON-LD context; Get then turns a user name into a record, and json::Encode turns that into
 * text. Names are escaped only in that last step.
 */
#include "profile/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "json/encoder.h"
#include "support/documents.h"

namespace {

// Runs both steps, lookup and encoding, and reports the error text of whichever fails.
std::string ActorDocument(const profile::ProfileProvider& pp, std::string_view userID) {
  auto [p, err] = pp.Get(userID);
  EXPECT_FALSE(err) << err.text;
  std::string out;
  const base::Error encodeErr = json::Encode(p, out);
  EXPECT_FALSE(encodeErr) << encodeErr.text;
  return out;
}

// The document starts with its JSON-LD context unless the provider is told otherwise; without
// it, the bytes are the same document with that one member left out.
TEST(Profile, ActorDocumentBytes) {
  for (const bool context : {true, false}) {
    SCOPED_TRACE(context ? "with @context" : "without @context");
    const profile::ProfileProvider pp = profile::NewProfileProvider(
        "example.com", std::string(profile::kDefaultPublicKeyPem), context);
    const std::string doc = ActorDocument(pp, "alice");
    EXPECT_EQ(
        doc, testsupport::ActorDocument("example.com", "alice", testsupport::kDefaultPem, context));
    // With the context left out, the id has to be the first member; with it, something else must
    // come first.
    EXPECT_EQ(doc.starts_with(R"({"id":"https://example.com/users/alice",)"), !context);
  }
  EXPECT_TRUE(profile::NewProfileProvider("example.com").jsonldContext);
}

TEST(Profile, UserNamePassesThroughUnchanged) {
  const profile::ProfileProvider pp = profile::NewProfileProvider("s.example");
  const struct {
    // `user` goes to the provider, `escaped` is how it must appear inside the JSON text. Percent
    // sequences are ordinary characters here and are not decoded.
    std::string_view name, user, escaped;
  } kCases[] = {
      {"plain", "alice", "alice"},
      {"letter case kept", "Alice", "Alice"},
      {"html and quote escaped", "<>&\"", R"(\u003c\u003e\u0026\")"},
      {"non-ASCII as UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"leading @", "@alice", "@alice"},
      {"space", "al ice", "al ice"},
      {"percent text and punctuation", "caf%c3%a9.-_~", "caf%c3%a9.-_~"},
      {"ill-formed byte", "a\xFF", R"(a\ufffd)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ActorDocument(pp, c.user), testsupport::ActorDocument("s.example", c.escaped));
  }
}

TEST(Profile, EmptyUserName) {
  const profile::ProfileProvider pp = profile::NewProfileProvider("s.example");
  auto [p, err] = pp.Get("");
  // An empty name is not an error: the URLs simply end where the name would be.
  EXPECT_FALSE(err);
  EXPECT_EQ(p.ID, "https://s.example/users/");
  EXPECT_EQ(p.URL, "https://s.example/@");
  const std::string doc = ActorDocument(pp, "");
  EXPECT_NE(doc.find(R"("url":"https://s.example/@","name":"","publicKey":)"), std::string::npos)
      << doc;
  // The two name members differ on purpose: `name` is written even when empty, `preferredUsername`
  // is left out.
  EXPECT_EQ(doc.find("preferredUsername"), std::string::npos);
  EXPECT_EQ(doc, testsupport::ActorDocument("s.example", ""));
}

TEST(Profile, CustomKeyWithLineBreaks) {
  const profile::ProfileProvider pp = profile::NewProfileProvider(
      "s.example", "-----BEGIN PUBLIC KEY-----\nMIIBIjAN\r\n-----END PUBLIC KEY-----\n");
  // The raw string holds backslash and letter pairs, the JSON form of the key's real line breaks.
  // The final one must survive too.
  EXPECT_NE(
      ActorDocument(pp, "bob").find(
          R"("publicKeyPem":"-----BEGIN PUBLIC KEY-----\nMIIBIjAN\r\n-----END PUBLIC KEY-----\n"})"),
      std::string::npos);
}

}  // namespace
