/*
 * Tests the account lookup directly, below the handlers and with query values already unescaped.
 * NewWebfinger builds the account from its settings, FingerResource compares a query with the
 * names the account answers to, and the result is either the stored resource or a not-found error
 * with an empty one. Encoding the resource lets a test compare whole documents byte for byte. The
 * first two tests use one host for everything; the last splits the handle's host from the
 * service's, which adds names and an alias.
 */
#include "finger/webfinger.h"

#include <gtest/gtest.h>

#include <string>

#include "json/encoder.h"

namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns a string. After a failure the caller still gets whatever was written.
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
    auto [resource, err] = wf.FingerResource(wf.accountName);
    ASSERT_FALSE(err) << err.text;
    const std::string body = Encoded(resource);
    EXPECT_EQ(body, c.want);
    // User name and domain each occur twice, so alice at example.com gives 105 + 2 * (5 + 11) =
    // 137 bytes. The sum holds only for names the encoder leaves alone: in a<b the < grows from
    // one byte to six in both places, ten bytes more than the formula says, so that case is
    // skipped.
    if (c.username.find('<') == std::string_view::npos) {
      EXPECT_EQ(body.size(), 105 + 2 * (c.username.size() + c.domain.size()));
    }
  }
}

TEST(FingerResource, Matching) {
  // The name and domain are rich in k and s because these letters have partners outside ASCII, the
  // KELVIN SIGN and LONG S, that case folding treats as equal.
  const finger::Webfinger wf = finger::NewWebfinger("sky", "kiss.example");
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
      {"self href", "https://kiss.example/users/sky", false},  // only with a web domain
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
      // With no web domain there is no alias.
      EXPECT_TRUE(resource.Aliases.empty());
      EXPECT_TRUE(resource.Properties.empty());
      ASSERT_EQ(resource.Links.size(), 1u);
      EXPECT_EQ(resource.Links[0].Rel, "self");
      EXPECT_EQ(resource.Links[0].Type, "application/activity+json");
      EXPECT_EQ(resource.Links[0].Href, "https://kiss.example/users/sky");
    } else {
      EXPECT_EQ(err.code, base::ErrorCode::kNotFound);
      EXPECT_EQ(err.text, "account not found");
      // The encoder leaves out the empty lists but still writes an empty subject. A caller that
      // ignored the error would therefore send a well-formed document naming nobody.
      EXPECT_EQ(Encoded(resource), R"({"subject":""})");  // every field empty
    }
  }
}

// The handle on one host, the service on another: one descriptor for the three names the
// account answers to, its URLs all on the service's host.
TEST(FingerResource, HandleOnAnotherHost) {
  const finger::Webfinger wf = finger::NewWebfinger("sky", "kiss.example", "social.kiss.example");
  const std::string want =
      R"({"subject":"acct:sky@kiss.example","aliases":["https://social.kiss.example/users/sky"],)"
      R"("links":[{"rel":"self","type":"application/activity+json",)"
      R"("href":"https://social.kiss.example/users/sky"}]})";
  // The two kinds of name follow different rules. Account names fold as a whole, on either host,
  // KELVIN SIGN included. In the actor's URL only the host ignores case, and only for ASCII
  // letters; the scheme, the path and the user name must match exactly, so /users/Sky fails where
  // acct:SKY succeeds.
  const struct {
    std::string_view name, query;
    bool match;
  } kCases[] = {
      {"handle", "acct:sky@kiss.example", true},
      {"handle in capitals", "ACCT:SKY@KISS.EXAMPLE", true},
      {"name on the service's host", "acct:sky@social.kiss.example", true},
      {"the same, folded", "Acct:\xC5\xBF\xE2\x84\xAAy@SOCIAL.kiss.example", true},
      {"actor URL", "https://social.kiss.example/users/sky", true},
      {"actor URL, host in capitals", "https://SOCIAL.Kiss.EXAMPLE/users/sky", true},
      {"actor URL, user in capitals", "https://social.kiss.example/users/Sky", false},
      {"actor URL, scheme in capitals", "HTTPS://social.kiss.example/users/sky", false},
      {"actor URL, KELVIN SIGN in the host", "https://social.\xE2\x84\xAAiss.example/users/sky",
       false},
      {"actor URL over http", "http://social.kiss.example/users/sky", false},
      {"actor URL with a trailing slash", "https://social.kiss.example/users/sky/", false},
      {"actor URL on the handle's host", "https://kiss.example/users/sky", false},
      {"profile URL", "https://social.kiss.example/@sky", false},
      {"service's host without the user", "acct:social.kiss.example", false},
      {"another user on the service's host", "acct:skye@social.kiss.example", false},
      {"a third host", "acct:sky@other.kiss.example", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [resource, err] = wf.FingerResource(c.query);
    if (c.match) {
      ASSERT_FALSE(err) << err.text;
      // The answer does not depend on which name was asked for: even a query by the service's host
      // or by URL gets the handle as its subject.
      EXPECT_EQ(Encoded(resource), want);
    } else {
      EXPECT_EQ(err.code, base::ErrorCode::kNotFound);
    }
  }
}

}  // namespace
