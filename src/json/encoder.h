#pragma once
// The JSON encoder: turns records described by json/fields.h into compact JSON (no white space,
// no final line feed), and escapes text HTML-safe. It does not parse JSON, and it writes no
// numbers, booleans or values of open type: records hold only texts, lists, text-to-text maps,
// nested records and optional references.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/fields.h"

namespace json {

// Records, lists and maps nested deeper than this make Encode fail.
inline constexpr int kMaxDepth = 32;

// Appends `text` to `out` as a JSON string, quotation marks included. Escapes `"` `\` as \" \\,
// line feed, carriage return and tab as \n \r \t, other bytes below 0x20 as \u00xx (lowercase
// hex), `<` `>` `&` as \u003c \u003e \u0026, and U+2028 and U+2029 as \u2028 \u2029. Each byte
// that does not start a well-formed UTF-8 sequence (stray, cut off, overlong, surrogate, above
// U+10FFFF) becomes \ufffd on its own; everything else is copied unchanged. Cannot fail.
void AppendString(std::string_view text, std::string& out);

// Appends what AppendString writes between the quotation marks, and nothing else. No
// well-formed UTF-8 sequence holds an ASCII byte, so a text cut next to one escapes piece by
// piece to the same bytes as whole. Cannot fail.
void AppendEscaped(std::string_view text, std::string& out);

// Returns the length of the run of ASCII bytes at the front of `text` that escaping copies
// unchanged (no control byte, quotation mark, backslash, < > &): all of `text` when it is
// such ASCII, so that it needs no escaping at all.
[[nodiscard]] std::size_t PlainPrefix(std::string_view text);

// Appends the JSON object for `record` to `out`: its fields in the order of `kJsonFields`,
// skipping those marked OmitEmpty that are empty; map members in byte order of their keys.
// Returns an empty error on success. Fails with ErrorCode::kEncoding, leaving `out` as it was,
// when a reference leads back to a record that is being written (a cycle) or when nesting
// exceeds kMaxDepth. Keeps nothing after it returns.
template <class Record>
requires requires { Record::kJsonFields; }
base::Error Encode(const Record& record, std::string& out);

}  // namespace json

#include "json/encoder_impl.h"
