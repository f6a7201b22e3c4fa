#pragma once
// What a handler sees of one parsed request: views into the connection's read buffer, valid
// only while the handler runs. The HTTP engine fills it; the router adds the routing record.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace http {

// One header line as received: name and value are views, the value without surrounding
// white space.
struct Header {
  std::string_view name;
  std::string_view value;
};

// One value a route captured from the path, under the name its pattern gave it.
struct RouteParam {
  std::string_view name;
  std::string_view value;
};

// The routing record: the pairs the matched route captured, in capture order. It holds views
// into the request (or into `pathScratch`), so it is valid while the handler runs.
inline constexpr std::size_t kMaxRouteParams = 8;
struct RouteParams {
  RouteParam pairs[kMaxRouteParams];
  std::size_t count = 0;
};

struct Request {
  std::string_view method;    // the method token, case as sent
  std::string_view target;    // the request target exactly as sent
  std::string_view path;      // origin-form: up to the first "?"; absolute-form: the path after
                              // the authority (maybe empty); "*"; authority-form: empty
  std::string_view rawQuery;  // after the first "?" ("#" and all), empty when there is none
  int versionMinor = 1;       // 0 for HTTP/1.0, 1 for HTTP/1.1 and above
  std::span<const Header> headers;

  // Filled by the router for the matched route; cleared for each request.
  RouteParams params;
  // Storage the router may decode the path into. Owned by the worker and reused across
  // requests, so its capacity survives and steady-state routing allocates nothing.
  std::string* pathScratch = nullptr;
};

}  // namespace http
