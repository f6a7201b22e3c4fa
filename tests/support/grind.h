#pragma once
// Feeds a parser its input in every way a connection could deliver it (whole, split once at
// each byte boundary, and growing one byte at a time) and expects the same outcome each time.
// The bytes handed over always end right before an inaccessible page, so any read past the end
// of what has arrived faults instead of passing silently.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// A buffer whose readable bytes end exactly where a PROT_NONE page begins.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t capacity) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    readable_ = (capacity + page - 1) / page * page;
    if (readable_ == 0) readable_ = page;
    mapped_ = readable_ + page;
    void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(p);
    if (::mprotect(base_ + readable_, page, PROT_NONE) != 0) std::abort();
  }
  ~GuardedBuffer() { ::munmap(base_, mapped_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // Copies `bytes` (at most the capacity) so that its last byte is the last readable one, and
  // returns the copy. Valid until the next Place.
  std::string_view Place(std::string_view bytes) {
    if (bytes.size() > readable_) std::abort();
    char* at = base_ + readable_ - bytes.size();
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return {at, bytes.size()};
  }

 private:
  char* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t readable_ = 0;
};

// Runs fresh `Session`s over `input` and returns the outcome of the whole-input run, after
// checking that every other delivery gives the same outcome. A Session is default-constructible
// and has
//   bool Feed(std::string_view received);  // every byte received so far; true when finished
//   Outcome() const;                       // comparable with ==, printable by GoogleTest
// Deliveries: the whole input; for each k in 1..n-1 the first k bytes and then all n; and
// 1, 2, ..., n bytes. A session that finishes early is not fed further.
template <class Session>
auto GrindEveryByteSplit(std::string_view name, std::string_view input) {
  SCOPED_TRACE(testing::Message() << "case \"" << name << "\"");
  GuardedBuffer buffer(input.size());
  const auto run = [&](const std::vector<std::size_t>& lengths) {
    Session session;
    for (std::size_t len : lengths) {
      if (session.Feed(buffer.Place(input.substr(0, len)))) break;
    }
    return session.Outcome();
  };
  const auto whole = run({input.size()});

  for (std::size_t k = 1; k < input.size(); ++k) {
    const auto split = run({k, input.size()});
    EXPECT_EQ(split, whole) << "split after byte " << k;
    if (split != whole) break;
  }

  std::vector<std::size_t> growing;
  for (std::size_t len = 1; len <= input.size(); ++len) growing.push_back(len);
  EXPECT_EQ(run(growing), whole) << "fed one byte at a time";
  return whole;
}

}  // namespace testsupport
