#pragma once
// The error values and log texts of failed system calls, for the engine's parts that make them
// (listeners, worker loops). Never on the request path: only when a call has failed.

#include <cstring>
#include <string>

#include "base/result.h"

namespace http {

// Returns the system's text for the errno value `error`.
inline std::string ErrnoText(int error) {
  char text[128];
  return ::strerror_r(error, text, sizeof text);  // the GNU form: returns the text to use
}

// Returns a kSystem error whose text is `what`, ": " and the text of `error`.
inline base::Error SystemError(const std::string& what, int error) {
  return base::MakeError(base::ErrorCode::kSystem, what + ": " + ErrnoText(error));
}

}  // namespace http
