#pragma once
// An in-memory response writer for handler and router tests: records what a handler asked of
// the writer, with the engine's rules for status (first SetStatus before any Write counts; a
// first Write sets 200), and counts the calls so a test can check "one status, one write".
// Also a request builder that splits a target the way the engine does.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/request.h"
#include "http/response.h"

namespace testsupport {

class Recorder final : public http::ResponseWriter {
 public:
  int status = 0;                                            // 0 while unset
  std::vector<std::pair<std::string, std::string>> headers;  // AddHeader calls, in call order
  std::string mediaType;
  std::string body;
  int statusCalls = 0;
  int writeCalls = 0;
  int mediaTypeCalls = 0;
  bool headerAfterWrite = false;  // AddHeader or SetMediaType came after a Write

  void SetStatus(int code) override {
    ++statusCalls;
    if (status == 0 && writeCalls == 0) status = code;
  }
  base::Result<std::size_t> Write(std::string_view bytes) override {
    ++writeCalls;
    if (status == 0) status = 200;
    body.append(bytes);
    return {bytes.size(), {}};
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (writeCalls > 0) headerAfterWrite = true;
    headers.emplace_back(name, value);
  }
  void SetMediaType(std::string_view type) override {
    if (writeCalls > 0) headerAfterWrite = true;
    ++mediaTypeCalls;
    mediaType = type;
  }
};

// A request for `method` and origin-form `target`, owning its bytes and its path scratch.
struct TestRequest {
  std::string method;
  std::string target;
  std::string scratch;
  http::Request request;

  TestRequest(std::string_view m, std::string_view t) : method(m), target(t) {
    std::string_view view = target;
    std::size_t q = view.find('?');
    request.method = method;
    request.target = view;
    request.path = view.substr(0, q);
    request.rawQuery = q == std::string_view::npos ? std::string_view() : view.substr(q + 1);
    request.pathScratch = &scratch;
  }
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;
};

}  // namespace testsupport
