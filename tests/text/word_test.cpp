// The eight-byte word scans at every alignment of their start: the request parser and the query
// decoder pass runs from wherever a target or value begins in the read buffer, so a load that
// needs an aligned address would fault on some machines (and is caught by the undefined-
// behaviour sanitizer on all). At each misalignment, a marked byte in each lane is found
// exactly, with ordinary bytes on both sides.
#include "text/word.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace text::word {
namespace {

TEST(Word, EveryMisalignmentAndLane) {
  alignas(8) char buffer[24];
  const struct {
    const char* name;
    unsigned char marked;
    std::uint64_t (*mark)(std::uint64_t);
  } kScans[] = {
      {"Zero", 0x00, [](std::uint64_t w) { return Zero(w); }},
      {"Equal '%'", '%', [](std::uint64_t w) { return Equal(w, '%'); }},
      {"Below 0x20", 0x1F, [](std::uint64_t w) { return Below(w, 0x20); }},
      {"Equal DEL", 0x7F, [](std::uint64_t w) { return Equal(w, 0x7F); }},
  };
  for (std::size_t misaligned = 0; misaligned < 8; ++misaligned) {
    char* const p = buffer + misaligned;
    for (char& c : buffer) c = 'a';
    std::uint64_t want = 0;
    for (int i = 7; i >= 0; --i)
      want = want << 8 | static_cast<unsigned char>(p[i] = char('a' + i));
    EXPECT_EQ(Load(p), want) << "misaligned by " << misaligned;
    for (const auto& scan : kScans) {
      for (std::size_t lane = 0; lane < 8; ++lane) {
        SCOPED_TRACE(testing::Message()
                     << scan.name << ", misaligned by " << misaligned << ", lane " << lane);
        for (char& c : buffer) c = 'a';
        p[lane] = static_cast<char>(scan.marked);
        const std::uint64_t mask = scan.mark(Load(p));
        ASSERT_NE(mask, 0u);
        EXPECT_EQ(First(mask), lane);
        EXPECT_EQ(scan.mark(Load(buffer + 16)), 0u) << "ordinary bytes are never marked";
      }
    }
  }
}

}  // namespace
}  // namespace text::word
