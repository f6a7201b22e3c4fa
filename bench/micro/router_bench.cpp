// Routing: the router choosing between the service's two routes, and its own 404, with handlers
// that do nothing; then the same requests through the service's real route table (router,
// handlers, lookups and documents), which is what a request costs above the engine.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "app/routes.h"
#include "finger/webfinger.h"
#include "http/request.h"
#include "http/response.h"
#include "profile/profile.h"
#include "router/router.h"

#include "fixed.h"
#include "null_writer.h"

namespace {

const router::Router& BareRouter() {
  static const router::Router r = [] {
    router::Router made;
    made.Get(app::kWebFingerPath,
             [](http::ResponseWriter& w, http::Request&) { w.SetStatus(200); });
    made.Get(app::kProfilePattern, [](http::ResponseWriter& w, http::Request& q) {
      benchmark::DoNotOptimize(router::Param(q, "user").data());
      w.SetStatus(200);
    });
    return made;
  }();
  return r;
}

const router::Router& ServiceRouter() {
  static const finger::Webfinger wf = finger::NewWebfinger("alice", "localhost:8008");
  static const profile::ProfileProvider pp = profile::NewProfileProvider("localhost:8008");
  static const router::Router r = [] {
    router::Router made;
    app::AddRoutes(made, wf, pp);
    return made;
  }();
  return r;
}

// The account's handle on one host, the service on another: the lookup has two more names.
const router::Router& SplitRouter() {
  static const finger::Webfinger wf =
      finger::NewWebfinger("alice", "example.org", "social.example.org");
  static const profile::ProfileProvider pp = profile::NewProfileProvider("social.example.org");
  static const router::Router r = [] {
    router::Router made;
    app::AddRoutes(made, wf, pp);
    return made;
  }();
  return r;
}

// Serves `target` (origin-form) as a GET; the request is built once, as the engine fills one
// per request from its parse, and only the routing record is reset between calls.
void Serve(benchmark::State& state, const router::Router& r, std::string_view target,
           int wantStatus) {
  std::string scratch;
  http::Request request;
  request.method = "GET";
  request.target = target;
  const std::size_t q = target.find('?');
  request.path = target.substr(0, q);
  request.rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  request.pathScratch = &scratch;
  int status = 0;
  for (auto _ : state) {
    microbench::NullWriter w;
    request.params.count = 0;
    r.Serve(w, request);
    status = w.status;
    benchmark::DoNotOptimize(w.bodyBytes);
  }
  if (status != wantStatus) state.SkipWithError("unexpected status");
}

constexpr std::string_view kWebFinger = "/.well-known/webfinger?resource=acct:alice@localhost:8008";
constexpr std::string_view kActor = "/users/alice";
constexpr std::string_view kNowhere = "/users/alice/outbox";

void BM_RouteWebFinger(benchmark::State& s) { Serve(s, BareRouter(), kWebFinger, 200); }
void BM_RouteActor(benchmark::State& s) { Serve(s, BareRouter(), kActor, 200); }
void BM_RouteNotFound(benchmark::State& s) { Serve(s, BareRouter(), kNowhere, 404); }
void BM_ServeWebFinger(benchmark::State& s) { Serve(s, ServiceRouter(), kWebFinger, 200); }
void BM_ServeActor(benchmark::State& s) { Serve(s, ServiceRouter(), kActor, 200); }
void BM_ServeWebFingerMiss(benchmark::State& s) {
  Serve(s, ServiceRouter(), "/.well-known/webfinger?resource=acct:bob@localhost:8008", 404);
}
void BM_ServeSplitHandle(benchmark::State& s) {
  Serve(s, SplitRouter(), "/.well-known/webfinger?resource=acct:alice@example.org", 200);
}
void BM_ServeSplitWebName(benchmark::State& s) {
  Serve(s, SplitRouter(), "/.well-known/webfinger?resource=acct:alice@social.example.org", 200);
}
void BM_ServeSplitActorURL(benchmark::State& s) {
  Serve(s, SplitRouter(),
        "/.well-known/webfinger?resource=https%3A%2F%2Fsocial.example.org%2Fusers%2Falice", 200);
}
void BM_ServeSplitMiss(benchmark::State& s) {
  Serve(s, SplitRouter(), "/.well-known/webfinger?resource=acct:bob@social.example.org", 404);
}

}  // namespace

MICRO_BENCHMARK(BM_RouteWebFinger, 5'000'000);
MICRO_BENCHMARK(BM_RouteActor, 5'000'000);
MICRO_BENCHMARK(BM_RouteNotFound, 5'000'000);
MICRO_BENCHMARK(BM_ServeWebFinger, 1'000'000);
MICRO_BENCHMARK(BM_ServeActor, 1'000'000);
MICRO_BENCHMARK(BM_ServeWebFingerMiss, 1'000'000);
MICRO_BENCHMARK(BM_ServeSplitHandle, 1'000'000);
MICRO_BENCHMARK(BM_ServeSplitWebName, 1'000'000);
MICRO_BENCHMARK(BM_ServeSplitActorURL, 1'000'000);
MICRO_BENCHMARK(BM_ServeSplitMiss, 1'000'000);
