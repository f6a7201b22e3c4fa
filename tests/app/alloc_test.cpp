// A request for either document, or for a path the router does not know, allocates nothing once
// the per-thread buffers have their room: parsing the head, routing, the handler and composing
// the answer, the way a worker loop runs them. What waits with a connection comes in blocks that
// glibc's per-thread cache does not keep. Counted by the replacement global operator new this
// test program links (support/count_allocations.h).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/routes.h"
#include "finger/webfinger.h"
#include "http/codec/byte_buffer.h"
#include "http/codec/date.h"
#include "http/codec/parser.h"
#include "http/codec/response_writer.h"
#include "http/connection.h"
#include "http/handoff.h"
#include "profile/profile.h"
#include "router/router.h"
#include "support/count_allocations.h"

namespace {

// What a worker loop keeps for all its requests.
struct Loop {
  finger::Webfinger wf;
  profile::ProfileProvider pp;
  router::Router router;
  http::ByteBuffer out;
  http::DateCache date;
  http::EngineResponseWriter writer{out, date};
  http::RequestHead head;
  std::vector<http::Header> headers;
  std::string scratch;

  // The account alice@`domain`, its URLs on `webDomain` when that is set.
  explicit Loop(std::string domain = "social.example", std::string webDomain = {})
      : wf(finger::NewWebfinger("alice", domain, webDomain)),
        pp(profile::NewProfileProvider(webDomain.empty() ? domain : webDomain)) {
    app::AddRoutes(router, wf, pp);
  }

  // Answers one request head into `out`; false when it does not parse.
  bool Serve(std::string_view raw) {
    if (http::ParseRequestHead(raw, 0, head, headers).status != http::ParseStatus::kComplete) {
      return false;
    }
    writer.Begin(http::AnswerContextFor(head, false));
    http::Request request;
    http::FillRequest(head, headers, request);
    request.pathScratch = &scratch;
    router.Serve(writer, request);
    (void)writer.Finish(http::Closing::kAsRequested);
    return true;
  }
};

TEST(Allocation, BothDocumentsAllocateNothing) {
  // A document over 2048 bytes, the chunked answer, and within the per-thread buffer that is
  // kept for reuse (app::kKeptBufferBytes): a larger one is made and given back by design.
  const std::string longName(250, 'u');
  const struct {
    std::string request;
    std::string_view statusLine;
  } kCases[] = {
      {"GET /.well-known/webfinger?resource=acct%3AAlice%40social.example HTTP/1.1\r\n"
       "Host: social.example\r\nUser-Agent: t\r\nAccept: */*\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"GET /users/alice HTTP/1.1\r\nHost: social.example\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /users/caf%C3%A9%3C%FF HTTP/1.1\r\nHost: social.example\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"GET /users/" + longName + " HTTP/1.1\r\nHost: social.example\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /.well-known/webfinger?resource=acct:bob@social.example HTTP/1.0\r\n"
       "Connection: keep-alive\r\n\r\n",
       "HTTP/1.0 404 Not Found"},
      {"GET /users/alice HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      // The router's own answer, with header lines of its own to sort.
      {"GET /nothing HTTP/1.1\r\nHost: social.example\r\n\r\n", "HTTP/1.1 404 Not Found"},
  };
  Loop loop;
  for (const auto& c : kCases) {  // the buffers reach their size, and the answers are right
    SCOPED_TRACE(c.request.substr(0, 40));
    loop.out.Clear();
    ASSERT_TRUE(loop.Serve(c.request));
    EXPECT_TRUE(loop.out.view().starts_with(c.statusLine)) << loop.out.view().substr(0, 40);
  }

  loop.out.Clear();
  ASSERT_TRUE(loop.Serve(kCases[3].request));
  EXPECT_NE(loop.out.view().find("Transfer-Encoding: chunked\r\n"), std::string_view::npos)
      << "the long name's document is not the chunked answer";

  const long before = testsupport::AllocationCount();
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : kCases) {
      loop.out.Clear();
      (void)loop.Serve(c.request);
    }
  }
  EXPECT_EQ(testsupport::AllocationCount(), before);
}

// The handle on another host adds two names to the lookup, the actor's URL among them, and no
// allocation.
TEST(Allocation, HandleOnAnotherHostAllocatesNothing) {
  const std::string_view kRequests[] = {
      "GET /.well-known/webfinger?resource=acct%3Aalice%40example.org HTTP/1.1\r\nHost: "
      "social.example.org\r\n\r\n",
      "GET /.well-known/webfinger?resource=acct%3Aalice%40social.example.org HTTP/1.1\r\nHost: "
      "social.example.org\r\n\r\n",
      "GET /.well-known/webfinger?resource=https%3A%2F%2Fsocial.example.org%2Fusers%2Falice "
      "HTTP/1.1\r\nHost: social.example.org\r\n\r\n",
      "GET /.well-known/webfinger?resource=https%3A%2F%2Fsocial.example.org%2Fusers%2Fbob "
      "HTTP/1.1\r\nHost: social.example.org\r\n\r\n",
  };
  Loop loop("example.org", "social.example.org");
  for (std::string_view request : kRequests) {
    loop.out.Clear();
    ASSERT_TRUE(loop.Serve(request));
    EXPECT_EQ(loop.out.view().starts_with("HTTP/1.1 200 OK"), request.find("bob") == request.npos);
  }
  const long before = testsupport::AllocationCount();
  for (int round = 0; round < 3; ++round) {
    for (std::string_view request : kRequests) {
      loop.out.Clear();
      (void)loop.Serve(request);
    }
  }
  EXPECT_EQ(testsupport::AllocationCount(), before);
}

// A connection's state and an answer held for a request body live while the connection waits,
// on the worker thread that made them, and are freed there: a block of a size glibc caches per
// thread would stay cached, pinning its page, after a burst of slow connections.
TEST(Allocation, WhatWaitsWithAConnectionIsAboveThePerThreadCache) {
  http::ByteBuffer out;
  http::DateCache date;
  http::EngineResponseWriter writer(out, date);
  http::AnswerContext pending;
  pending.bodyPending = true;
  auto answer = [&] {
    writer.Begin(pending);
    writer.AddHeader("X-B", "2");
    writer.AddHeader("X-A", "1");
    writer.SetMediaType("application/activity+json");
    (void)writer.Write("a body that waits");
  };
  answer();  // the writer's own storage reaches its size
  http::HeldAnswer first;
  writer.Hold(first);

  const long before = testsupport::SmallAllocationCount();
  for (int i = 0; i < 3; ++i) {
    auto state = std::make_unique<http::ConnState>();
    answer();
    state->held = std::make_unique<http::HeldAnswer>();
    writer.Hold(*state->held);
    out.Clear();
    (void)http::EngineResponseWriter::FinishHeld(*state->held, http::Closing::kAsRequested, date,
                                                 out);
    EXPECT_NE(out.view().find("X-A: 1\r\nX-B: 2\r\n"), std::string_view::npos);
  }
  EXPECT_EQ(testsupport::SmallAllocationCount(), before);
}

}  // namespace
