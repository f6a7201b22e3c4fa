#pragma once
// Reason phrases for status lines (RFC 9110 section 15, plus RFC 6585's 428, 429, 431, 511).

#include <string_view>

namespace http {

// Returns the standard reason phrase for `code`, or empty text for a code without one (the
// status line then ends right after the code and its space, as RFC 9112 section 4 allows).
std::string_view ReasonPhrase(int code);

}  // namespace http
