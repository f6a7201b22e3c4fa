// Dispatch allocates nothing once the path scratch has capacity: the routing path, the method
// check, matching, the captures and the router's own replies. Counted by replacing the global
// operator new in this test program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "router/router.h"
#include "support/recorder.h"

namespace {
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  std::abort();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Keeps only what needs no memory of its own (the recorder copies header texts).
class CountingWriter final : public http::ResponseWriter {
 public:
  int status = 0;
  std::size_t bodyBytes = 0;
  void SetStatus(int code) override { status = code; }
  base::Result<std::size_t> Write(std::string_view bytes) override {
    bodyBytes += bytes.size();
    return {bytes.size(), {}};
  }
  void AddHeader(std::string_view, std::string_view) override {}
  void SetMediaType(std::string_view) override {}
};

TEST(Allocation, DispatchAllocatesNothing) {
  router::Router r;
  std::string_view seen;
  r.Get("/.well-known/webfinger", [](http::ResponseWriter&, http::Request&) {});
  r.Get("/users/{user}",
        [&](http::ResponseWriter&, http::Request& q) { seen = router::Param(q, "user"); });

  // Requests built beforehand, each with room in its path scratch.
  testsupport::TestRequest profile("GET", "/users/caf%C3%A9%20au%20lait?x=1");
  testsupport::TestRequest webfinger("GET", "/.well-known/webfinger?resource=acct:a@b");
  testsupport::TestRequest missing("POST", "/users/alice/inbox");
  testsupport::TestRequest refused("HEAD", "/users/alice");
  for (auto* t : {&profile, &webfinger, &missing, &refused}) t->scratch.reserve(64);
  CountingWriter w;

  const long before = allocations;
  for (int i = 0; i < 3; ++i) {
    r.Serve(w, profile.request);
    r.Serve(w, webfinger.request);
    r.Serve(w, refused.request);
    r.Serve(w, missing.request);
  }
  EXPECT_EQ(allocations, before);
  EXPECT_EQ(seen, "caf\xC3\xA9 au lait");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.bodyBytes, 3 * 19u);
}

}  // namespace
