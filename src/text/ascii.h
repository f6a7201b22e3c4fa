#pragma once
// ASCII case: the folding of one byte, and the comparison of a text with a lower-case literal
// (header names and tokens, which HTTP compares without regard to ASCII case).

#include <cstddef>
#include <string_view>

namespace text {

// Returns `c` with A-Z folded to a-z; every other byte as it is.
constexpr unsigned char AsciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Reports whether `s` equals `lower` but for the ASCII case of its letters. `lower` is a
// lower-case literal of letters, digits and "-". OR-ing 0x20 folds only letters onto it: the
// other bytes that would alias ("-" <- CR, digits <- 0x10-0x19) are control bytes, which the
// callers' texts never hold or refuse anyway.
constexpr bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((s[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

}  // namespace text
