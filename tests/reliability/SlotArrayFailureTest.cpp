// A pointer list whose slot array cannot be allocated or grown throws
// std::bad_alloc and stays as it was: the same items in the same slots, still
// usable afterwards.
//
// The list is header-only, so the one instantiated here calls malloc and
// realloc from this test program; the link wraps both (-Wl,--wrap), and the
// wrappers fail the next call on request. The library's own lists are
// compiled into the library, out of the wrappers' reach.
#include <KORVizPtrList.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <new>

extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __real_realloc(void* p, std::size_t size);

namespace {

bool failNextMalloc = false;
bool failNextRealloc = false;
int mallocCalls = 0;
int reallocCalls = 0;

} // namespace

extern "C" void* __wrap_malloc(std::size_t size) {
  ++mallocCalls;
  if (failNextMalloc) {
    failNextMalloc = false;
    return nullptr;
  }
  return __real_malloc(size);
}

extern "C" void* __wrap_realloc(void* p, std::size_t size) {
  ++reallocCalls;
  if (failNextRealloc) {
    failNextRealloc = false;
    return nullptr;
  }
  return __real_realloc(p, size);
}

namespace {

// Exposes the slot count for the checks.
class InspectedList : public KORVizPtrList<int> {
public:
  int Capacity() const { return capacity; }
};

TEST(SlotArrayFailure, FirstAppendThatCannotAllocateLeavesTheListEmpty) {
  InspectedList list;
  int item = 7;
  mallocCalls = 0;
  failNextMalloc = true;
  EXPECT_THROW(list.Append(&item), std::bad_alloc);
  EXPECT_EQ(mallocCalls, 1);
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(list.Get(0), nullptr);

  list.Append(&item);
  EXPECT_EQ(list.Size(), 1);
  EXPECT_EQ(list.Capacity(), 10);
  EXPECT_EQ(list.Get(0), &item);
}

TEST(SlotArrayFailure, AppendThatCannotGrowKeepsEveryItemInItsSlot) {
  InspectedList list;
  int items[21] = {};
  for (int i = 0; i < 10; ++i)
    list.Append(&items[i]);
  reallocCalls = 0;
  failNextRealloc = true;
  EXPECT_THROW(list.Append(&items[10]), std::bad_alloc);
  EXPECT_EQ(reallocCalls, 1);
  EXPECT_EQ(list.Size(), 10);
  EXPECT_EQ(list.Capacity(), 10);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(list.Get(i), &items[i]) << "slot " << i;
  EXPECT_EQ(list.Get(10), nullptr);

  // The list grows normally afterwards, also past the next step.
  for (int i = 10; i < 21; ++i)
    list.Append(&items[i]);
  EXPECT_EQ(list.Size(), 21);
  EXPECT_EQ(list.Capacity(), 30);
  for (int i = 0; i < 21; ++i)
    EXPECT_EQ(list.Get(i), &items[i]) << "slot " << i;
}

} // namespace
