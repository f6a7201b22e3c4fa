#pragma once
// Formatted text with "%s" placeholders, each replaced by the next argument unchanged.

#include <initializer_list>
#include <string>
#include <string_view>

namespace text {

// Returns `format` with each "%s" replaced, in order, by the next of `args`, inserted as is.
// A "%s" without an argument left stays as it is; arguments left over are ignored.
[[nodiscard]] std::string Format(std::string_view format,
                                 std::initializer_list<std::string_view> args);

}  // namespace text
