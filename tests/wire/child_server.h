#pragma once
// A server in a forked child process, for tests that read its standard error or change its
// process limits. The child serves `handler` on 127.0.0.1 (one worker loop unless told otherwise)
// until it is killed; its standard error goes to a pipe the test reads.

#include <csignal>
#include <cstdint>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http/server.h"

namespace wire {

class ChildServer {
 public:
  // Forks and starts the server with `workers` loops. With `spareFiles` > 0 the child first
  // lowers its open-file limit (soft and hard) so that, once the server holds its own three
  // descriptors per loop (listener, epoll, stop event), exactly `spareFiles` more can be opened.
  // port() is 0 when starting failed.
  ChildServer(http::Handler handler, int spareFiles = 0, unsigned workers = 1) {
    int err[2], report[2];
    if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], STDERR_FILENO);
      if (spareFiles > 0) {
        // Inherited descriptors leave holes: count free numbers from the bottom.
        int free = 0, fd = 0;
        for (; free < 3 * static_cast<int>(workers) + spareFiles; ++fd) {
          if (::fcntl(fd, F_GETFD) < 0) ++free;
        }
        rlimit limit{static_cast<rlim_t>(fd), static_cast<rlim_t>(fd)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      http::Server s;
      s.address = "127.0.0.1:0";
      s.handler = std::move(handler);
      s.workers = workers;
      auto [server, e] = http::Start(s);
      std::uint16_t port = e ? 0 : server->Port();
      (void)!::write(report[1], &port, sizeof port);
      for (;;) ::pause();
    }
    ::close(err[1]);
    ::close(report[1]);
    stderr_ = err[0];
    pollfd p{report[0], POLLIN, 0};
    if (::poll(&p, 1, 10'000) == 1 && ::read(report[0], &port_, sizeof port_) != sizeof port_) {
      port_ = 0;
    }
    ::close(report[0]);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stderr_ >= 0) ::close(stderr_);
  }

  std::uint16_t port() const { return port_; }

  // Waits until the child's count of open descriptors has held still for `stillMs` (or `ms`
  // pass): connections the server closes after the client has gone (a lingering close ends
  // when the client's FIN is read) are then closed, and cannot free a descriptor later.
  void WaitForOpenFilesToSettle(int stillMs = 300, int ms = 5000) {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    int last = -1, still = 0;
    for (int waited = 0; waited < ms && still < stillMs; waited += 20) {
      int n = 0;
      if (DIR* d = ::opendir(dir.c_str())) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
      }
      still = n == last ? still + 20 : 0;
      last = n;
      ::usleep(20'000);
    }
  }

  // Reads the child's standard error until `needle` has appeared at or after offset `from` (or
  // `ms` milliseconds pass) and returns everything read so far.
  std::string ReadLogUntil(const std::string& needle, int ms, std::size_t from = 0) {
    for (int waited = 0; log_.find(needle, from) == std::string::npos && waited < ms;
         waited += 50) {
      if (!ReadSome(50)) break;
    }
    return log_;
  }

  // Reads what the child has written to its standard error so far, without waiting, and
  // returns everything read.
  const std::string& ReadLogNow() {
    while (Readable() && ReadSome(0)) {
    }
    return log_;
  }

 private:
  bool Readable() {
    pollfd p{stderr_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Appends what one read brings once the pipe is readable within `ms`; false at its end.
  bool ReadSome(int ms) {
    pollfd p{stderr_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return true;
    char buf[4096];
    ssize_t n = ::read(stderr_, buf, sizeof buf);
    if (n <= 0) return false;
    log_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stderr_ = -1;
  std::uint16_t port_ = 0;
  std::string log_;
};

}  // namespace wire
