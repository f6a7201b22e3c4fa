#pragma once
// Per-connection state and the table that finds it by file descriptor. An idle connection
// with nothing buffered has no state object at all: its table slot says "open" and that is
// its whole cost in this process (8 bytes). The state object exists only while bytes wait in
// either direction, a body is being discarded, an answer is held back, or the close lingers.
//
// Ownership: the acceptor marks a slot open and then hands the descriptor to one worker's
// epoll; from then on only that worker touches the slot, until it clears the slot and closes
// the descriptor. The kernel orders these steps (accept, epoll_ctl, epoll_wait, close); the
// annotations below tell ThreadSanitizer about that order, which it cannot see.

#include <atomic>
#include <cstdint>
#include <memory>

#include "http/answer_writer.h"
#include "http/byte_buffer.h"
#include "http/parser.h"

#if defined(__SANITIZE_THREAD__)
#define SIGNPOST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIGNPOST_TSAN 1
#endif
#endif

#ifdef SIGNPOST_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace http {

struct ConnState {
  ByteBuffer in;              // read but not yet served: a partial head, or requests held back
  std::size_t scanned = 0;    // how far the parser examined a partial head at the front of `in`
  ByteBuffer out;             // answer bytes the socket has not taken yet
  std::size_t outSent = 0;
  bool wantsOut = false;      // registered for EPOLLOUT (instead of EPOLLIN)
  bool closeAfterOut = false; // close once `out` is sent ...
  bool lingerAfterOut = false;// ... lingering, because unread request bytes may remain
  bool lingering = false;     // write side shut, reading and dropping until EOF or a bound
  bool keepAfterBody = false; // the answer went out already; stay open once the body is gone
  BodyKind discarding = BodyKind::kNone;
  std::uint64_t bodyLeft = 0;     // Content-Length bytes still to drop
  std::uint64_t chunkedSeen = 0;  // chunked body bytes dropped so far
  ChunkedDecoder chunked;
  std::unique_ptr<HeldAnswer> held;  // the answer waiting for the body to be discarded
  std::int64_t lingerDeadlineMs = 0;
  std::size_t lingerBytes = 0;

  bool Idle() const {
    return in.empty() && out.empty() && !wantsOut && !closeAfterOut && !lingering &&
           discarding == BodyKind::kNone && !held;
  }
};

class ConnTable {
 public:
  // Room for descriptors below `maxFds`.
  explicit ConnTable(std::size_t maxFds)
      : chunkCount_((maxFds + kChunkSlots - 1) / kChunkSlots),
        chunks_(new std::atomic<Slot*>[chunkCount_]) {
    for (std::size_t i = 0; i < chunkCount_; ++i) chunks_[i].store(nullptr);
  }
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;
  ~ConnTable() {
    for (std::size_t i = 0; i < chunkCount_; ++i) delete[] chunks_[i].load();
  }

  // Acceptor: marks a freshly accepted `fd` open. False when it lies beyond the table.
  bool Open(int fd) {
    std::size_t c = static_cast<std::size_t>(fd) / kChunkSlots;
    if (fd < 0 || c >= chunkCount_) return false;
    Slot* chunk = chunks_[c].load(std::memory_order_acquire);
    if (chunk == nullptr) {  // only the acceptor adds chunks
      chunk = new Slot[kChunkSlots]();
      chunks_[c].store(chunk, std::memory_order_release);
    }
    Slot& s = chunk[static_cast<std::size_t>(fd) % kChunkSlots];
#ifdef SIGNPOST_TSAN
    __tsan_acquire(&s);
#endif
    s.value = kOpen;
#ifdef SIGNPOST_TSAN
    __tsan_release(&s);
#endif
    return true;
  }

  // Owner worker: the connection's state, or null while it has none.
  ConnState* Get(int fd) {
    Slot& s = At(fd);
#ifdef SIGNPOST_TSAN
    __tsan_acquire(&s);
#endif
    return s.value == kOpen ? nullptr : reinterpret_cast<ConnState*>(s.value);
  }
  void Set(int fd, ConnState* state) {
    At(fd).value = state == nullptr ? kOpen : reinterpret_cast<std::uintptr_t>(state);
  }
  // Owner worker, right before close(fd): frees the state and marks the slot closed.
  void Clear(int fd) {
    Slot& s = At(fd);
    if (s.value != kOpen) delete reinterpret_cast<ConnState*>(s.value);
    s.value = kClosed;
#ifdef SIGNPOST_TSAN
    __tsan_release(&s);
#endif
  }

  // After every worker has stopped: calls `f(fd)` for each open descriptor.
  template <class F>
  void ForEachOpen(F f) {
    for (std::size_t c = 0; c < chunkCount_; ++c) {
      Slot* chunk = chunks_[c].load(std::memory_order_acquire);
      if (chunk == nullptr) continue;
      for (std::size_t i = 0; i < kChunkSlots; ++i) {
        if (chunk[i].value != kClosed) f(static_cast<int>(c * kChunkSlots + i));
      }
    }
  }

 private:
  static constexpr std::size_t kChunkSlots = 4096;
  static constexpr std::uintptr_t kClosed = 0;
  static constexpr std::uintptr_t kOpen = 1;

  struct Slot {
    std::uintptr_t value = kClosed;  // kClosed, kOpen (no state) or a ConnState*
  };

  Slot& At(int fd) {
    std::size_t i = static_cast<std::size_t>(fd);
    return chunks_[i / kChunkSlots].load(std::memory_order_acquire)[i % kChunkSlots];
  }

  std::size_t chunkCount_;
  std::unique_ptr<std::atomic<Slot*>[]> chunks_;
};

}  // namespace http
