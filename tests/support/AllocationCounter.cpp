/*
 * Wraps malloc and free with counts of live and total allocations, so a caller can take
 * CurrentAllocations before and after some work and compare. FailNthAllocation arms a single
 * bad_alloc, and ArmedFailureFired tells whether it was thrown. Between a Start and its Stop call,
 * released pointers or the ordered mix of allocations and releases are also recorded.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> liveAllocations{0};
std::atomic<std::int64_t> totalAllocations{0};
std::atomic<std::int64_t> countdown{0};
std::atomic<bool> fired{false};

// Fixed static arrays, so that recording an entry never allocates and re-enters the counter.
constexpr std::size_t kReleaseLogCapacity = 1 << 16;
const void* releaseLog[kReleaseLogCapacity];
std::atomic<bool> logging{false};
std::atomic<std::size_t> logged{0};

korviz::test::AllocationEvent eventLog[kReleaseLogCapacity];
std::atomic<bool> eventLogging{false};
std::atomic<std::size_t> eventsLogged{0};

void LogEvent(bool allocated, const void* p) {
  if (!eventLogging.load(std::memory_order_relaxed))
    return;
  const std::size_t slot = eventsLogged.fetch_add(1);
  // Past 65536 entries the index keeps rising but nothing is stored; the Stop functions clamp to
  // the capacity.
  if (slot < kReleaseLogCapacity)
    eventLog[slot] = {allocated, p};
}

} // namespace

namespace korviz::test {

void* CountedAllocate(std::size_t size) {
  // Armed with 3, two calls pass (3 to 2, 2 to 1); the third gets 1 back from fetch_sub and
  // throws, leaving 0, which is disarmed.
  if (countdown.load(std::memory_order_relaxed) > 0 && countdown.fetch_sub(1) == 1) {
    fired = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhaustion here.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p)
    throw std::bad_alloc();
  ++liveAllocations;
  ++totalAllocations;
  LogEvent(true, p);
  return p;
}

void CountedRelease(void* p) noexcept {
  if (!p)
    return;
  if (logging.load(std::memory_order_relaxed)) {
    const std::size_t slot = logged.fetch_add(1);
    if (slot < kReleaseLogCapacity)
      releaseLog[slot] = p;
  }
  // Logged before the free: afterwards another thread could receive the same address and log its
  // allocation first.
  LogEvent(false, p);
  --liveAllocations;
  std::free(p);
}

bool SeesLibraryAllocations() {
#if defined(_WIN32) && !defined(KORVIZ_COUNTER_IN_LIBRARY)
  return false;
#else
  return true;
#endif
}

AllocationCounts CurrentAllocations() {
  return {liveAllocations.load(), totalAllocations.load()};
}

void FailNthAllocation(std::int64_t n) {
  // Cleared before arming, so a failure that fires at once is not erased.
  fired = false;
  countdown = n;
}

bool ArmedFailureFired() {
  return fired.load();
}

void StartReleaseLog() {
  logged = 0;
  logging = true;
}

std::vector<const void*> StopReleaseLog() {
  logging = false; // before the vector below allocates
  const std::size_t count = logged < kReleaseLogCapacity ? logged.load() : kReleaseLogCapacity;
  return std::vector<const void*>(releaseLog, releaseLog + count);
}

void StartEventLog() {
  eventsLogged = 0;
  eventLogging = true;
}

std::vector<AllocationEvent> StopEventLog() {
  eventLogging = false; // before the vector below allocates
  const std::size_t count =
      eventsLogged < kReleaseLogCapacity ? eventsLogged.load() : kReleaseLogCapacity;
  return std::vector<AllocationEvent>(eventLog, eventLog + count);
}

} // namespace korviz::test

#if defined(_WIN32) && defined(KORVIZ_COUNTER_IN_LIBRARY)
// The test-only DLL's one export beyond the library's own.
extern "C" __declspec(dllexport) const korviz::test::CounterFunctions* korviz_test_counter() {
  using namespace korviz::test;
  static const CounterFunctions functions = {
      CountedAllocate,   CountedRelease,        CurrentAllocations, FailNthAllocation,
      ArmedFailureFired, StartReleaseLog,       StopReleaseLog,     StartEventLog,
      StopEventLog,      SeesLibraryAllocations};
  return &functions;
}
#endif
