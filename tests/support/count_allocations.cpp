// The global operator new and delete, replaced for the whole test program so that
// AllocationCount can tell whether code allocated. Per thread, so that gtest's or another
// thread's allocations do not show up in a reading.

#include "support/count_allocations.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "http/codec/memory.h"

namespace {
thread_local long allocations = 0;
thread_local long smallAllocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (size <= http::memory::kThreadCacheMaxBytes) ++smallAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  std::abort();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

long testsupport::AllocationCount() { return allocations; }
long testsupport::SmallAllocationCount() { return smallAllocations; }
