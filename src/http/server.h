#pragma once
// The HTTP/1.x engine as the rest of the service sees it: a server record and listen-and-serve.
// The listeners, the worker loops (each accepts for itself) and the connections live in the
// .cpp files.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

struct Server {
  // "host:port"; an empty host (":8008") means every local address through one dual-stack
  // IPv6 socket, falling back to IPv4. Numeric hosts only ("127.0.0.1:0", "[::1]:0").
  std::string address = ":8008";
  Handler handler;
  // Worker loops; 0 means one per CPU the process may run on (its affinity mask).
  unsigned workers = 0;
};

// Opens the listener at `server.address` and serves until accepting fails for good. Returns only
// then, always with an error: at once when the listener cannot be opened. The worker loops
// accept and serve on threads of their own; the calling thread waits for the first of them
// whose accepting fails for good, and returns its error. Before listening it raises the
// process's soft open-file limit to the hard limit and fixes glibc's malloc mmap and trim
// thresholds (so memory freed after a burst goes back to the system); Start does the same.
[[nodiscard]] base::Error ListenAndServe(const Server& server);

// A server serving in the background, for tests and benchmarks in this process.
class RunningServer {
 public:
  virtual ~RunningServer() = default;
  // The TCP port the listener is bound to.
  virtual std::uint16_t Port() const = 0;
  // Stops accepting, closes every connection and joins all threads.
  virtual void Stop() = 0;
};

// Opens the listener and starts serving on background threads. Returns the running server, or
// the error that kept the listener from opening.
[[nodiscard]] base::Result<std::unique_ptr<RunningServer>> Start(const Server& server);

}  // namespace http
