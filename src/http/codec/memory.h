#pragma once
// The engine's memory policy in one room: the size of the blocks that wait with a connection,
// glibc's allocator settings, the storage a worker loop keeps for all its requests, and when the
// loop gives free memory back. The aim: what the process keeps after a burst of connections or
// one unusually large request settles back to about what it kept before (the soak checks it).
// glibc keeps freed memory in three places this works around: its per-thread caches of small
// blocks, an arena per thread, and the free top of the heap below its trim threshold.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#include <malloc.h>

#include "http/request.h"

// A sanitizer's allocator replaces malloc: glibc's heap then serves nothing, so there is nothing
// to trim, and malloc_trim would set that unused heap up lazily, which is not safe from several
// worker threads at once (it crashed the AddressSanitizer build under load).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SIGNPOST_SANITIZER_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define SIGNPOST_SANITIZER_MALLOC 1
#endif
#endif
#ifndef SIGNPOST_SANITIZER_MALLOC
#define SIGNPOST_SANITIZER_MALLOC 0
#endif

namespace http::memory {

// glibc's per-thread cache keeps freed blocks of up to this many bytes asked for (64 size
// classes in 16-byte steps, on a 64-bit system). A cached block pins its page until the same
// thread asks for that size again; bursts of slow connections left such blocks on every worker
// loop's thread, scattered through the heap out of malloc_trim's reach, and the memory kept
// after bursts crept up with each burst, by tens of KiB.
inline constexpr std::size_t kThreadCacheMaxBytes = 1032;

// The objects that live while a connection waits (its state, an answer held for a body) are
// allocated above the cache's sizes.
struct AboveThreadCache {
  static void* operator new(std::size_t size) {
    return ::operator new(std::max(size, kThreadCacheMaxBytes + 1));
  }
  static void operator delete(void* p) { ::operator delete(p); }
};

// The first block of every buffer and vector of the engine that grows: the power of two above
// the cache's sizes. Grown from nothing, each would leave a cached block of every smaller size
// on its thread whenever it is given back and grows again.
inline constexpr std::size_t kFirstBlockBytes = 2048;

// Buffers of this size and more are mapped on their own, so that releasing one (a 1 MiB request
// head, a long answer) returns its pages to the system at once rather than leaving them in the
// heap.
inline constexpr std::size_t kMappedBytes = 128 * 1024;

// Sets glibc's allocator up for the above; once, before the worker loops start.
inline void SetUpAllocator() {
#ifdef __GLIBC__
  // glibc raises its mmap threshold each time a mapped block is freed (up to 32 MiB): after one
  // large answer, later large blocks would stay in the heap, and memory freed after a burst
  // would stay with the process for good. A fixed value turns that adjustment off.
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  // The heap holds at most this much beyond its last trim, rather than 128 KiB.
  ::mallopt(M_TOP_PAD, 16 * 1024);
  // One arena for all threads: malloc_trim returns the free top of the main arena only, so each
  // worker thread's own arena kept up to the trim threshold after every burst (about 50 KiB a
  // loop). Requests allocate nothing once a loop's storage has its room, so the arena's lock is
  // taken only by slow or unusual connections.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

// What a worker loop keeps for all its requests, and up to what size once a request is served.
// The header vector starts at a block above the cache; a head of more lines than kKeptHeaders is
// unusual, and so is a path that decodes to more than kKeptPathBytes.
inline constexpr std::size_t kFirstHeaders = kFirstBlockBytes / sizeof(Header);
inline constexpr std::size_t kKeptHeaders = 256;
inline constexpr std::size_t kKeptPathBytes = 16 * 1024;
// The list of connections whose close lingers starts at a block above the cache too.
inline constexpr std::size_t kFirstLingering = kFirstBlockBytes / sizeof(int);
// The answer buffer: room for a pipelined batch (16 answers are about 14 KiB).
inline constexpr std::size_t kKeptAnswerBytes = 16 * 1024;
// The answer buffer goes to the socket once it holds this much, whether one long streamed body
// or a long batch of pipelined answers filled it: large steps for the socket, and a bound on
// how far the buffer grows (and on what the loop then has to give back).
inline constexpr std::size_t kSendAtBytes = 256 * 1024;

// The one rule for that storage: it starts at `first` elements when it has none, and storage
// that an unusual request grew past `kept` goes back to `first`. Called where its contents are
// no longer needed (or with no `kept`: it is then never given back here). Returns whether it
// gave storage back: the loop's give-back is then due (GiveBack).
template <class Storage>
bool KeepRoom(Storage& storage, std::size_t first, std::size_t kept = SIZE_MAX) {
  // It runs for every request: one comparison in the usual case, some room and not too much
  // (a capacity of 0 wraps around to the top). Storage with no first room (`first` 0, known
  // where it is called) costs a second one while it is empty.
  const std::size_t capacity = storage.capacity();
  if (capacity - 1 < kept) return false;
  const bool gaveBack = capacity != 0;
  if (gaveBack) Storage().swap(storage);
  if (first != 0) storage.reserve(first);
  return gaveBack;
}

// When a worker loop gives free memory back to the system: a while after connection state was
// first freed, or the loop's storage was grown or touched by a large read or answer. One per
// loop; not shared between threads.
class GiveBack {
 public:
  // A burst is over by then, or this repeats; the loop gives back once the connections it
  // lingers on are gone, busy or not.
  static constexpr int kDelayMs = 1000;

  // Something was left free at `nowMs`; the first such since the last give-back sets the time.
  void Schedule(std::int64_t nowMs) {
    if (dueMs_ == 0) dueMs_ = nowMs + kDelayMs;
  }
  bool Pending() const { return dueMs_ != 0; }
  bool Due(std::int64_t nowMs) const { return dueMs_ != 0 && nowMs >= dueMs_; }

  // After the loop has released its own storage: hands the free memory of the heap back,
  // including free blocks below live ones, which free() alone never returns.
  void Run() {
    dueMs_ = 0;
#if defined(__GLIBC__) && !SIGNPOST_SANITIZER_MALLOC
    ::malloc_trim(0);
#endif
  }

 private:
  std::int64_t dueMs_ = 0;  // 0: nothing to give since the last time
};

}  // namespace http::memory
