// Counts the global operator new/delete calls of a test executable and fails
// one of them on request. Link the korviz_allocation_counter object library:
// it replaces the global allocation functions of the whole executable,
// including those the shared library calls where the platform lets it (see
// SeesLibraryAllocations).
#ifndef KORVIZ_TEST_ALLOCATION_COUNTER_H
#define KORVIZ_TEST_ALLOCATION_COUNTER_H

#include <cstdint>
#include <vector>

namespace korviz::test {

struct AllocationCounts {
  std::int64_t live;  // allocations not yet released
  std::int64_t total; // allocations since the start of the process
};

AllocationCounts CurrentAllocations();

// The n-th operator new call from now (1 for the next) throws std::bad_alloc;
// later calls succeed again. 0 disables.
void FailNthAllocation(std::int64_t n);

// True when the last armed failure has fired.
bool ArmedFailureFired();

// Records, in order, the addresses that operator delete releases from
// StartReleaseLog until StopReleaseLog, which returns them (at most the first
// 65536). Null pointers are not recorded.
void StartReleaseLog();
std::vector<const void*> StopReleaseLog();

// Records, in order, every operator new result and every non-null operator
// delete argument from StartEventLog until StopEventLog, which returns them
// (at most the first 65536).
struct AllocationEvent {
  bool allocated; // true for operator new, false for operator delete
  const void* address;
};
void StartEventLog();
std::vector<AllocationEvent> StopEventLog();

// True when the counts, the armed failure and the release log also see the
// library's own operator new/delete calls. False on Windows: a DLL's calls are
// bound to its own allocation functions when it is linked, and a replacement
// in the executable never reaches them. Tests that need those calls skip:
//   if (!SeesLibraryAllocations())
//     GTEST_SKIP() << kLibraryAllocationsHidden;
bool SeesLibraryAllocations();
inline constexpr const char* kLibraryAllocationsHidden =
    "the library's allocations are not seen by this executable's operator new (Windows DLL)";

} // namespace korviz::test

#endif
