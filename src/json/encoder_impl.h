#pragma once
// The walker behind json::Encode. Included from encoder.h only.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace json::detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept TextKind = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;
template <class T>
concept RecordKind = requires {
  T::kJsonFields;
};
template <class T>
concept ListKind = IsVector<T>::value;
// A map of text to text. KeyedKind stands apart: clang-format mangles a requires expression
// joined to more terms with &&.
template <class T>
concept KeyedKind = requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept MapKind =
    KeyedKind<T> && TextKind<typename T::key_type> && TextKind<typename T::mapped_type>;
template <class T>
concept ReferenceKind = IsSharedPtr<T>::value || std::is_pointer_v<T>;
template <class T>
concept OptionalKind = IsOptional<T>::value;

// A std::map whose comparator is the plain byte order already iterates in the order JSON
// members must take; any other map is sorted on the way out.
template <class T>
struct IsByteOrderedMap : std::false_type {};
template <class K, class V, class A>
struct IsByteOrderedMap<std::map<K, V, std::less<K>, A>> : std::true_type {};
template <class K, class V, class A>
struct IsByteOrderedMap<std::map<K, V, std::less<>, A>> : std::true_type {};

template <class T>
inline constexpr bool kNoKind = false;

// One address per record type, so that cycle detection tells a record from its first member.
template <class T>
inline constexpr char kTypeTag = 0;

enum class Failure { kNone, kCycle, kTooDeep };

// Writes past the end of `out` through a cursor, so that each of the encoder's many small pieces
// costs a bounds check and a memcpy rather than a call into std::string. `out` holds unused
// room beyond the cursor until Finish trims it.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), pos_(out.size()) {}

  // Makes room for `n` more bytes after the cursor.
  void Room(std::size_t n) {
    if (out_.size() - pos_ < n) Grow(n);
  }
  // Writes without checking: the caller made Room first.
  void PutRaw(char c) { out_.data()[pos_++] = c; }
  void PutRaw(const char* p, std::size_t n) {
    std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }
  void Put(char c) {
    Room(1);
    PutRaw(c);
  }
  void Put(const char* p, std::size_t n) {
    Room(n);
    PutRaw(p, n);
  }
  // Ends writing: `out` keeps what was written and loses the unused room.
  void Finish() { out_.resize(pos_); }

 private:
  void Grow(std::size_t n);  // out of line: the rare path

  std::string& out_;
  std::size_t pos_;  // where the next byte goes
};

// Writes `text` escaped as AppendString does, without the quotation marks.
void PutEscaped(Writer& w, std::string_view text);

// Writes `text` as a JSON string.
inline void PutString(Writer& w, std::string_view text) {
  w.Room(text.size() + 2);
  w.PutRaw('"');
  PutEscaped(w, text);
  w.Put('"');
}

// Builds the error for `failure`; out of line, it is not on the success path.
base::Error FailureError(Failure failure);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (TextKind<T> || ListKind<T> || MapKind<T>) {
    return v.empty();
  } else if constexpr (ReferenceKind<T>) {
    return v == nullptr;
  } else if constexpr (OptionalKind<T>) {
    return !v.has_value() || IsEmpty(*v);
  } else {
    return false;  // a nested record held by value is always written
  }
}

// An upper bound of the unescaped size, to reserve once. References are not followed, so it
// ends on cyclic records too; what they add is left to the string's growth.
template <class T>
std::size_t SizeHint(const T& v, int depth) {
  if (depth > kMaxDepth) return 0;
  if constexpr (TextKind<T>) {
    return v.size() + 2;
  } else if constexpr (ReferenceKind<T>) {
    return 4;
  } else if constexpr (OptionalKind<T>) {
    return v ? SizeHint(*v, depth) : 4;
  } else if constexpr (ListKind<T>) {
    std::size_t n = 2;
    for (const auto& e : v) n += SizeHint(e, depth + 1) + 1;
    return n;
  } else if constexpr (MapKind<T>) {
    std::size_t n = 2;
    for (const auto& [key, value] : v) n += key.size() + value.size() + 6;
    return n;
  } else if constexpr (RecordKind<T>) {
    return std::apply(
        [&](const auto&... f) {
          return (std::size_t{2} + ... + (f.kPrefixSize + SizeHint(v.*(f.member), depth + 1)));
        },
        T::kJsonFields);
  } else {
    return 0;
  }
}

