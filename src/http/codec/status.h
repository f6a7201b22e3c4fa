#pragma once
// Reason phrases for status lines (RFC 9110 section 15, plus RFC 6585's 428, 429, 431, 511).

#include <cstddef>
#include <string_view>

namespace http {

// Returns the standard reason phrase for `code`, or empty text for a code without one (the
// status line then ends right after the code and its space, as RFC 9112 section 4 allows).
std::string_view ReasonPhrase(int code);

// The length of the longest phrase ReasonPhrase returns ("Network Authentication Required"),
// for reserving room for a status line.
inline constexpr std::size_t kLongestReasonPhrase = 31;

}  // namespace http
