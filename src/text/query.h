#pragma once
// The URL query parser: pairs split at "&", a pair holding ";" dropped whole, the first "="
// splitting name from value, "%XX" and "+" decoded, a pair with a bad escape dropped.

#include <string>
#include <string_view>

namespace text {

// Finds the first kept pair of `rawQuery` whose decoded name equals `name` byte for byte and
// puts its decoded value in `value`. Returns false (value cleared) when there is none. Empty
// pairs are skipped; a pair with ";" anywhere (tested before decoding) or with a "%" not
// followed by two hex digits, in its name or value, is dropped. No UTF-8 validation.
[[nodiscard]] bool FirstQueryValue(std::string_view rawQuery, std::string_view name,
                                   std::string& value);

}  // namespace text