class Walker {
 public:
  explicit Walker(Writer& out) : out_(out) {}

  Failure failure() const { return failure_; }

  template <class T>
  bool Value(const T& v) {
    if constexpr (TextKind<T>) {
      PutString(out_, v);
      return true;
    } else if constexpr (ReferenceKind<T>) {
      if (v == nullptr) return Null();
      using Target = std::remove_cv_t<std::remove_reference_t<decltype(*v)>>;
      const void* address = std::addressof(*v);
      for (int i = 0; i < depth_; ++i) {
        if (open_[i].address == address && open_[i].type == &kTypeTag<Target>) {
          failure_ = Failure::kCycle;
          return false;
        }
      }
      return Value(*v);
    } else if constexpr (OptionalKind<T>) {
      return v ? Value(*v) : Null();
    } else if constexpr (ListKind<T>) {
      if (!Enter(nullptr, nullptr)) return false;
      out_.Put('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out_.Put(',');
        first = false;
        if (!Value(e)) return false;
      }
      out_.Put(']');
      --depth_;
      return true;
    } else if constexpr (MapKind<T>) {
      if (!Enter(nullptr, nullptr)) return false;
      Map(v);
      --depth_;
      return true;
    } else if constexpr (RecordKind<T>) {
      if (!Enter(&v, &kTypeTag<T>)) return false;
      out_.Put('{');
      bool first = true;
      const bool ok =
          std::apply([&](const auto&... f) { return (Member(v.*(f.member), f, first) && ...); },
                     T::kJsonFields);
      if (!ok) return false;
      out_.Put('}');
      --depth_;
      return true;
    } else {
      static_assert(kNoKind<T>, "json: this field type has no JSON kind");
      return false;
    }
  }

 private:
  struct Open {
    const void* address;  // a record being written, or null for a list or map
    const char* type;     // kTypeTag of that record's type
  };

  bool Null() {
    out_.Put("null", 4);
    return true;
  }

  bool Enter(const void* address, const char* type) {
    if (depth_ == kMaxDepth) {
      failure_ = Failure::kTooDeep;
      return false;
    }
    open_[depth_++] = Open{address, type};
    return true;
  }

  template <class T, class F>
  bool Member(const T& value, const F& field, bool& first) {
    if (field.omitEmpty && IsEmpty(value)) return true;
    if (first) {
      out_.Put(field.prefix + 1, F::kPrefixSize - 1);
      first = false;
    } else {
      out_.Put(field.prefix, F::kPrefixSize);
    }
    return Value(value);
  }

  template <class M>
  void Map(const M& m) {
    out_.Put('{');
    bool first = true;
    auto entry = [&](std::string_view key, std::string_view value) {
      if (!first) out_.Put(',');
      first = false;
      PutString(out_, key);
      out_.Put(':');
      PutString(out_, value);
    };
    if constexpr (IsByteOrderedMap<M>::value) {
      for (const auto& [key, value] : m) entry(key, value);
    } else {
      // std::string_view's comparison is char_traits<char>::compare: unsigned bytes.
      std::vector<const typename M::value_type*> sorted;
      sorted.reserve(m.size());
      for (const auto& e : m) sorted.push_back(&e);
      std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->first) < std::string_view(b->first);
      });
      for (const auto* e : sorted) entry(e->first, e->second);
    }
    out_.Put('}');
  }

  Writer& out_;
  Open open_[kMaxDepth];  // what is being written, outermost first
  int depth_ = 0;
  Failure failure_ = Failure::kNone;
};

}  // namespace json::detail

namespace json {

template <class Record>
requires requires { Record::kJsonFields; }
base::Error Encode(const Record& record, std::string& out) {
  const std::size_t start = out.size();
  detail::Writer writer(out);
  writer.Room(detail::SizeHint(record, 0) + 16);  // one growth for the usual few escapes
  detail::Walker walker(writer);
  if (walker.Value(record)) {
    writer.Finish();
    return {};
  }
  out.resize(start);
  return detail::FailureError(walker.failure());
}

}  // namespace json
