#pragma once
// The table that finds a connection's state by its file descriptor, shared by the worker loops.
// An idle connection costs its slot here and nothing else: 8 bytes, "open" and no state.
//
// Ownership: the worker that accepted a connection marks its slot open and adds the descriptor
// to its own epoll; only that worker touches the slot, until it clears the slot and closes the
// descriptor. The kernel orders these steps (accept, close, a later accept of the same number
// on another worker); the annotations below tell ThreadSanitizer about that order, which it
// cannot see.
//
// Memory order, on arm64 as on amd64: a slot is a plain word, since it passes from worker to
// worker only through the kernel. close takes and releases the descriptor table's lock after
// the old owner's last store to the slot, and the accept that hands the same number to the new
// owner takes that lock before the new owner's first store: a release and an acquire, which
// order the user-space accesses around the two calls as they order the kernel's own. A chunk of
// slots is published once, by the worker that adds it: its zeroed slots are written before the
// pointer is, with release order, and read after the pointer is loaded with acquire order (in
// Open, by every worker before it touches a slot of that chunk).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/connection.h"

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
      // Release publishes the zeroed slots; on failure, acquire gives the winner's.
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

  // The owner worker's Open of `fd` loaded the chunk with acquire order (or added it), as the
  // thread that joined the workers did through the join, and a chunk's pointer never changes
  // once set: a relaxed load gives that same pointer.
  Slot& At(int fd) {
    std::size_t i = static_cast<std::size_t>(fd);
    return chunks_[i / kChunkSlots].load(std::memory_order_relaxed)[i % kChunkSlots];
  }

  std::size_t chunkCount_;
  std::unique_ptr<std::atomic<Slot*>[]> chunks_;
};

}  // namespace http
