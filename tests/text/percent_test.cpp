/*
 * Covers the three steps that turn a raw request path into the one used for routing. DecodePath
 * undoes the escapes, IsCanonicalEscaping tells whether a raw text is exactly how its decoded form
 * would be escaped, and RoutingPath gives the decoded path only if that holds, otherwise the raw
 * one. The last test fixes which storage the returned view points into, which decides how long a
 * caller may keep it.
 */
#include "text/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DecodePath, Cases) {
  const struct {
    const char* name;
    std::string_view in;
    bool ok;
    std::string want;
  } kCases[] = {
      {"nothing to decode", "/users/alice", true, "/users/alice"},
      {"space", "a%20b", true, "a b"},
      {"plus stays", "a+b", true, "a+b"},
      {"upper-case escapes", "caf%C3%A9", true, "caf\xC3\xA9"},
      {"lower-case escapes", "caf%c3%a9", true, "caf\xC3\xA9"},
      {"slash", "a%2Fb", true, "a/b"},
      {"NUL byte", "%00", true, std::string(1, '\0')},
      {"escaped percent sign", "%2541", true, "%41"},
      {"lone %", "a%", false, ""},
      {"one digit", "a%4", false, ""},
      {"non-hex", "a%zz", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The old content shows that a successful decode replaces the string rather than appending to
    // it. After a failure only the result is checked, so callers cannot count on what the string
    // holds.
    std::string out = "stale";
    ASSERT_EQ(text::DecodePath(c.in, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
}

// A character in the plain set must appear raw and any other byte as % with two upper-case hex
// digits. So %20 for a space is canonical, while %40 for @ and %c3 for byte C3 are not. Both texts
// must also end together, and %2 runs out before the three bytes a space needs.
TEST(IsCanonicalEscaping, Cases) {
  const struct {
    const char* name;
    std::string_view raw, decoded;
    bool want;
  } kCases[] = {
      {"both empty", "", "", true},
      {"plain characters", "/a-Z_0.~$&+,:;=@", "/a-Z_0.~$&+,:;=@", true},
      {"space escaped", "a%20b", "a b", true},
      {"space raw", "a b", "a b", false},
      {"slash must not be escaped", "a%2Fb", "a/b", false},
      {"at sign must not be escaped", "a%40b", "a@b", false},
      {"tilde must not be escaped", "%7E", "~", false},
      {"UTF-8 upper-case hex", "caf%C3%A9", "caf\xC3\xA9", true},
      {"UTF-8 lower-case hex", "caf%c3%a9", "caf\xC3\xA9", false},
      {"UTF-8 raw", "caf\xC3\xA9", "caf\xC3\xA9", false},
      {"percent sign", "%25", "%", true},
      {"percent sign raw", "%", "%", false},
      {"sub-delimiters outside the set", "%21%27%28%29%2A", "!'()*", true},
      {"! raw", "!", "!", false},
      {"raw longer", "ab", "a", false},
      {"decoded longer", "a", "ab", false},
      {"escape cut off", "%2", " ", false},
      {"wrong byte", "%21", "\"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::IsCanonicalEscaping(c.raw, c.decoded), c.want);
  }
}

// The choice is made for the whole path, not per escape: in /a%20b%2F the %20 alone would be
// canonical, but %2F is not, so both stay. This keeps an escaped slash from turning into a path
// separator.
TEST(RoutingPath, Cases) {
  const struct {
    const char* name;
    std::string_view path, want;
  } kCases[] = {
      {"empty path", "", "/"},
      {"plain", "/users/alice", "/users/alice"},
      {"escaped slash stays raw", "/users/a%2Fb", "/users/a%2Fb"},
      {"escaped at sign stays raw", "/users/a%40b", "/users/a%40b"},
      {"raw at sign", "/users/a@b", "/users/a@b"},
      {"UTF-8 upper-case escapes decoded", "/users/caf%C3%A9", "/users/caf\xC3\xA9"},
      {"UTF-8 lower-case escapes stay raw", "/users/caf%c3%a9", "/users/caf%c3%a9"},
      {"escaped space decoded", "/users/a%20b", "/users/a b"},
      {"plus stays plus", "/users/a+b", "/users/a+b"},
      {"escaped letter stays raw", "/.well-known/web%66inger", "/.well-known/web%66inger"},
      {"escaped percent sign decoded", "/a%25b", "/a%b"},
      {"one non-canonical escape keeps all raw", "/a%20b%2F", "/a%20b%2F"},
      {"raw byte outside the set, no escape", "/a!b", "/a!b"},
      {"raw byte outside the set beside an escape", "/a!b%20", "/a!b%20"},
      {"invalid escape stays raw", "/a%zz", "/a%zz"},
      {"percent sign at the end stays raw", "/100%", "/100%"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Scratch is reused between requests, so old text in it must not leak into the answer.
    std::string scratch = "left over from an earlier request";
    EXPECT_EQ(text::RoutingPath(c.path, scratch), c.want);
  }
}

TEST(RoutingPath, ViewsPointIntoPathOrScratch) {
  std::string scratch;
  const std::string_view plain = "/users/alice";
  // For two char pointers EXPECT_EQ compares addresses, not text, so this tells a view of the path
  // from an equal copy.
  EXPECT_EQ(text::RoutingPath(plain, scratch).data(), plain.data());
  const std::string_view raw = "/users/a%2Fb";
  EXPECT_EQ(text::RoutingPath(raw, scratch).data(), raw.data());
  // Only a decoded result lives in scratch, so such a view must not be used after scratch changes.
  EXPECT_EQ(text::RoutingPath("/users/a%20b", scratch).data(), scratch.data());
}

}  // namespace
