#pragma once
// A response writer that keeps nothing, so a benchmark of a handler or of the router measures
// their work and not a recorder's copies.

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "http/response.h"

namespace microbench {

class NullWriter final : public http::ResponseWriter {
 public:
  int status = 0;
  std::size_t bodyBytes = 0;

  void SetStatus(int code) override {
    if (status == 0 && bodyBytes == 0) status = code;
  }
  base::Result<std::size_t> Write(std::string_view bytes) override {
    if (status == 0) status = 200;
    bodyBytes += bytes.size();
    return {bytes.size(), {}};
  }
  void AddHeader(std::string_view, std::string_view) override {}
  void SetMediaType(std::string_view) override {}
};

}  // namespace microbench
