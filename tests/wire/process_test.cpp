// The engine as a process sees it: its log lines, the accept back-off, connections served at
// the same time, and a peer that vanishes in the middle of an answer.
#include <poll.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wire/answers.h"
#include "wire/child_server.h"
#include "wire/wire_client.h"
#include "wire/wire_fixture.h"

namespace wire {
namespace {

const char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(WireLog, SemicolonInTheQueryIsLoggedOnceHandled) {
  ChildServer child(TestHandler(std::make_shared<HandlerState>()));
  ASSERT_NE(child.port(), 0);
  Client client(child.port());
  ASSERT_TRUE(client.Send(Req("/hello?a=1&b=2") + Req("/hello?a=1;b=2") + Req("/hello;x")));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(MaskDate(client.ReadAnswer()), kHello);
  std::string last = client.ReadAnswer();  // a ";" in the path is no query
  EXPECT_EQ(last.substr(last.size() - 12), "GET /hello;x");
  child.ReadLogUntil("\n", 5000);
  std::string log = child.ReadLogUntil("a second line", 200);
  EXPECT_TRUE(std::regex_match(
      log, std::regex(std::string(kStamp) +
                      "http: URL query contains semicolon, which is no longer a supported "
                      "separator; parts of the query may be stripped when parsed\n")))
      << log;
}

// The start of the line that logs one step of the accept back-off, as a regular expression.
std::string BackOffLine() {
  return std::string(kStamp) + "http: Accept error: Too many open files; retrying in ";
}

// One whole doubling sequence of the back-off, from 5ms to 1s, as a regular expression.
std::string OneDoublingSequence() {
  std::string want;
  for (const char* delay :
       {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"}) {
    want += BackOffLine() + delay + "\n";
  }
  return want;
}

TEST(WireLog, AcceptBacksOffWhenOutOfDescriptors) {
  // Room for a few connections; the others wait in the backlog while accept fails. The first
  // connection is served before the others arrive, while descriptors are still free: sanitizer
  // runtimes open some of their own on first use, so the exact room is not counted on.
  ChildServer child(TestHandler(std::make_shared<HandlerState>()), 8);
  ASSERT_NE(child.port(), 0);
  std::vector<Client> clients;
  clients.emplace_back(child.port());
  ASSERT_TRUE(clients[0].Send(Req("/hello")));
  EXPECT_EQ(MaskDate(clients[0].ReadAnswer()), kHello);
  for (int i = 1; i < 12; ++i) clients.emplace_back(child.port());

  std::string log = child.ReadLogUntil("retrying in 1s\n", 5000);
  EXPECT_TRUE(std::regex_match(log, std::regex(OneDoublingSequence()))) << log;

  // A success resets the delay: free one descriptor, the next connection gets in, and the one
  // after it fails again from 5ms.
  clients[0].Close();
  std::size_t seen = log.size();
  log = child.ReadLogUntil("retrying in 5ms\n", 5000, seen).substr(seen);
  const std::string line = BackOffLine();
  EXPECT_TRUE(std::regex_search(log, std::regex("^(" + line + "1s\n)*" + line + "5ms\n"))) << log;
  ASSERT_TRUE(clients[1].Send(Req("/hello")));
  EXPECT_EQ(MaskDate(clients[1].ReadAnswer()), kHello);
}

TEST(WireLog, AcceptBackOffIsOneSequenceForAllLoops) {
  // Four loops, each with a listener of its own among which the kernel spreads the 40
  // connections, and far fewer descriptors than connections: every loop's accept fails, yet the
  // process logs one doubling sequence.
  ChildServer child(TestHandler(std::make_shared<HandlerState>()), 8, 4);
  ASSERT_NE(child.port(), 0);
  // Every loop serves a connection first, one at a time, while descriptors are free: sanitizer
  // runtimes open some of their own when a thread first does certain things, and one freed
  // again later would let an accept succeed and start the sequence over.
  for (int i = 0; i < 32; ++i) {
    Client warm(child.port());
    ASSERT_TRUE(warm.Send(Req("/hello", "Connection: close\r\n")));
    ASSERT_FALSE(warm.ReadAnswer().empty());
    EXPECT_TRUE(warm.PeerClosed());
  }
  // The server closes each warm connection once it reads the client's FIN; on a loaded machine
  // that can come after the back-off has begun, and the accept it allows would start the
  // sequence over.
  child.WaitForOpenFilesToSettle();
  std::vector<Client> clients;
  for (int i = 0; i < 40; ++i) clients.emplace_back(child.port());

  std::string log = child.ReadLogUntil("retrying in 1s\n", 5000);
  EXPECT_TRUE(std::regex_match(log, std::regex(OneDoublingSequence()))) << log;

  // Once the connections are gone, the service answers again.
  clients.clear();
  Client fresh(child.port());
  ASSERT_TRUE(fresh.Send(Req("/hello")));
  EXPECT_EQ(MaskDate(fresh.ReadAnswer()), kHello);
}

// Counts the back-off's lines in `log`.
std::size_t BackOffLines(std::string_view log) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find("; retrying in ", at)) != std::string_view::npos; ++at) {
    ++n;
  }
  return n;
}

