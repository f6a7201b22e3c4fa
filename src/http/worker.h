#pragma once
// One worker loop: an epoll instance with the connections the acceptor handed to it, served
// on one thread. Per loop, not per connection: the read buffer, the parsed head and header
// vector, the Request, the path scratch, the response writer and the output buffer.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/answer_writer.h"
#include "http/byte_buffer.h"
#include "http/connection.h"
#include "http/date.h"
#include "http/parser.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

class Worker final : private Flusher {
 public:
  // `handler` and `table` must outlive the worker.
  Worker(const Handler& handler, ConnTable& table);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Creates the epoll instance and the stop event. Returns the error of the failing call.
  base::Error Init();
  // The epoll instance the acceptor adds new connections to (EPOLLIN, data.u64 = fd).
  int EpollFd() const { return epoll_; }
  // Serves until RequestStop. Runs on the worker's own thread.
  void Run();
  // Makes Run return; callable from any thread.
  void RequestStop();

 private:
  enum class After { kKeep, kClose, kLinger };
  enum class BodyStep { kMore, kDone, kTooLong, kBad };

  bool Flush() override;

  void OnReadable(int fd);
  void OnWritable(int fd, ConnState* st);
  void OnEof(int fd, ConnState* st);
  void Serve(int fd, ConnState* st, const char* data, std::size_t size, bool fromSaved);
  After Process(const char* data, std::size_t size, std::size_t& pos, std::size_t& scanned,
                bool fromSaved);
  After Answer(const char* data, std::size_t size, std::size_t& pos);
  BodyStep DiscardBody(ConnState& st, const char* data, std::size_t size, std::size_t& pos);
  void Finalize(int fd, ConnState* st, After after);
  ConnState& Ensure();
  void WantOut(int fd, ConnState& st, bool out);
  void StartLinger(int fd, ConnState* st);
  void Linger(int fd, ConnState& st);
  void ExpireLingering();
  void Close(int fd, ConnState* st);
  void Settle(int fd, ConnState* st);

  const Handler& handler_;
  ConnTable& table_;
  int epoll_ = -1;
  int stopEvent_ = -1;

  // The connection being served and whether its socket failed during this batch.
  int curFd_ = -1;
  ConnState* cur_ = nullptr;
  bool dead_ = false;

  DateCache date_;
  ByteBuffer out_;
  AnswerWriter writer_;
  RequestHead head_;
  std::vector<Header> headers_;
  Request request_;
  std::string pathScratch_;
  std::vector<int> lingering_;
  bool trimPending_ = false;  // connection state was freed since the last malloc_trim
  char* readBuffer_;
};

}  // namespace http
