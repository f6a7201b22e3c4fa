#include "http/server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/connection.h"
#include "http/listener.h"
#include "http/worker.h"
#include "logging/logging.h"

namespace http {
namespace {

unsigned CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Failures that pass with time: out of descriptors, buffers or memory for the moment, or an
// interrupted call. The accept is retried after a growing pause.
bool Temporary(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
         error == EINTR;
}

std::string ErrnoText(int error) {
  char text[128];
  return ::strerror_r(error, text, sizeof text);
}

std::string DelayText(int ms) { return ms >= 1000 ? "1s" : std::to_string(ms) + "ms"; }

// glibc raises its mmap threshold each time a mapped block is freed (up to 32 MiB). After one
// large answer, later large blocks would come from the worker threads' arenas, which are seldom
// trimmed, and memory freed after a burst would stay with the process for good. Fixed values
// turn that adjustment off; a small top pad keeps each worker's arena from holding 128 KiB
// beyond its last trim.
void PinMallocThresholds() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  ::mallopt(M_TOP_PAD, 16 * 1024);
#endif
}

class Engine {
 public:
  explicit Engine(const Server& server) : server_(server) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { Teardown(); }

  base::Error Open() {
    std::size_t maxFds = RaiseOpenFileLimit();
    PinMallocThresholds();
    auto [listener, err] = OpenListener(server_.address);
    if (err) return err;
    listener_ = listener;
    table_ = std::make_unique<ConnTable>(maxFds);
    unsigned n = server_.workers != 0 ? server_.workers : CpuCount();
    for (unsigned i = 0; i < n; ++i) {
      workers_.push_back(std::make_unique<Worker>(server_.handler, *table_));
      if (base::Error e = workers_.back()->Init()) return e;
    }
    for (unsigned i = 0; i < n; ++i) {
      Worker* w = workers_[i].get();
      threads_.emplace_back([w] { w->Run(); });
      std::string name = "signpost-w" + std::to_string(i);
      ::pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
    }
    return {};
  }

  std::uint16_t Port() const { return listener_.port; }

  // Accepts until accepting fails for good or Interrupt is called; hands each connection to
  // the next worker loop in turn.
  base::Error AcceptLoop() {
    int delayMs = 0;
    std::size_t next = 0;
    for (;;) {
      int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (stopping_.load(std::memory_order_acquire)) return {};
        if (e == ECONNABORTED) continue;
        if (Temporary(e)) {
          delayMs = delayMs == 0 ? 5 : std::min(delayMs * 2, 1000);
          logging::Print("http: Accept error: " + ErrnoText(e) + "; retrying in " +
                         DelayText(delayMs));
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          continue;
        }
        return base::MakeError(base::ErrorCode::kSystem,
                               "accept tcp " + server_.address + ": " + ErrnoText(e));
      }
      delayMs = 0;
      if (!table_->Open(fd)) {
        ::close(fd);
        continue;
      }
      Worker& w = *workers_[next];
      next = next + 1 == workers_.size() ? 0 : next + 1;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<std::uint64_t>(fd);
      if (::epoll_ctl(w.EpollFd(), EPOLL_CTL_ADD, fd, &ev) < 0) {
        table_->Clear(fd);
        ::close(fd);
      }
    }
  }

  // Wakes a blocked AcceptLoop and makes it return.
  void Interrupt() {
    stopping_.store(true, std::memory_order_release);
    if (listener_.fd >= 0) ::shutdown(listener_.fd, SHUT_RDWR);
  }

  // Stops the worker loops, closes every connection and the listener.
  void Teardown() {
    for (auto& w : workers_) w->RequestStop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (table_) {
      table_->ForEachOpen([this](int fd) {
        table_->Clear(fd);
        ::close(fd);
      });
    }
    workers_.clear();
    if (listener_.fd >= 0) ::close(listener_.fd);
    listener_.fd = -1;
  }

 private:
  Server server_;
  Listener listener_;
  std::unique_ptr<ConnTable> table_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

class BackgroundServer final : public RunningServer {
 public:
  explicit BackgroundServer(std::unique_ptr<Engine> engine)
      : engine_(std::move(engine)), port_(engine_->Port()) {
    Engine* e = engine_.get();
    acceptor_ = std::thread([e] { (void)e->AcceptLoop(); });
  }
  ~BackgroundServer() override { Stop(); }

  std::uint16_t Port() const override { return port_; }

  void Stop() override {
    if (!engine_) return;
    engine_->Interrupt();
    acceptor_.join();
    engine_.reset();
  }

 private:
  std::unique_ptr<Engine> engine_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

}  // namespace

base::Error ListenAndServe(const Server& server) {
  Engine engine(server);
  if (base::Error err = engine.Open()) return err;
  return engine.AcceptLoop();
}

base::Result<std::unique_ptr<RunningServer>> Start(const Server& server) {
  auto engine = std::make_unique<Engine>(server);
  if (base::Error err = engine->Open()) return {nullptr, err};
  return {std::make_unique<BackgroundServer>(std::move(engine)), {}};
}

}  // namespace http
