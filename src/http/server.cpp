// The engine's start: the listeners, one worker loop per listener on a thread of its own, and
// the wait for the first fatal accept error.
#include "http/server.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "http/codec/memory.h"
#include "http/conn_table.h"
#include "http/listener.h"
#include "http/worker.h"

namespace http {
namespace {

unsigned CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

class Engine {
 public:
  explicit Engine(const Server& server) : server_(server) {}
  // Threads capture `this` and workers are handed references to members, so an Engine must stay at
  // one address.
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { Teardown(); }

  base::Error Open() {
    // Raised first because the resulting limit sizes the connection table, which is looked up by
    // descriptor.
    std::size_t maxFds = RaiseOpenFileLimit();
    memory::SetUpAllocator();
    unsigned n = server_.workers != 0 ? server_.workers : CpuCount();
    auto [listeners, err] = OpenListeners(server_.address, n);
    if (err) return err;
    listeners_ = std::move(listeners.fds);
    port_ = listeners.port;
    table_ = std::make_unique<ConnTable>(maxFds);
    for (unsigned i = 0; i < n; ++i) {
      workers_.push_back(
          std::make_unique<Worker>(server_.handler, *table_, backoff_, server_.address));
      if (base::Error e = workers_.back()->Init(listeners_[i])) return e;
    }
    // Threads start only once every Init has succeeded, so a failed Init leaves no loop running
    // and the destructor just releases what was opened.
    for (unsigned i = 0; i < n; ++i) {
      Worker* w = workers_[i].get();
      threads_.emplace_back([this, w] {
        // Run returns an empty error after RequestStop, so a normal stop never reaches Fail.
        if (base::Error e = w->Run()) Fail(std::move(e));
      });
      // Linux allows 15 characters plus the terminator; the 10-character prefix leaves five for
      // the number.
      std::string name = "signpost-w" + std::to_string(i);
      ::pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
    }
    return {};
  }

  std::uint16_t Port() const { return port_; }

  // Waits until a worker loop's accepting fails for good and returns that error.
  base::Error Wait() {
    std::unique_lock lock(mutex_);
    // The predicate also catches an error recorded before this wait began.
    failed_.wait(lock, [this] { return static_cast<bool>(fatal_); });
    return fatal_;
  }

  // Stops the worker loops, closes every connection and the listeners.
  void Teardown() {
    // Every loop is told to stop before the first join, so they wind down together. The joins must
    // come before the rest, since running loops still use the table, the connections and the
    // listeners.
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
    for (int fd : listeners_) ::close(fd);
    listeners_.clear();
  }

 private:
  void Fail(base::Error e) {
    std::lock_guard lock(mutex_);
    // The first error wins; later ones from other loops are dropped.
    if (!fatal_) fatal_ = std::move(e);
    failed_.notify_all();
  }

  Server server_;
  std::vector<int> listeners_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ConnTable> table_;
  // Shared by all loops, so one loop's failed accept pauses the others too.
  AcceptBackoff backoff_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable failed_;
  base::Error fatal_;
};

class BackgroundServer final : public RunningServer {
 public:
  explicit BackgroundServer(std::unique_ptr<Engine> engine)
      : engine_(std::move(engine)), port_(engine_->Port()) {}
  ~BackgroundServer() override { Stop(); }

  std::uint16_t Port() const override { return port_; }

  // Destroying the engine runs Teardown; a second call finds null and does nothing. It must not be
  // called from a handler, whose own thread would be joined.
  void Stop() override { engine_.reset(); }

 private:
  // Must stay declared before port_, whose initialiser reads through engine_ after the move.
  std::unique_ptr<Engine> engine_;
  std::uint16_t port_ = 0;
};

}  // namespace

base::Error ListenAndServe(const Server& server) {
  Engine engine(server);
  if (base::Error err = engine.Open()) return err;
  return engine.Wait();
}

base::Result<std::unique_ptr<RunningServer>> Start(const Server& server) {
  auto engine = std::make_unique<Engine>(server);
  if (base::Error err = engine->Open()) return {nullptr, err};
  return {std::make_unique<BackgroundServer>(std::move(engine)), {}};
}

}  // namespace http
