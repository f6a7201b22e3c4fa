// The ceiling bench/service_vs_nginx.sh measures the service against: what an epoll server costs
// on this machine at the least. It parses nothing and builds nothing. Each of THREADS threads has
// an epoll loop and an SO_REUSEPORT listener of its own on 127.0.0.1:PORT; a loop counts request
// heads (up to their blank line) and answers each with one of four complete answers made at
// start-up: the descriptor or the actor document (the bodies read from the two files, which the
// script fetched from the service), each with and without "Connection: close", all with one
// fixed Date. Two looks at a head choose, and no more:
//   - the byte after "GET /": 'u' (/users/...) gets the actor document, anything else the
//     descriptor;
//   - "\r\nConnection: close" in the head gets the closing answer, and the connection is closed
//     once that is out.
// The first look sees the read that starts a head, the second each read of it on its own (wrk
// writes whole heads); the count of heads is exact however they are split. A connection is a
// few bytes in a table indexed by its descriptor, and has a buffer only while its output waits
// for the socket.
//
//   fixed_responder PORT THREADS DESCRIPTOR_FILE ACTOR_FILE

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kAskClose = "\r\nConnection: close";
constexpr size_t kNone = static_cast<size_t>(-1);
constexpr size_t kBuffer = 65536;

struct Conn {
  uint8_t matched = 0;  // how much of "\r\n\r\n" the last read ended with, inside a head
  bool in_head = false;
  bool actor = false;    // the head in progress asks for the actor document
  bool close = false;    // the head in progress asks for Connection: close
  bool closing = false;  // answered a close: drop the connection once the output is out
  std::unique_ptr<std::string> waiting;  // output the socket did not take yet
};

std::string answers[2][2];  // [actor][close]
std::vector<Conn> conns;    // by descriptor

bool Blocked(const Conn& c) { return c.waiting && !c.waiting->empty(); }

void Watch(int ep, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
}

void Drop(int ep, int fd) {
  epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  conns[static_cast<size_t>(fd)] = Conn{};
}

// Sends, or keeps what the socket does not take until it can; false when the connection is gone.
bool Send(int ep, int fd, const char* p, size_t n) {
  Conn& c = conns[static_cast<size_t>(fd)];
  if (Blocked(c)) {
    c.waiting->append(p, n);
    return true;
  }
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!c.waiting) c.waiting = std::make_unique<std::string>();
      c.waiting->assign(p, n);
      Watch(ep, fd, EPOLLIN | EPOLLOUT);
      return true;
    } else {
      return false;
    }
  }
  return true;
}

// The socket can take more: sends what waits. False when the connection is to be dropped.
bool Flush(int ep, int fd) {
  Conn& c = conns[static_cast<size_t>(fd)];
  std::string& q = *c.waiting;
  size_t sent = 0;
  while (sent < q.size()) {
    ssize_t w = send(fd, q.data() + sent, q.size() - sent, MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return false;
    }
  }
  q.erase(0, sent);
  if (!q.empty()) return true;
  if (c.closing) return false;
  Watch(ep, fd, EPOLLIN);
  return true;
}

// The index just past the blank line that ends the head, looking from `at`, or kNone; then
// c.matched says how much of the blank line the data ends with, for the next read.
size_t HeadEnd(Conn& c, std::string_view data, size_t at) {
  if (c.matched != 0) {
    // "\r\n\r\n" has no shorter match inside a prefix of itself that could start in the
    // previous read other than the one carried, so a miss here means a fresh search from `at`.
    size_t k = c.matched;
    size_t i = at;
    while (k < kHeadEnd.size() && i < data.size() && data[i] == kHeadEnd[k]) ++k, ++i;
    c.matched = 0;
    if (k == kHeadEnd.size()) return i;
    if (i == data.size()) {
      c.matched = static_cast<uint8_t>(k);
      return kNone;
    }
  }
  const void* hit = memmem(data.data() + at, data.size() - at, kHeadEnd.data(), kHeadEnd.size());
  if (hit != nullptr) return static_cast<size_t>(static_cast<const char*>(hit) - data.data()) + 4;
  for (size_t k = kHeadEnd.size() - 1; k > 0; --k) {
    if (data.size() - at >= k && data.substr(data.size() - k) == kHeadEnd.substr(0, k)) {
      c.matched = static_cast<uint8_t>(k);
      break;
    }
  }
  return kNone;
}

