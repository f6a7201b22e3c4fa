#pragma once
// Raw socket client I/O for tests against a server on loopback: connect, send bytes, read one
// answer as framed by its head, read to EOF. Every wait is bounded (kWaitMs), so a server that
// fails to answer fails the test instead of hanging it.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/date_mask.h"
#include "support/loopback.h"

namespace wire {

inline constexpr int kWaitMs = 10'000;

class Client {
 public:
  // Connects to 127.0.0.1:port (or [::1]:port); fd() < 0 when that failed.
  explicit Client(std::uint16_t port, bool ipv6 = false)
      : fd_(testsupport::ConnectLoopback(ipv6 ? AF_INET6 : AF_INET, port)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) { o.fd_ = -1; }
  ~Client() { Close(); }

  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Sends all of `bytes`; false when the connection failed.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && Wait(POLLOUT)) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends `bytes` one byte per send call.
  bool SendByteByByte(std::string_view bytes) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char c : bytes) {
      if (!Send(std::string_view(&c, 1))) return false;
    }
    return true;
  }

  // Reads one answer, framed by its head: Content-Length, chunked, or until EOF. For the
  // answer to a HEAD request pass `head` = true (no body follows the head). Returns what was
  // read (possibly incomplete when the connection ended or the wait ran out).
  std::string ReadAnswer(bool head = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return Take(pending_.size());
    }
    std::size_t headSize = end + 4;
    std::string_view h(pending_.data(), headSize);
    if (head) return Take(headSize);
    std::size_t cl = h.find("\r\nContent-Length: ");
    if (cl != std::string_view::npos) {
      std::size_t length = std::stoul(std::string(h.substr(cl + 18)));
      while (pending_.size() < headSize + length) {
        if (!Fill()) break;
      }
      return Take(std::min(pending_.size(), headSize + length));
    }
    if (h.find("\r\nTransfer-Encoding: chunked\r\n") != std::string_view::npos) {
      std::size_t pos = headSize;
      for (;;) {
        std::size_t lineEnd;
        while ((lineEnd = pending_.find("\r\n", pos)) == std::string::npos) {
          if (!Fill()) return Take(pending_.size());
        }
        std::size_t size = std::stoul(pending_.substr(pos, lineEnd - pos), nullptr, 16);
        std::size_t next = lineEnd + 2 + size + 2;
        if (size == 0) next = lineEnd + 4;  // no trailers are ever sent
        while (pending_.size() < next) {
          if (!Fill()) return Take(pending_.size());
        }
        pos = next;
        if (size == 0) return Take(pos);
      }
    }
    while (Fill()) {
    }
    return Take(pending_.size());
  }

  // Reads until the peer closes (or the wait runs out) and returns everything read.
  std::string ReadToEnd() {
    while (Fill()) {
    }
    return Take(pending_.size());
  }

  // True when the peer closed the connection (EOF or reset) with nothing more to read.
  bool PeerClosed() {
    if (!pending_.empty()) return false;
    return !Fill() && pending_.empty() && eof_;
  }

  // True when nothing arrives within `ms` milliseconds.
  bool Silent(int ms) {
    if (!pending_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

 private:
  bool Wait(short events) {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, kWaitMs) > 0;
  }
  // Reads more into pending_; false at EOF, error, or when the wait runs out.
  bool Fill() {
    if (fd_ < 0 || !Wait(POLLIN)) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  std::string Take(std::size_t n) {
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

using testsupport::MaskDate;

}  // namespace wire
