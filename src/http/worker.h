#pragma once
// One worker loop: an epoll instance with a listening socket of its own (one of a group bound
// to the same port, among which the kernel spreads new connections) and the connections this
// loop accepted from it, served on one thread. Per loop, not per connection: the read buffer, the
// parsed head and header vector, the Request, the path scratch, the response writer and the
// output buffer. Each loop accepts for itself; when accepting fails for the moment, the loops
// back off together (AcceptBackoff: one delay and one log line per step for the process).

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/accept_backoff.h"
#include "http/byte_buffer.h"
#include "http/connection.h"
#include "http/date.h"
#include "http/parser.h"
#include "http/request.h"
#include "http/response.h"
#include "http/response_writer.h"

namespace http {

class Worker final : private Flusher {
 public:
  // `handler`, `table` and `backoff` must outlive the worker. `address` names the listener in
  // errors.
  Worker(const Handler& handler, ConnTable& table, AcceptBackoff& backoff, std::string address);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Creates the epoll instance and the stop event and watches `listenFd` (non-blocking, owned
  // by the caller, this loop's alone). Returns the error of the failing call.
  base::Error Init(int listenFd);
  // Serves until RequestStop (then returns no error) or until accepting fails for good (then
  // returns that error). Runs on the worker's own thread.
  base::Error Run();
  // Makes Run return; callable from any thread.
  void RequestStop();

 private:
  enum class After { kKeep, kClose, kLinger };

  // The connection in hand: passed down the calls that serve one event.
  struct Conn {
    int fd;
    ConnState* st;      // null while the connection has no state
    bool dead = false;  // its socket failed while being served
  };

  base::Error AcceptAll();
  void BackOff(int error);
  void WatchListener(bool on);
  int WaitTimeoutMs() const;

  void OnReadable(Conn& c);
  void OnWritable(Conn& c);
  void OnEof(Conn& c);
  void Serve(Conn& c, const char* data, std::size_t size, bool fromSaved);
  After Process(Conn& c, const char* data, std::size_t size, std::size_t& pos, std::size_t& scanned,
                bool fromSaved);
  After ServeRequest(Conn& c, const char* data, std::size_t size, std::size_t& pos);
  After Conclude(Conn& c, BodyDiscarder& body, BodyDiscarder::Step step);
  void Handle();
  bool BodyEnded(Conn& c, const char* data, std::size_t size, std::size_t& pos, After& after);
  After Refuse(ParseStatus why);
  void Finalize(Conn& c, After after);

  bool Flush() override;  // the writer's, while an answer is written: flushes answering_
  bool Flush(Conn& c);
  ConnState& Ensure(Conn& c);
  void SetPhase(Conn& c, Phase phase);
  void StartLinger(Conn& c);
  void Linger(Conn& c);
  void ExpireLingering();
  void Close(Conn& c);
  void Settle(Conn& c);
  void NoteFreed();
  void GiveMemoryBack();

  const Handler& handler_;
  ConnTable& table_;
  AcceptBackoff& backoff_;
  std::string address_;
  int epoll_ = -1;
  int stopEvent_ = -1;
  int listenFd_ = -1;

  // When the listener is watched again after an accept failure (0 while it is watched).
  std::int64_t acceptResumeMs_ = 0;

  Conn* answering_ = nullptr;  // set only while an answer is written

  DateCache date_;
  ByteBuffer out_;
  EngineResponseWriter writer_;
  RequestHead head_;
  std::vector<Header> headers_;
  Request request_;
  std::string pathScratch_;
  std::vector<int> lingering_;
  std::int64_t trimDueMs_ = 0;  // when to give memory back; 0: nothing freed since the last time
  char* readBuffer_;
};

}  // namespace http
