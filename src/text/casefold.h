#pragma once
// Comparison of texts under Unicode simple case folding (status C and S of Unicode 13.0's
// CaseFolding.txt), from a generated table. No full folding, no normalisation.

#include <string_view>

namespace text {

// Returns the simple case folding of `c`, or `c` itself when it has none.
[[nodiscard]] char32_t SimpleFold(char32_t c);

// Reports whether `a` and `b` hold the same number of code points and each pair is equal or
// has equal simple foldings. Both are read as UTF-8; each byte that starts no well-formed
// sequence counts as U+FFFD.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

}  // namespace text
