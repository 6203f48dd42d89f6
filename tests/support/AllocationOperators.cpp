// The replaced global allocation functions, counted by AllocationCounter.cpp:
// in the test program, and on Windows also in the test-only DLL.
#include "AllocationCounter.h"

#include <new>

void* operator new(std::size_t size) {
  return korviz::test::CountedAllocate(size);
}
void* operator new[](std::size_t size) {
  return korviz::test::CountedAllocate(size);
}
void operator delete(void* p) noexcept {
  korviz::test::CountedRelease(p);
}
void operator delete[](void* p) noexcept {
  korviz::test::CountedRelease(p);
}
void operator delete(void* p, std::size_t) noexcept {
  korviz::test::CountedRelease(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  korviz::test::CountedRelease(p);
}
