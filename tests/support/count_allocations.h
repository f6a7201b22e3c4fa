#pragma once
// Counts the calls to the global operator new made on the calling thread, for tests that show a
// path allocates nothing. The replacement operators live in count_allocations.cpp, linked into a
// test program through the signpost_count_allocations target (tests/CMakeLists.txt): a program
// may replace them only once, so that target is the one place that does it.

namespace testsupport {

// Allocations so far on this thread; a test compares two readings around the code it checks.
long AllocationCount();
// Those of them of sizes glibc's per-thread cache keeps once freed (http/memory.h).
long SmallAllocationCount();

}  // namespace testsupport
