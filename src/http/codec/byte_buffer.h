#pragma once
// A growable byte buffer for the engine's read and write paths: appends without zero-filling,
// drops consumed bytes from the front, and gives its memory back when released. Not copyable.
// Its blocks follow the engine's memory policy (memory.h): the first above glibc's per-thread
// cache sizes, large ones mapped on their own.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <sys/mman.h>

#include "http/codec/memory.h"

namespace http {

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
  char* Prepare(std::size_t extra) {
    if (capacity_ - size_ < extra) Grow(size_ + extra);
    return data_ + size_;
  }
  void Commit(std::size_t n) { size_ += n; }

  void Append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(Prepare(n), bytes, n);
    size_ += n;
  }
  void Append(std::string_view bytes) { Append(bytes.data(), bytes.size()); }
  void Append(char c) {
    *Prepare(1) = c;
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
  // Room for `n` bytes in all, as a standard container's reserve.
  void reserve(std::size_t n) {
    if (n > capacity_) Grow(n);
  }
  void swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_, other.mapped_);
  }

 private:
  void Grow(std::size_t need) {
    std::size_t cap = capacity_ ? capacity_ : memory::kFirstBlockBytes;
    while (cap < need) cap *= 2;
    void* p;
    if (cap >= memory::kMappedBytes) {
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
