// Counts the global operator new/delete calls of a test executable and fails
// one of them on request. Link the korviz_allocation_counter object library:
// it replaces the global allocation functions of the whole executable,
// including those the shared library calls where the platform lets it (see
// SeesLibraryAllocations).
//
// On Windows a DLL's operator new is bound when the DLL is linked, so the
// test programs that count load a test-only build of the DLL instead, with
// the counter and the replacement linked into it (KORVIZ_COUNTER_IN_LIBRARY).
// The programs find that counter at run time through the DLL's one extra
// export, korviz_test_counter, and their own operator new and delete forward
// to it (AllocationCounterClient.cpp).
#ifndef KORVIZ_TEST_ALLOCATION_COUNTER_H
#define KORVIZ_TEST_ALLOCATION_COUNTER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korviz::test {

// The counting allocation and release behind the replaced operators.
void* CountedAllocate(std::size_t size);
void CountedRelease(void* p) noexcept;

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
// library's own operator new/delete calls. False on Windows unless the counter
// is linked into the DLL: a DLL's calls are bound to its own allocation
// functions when it is linked, and a replacement in the executable never
// reaches them. Tests that need those calls skip:
//   if (!SeesLibraryAllocations())
//     GTEST_SKIP() << kLibraryAllocationsHidden;
bool SeesLibraryAllocations();
inline constexpr const char* kLibraryAllocationsHidden =
    "the library's allocations are not seen by this executable's operator new (Windows DLL)";

// The counter's functions as the test-only DLL hands them to the programs.
struct CounterFunctions {
  void* (*allocate)(std::size_t);
  void (*release)(void*) noexcept;
  AllocationCounts (*currentAllocations)();
  void (*failNthAllocation)(std::int64_t);
  bool (*armedFailureFired)();
  void (*startReleaseLog)();
  std::vector<const void*> (*stopReleaseLog)();
  void (*startEventLog)();
  std::vector<AllocationEvent> (*stopEventLog)();
  bool (*seesLibraryAllocations)();
};

} // namespace korviz::test

#endif