TEST(WireLog, AcceptBackOffPacesEveryLoopWhileConnectionsChurn) {
  // At the descriptor limit with connections coming and going, a step pauses every loop's
  // accepting until its delay has passed, and only an accept after that resets the delay: so
  // the process writes at most one line per 5 ms, the shortest delay, however many loops
  // accept. The descriptors are filled with connections kept open (each answered, so
  // accepted), two of them are closed, and then a new connection comes every 2 ms for 3 s.
  ChildServer child(TestHandler(std::make_shared<HandlerState>()), 64, 8);
  ASSERT_NE(child.port(), 0);
  std::vector<Client> held;
  bool full = false;
  for (int i = 0; i < 100 && !full; ++i) {
    held.emplace_back(child.port());
    ASSERT_TRUE(held.back().Send(Req("/hello")));
    pollfd p{held.back().fd(), POLLIN, 0};
    full = ::poll(&p, 1, 500) != 1;  // left waiting in the backlog: the table is full
    if (!full) ASSERT_EQ(MaskDate(held.back().ReadAnswer()), kHello);
  }
  ASSERT_TRUE(full) << "the descriptor limit was never reached";
  held[0].Close();  // the one in the backlog takes one of the two descriptors
  held[1].Close();

  const std::size_t from = child.ReadLogNow().size();
  const auto start = std::chrono::steady_clock::now();
  int opened = 0;
  for (auto next = start; next - start < std::chrono::seconds(3) && opened < 1500;
       next += std::chrono::milliseconds(2)) {
    std::this_thread::sleep_until(next);
    Client c(child.port());
    if (c.Send(Req("/hello", "Connection: close\r\n"))) ++opened;
  }
  const std::string log = child.ReadLogNow().substr(from);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  const std::size_t lines = BackOffLines(log);
  EXPECT_GT(lines, 0u) << "the limit was not met while connections churned";
  // A step starts no sooner than the one before it ends, and its line is written before the
  // next can start; one more for a step that began before the window.
  EXPECT_LE(lines, static_cast<std::size_t>(ms / 5 + 2))
      << lines << " lines in " << ms << " ms, " << opened << " connections";
}

TEST(WireStart, SecondServerOnTheSamePortFails) {
  // As two instances of the service would: several worker loops each, the same user.
  http::Server s;
  s.address = "127.0.0.1:0";
  s.handler = TestHandler(std::make_shared<HandlerState>());
  s.workers = 3;
  auto [first, err] = http::Start(s);
  ASSERT_FALSE(err) << err.text;
  s.address = "127.0.0.1:" + std::to_string(first->Port());
  auto [second, err2] = http::Start(s);
  EXPECT_EQ(err2.text, "listen tcp " + s.address + ": bind: Address already in use");
  EXPECT_EQ(second, nullptr);
  Client client(first->Port());
  ASSERT_TRUE(client.Send(Req("/hello")));
  EXPECT_EQ(MaskDate(client.ReadAnswer()), kHello);
}

class WireConcurrency : public WireTest {};

TEST_F(WireConcurrency, TwoConnectionsAreServedAtTheSameTime) {
  // The first connection waits inside its handler until another one's handler has run. The
  // kernel spreads new connections over the worker loops, so several others are opened: any
  // one of them on the other loop releases the first.
  Client a(port_);
  ASSERT_TRUE(a.Send(Req("/wait")));
  std::vector<Client> others;
  for (int i = 0; i < 16; ++i) {
    others.emplace_back(port_);
    ASSERT_TRUE(others.back().Send(Req("/release")));
  }
  std::string answerA = a.ReadAnswer();
  EXPECT_EQ(answerA.substr(answerA.size() - 8), "released");
  for (Client& b : others) {
    std::string answerB = b.ReadAnswer();
    EXPECT_EQ(answerB.substr(answerB.size() - 2), "ok");
  }
}

TEST_F(WireConcurrency, ConnectionsInterleaveOnOneWorker) {
  StartServer(1);
  Client a(port_);
  Client b(port_);
  std::string ra = Req("/echo/a"), rb = Req("/echo/b");
  ASSERT_TRUE(a.Send(ra.substr(0, 10)));
  ASSERT_TRUE(b.Send(rb.substr(0, 10)));
  ASSERT_TRUE(b.Send(rb.substr(10)));
  std::string answerB = b.ReadAnswer();
  ASSERT_TRUE(a.Send(ra.substr(10)));
  std::string answerA = a.ReadAnswer();
  EXPECT_EQ(answerA.substr(answerA.size() - 11), "GET /echo/a");
  EXPECT_EQ(answerB.substr(answerB.size() - 11), "GET /echo/b");
}

TEST_F(WireConcurrency, PeerVanishingMidAnswerClosesOnlyItsConnection) {
  Client other(port_);
  for (int round = 0; round < 3; ++round) {
    Client gone(port_);
    ASSERT_TRUE(gone.Send(Req("/size/30000000") + Req("/hello")));
    char buf[1000];
    ASSERT_GT(::recv(gone.fd(), buf, sizeof buf, 0), 0);
    // A reset rather than a FIN: the server's next send fails at once.
    linger hard{1, 0};
    ::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    gone.Close();
    ASSERT_TRUE(other.Send(Req("/hello")));
    EXPECT_EQ(MaskDate(other.ReadAnswer()), kHello);
  }
  Client fresh(port_);
  ASSERT_TRUE(fresh.Send(Req("/hello")));
  EXPECT_EQ(MaskDate(fresh.ReadAnswer()), kHello);
}

TEST_F(WireConcurrency, ManyConnectionsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Client c(port_);
        if (!c.Send(Req("/hello") + Req("/size/3000", "Connection: close\r\n"))) return;
        if (MaskDate(c.ReadAnswer()) != kHello) return;
        std::string big = c.ReadAnswer();
        if (big.size() < 3000 || !c.PeerClosed()) return;
        good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8 * 50);
}

}  // namespace
}  // namespace wire
