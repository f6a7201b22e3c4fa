/*
 * Pins how text::Format fills %s from left to right, and that spare placeholders stay while spare
 * arguments are dropped.
 */
#include "text/format.h"

#include <gtest/gtest.h>

namespace {

TEST(Format, ReplacesPlaceholdersInOrder) {
  EXPECT_EQ(text::Format("acct:%s@%s", {"alice", "example.com"}), "acct:alice@example.com");
  EXPECT_EQ(text::Format("https://%s/users/%s", {"example.com", "alice"}),
            "https://example.com/users/alice");
  EXPECT_EQ(text::Format("%s%s", {"a", "b"}), "ab");
  EXPECT_EQ(text::Format("[%s]", {""}), "[]");
}

TEST(Format, InsertsArgumentsUnchanged) {
  // The first argument is itself %s; rescanning the inserted text would wrongly put the second
  // argument there.
  EXPECT_EQ(text::Format("%s-%s", {"%s", "a&b \"c\" \xFF"}), "%s-a&b \"c\" \xFF");
}

TEST(Format, UnmatchedPlaceholdersAndArguments) {
  EXPECT_EQ(text::Format("%s/%s", {"a"}), "a/%s");
  EXPECT_EQ(text::Format("%s", {"a", "b"}), "a");
  EXPECT_EQ(text::Format("100% %d %", {"a"}), "100% %d %");
  EXPECT_EQ(text::Format("", {"a"}), "");
}

}  // namespace
