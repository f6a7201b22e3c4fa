#pragma once
// The router: GET routes registered at start-up, matched byte for byte against the routing path
// of each request, with "{name}" capturing one non-empty path segment. Requests that no route
// takes get the router's own 404 or 405 reply. Matching allocates nothing and uses no regex.

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace router {

class Router {
 public:
  // Registers `handler` for GET requests whose routing path matches `pattern`. Plain bytes of
  // the pattern match themselves; "{name}" matches a non-empty run of bytes up to the next "/"
  // or the end, and records it under `name`. Call only before serving starts; routes are tried
  // in registration order. A malformed pattern (an unclosed "{", an empty name, a capture not
  // ending a segment, more than http::kMaxRouteParams captures) is a programming error.
  void Get(std::string_view pattern, http::Handler handler);

  // Answers `request`: calls the handler of the first route whose pattern matches the whole
  // routing path and that is bound to the request's method, with the captures recorded in
  // `request.params`; gives 405 with an empty body for a method outside the nine of RFC 9110
  // and RFC 5789 (whatever the path) or a matched path without a handler for the method; gives
  // 404 with a short plain-text body otherwise.
  void Serve(http::ResponseWriter& writer, http::Request& request) const;

  // Returns a handler that calls Serve. The router must outlive it and be left unchanged.
  [[nodiscard]] http::Handler AsHandler() const;

 private:
  struct Piece {
    std::string text;  // bytes to match, or the capture's name
    bool capture = false;
  };
  struct Route {
    std::string_view method;
    std::vector<Piece> pieces;
    http::Handler handler;
  };

  // Reports whether `pieces` consume all of `path`, recording captures in `params`.
  static bool Match(const std::vector<Piece>& pieces, std::string_view path,
                    http::RouteParams& params);

  std::vector<Route> routes_;
};

// Returns the value that the matched route captured under `name` (the last such pair when there
// are several), or empty text when the request has none. The view is valid while the request's
// handler runs.
[[nodiscard]] std::string_view Param(const http::Request& request, std::string_view name);

}  // namespace router
