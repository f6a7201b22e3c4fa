/*
 * Checks the simple case folding of single code points and the text comparison that goes with it.
 * One sweep compares SimpleFold with ICU over the whole code point range, cut down to what Unicode
 * 13.0 knew; a table then pins mappings that are easy to get wrong, with expectations that do not
 * depend on ICU. The EqualFold table adds what folding alone cannot show: texts of different byte
 * lengths, ill-formed UTF-8, and the same answer with the arguments swapped.
 */
#include "text/casefold.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace {

// ICU's character age; 0.0 for unassigned code points.
bool AssignedBy13(UChar32 c) {
  UVersionInfo age;
  u_charAge(c, age);
  const int major = age[0], minor = age[1];
  // The first half rejects 0.0, the second anything later than 13.0: ages 12.1 and 13.0 pass, 14.0
  // does not.
  return (major != 0 || minor != 0) && (major < 13 || (major == 13 && minor == 0));
}

// ICU is a newer Unicode (ICU 72: 15.0); a folding counts only if both ends existed in 13.0.
TEST(SimpleFold, AgreesWithIcuRestrictedToUnicode13) {
  int folded = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const UChar32 icu = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    // When either end is too new the code point is expected to fold to itself, as U+2C2F from 14.0
    // does, whatever ICU answers.
    const UChar32 want = AssignedBy13(c) && AssignedBy13(icu) ? icu : c;
    // ASSERT rather than EXPECT, so a broken table stops at its first wrong code point instead of
    // reporting up to a million of them.
    ASSERT_EQ(static_cast<UChar32>(text::SimpleFold(static_cast<char32_t>(c))), want)
        << "U+" << std::hex << std::uppercase << c;
    folded += want != c;
  }
  EXPECT_GT(folded, 1400);  // guards against a vacuous comparison
}

// U+0130 and U+00DF stay as they are because simple folding maps one code point to one: full
// mappings (F) to several characters and the Turkic ones (T) are left out. The value past U+10FFFF
// must come back unchanged too.
TEST(SimpleFold, NotableMappings) {
  const struct {
    const char* name;
    char32_t in, want;
  } kCases[] = {
      {"ASCII capital", U'A', U'a'},
      {"ASCII small stays", U'z', U'z'},
      {"ASCII @ is no letter", U'@', U'@'},
      {"I folds to i, not to dotless i (T excluded)", U'I', U'i'},
      {"U+0130 has only F and T mappings", U'\u0130', U'\u0130'},
      {"U+0131 folds to itself", U'\u0131', U'\u0131'},
      {"U+00DF has only an F mapping", U'\u00DF', U'\u00DF'},
      {"U+1E9E folds to U+00DF (S)", U'\u1E9E', U'\u00DF'},
      {"KELVIN SIGN", U'\u212A', U'k'},
      {"LONG S", U'\u017F', U's'},
      {"final sigma", U'\u03C2', U'\u03C3'},
      {"Glagolitic from 4.1", U'\u2C00', U'\u2C30'},
      {"U+2C2F arrived in 14.0", U'\u2C2F', U'\u2C2F'},
      {"U+A7C0 arrived in 14.0", U'\uA7C0', U'\uA7C0'},
      {"U+A7C7 arrived in 13.0", U'\uA7C7', U'\uA7C8'},
      {"Vithkuqi arrived in 14.0", U'\U00010570', U'\U00010570'},
      {"Deseret", U'\U00010400', U'\U00010428'},
      {"Adlam, the last folding", U'\U0001E921', U'\U0001E943'},
      {"last code point", U'\U0010FFFF', U'\U0010FFFF'},
      {"beyond Unicode", char32_t{0x110000}, char32_t{0x110000}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::SimpleFold(c.in), c.want);
  }
}

// Folding is compared code point by code point. The signs @ (0x40) and ` (0x60) differ only in bit
// 0x20, so ignoring that bit for non-letters would wrongly match them. An ill-formed byte counts
// as one U+FFFD, hence FF equals FE, and the cut-off E2 82 equals FF FF but not a single FF.
TEST(EqualFold, Cases) {
  const struct {
    const char* name;
    std::string a, b;
    bool want;
  } kCases[] = {
      {"empty and empty", "", "", true},
      {"empty and one", "", "a", false},
      {"same text", "acct:alice@example.com", "acct:alice@example.com", true},
      {"case mix", "acct:Alice@Example.COM", "ACCT:alice@example.com", true},
      {"one letter differs", "alice", "alicf", false},
      {"prefix", "alice", "alic", false},
      {"@ and ` are 32 apart but no letters", "@", "`", false},
      {"[ and { are 32 apart but no letters", "[", "{", false},
      {"KELVIN SIGN and k", "\u212A", "k", true},
      {"KELVIN SIGN and K", "\u212A", "K", true},
      {"KELVIN SIGN inside a name", "acct:\u212Aate@x", "acct:kate@x", true},
      {"LONG S and s", "\u017F", "s", true},
      {"LONG S and S", "S", "\u017F", true},
      {"sharp s is not ss", "\u00DF", "ss", false},
      {"capital sharp s and sharp s", "\u1E9E", "\u00DF", true},
      {"dotted I is not i", "\u0130", "i", false},
      {"dotted I is not I", "\u0130", "I", false},
      {"dotless i is not I", "\u0131", "I", false},
      {"sigma and final sigma", "\u03A3", "\u03C2", true},
      {"Cyrillic", "\u041F\u0420\u0418", "\u043F\u0440\u0438", true},
      {"four-byte letters", "\U00010400", "\U00010428", true},
      {"folding from after 13.0", "\u2C2F", "\u2C5F", false},
      {"two ill-formed bytes", "\xFF", "\xFE", true},
      {"ill-formed byte and U+FFFD", "\xFF", "\xEF\xBF\xBD", true},
      {"cut-off sequence is one U+FFFD per byte", "\xE2\x82", "\xFF\xFF", true},
      {"cut-off sequence is not one code point", "\xE2\x82", "\xFF", false},
      {"overlong slash is no slash", "\xC0\xAF", "/", false},
      {"ill-formed byte and a letter", "\xFF", "a", false},
      {"more code points on one side", "k\u212A", "\u212A", false},
      {"code points counted, not bytes", "\u212A", "kk", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::EqualFold(c.a, c.b), c.want);
    // The swapped call catches a comparison that folds only one side or stops when the first text
    // ends.
    EXPECT_EQ(text::EqualFold(c.b, c.a), c.want);
  }
}

}  // namespace
