#include "profile/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "json/encoder.h"

namespace {

std::string ActorDocument(const profile::ProfileProvider& pp, std::string_view userID) {
  auto [p, err] = pp.Get(userID);
  EXPECT_FALSE(err) << err.text;
  std::string out;
  const base::Error encodeErr = json::Encode(p, out);
  EXPECT_FALSE(encodeErr) << encodeErr.text;
  return out;
}

TEST(Profile, ActorDocumentBytes) {
  const profile::ProfileProvider pp = profile::NewProfileProvider("example.com");
  EXPECT_EQ(ActorDocument(pp, "alice"),
            R"({"id":"https://example.com/users/alice","type":"Person",)"
            R"("url":"https://example.com/@alice","name":"alice","preferredUsername":"alice",)"
            R"("publicKey":{"id":"https://example.com/users/alice#main-key",)"
            R"("owner":"https://example.com/users/alice",)"
            R"("publicKeyPem":"-----BEGIN PUBLIC KEY-----...-----END PUBLIC KEY-----"},)"
            R"("inbox":"https://example.com/users/alice/inbox",)"
            R"("outbox":"https://example.com/users/alice/outbox",)"
            R"("followers":"https://example.com/users/alice/followers",)"
            R"("following":"https://example.com/users/alice/following",)"
            R"("endpoints":{"sharedInbox":"https://example.com/inbox"}})");
}

// The actor document of the fixture domain with every "{U}" standing for the user name as the
// encoder writes it.
std::string ExpectedFor(std::string_view escapedUser) {
  std::string doc =
      R"({"id":"https://s.example/users/{U}","type":"Person","url":"https://s.example/@{U}",)"
      R"("name":"{U}","preferredUsername":"{U}","publicKey":{"id":"https://s.example/users/{U}#main-key",)"
      R"("owner":"https://s.example/users/{U}",)"
      R"("publicKeyPem":"-----BEGIN PUBLIC KEY-----...-----END PUBLIC KEY-----"},)"
      R"("inbox":"https://s.example/users/{U}/inbox","outbox":"https://s.example/users/{U}/outbox",)"
      R"("followers":"https://s.example/users/{U}/followers",)"
      R"("following":"https://s.example/users/{U}/following",)"
      R"("endpoints":{"sharedInbox":"https://s.example/inbox"}})";
  for (std::size_t at; (at = doc.find("{U}")) != std::string::npos;) doc.replace(at, 3, escapedUser);
  return doc;
}

TEST(Profile, UserNamePassesThroughUnchanged) {
  const profile::ProfileProvider pp = profile::NewProfileProvider("s.example");
  const struct {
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
    EXPECT_EQ(ActorDocument(pp, c.user), ExpectedFor(c.escaped));
  }
}

TEST(Profile, EmptyUserName) {
  const profile::ProfileProvider pp = profile::NewProfileProvider("s.example");
  auto [p, err] = pp.Get("");
  EXPECT_FALSE(err);
  EXPECT_EQ(p.ID, "https://s.example/users/");
  EXPECT_EQ(p.URL, "https://s.example/@");
  const std::string doc = ActorDocument(pp, "");
  EXPECT_NE(doc.find(R"("url":"https://s.example/@","name":"","publicKey":)"), std::string::npos)
      << doc;
  EXPECT_EQ(doc.find("preferredUsername"), std::string::npos);
}

TEST(Profile, CustomKeyWithLineBreaks) {
  const profile::ProfileProvider pp = profile::NewProfileProvider(
      "s.example", "-----BEGIN PUBLIC KEY-----\nMIIBIjAN\r\n-----END PUBLIC KEY-----\n");
  EXPECT_NE(ActorDocument(pp, "bob").find(
                R"("publicKeyPem":"-----BEGIN PUBLIC KEY-----\nMIIBIjAN\r\n-----END PUBLIC KEY-----\n"})"),
            std::string::npos);
}

TEST(Profile, DefaultKeyText) {
  EXPECT_EQ(profile::kDefaultPublicKeyPem.size(), 53u);
  EXPECT_EQ(profile::NewProfileProvider("d").publicKeyPem, profile::kDefaultPublicKeyPem);
}

}  // namespace
