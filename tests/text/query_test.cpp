/*
 * Exercises the lookup of one parameter in a raw query string. Pairs are split at &, a pair
 * holding a raw semicolon or a bad escape is dropped, and the first remaining pair whose decoded
 * name equals the key gives its decoded value. A dropped pair does not end the search, so a later
 * one with the same name can still win.
 */
#include "text/query.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The key is taken literally while names in the query are decoded: a+b=1 is found as "a b" but not
// as "a+b", and a%25=1 is found as "a%". A present but empty value counts as found, so
// resource=&resource=x gives the empty text, not x.
TEST(FirstQueryValue, Cases) {
  const struct {
    const char* name;
    std::string_view query, key;
    bool found;
    std::string want;
  } kCases[] = {
      {"only pair", "resource=acct:alice@example.com", "resource", true, "acct:alice@example.com"},
      {"first of several wins", "resource=one&resource=two", "resource", true, "one"},
      {"other pairs before and after", "rel=self&resource=x&a=b", "resource", true, "x"},
      {"absent", "rel=self&a=b", "resource", false, ""},
      {"empty query", "", "resource", false, ""},
      {"empty pairs skipped", "&&resource=x&", "resource", true, "x"},
      {"plus is a space", "resource=a+b", "resource", true, "a b"},
      {"escaped plus is a plus", "resource=a%2Bb", "resource", true, "a+b"},
      {"escapes either case", "resource=acct%3aalice%40Example%2ecom", "resource", true,
       "acct:alice@Example.com"},
      {"decoded bytes not validated", "resource=%FF%00", "resource", true,
       std::string("\xFF\0", 2)},
      {"percent-encoded name", "r%65source=x", "resource", true, "x"},
      {"fully encoded name", "%72%65%73%6F%75%72%63%65=x", "resource", true, "x"},
      {"name compared exactly", "Resource=x", "resource", false, ""},
      {"longer name", "resources=x&resource=y", "resource", true, "y"},
      {"shorter name", "resourc=x", "resource", false, ""},
      {"plus in a name", "a+b=1", "a b", true, "1"},
      {"name asked for with a plus", "a+b=1", "a+b", false, ""},
      {"name asked for with a percent", "a%25=1&a%=2", "a%", true, "1"},
      {"plus past the first eight bytes", "resource=acct:someone+else@x", "resource", true,
       "acct:someone else@x"},
      {"escape past the first eight bytes", "resource=acct:alice@example.com%2Bx", "resource", true,
       "acct:alice@example.com+x"},
      {"empty name", "=v", "", true, "v"},
      {"pair without =", "resource", "resource", true, ""},
      {"empty value", "resource=&resource=x", "resource", true, ""},
      {"# belongs to the value", "resource=a#b", "resource", true, "a#b"},
      {"? belongs to the value", "resource=a?b", "resource", true, "a?b"},
      {"further = belong to the value", "resource=a=b=c", "resource", true, "a=b=c"},
      {"; drops the pair", "resource=a;b&resource=c", "resource", true, "c"},
      {"; in the name drops the pair", "resource;=a", "resource", false, ""},
      {"; in another pair", "x=1;y=2&resource=c", "resource", true, "c"},
      {"escaped ; is a character", "resource=a%3Bb", "resource", true, "a;b"},
      {"bad escape in the value drops the pair", "resource=%zz&resource=ok", "resource", true,
       "ok"},
      {"% at the end of the value", "resource=a%", "resource", false, ""},
      {"% with one digit", "resource=a%4&resource=b", "resource", true, "b"},
      {"bad escape in the name drops the pair", "res%ource=x&resource=y", "resource", true, "y"},
      {"bad escape in another pair", "x=%&resource=y", "resource", true, "y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Unlike the DecodePath test, this one checks the string after a failed lookup too: it must
    // have been emptied, so a value from an earlier call cannot be taken for this one's.
    std::string value = "stale";
    ASSERT_EQ(text::FirstQueryValue(c.query, c.key, value), c.found);
    // Comparing std::string objects covers the full length, which matters for the expected value
    // FF 00: a C string comparison would stop at the NUL.
    EXPECT_EQ(value, c.want);
  }
}

}  // namespace
