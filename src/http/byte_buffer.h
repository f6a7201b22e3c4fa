#pragma once
// A growable byte buffer for the engine's read and write paths: appends without zero-filling,
// drops consumed bytes from the front, and gives its memory back when released. Not copyable.
// Also the rule its blocks follow, which the engine's other waiting objects share
// (AboveThreadCache).
// Buffers of 128 KiB and more are mapped directly, so that releasing one (a 1 MiB request
// head, a long answer) returns its pages to the system at once rather than leaving them in a
// malloc arena.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include <sys/mman.h>

namespace http {

// For the engine's objects that live while a connection waits (its state, an answer held for a
// body): allocated above the block sizes glibc keeps in a per-thread cache once freed (up to
// 1032 bytes). A cached block pins its page until the same thread allocates that size again,
// and bursts of slow connections leave such blocks on every worker loop's thread, scattered
// through the heap, out of reach of malloc_trim: the memory kept after bursts crept up with
// each burst, by tens of KiB.
struct AboveThreadCache {
  static constexpr std::size_t kBlockBytes = 1040;
  static void* operator new(std::size_t size) {
    return ::operator new(std::max(size, kBlockBytes));
  }
  static void operator delete(void* p) { ::operator delete(p); }
};

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { Free(); }

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  // Makes room for `extra` more bytes and returns where they go; Commit(n) then counts them.
  char* Reserve(std::size_t extra) {
    if (capacity_ - size_ < extra) Grow(size_ + extra);
    return data_ + size_;
  }
  void Commit(std::size_t n) { size_ += n; }

  void Append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(Reserve(n), bytes, n);
    size_ += n;
  }
  void Append(std::string_view bytes) { Append(bytes.data(), bytes.size()); }
  void Append(char c) {
    *Reserve(1) = c;
    ++size_;
  }

  // Drops the first `n` bytes.
  void Consume(std::size_t n) {
    if (n >= size_) {
      size_ = 0;
      return;
    }
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
  }
  void Clear() { size_ = 0; }
  // Frees the memory: what an idle connection must not keep.
  void Release() {
    Free();
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
  }
  // Keeps at most `limit` bytes of capacity once empty, so one huge answer does not pin its
  // memory in a worker for good.
  void Trim(std::size_t limit) {
    if (size_ == 0 && capacity_ > limit) {
      Release();
      Grow(limit);
    }
  }

 private:
  static constexpr std::size_t kMapBytes = 128 * 1024;
  // Above the block sizes glibc keeps in a per-thread cache once freed (see AboveThreadCache).
  static constexpr std::size_t kFirstBytes = 2048;

  void Grow(std::size_t need) {
    std::size_t cap = capacity_ ? capacity_ : kFirstBytes;
    while (cap < need) cap *= 2;
    void* p;
    if (cap >= kMapBytes) {
      if (mapped_) {
        p = ::mremap(data_, capacity_, cap, MREMAP_MAYMOVE);
      } else {
        p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && size_ > 0) std::memcpy(p, data_, size_);
        if (p != MAP_FAILED) std::free(data_);
      }
      if (p == MAP_FAILED) std::abort();  // out of memory: nothing sensible is left to do
      mapped_ = true;
    } else {
      p = std::realloc(data_, cap);
      if (p == nullptr) std::abort();
    }
    data_ = static_cast<char*>(p);
    capacity_ = cap;
  }
  void Free() {
    if (mapped_) {
      ::munmap(data_, capacity_);
    } else {
      std::free(data_);
    }
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace http