struct Buffers {
  char in[kBuffer];
  char out[kBuffer];
};

void OnReadable(int ep, int fd, Buffers& b) {
  Conn& c = conns[static_cast<size_t>(fd)];
  ssize_t n = recv(fd, b.in, sizeof b.in, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return Drop(ep, fd);
  if (c.closing) return;  // whatever follows a closing request goes unanswered
  std::string_view data(b.in, static_cast<size_t>(n));
  size_t at = 0;
  size_t out = 0;
  while (at < data.size()) {
    if (!c.in_head) {
      c.in_head = true;
      c.actor = data.size() - at > 5 && data[at + 5] == 'u';
      c.close = false;
    }
    size_t end = HeadEnd(c, data, at);
    size_t seen = end == kNone ? data.size() : end;
    if (!c.close && memmem(data.data() + at, seen - at, kAskClose.data(), kAskClose.size()))
      c.close = true;
    if (end == kNone) break;
    const std::string& a = answers[c.actor][c.close];
    if (out + a.size() > sizeof b.out) {
      if (!Send(ep, fd, b.out, out)) return Drop(ep, fd);
      out = 0;
    }
    if (a.size() > sizeof b.out) {
      if (!Send(ep, fd, a.data(), a.size())) return Drop(ep, fd);
    } else {
      std::memcpy(b.out + out, a.data(), a.size());
      out += a.size();
    }
    c.in_head = false;
    at = end;
    if (c.close) {
      c.closing = true;
      break;
    }
  }
  if (out > 0 && !Send(ep, fd, b.out, out)) return Drop(ep, fd);
  if (c.closing && !Blocked(c)) Drop(ep, fd);
}

void Accept(int ep, int listener) {
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) return;
    if (static_cast<size_t>(fd) >= conns.size()) {
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conns[static_cast<size_t>(fd)] = Conn{};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) close(fd);
  }
}

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void Loop(int listener) {
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) < 0) Fail("epoll");
  auto buffers = std::make_unique<Buffers>();
  epoll_event events[256];
  for (;;) {
    int k = epoll_wait(ep, events, 256, -1);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) Fail("epoll_wait");
    for (int j = 0; j < k; ++j) {
      int fd = events[j].data.fd;
      if (fd == listener) {
        Accept(ep, listener);
        continue;
      }
      // A descriptor dropped earlier in this batch and accepted again has no waiting output.
      if ((events[j].events & EPOLLOUT) && conns[static_cast<size_t>(fd)].waiting &&
          !Flush(ep, fd)) {
        Drop(ep, fd);
        continue;
      }
      if (events[j].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) OnReadable(ep, fd, *buffers);
    }
  }
}

int Listener(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (s < 0) Fail("socket");
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0) Fail("SO_REUSEPORT");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) Fail("bind");
  if (listen(s, 4096) < 0) Fail("listen");
  return s;
}

bool ReadFile(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

std::string Answer(std::string_view type, std::string_view body, bool close) {
  std::string a = "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: ";
  a += std::to_string(body.size());
  a += "\r\nContent-Type: ";
  a += type;
  a += close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
  a += body;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT THREADS DESCRIPTOR_FILE ACTOR_FILE\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int threads = std::atoi(argv[2]);
  if (port <= 0 || port > 65535 || threads <= 0 || threads > 1024) {
    std::fprintf(stderr, "bad PORT or THREADS\n");
    return 2;
  }
  std::string descriptor, actor;
  if (!ReadFile(argv[3], descriptor) || !ReadFile(argv[4], actor)) Fail("reading the bodies");
  for (int close = 0; close < 2; ++close) {
    answers[0][close] = Answer("application/jrd+json", descriptor, close != 0);
    answers[1][close] = Answer("application/activity+json", actor, close != 0);
  }
  std::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  conns.resize(files.rlim_cur > (1u << 20) ? (1u << 20) : files.rlim_cur);

  std::vector<int> listeners;
  for (int t = 0; t < threads; ++t) listeners.push_back(Listener(port));  // all bound first
  std::fprintf(stderr, "fixed_responder: 127.0.0.1:%d, %d threads, %zu descriptors\n", port,
               threads, conns.size());
  for (int t = 1; t < threads; ++t) std::thread(Loop, listeners[static_cast<size_t>(t)]).detach();
  Loop(listeners[0]);
}
