// The request-path calls allocate nothing once their output strings have capacity: counted by
// replacing the global operator new in this test program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "text/casefold.h"
#include "text/percent.h"
#include "text/query.h"

namespace {
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  std::abort();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(Allocation, FirstQueryValueReusesTheValue) {
  std::string value;
  value.reserve(64);
  const long before = allocations;
  const std::string_view query = "rel=self&r%65source=acct%3Aalice%40example.com&x=%zz&y=a;b";
  ASSERT_TRUE(text::FirstQueryValue(query, "resource", value));
  ASSERT_TRUE(text::FirstQueryValue("resource=acct:alice@example.com", "resource", value));
  ASSERT_FALSE(text::FirstQueryValue(query, "other", value));
  EXPECT_EQ(allocations, before);
}

TEST(Allocation, RoutingPathReusesTheScratch) {
  std::string scratch;
  scratch.reserve(64);
  const long before = allocations;
  EXPECT_EQ(text::RoutingPath("/users/caf%C3%A9", scratch), "/users/caf\xC3\xA9");
  EXPECT_EQ(text::RoutingPath("/users/a%2Fb", scratch), "/users/a%2Fb");
  EXPECT_EQ(text::RoutingPath("/users/alice", scratch), "/users/alice");
  EXPECT_TRUE(text::IsCanonicalEscaping("/a%20b", "/a b"));
  EXPECT_TRUE(text::EqualFold("acct:\u212Alice@x", "ACCT:klice@X"));
  EXPECT_EQ(allocations, before);
}

}  // namespace
