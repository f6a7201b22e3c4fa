#pragma once
// One worker loop: an epoll instance with a listening socket of its own (one of a group bound
// to the same port, among which the kernel spreads new connections) and the connections this
// loop accepted from it, served on one thread. Per loop, not per connection: the read buffer, the
// parsed head and header vector, the Request, the path scratch, the response writer and the
// output buffer. Each loop accepts for itself; when accepting fails for the moment, the loops
// back off together (AcceptBackoff: one delay and one log line per step for the process).
//
// A connection's way through the loop follows the diagram in connection.h: the steps below are
// in the order a request meets them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/accept_backoff.h"
#include "http/codec/body_discarder.h"
#include "http/codec/byte_buffer.h"
#include "http/codec/date.h"
#include "http/codec/memory.h"
#include "http/codec/parser.h"
#include "http/codec/response_writer.h"
#include "http/conn_table.h"
#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

class Worker final {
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
  // The connection in hand: passed down the calls that serve one event.
  struct Conn {
    int fd;
    ConnState* st;      // null while the connection has no state
    bool dead = false;  // its socket failed while being served
  };

  // The bytes one event serves, and how far they are served: a fresh read in place, or the
  // connection's saved input (`in`) with the read appended.
  struct Input {
    const char* data;
    std::size_t size;
    bool saved;
    std::size_t pos = 0;
    std::size_t scanned = 0;  // how far the parser examined an unfinished head at `pos`

    std::string_view Rest() const { return {data + pos, size - pos}; }
  };

  // Sends an answer's bytes on while its handler is still writing a long body.
  class AnswerFlusher;

  // Accepting.
  base::Error AcceptConnections();            // takes what waits on the listener, a batch at a time
  void PauseAccepting(std::int64_t untilUs);  // for a step of the shared back-off
  void WatchListener(bool on);
  int WaitTimeoutMs() const;  // the earliest of lingering, back-off and trim deadlines

  // Reading and serving, for a connection that is reading or discarding.
  void OnReadable(Conn& c);  // one recv, then the bytes it brought are served
  void OnPeerEof(Conn& c);   // the peer is done sending: a held answer, then close
  // The one way into serving, after a read and after a drain: the `n` bytes just read into
  // the read buffer (none after a drain), behind what the connection kept; then it keeps what
  // is left, sends, and moves on.
  void ServeArrived(Conn& c, std::size_t n);
  Phase ServeRequests(Conn& c, Input& in);  // each complete head in turn; where to go next
  Phase DiscardBody(Conn& c, Input& in);    // discarding: kReading once the body has ended
  Phase AnswerRequest(Conn& c, Input& in);  // one parsed head: body, handler, answer
  void RunHandler();                        // the handler, or the engine's own OPTIONS * answer
  Phase AfterHandler(Conn& c, const BodyDiscarder& body, DiscardStatus discarded);
  Phase Refuse(ParseStatus why);       // the fixed answer to a head refused
  void OnServed(Conn& c, Phase next);  // served and sent: wait for the socket, or go to `next`

  // Writing: out_ collects this event's answers; what the socket does not take waits in `out`.
  bool Send(Conn& c);        // false when the connection is gone
  void OnWritable(Conn& c);  // waiting to write: more of `out` to the socket

  // Phases: every change goes through Move, named by its arrow in connection.h. `then` is where
  // kOutputWaits goes once drained, and where kDrained goes. A change of what epoll watches for
  // the connection that fails closes it instead: c.st is then null.
  void Move(Conn& c, Transition t, Phase then = Phase::kReading);
  ConnState& StateOf(Conn& c);  // its state, made when it has none
  void ReleaseIfIdle(Conn& c);  // back to costing only its table slot
  void StartLinger(Conn& c);
  void OnLingering(Conn& c);  // drops what arrives until EOF or the bound
  void ExpireLingering();
  void Close(Conn& c);

  // Memory, by the policy in codec/memory.h: a while after connection state was freed or the
  // loop's storage was touched or grown by a burst, what it left is given back.
  void ScheduleGiveBack();
  void GiveMemoryBack();

  const Handler& handler_;
  ConnTable& table_;
  AcceptBackoff& backoff_;
  std::string address_;
  int epoll_ = -1;
  int stopEvent_ = -1;
  int listenFd_ = -1;

  // When the listener is watched again after a step of the back-off, on its clock (0 while it is
  // watched).
  std::int64_t acceptResumeUs_ = 0;

  DateCache date_;
  ByteBuffer out_;
  EngineResponseWriter writer_;
  RequestHead head_;
  std::vector<Header> headers_;
  Request request_;
  std::string pathScratch_;
  std::vector<int> lingering_;
  memory::GiveBack giveBack_;
  char* readBuffer_;
};

}  // namespace http
