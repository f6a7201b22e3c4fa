#pragma once
// Per-connection state and the table that finds it by file descriptor. An idle connection
// with nothing buffered has no state object at all: its table slot says "open" and that is
// its whole cost in this process (8 bytes). The state object exists only while bytes wait in
// either direction, a body is being discarded, or the close lingers.
//
// A connection is in one phase at a time; `then` says where it goes once its output drains.
//
//                        (1)
//          reading  -----------> discarding
//           ^   |   <-----------   |    ^
//           |   |       (2)        |    |
//        (4)|   |(3)           (3) |    |(4)
//           |   v                  v    |
//          waiting to write ------------+
//                |         |
//             (5)|         |(6)
//                v         v
//          lingering ----> closed
//                     (7)
//
// (1) a head whose body has not all arrived
// (2) the body ended; its answer goes out
// (3) the socket has not taken all the answers
// (4) drained, then read (left) or then discard (right)
// (5) drained, then linger; also straight from reading or discarding: a refusal, or a close
//     with request bytes left unread
// (6) drained, then close; also straight from any other phase: a close with nothing left
//     unread, the peer's EOF (an answer held for its body goes out first, with
//     "Connection: close"), a failed read or send
// (7) the peer's EOF, 4 MiB dropped, or 2 s passed
//
// reading: EPOLLIN; `in` holds a partial head or requests that waited for the socket.
// discarding: EPOLLIN; reads feed `body`; `held` is the answer when its head waits too.
// waiting to write: EPOLLOUT only; `out` holds what the socket has not taken. Nothing is
//   read meanwhile, so one connection's output stays bounded and its answers stay in order.
// lingering: EPOLLIN with the write side shut; reads are dropped until EOF or a bound, so that
//   unread request bytes do not turn the close into a reset that destroys the answer.
//
// Ownership: the worker that accepted a connection marks its slot open and adds the descriptor
// to its own epoll; only that worker touches the slot, until it clears the slot and closes the
// descriptor. The kernel orders these steps (accept, close, a later accept of the same number
// on another worker); the annotations below tell ThreadSanitizer about that order, which it
// cannot see.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "http/body_discarder.h"
#include "http/byte_buffer.h"
#include "http/parser.h"
#include "http/response_writer.h"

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

enum class Phase : std::uint8_t { kReading, kDiscarding, kWaitingToWrite, kLingering };

// Where a connection waiting to write goes once `out` drains.
enum class Then : std::uint8_t { kRead, kDiscard, kClose, kLinger };

struct ConnState {
  Phase phase = Phase::kReading;
  Then then = Then::kRead;  // with kWaitingToWrite
  ByteBuffer in;            // read but not yet served: a partial head, or requests held back
  std::size_t scanned = 0;  // how far the parser examined a partial head at the front of `in`
  ByteBuffer out;           // answer bytes the socket has not taken yet
  std::size_t outSent = 0;
  BodyDiscarder body;                // discarding (also while waiting to write, then kDiscard)
  std::unique_ptr<HeldAnswer> held;  // the answer waiting for the body to be discarded
  std::int64_t lingerDeadlineMs = 0;
  std::size_t lingerBytes = 0;

  // Nothing waits: the connection can go back to costing only its table slot.
  bool Idle() const { return phase == Phase::kReading && in.empty() && out.empty(); }

  // Allocated above the sizes glibc's per-thread caches keep once freed (up to 1032 bytes), as
  // ByteBuffer's blocks are: after a burst, states cached by every worker thread would each pin
  // a page that malloc_trim cannot return.
  static void* operator new(std::size_t size) {
    return ::operator new(std::max(size, kBlockBytes));
  }
  static void operator delete(void* p) { ::operator delete(p); }
  static constexpr std::size_t kBlockBytes = 1040;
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

  // Accepting worker: marks a freshly accepted `fd` open. False when it lies beyond the table.
  bool Open(int fd) {
    std::size_t c = static_cast<std::size_t>(fd) / kChunkSlots;
    if (fd < 0 || c >= chunkCount_) return false;
    Slot* chunk = chunks_[c].load(std::memory_order_acquire);
    if (chunk == nullptr) {  // accepting workers race to add it; one wins
      Slot* fresh = new Slot[kChunkSlots]();
      if (chunks_[c].compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) {
        chunk = fresh;
      } else {
        delete[] fresh;
      }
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
