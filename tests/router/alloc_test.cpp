// Dispatch allocates nothing once the path scratch has capacity: the routing path, the method
// check, matching, the captures and the router's own replies. Counted by the replacement global
// operator new this test program links (support/count_allocations.h).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "router/router.h"
#include "support/count_allocations.h"
#include "support/recorder.h"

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

  const long before = testsupport::AllocationCount();
  for (int i = 0; i < 3; ++i) {
    r.Serve(w, profile.request);
    r.Serve(w, webfinger.request);
    r.Serve(w, refused.request);
    r.Serve(w, missing.request);
  }
  EXPECT_EQ(testsupport::AllocationCount(), before);
  EXPECT_EQ(seen, "caf\xC3\xA9 au lait");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.bodyBytes, 3 * 19u);
}

}  // namespace
