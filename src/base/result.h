#pragma once
// The result-and-error pair every module returns. Nothing in this project throws: an operation
// that can fail hands back its value together with an Error, and the caller branches on the code.

#include <string>
#include <utility>

namespace base {

enum class ErrorCode {
  kNone = 0,
  kNotFound,  // a lookup found nothing
  kEncoding,  // a record could not be encoded
  kSystem,    // a system call failed; the text carries strerror
  kInvalid,   // an argument or input was not acceptable
  kClosed,    // the peer or the connection is gone
};

// An error value: a code to branch on and a text for the log. The text never reaches a client.
// [[nodiscard]] like Result: a returned error is handled or passed on, never dropped unseen.
struct [[nodiscard]] Error {
  ErrorCode code = ErrorCode::kNone;
  std::string text;

  explicit operator bool() const { return code != ErrorCode::kNone; }
};

// Builds an error with code `code` and log text `text`.
inline Error MakeError(ErrorCode code, std::string text) { return Error{code, std::move(text)}; }

// A value together with the error of the operation that made it. `value` is meaningful only
// when `error` is empty.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
};

}  // namespace base
