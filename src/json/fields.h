#pragma once
// How a record says what it looks like in JSON: one constant `kJsonFields` inside the record
// lists its members in order, each with its key and whether it is left out when empty. The
// member's C++ type gives its kind (text, list, map, nested record, optional reference). This
// header is only the vocabulary; it encodes nothing and has no dependencies, so record headers
// can include it without pulling in the encoder.
//
//   struct Links {
//     std::string Rel;
//     std::string Type;
//     static constexpr auto kJsonFields = std::tuple{
//         json::Member("rel", &Links::Rel), json::OmitEmpty("type", &Links::Type)};
//   };

#include <cstddef>
#include <string_view>

namespace json {

// One member of a record: its key, the data member that holds it, and whether an empty value
// (empty text, empty or absent list or map, absent reference) is left out, key included.
// `prefix` holds `,"key":` so the encoder writes comma and key in one append.
template <class Record, class T, std::size_t N>
struct Field {
  T Record::*member;
  bool omitEmpty;
  char prefix[N + 3];

  static constexpr std::size_t kPrefixSize = N + 3;  // ',' '"' key '"' ':'
};

namespace detail {
// Not constexpr on purpose: reaching it during constant evaluation stops the build.
inline void KeyMustBePlain() {}

template <class Record, class T, std::size_t N>
constexpr Field<Record, T, N> MakeField(const char (&key)[N], T Record::*member, bool omitEmpty) {
  Field<Record, T, N> f{member, omitEmpty, {}};
  f.prefix[0] = ',';
  f.prefix[1] = '"';
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const char c = key[i];
    // Keys are written without escaping, so only characters that never need it are admitted:
    // plain letters, and '@' for JSON-LD keywords such as "@context".
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@')) KeyMustBePlain();
    f.prefix[2 + i] = c;
  }
  f.prefix[N + 1] = '"';
  f.prefix[N + 2] = ':';
  return f;
}
}  // namespace detail

// Describes a member that is always written, even when empty. `key` is a literal of ASCII
// letters and '@' (checked at compile time).
template <class Record, class T, std::size_t N>
constexpr Field<Record, T, N> Member(const char (&key)[N], T Record::*member) {
  return detail::MakeField(key, member, false);
}

// Describes a member that is left out when empty. A nested record held by value is never
// empty, so for it this is the same as Member.
template <class Record, class T, std::size_t N>
constexpr Field<Record, T, N> OmitEmpty(const char (&key)[N], T Record::*member) {
  return detail::MakeField(key, member, true);
}

}  // namespace json
