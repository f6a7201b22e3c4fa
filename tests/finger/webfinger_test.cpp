/*
 * Looks up one configured account and checks two sides of the answer: the exact JSON written for a
 * name and domain, and which spellings of the query find the account. A test builds a Webfinger
 * with NewWebfinger and passes a query to FingerResource, which gives a resource together with an
 * error. Encoded turns that resource into the bytes compared, for a found account and for an
 * unknown one.
 */
#include "finger/webfinger.h"

#include <gtest/gtest.h>

#include <string>

#include "json/encoder.h"

namespace {

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a failed
// encoding the caller still gets whatever out holds, so its own comparison may fail as well.
std::string Encoded(const finger::Resource& r) {
  std::string out;
  const base::Error err = json::Encode(r, out);
  EXPECT_FALSE(err) << err.text;
  return out;
}

TEST(FingerResource, DescriptorBytes) {
  const struct {
    std::string_view username, domain, want;
  } kCases[] = {
      {"alice", "example.com",
       R"({"subject":"acct:alice@example.com","links":[{"rel":"self",)"
       R"("type":"application/activity+json","href":"https://example.com/users/alice"}]})"},
      {"Bob_2", "social.example.org:8443",
       R"({"subject":"acct:Bob_2@social.example.org:8443","links":[{"rel":"self",)"
       R"("type":"application/activity+json",)"
       R"("href":"https://social.example.org:8443/users/Bob_2"}]})"},
      // The settings' letter case is kept in the stored account name and the link.
      {"Alice", "Example.COM:8443",
       R"({"subject":"acct:Alice@Example.COM:8443","links":[{"rel":"self",)"
       R"("type":"application/activity+json","href":"https://Example.COM:8443/users/Alice"}]})"},
      {"x", "127.0.0.1:8008",
       R"({"subject":"acct:x@127.0.0.1:8008","links":[{"rel":"self",)"
       R"("type":"application/activity+json","href":"https://127.0.0.1:8008/users/x"}]})"},
      // Escaped characters stand escaped in both places; nothing else changes.
      {"a<b", "caf\xC3\xA9.example",
       "{\"subject\":\"acct:a\\u003cb@caf\xC3\xA9.example\",\"links\":[{\"rel\":\"self\","
       "\"type\":\"application/activity+json\","
       "\"href\":\"https://caf\xC3\xA9.example/users/a\\u003cb\"}]}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.username);
    const finger::Webfinger wf =
        finger::NewWebfinger(std::string(c.username), std::string(c.domain));
    // The stored account name is the query, so matching should not decide the outcome here, only
    // the descriptor's bytes.
    auto [resource, err] = wf.FingerResource(wf.accountName);
    ASSERT_FALSE(err) << err.text;
    const std::string body = Encoded(resource);
    EXPECT_EQ(body, c.want);
    if (c.username.find('<') == std::string_view::npos) {
      EXPECT_EQ(body.size(), 105 + 2 * (c.username.size() + c.domain.size()));
    }
  }
}

TEST(FingerResource, Matching) {
  const finger::Webfinger wf = finger::NewWebfinger("sky", "kiss.example");
  // Letters match one to one across case, also outside ASCII: U+212A counts as k and U+017F as s.
  // The sharp s would have to equal two letters, and the dotted and dotless i are not taken for i,
  // so these miss. Nothing is trimmed or completed: a space, a slash or a missing scheme is enough
  // to miss.
  const struct {
    std::string_view name, query;
    bool match;
  } kCases[] = {
      {"exact", "acct:sky@kiss.example", true},
      {"all capitals", "ACCT:SKY@KISS.EXAMPLE", true},
      {"mixed case", "Acct:sKy@KisS.eXample", true},
      {"KELVIN SIGN for k", "acct:s\xE2\x84\xAAy@kiss.example", true},
      {"LONG S for s", "acct:\xC5\xBFky@ki\xC5\xBF\xC5\xBF.example", true},
      {"sharp s for ss", "acct:sky@ki\xC3\x9F.example", false},
      {"dotted capital I for i", "acct:sky@k\xC4\xB0ss.example", false},
      {"dotless i for i", "acct:sky@k\xC4\xB1ss.example", false},
      {"no scheme", "sky@kiss.example", false},
      {"self href", "https://kiss.example/users/sky", false},
      {"leading space", " acct:sky@kiss.example", false},
      {"trailing space", "acct:sky@kiss.example ", false},
      {"trailing slash", "acct:sky@kiss.example/", false},
      {"one more character", "acct:sky@kiss.examplee", false},
      {"one character short", "acct:sky@kiss.exampl", false},
      {"empty", "", false},
      {"ill-formed byte", "acct:sky@kiss.exampl\xFF", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [resource, err] = wf.FingerResource(c.query);
    if (c.match) {
      ASSERT_FALSE(err) << err.text;
      EXPECT_EQ(resource.Subject, "acct:sky@kiss.example");  // the stored name, never the query's
      EXPECT_TRUE(resource.Aliases.empty());
      EXPECT_TRUE(resource.Properties.empty());
      // Must stop the test on failure, since the lines below index the first link.
      ASSERT_EQ(resource.Links.size(), 1u);
      EXPECT_EQ(resource.Links[0].Rel, "self");
      EXPECT_EQ(resource.Links[0].Type, "application/activity+json");
      EXPECT_EQ(resource.Links[0].Href, "https://kiss.example/users/sky");
    } else {
      EXPECT_EQ(err.code, base::ErrorCode::kNotFound);
      EXPECT_EQ(err.text, "account not found");
      // A miss still returns a resource that can be encoded: the empty subject is written, while
      // the empty lists leave no key at all.
      EXPECT_EQ(Encoded(resource), R"({"subject":""})");  // every field empty
    }
  }
}

}  // namespace
