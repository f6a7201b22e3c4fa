/*
 * Registration cuts each pattern into literal and capture pieces; serving turns the request path
 * into its routing path and tries the routes in order against it. A handler runs once its pieces
 * consume the whole path and its method fits. Every attempt refills request.params, so Param reads
 * the captures of the route whose handler is running. Serve reads the route list without a lock,
 * so registration must be over by then.
 */
#include "router/router.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "text/percent.h"

namespace router {
namespace {

// The methods of RFC 9110 section 9 and PATCH (RFC 5789), compared case-sensitively: anything
// else, a lower-case "get" or the HTTP/2 preface's "PRI" among them, is refused on every path.
// GET first: nearly every request is one.
constexpr std::array<std::string_view, 9> kKnownMethods = {
    "GET", "HEAD", "CONNECT", "DELETE", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

bool KnownMethod(std::string_view method) {
  for (std::string_view m : kKnownMethods) {
    if (m == method) return true;
  }
  return false;
}

void MethodNotAllowed(http::ResponseWriter& w) { w.SetStatus(405); }

void NotFound(http::ResponseWriter& w) {
  w.AddHeader("Content-Type", "text/plain; charset=utf-8");
  w.AddHeader("X-Content-Type-Options", "nosniff");
  w.SetStatus(404);
  (void)w.Write("404 page not found\n");
}

}  // namespace

void Router::Get(std::string_view pattern, http::Handler handler) {
  Route route{"GET", {}, std::move(handler)};
  std::size_t captures = 0;
  std::size_t i = 0;
  while (i < pattern.size()) {
    std::size_t open = pattern.find('{', i);
    // For "/users/{user}" the brace is found at 7: the literal "/users/" is stored, i becomes 7,
    // and the next round takes the capture. With no brace left, find gives npos, which also
    // differs from i, so the remainder becomes one literal.
    if (open != i) {
      std::size_t end = open == std::string_view::npos ? pattern.size() : open;
      route.pieces.push_back({std::string(pattern.substr(i, end - i)), false});
      i = end;
      continue;
    }
    std::size_t close = pattern.find('}', open);
    // A capture must stand for a whole segment, since it stops at the next "/".
    if (close == std::string_view::npos || close == open + 1 ||
        (close + 1 < pattern.size() && pattern[close + 1] != '/') ||
        ++captures > http::kMaxRouteParams) {
      // Unlike an assert, this stops the program in every build type. Exactly kMaxRouteParams
      // captures still pass.
      std::abort();
    }
    route.pieces.push_back({std::string(pattern.substr(open + 1, close - open - 1)), true});
    i = close + 1;
  }
  routes_.push_back(std::move(route));
}

bool Router::Match(const std::vector<Piece>& pieces, std::string_view path,
                   http::RouteParams& params) {
  params.count = 0;
  std::size_t pos = 0;
  for (const Piece& piece : pieces) {
    std::string_view rest = path.substr(pos);
    if (!piece.capture) {
      if (!rest.starts_with(piece.text)) return false;
      pos += piece.text.size();
      continue;
    }
    std::size_t len = rest.find('/');
    if (len == std::string_view::npos) len = rest.size();
    // "/users/" does not match "/users/{user}".
    if (len == 0) return false;
    // Both halves are views, into the route's piece and into the path text. The index stays below
    // kMaxRouteParams because Get refuses longer patterns.
    params.pairs[params.count++] = {piece.text, rest.substr(0, len)};
    pos += len;
  }
  // A leftover means no match: "/users/alice/x" stops at 12 of 14 bytes.
  return pos == path.size();
}

void Router::Serve(http::ResponseWriter& writer, http::Request& request) const {
  request.params.count = 0;
  if (!KnownMethod(request.method)) return MethodNotAllowed(writer);

  // Tests and callers outside the engine may bring no scratch of their own.
  thread_local std::string fallbackScratch;
  // Captures may point into this buffer while the handler runs, so threads must not share it.
  std::string& scratch = request.pathScratch ? *request.pathScratch : fallbackScratch;
  std::string_view path = text::RoutingPath(request.path, scratch);

  bool pathMatched = false;
  for (const Route& route : routes_) {
    if (!Match(route.pieces, path, request.params)) continue;
    if (route.method == request.method) return route.handler(writer, request);
    // Keep looking, since a later route may fit both path and method.
    pathMatched = true;
  }
  // A failed or wrong-method attempt can leave captures behind.
  request.params.count = 0;
  if (pathMatched) return MethodNotAllowed(writer);
  NotFound(writer);
}

http::Handler Router::AsHandler() const {
  return [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); };
}

std::string_view Param(const http::Request& request, std::string_view name) {
  // Walking backwards finds the last pair first: "/{a}/{a}" on "/x/y" gives "y".
  for (std::size_t i = request.params.count; i > 0; --i) {
    const http::RouteParam& p = request.params.pairs[i - 1];
    if (p.name == name) return p.value;
  }
  return {};
}

}  // namespace router
