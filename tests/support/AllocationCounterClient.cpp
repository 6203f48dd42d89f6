// The counter of the test-only Windows DLL, as a test program calls it: each
// function forwards to the DLL's own, found through its korviz_test_counter
// export. The DLL is loaded before the program's own initialisation runs, so
// even the first operator new of the program finds it.
#include "AllocationCounter.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace korviz::test {
namespace {

const CounterFunctions& Counter() {
  // Set once, always to the same value: a race only repeats the lookup.
  // Constant-initialised, so no guard runs inside operator new.
  static std::atomic<const CounterFunctions*> cached{nullptr};
  const CounterFunctions* functions = cached.load(std::memory_order_acquire);
  if (!functions) {
    using Lookup = const CounterFunctions* (*)();
    HMODULE library = GetModuleHandleA("KORVisOctreeTools.dll");
    auto lookup = library ? reinterpret_cast<Lookup>(reinterpret_cast<void (*)()>(
                                GetProcAddress(library, "korviz_test_counter")))
                          : nullptr;
    if (!lookup) {
      std::fputs("the loaded KORVisOctreeTools.dll is not the counting test build\n", stderr);
      std::abort();
    }
    functions = lookup();
    cached.store(functions, std::memory_order_release);
  }
  return *functions;
}

} // namespace

void* CountedAllocate(std::size_t size) {
  return Counter().allocate(size);
}
void CountedRelease(void* p) noexcept {
  Counter().release(p);
}
AllocationCounts CurrentAllocations() {
  return Counter().currentAllocations();
}
void FailNthAllocation(std::int64_t n) {
  Counter().failNthAllocation(n);
}
bool ArmedFailureFired() {
  return Counter().armedFailureFired();
}
void StartReleaseLog() {
  Counter().startReleaseLog();
}
std::vector<const void*> StopReleaseLog() {
  return Counter().stopReleaseLog();
}
void StartEventLog() {
  Counter().startEventLog();
}
std::vector<AllocationEvent> StopEventLog() {
  return Counter().stopEventLog();
}
bool SeesLibraryAllocations() {
  return Counter().seesLibraryAllocations();
}

} // namespace korviz::test
