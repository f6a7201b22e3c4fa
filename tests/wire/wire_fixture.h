#pragma once
// A server on 127.0.0.1 port 0 with a test handler chosen by path:
//   /hello            writes "hello"
//   /size/N           writes N bytes in one write (Body(N))
//   /writes/A,B,...   writes A bytes, then B bytes, ...
//   /status/N         sets status N and writes nothing
//   /notfound         answers like the router's not-found reply (two own header lines)
//   /type             names the media type application/jrd+json and writes {"a":1}
//   /wait, /release   /wait spins until a /release request has run (or 5 s pass)
//   anything else     writes the method, a space and the target
// It counts the requests that reached it.

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"

namespace wire {

inline std::string Body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

struct HandlerState {
  std::atomic<int> calls{0};
  std::atomic<bool> released{false};
};

inline std::size_t Number(std::string_view s) {
  std::size_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

inline http::Handler TestHandler(std::shared_ptr<HandlerState> state) {
  return [state](http::ResponseWriter& w, http::Request& r) {
    state->calls.fetch_add(1);
    std::string_view p = r.path;
    if (p == "/hello") {
      (void)w.Write("hello");
    } else if (p.starts_with("/size/")) {
      (void)w.Write(Body(Number(p.substr(6))));
    } else if (p.starts_with("/writes/")) {
      std::string_view list = p.substr(8);
      while (!list.empty()) {
        std::size_t comma = list.find(',');
        (void)w.Write(Body(Number(list.substr(0, comma))));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else if (p.starts_with("/status/")) {
      w.SetStatus(static_cast<int>(Number(p.substr(8))));
    } else if (p == "/notfound") {
      w.AddHeader("X-Content-Type-Options", "nosniff");
      w.AddHeader("Content-Type", "text/plain; charset=utf-8");
      w.SetStatus(404);
      (void)w.Write("404 page not found\n");
    } else if (p == "/type") {
      w.SetMediaType("application/jrd+json");
      (void)w.Write("{\"a\":1}");
    } else if (p == "/wait") {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!state->released.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      (void)w.Write(state->released.load() ? "released" : "timed out");
    } else if (p == "/release") {
      state->released.store(true);
      (void)w.Write("ok");
    } else {
      std::string echo(r.method);
      echo += ' ';
      echo += r.target;
      (void)w.Write(echo);
    }
  };
}

// A request: "<method> <target> HTTP/1.<minor>", a Host line, `extra` lines, the empty line.
inline std::string Req(std::string_view target, std::string_view extra = "",
                       std::string_view method = "GET", int minor = 1) {
  std::string s(method);
  s += ' ';
  s += target;
  s += minor == 0 ? " HTTP/1.0\r\nHost: t\r\n" : " HTTP/1.1\r\nHost: t\r\n";
  s += extra;
  s += "\r\n";
  return s;
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(2); }

  void StartServer(unsigned workers) {
    server_.reset();
    state_ = std::make_shared<HandlerState>();
    http::Server s;
    s.address = "127.0.0.1:0";
    s.handler = TestHandler(state_);
    s.workers = workers;
    auto [server, err] = http::Start(s);
    ASSERT_FALSE(err) << err.text;
    server_ = std::move(server);
    port_ = server_->Port();
  }

  std::unique_ptr<http::RunningServer> server_;
  std::shared_ptr<HandlerState> state_;
  std::uint16_t port_ = 0;
};

}  // namespace wire
