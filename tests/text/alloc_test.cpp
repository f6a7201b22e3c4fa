// The request-path calls allocate nothing once their output strings have capacity: counted by
// the replacement global operator new this test program links (support/count_allocations.h).

#include <gtest/gtest.h>

#include <string>

#include "support/count_allocations.h"
#include "text/casefold.h"
#include "text/percent.h"
#include "text/query.h"

namespace {

TEST(Allocation, FirstQueryValueReusesTheValue) {
  std::string value;
  value.reserve(64);
  // The first reading is taken after reserve, whose own allocation would otherwise count. The
  // assertions between the two readings run on this thread as well, so the closing check also
  // relies on passing assertions allocating nothing.
  const long before = testsupport::AllocationCount();
  const std::string_view query = "rel=self&r%65source=acct%3Aalice%40example.com&x=%zz&y=a;b";
  ASSERT_TRUE(text::FirstQueryValue(query, "resource", value));
  ASSERT_TRUE(text::FirstQueryValue("resource=acct:alice@example.com", "resource", value));
  // No pair is named other, so the search has to go past the bad escape in x and the semicolon in
  // y, which shows that dropping a pair allocates nothing either.
  ASSERT_FALSE(text::FirstQueryValue(query, "other", value));
  EXPECT_EQ(testsupport::AllocationCount(), before);
}

TEST(Allocation, RoutingPathReusesTheScratch) {
  std::string scratch;
  // No path below is longer than 64 bytes, so decoding one never has to grow the string.
  scratch.reserve(64);
  const long before = testsupport::AllocationCount();
  EXPECT_EQ(text::RoutingPath("/users/caf%C3%A9", scratch), "/users/caf\xC3\xA9");
  EXPECT_EQ(text::RoutingPath("/users/a%2Fb", scratch), "/users/a%2Fb");
  EXPECT_EQ(text::RoutingPath("/users/alice", scratch), "/users/alice");
  EXPECT_TRUE(text::IsCanonicalEscaping("/a%20b", "/a b"));
  EXPECT_TRUE(text::EqualFold("acct:\u212Alice@x", "ACCT:klice@X"));
  EXPECT_EQ(testsupport::AllocationCount(), before);
}

}  // namespace
