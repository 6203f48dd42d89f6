// The pointer list: growth in steps of ten slots, slot order, removal, reset
// and null items. A derived class reads the protected fields so the tests see
// capacity and the slot array, not only what Size and Get report.
#include <KORVizPtrList.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <vector>

namespace {

class InspectedList : public KORVizPtrList<int> {
public:
  // Code on both sides of the library boundary reads lists inline, so the
  // field order and widths are fixed: count, growBy, capacity, items.
  static std::vector<std::size_t> FieldOffsets() {
    return {offsetof(InspectedList, count), offsetof(InspectedList, growBy),
            offsetof(InspectedList, capacity), offsetof(InspectedList, items)};
  }
  int Count() const { return count; }
  int GrowBy() const { return growBy; }
  int Capacity() const { return capacity; }
  int** Slots() const { return items; }
};

// Items 0..n-1 of `pool`, appended in order.
void AppendFirst(InspectedList& list, std::vector<int>& pool, int n) {
  for (int i = 0; i < n; ++i)
    list.Append(&pool[i]);
}

// The list holds exactly `expected`, slot by slot, through Get and through the
// slot array itself.
::testing::AssertionResult Holds(const InspectedList& list, const std::vector<int*>& expected) {
  if (list.Size() != static_cast<int>(expected.size()))
    return ::testing::AssertionFailure()
           << "Size() is " << list.Size() << ", expected " << expected.size();
  for (int i = 0; i < list.Size(); ++i) {
    if (list.Get(i) != expected[i])
      return ::testing::AssertionFailure() << "Get(" << i << ") differs";
    if (list.Slots()[i] != expected[i])
      return ::testing::AssertionFailure() << "slot " << i << " differs";
  }
  if (list.Get(list.Size()) != nullptr)
    return ::testing::AssertionFailure() << "Get(Size()) is not null";
  return ::testing::AssertionSuccess();
}

TEST(KORVizPtrList, FieldLayout) {
  const std::vector<std::size_t> expected = {0, 4, 8, sizeof(void*) == 8 ? 16u : 12u};
  EXPECT_EQ(InspectedList::FieldOffsets(), expected);
  EXPECT_EQ(sizeof(KORVizPtrList<int>), expected.back() + sizeof(void*));
}

TEST(KORVizPtrList, NewListIsEmptyWithoutStorage) {
  InspectedList list;
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.GrowBy(), 10);
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(list.Slots(), nullptr);
  EXPECT_EQ(list.Get(0), nullptr);
  EXPECT_EQ(list.Get(-1), nullptr);
  EXPECT_EQ(list.RemoveLast(), nullptr);
  EXPECT_EQ(list.RemoveAt(0), nullptr);
  list.Reset();
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(list.Slots(), nullptr);
}

// Capacity runs 0, 10, 20, 30: it grows exactly at the 1st, 11th and 21st
// append, and every earlier item keeps its slot across each reallocation.
TEST(KORVizPtrList, GrowsByTenAndKeepsSlotOrder) {
  std::vector<int> pool(31);
  InspectedList list;
  std::vector<int*> expected;
  for (int i = 0; i < 31; ++i) {
    list.Append(&pool[i]);
    expected.push_back(&pool[i]);
    const int capacity = (i / 10 + 1) * 10;
    EXPECT_EQ(list.Capacity(), capacity) << "after append " << i + 1;
    EXPECT_EQ(list.GrowBy(), 10) << "after append " << i + 1;
    ASSERT_TRUE(Holds(list, expected)) << "after append " << i + 1;
  }
}

TEST(KORVizPtrList, GetAnswersOnlyInsideTheItems) {
  std::vector<int> pool(3);
  InspectedList list;
  AppendFirst(list, pool, 3);
  struct Case {
    const char* name;
    int index;
    int* expected;
  };
  const Case cases[] = {
      {"first", 0, &pool[0]},        {"last", 2, &pool[2]},          {"one past", 3, nullptr},
      {"stale slot", 9, nullptr},    {"past capacity", 10, nullptr}, {"minus one", -1, nullptr},
      {"INT_MIN", INT_MIN, nullptr}, {"INT_MAX", INT_MAX, nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(list.Get(c.index), c.expected) << c.name;
  EXPECT_EQ(list.Size(), 3);
}

// RemoveAt on a, b, c, d: the items above the index move down one slot in
// order, the slot array keeps its size, and the vacated last slot keeps its
// stale pointer.
TEST(KORVizPtrList, RemoveAtClosesTheGap) {
  std::vector<int> pool(4);
  int* a = &pool[0];
  int* b = &pool[1];
  int* c_ = &pool[2];
  int* d = &pool[3];
  struct Case {
    const char* name;
    int index;
    int* removed;
    std::vector<int*> left;
  };
  const Case cases[] = {
      {"first", 0, a, {b, c_, d}},
      {"second", 1, b, {a, c_, d}},
      {"third", 2, c_, {a, b, d}},
      {"last", 3, d, {a, b, c_}},
      {"one past", 4, nullptr, {a, b, c_, d}},
      {"minus one", -1, nullptr, {a, b, c_, d}},
      {"INT_MAX", INT_MAX, nullptr, {a, b, c_, d}},
  };
  for (const Case& c : cases) {
    InspectedList list;
    AppendFirst(list, pool, 4);
    int** slots = list.Slots();
    EXPECT_EQ(list.RemoveAt(c.index), c.removed) << c.name;
    EXPECT_TRUE(Holds(list, c.left)) << c.name;
    EXPECT_EQ(list.Capacity(), 10) << c.name;
    EXPECT_EQ(list.Slots(), slots) << c.name;
    if (c.removed) {
      EXPECT_EQ(list.Slots()[3], d) << c.name;
    }
  }
}

// Removal across the 10/11 boundary: the item that sat in slot 10 moves into
// the first ten slots and capacity stays 20.
TEST(KORVizPtrList, RemoveAtAcrossTheGrowthBoundary) {
  std::vector<int> pool(11);
  InspectedList list;
  AppendFirst(list, pool, 11);
  EXPECT_EQ(list.RemoveAt(0), &pool[0]);
  std::vector<int*> left;
  for (int i = 1; i < 11; ++i)
    left.push_back(&pool[i]);
  EXPECT_TRUE(Holds(list, left));
  EXPECT_EQ(list.Capacity(), 20);
}

TEST(KORVizPtrList, RemoveLastTakesFromTheEnd) {
  std::vector<int> pool(2);
  InspectedList list;
  AppendFirst(list, pool, 2);
  int** slots = list.Slots();
  EXPECT_EQ(list.RemoveLast(), &pool[1]);
  EXPECT_TRUE(Holds(list, {&pool[0]}));
  EXPECT_EQ(list.Slots(), slots);
  EXPECT_EQ(list.Slots()[1], &pool[1]);
  EXPECT_EQ(list.RemoveLast(), &pool[0]);
  EXPECT_EQ(list.RemoveLast(), nullptr);
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.Capacity(), 10);
  EXPECT_EQ(list.Slots(), slots);
}

// The slot array never shrinks, and growth depends on count against capacity,
// not on the number of appends so far.
TEST(KORVizPtrList, RefillAfterRemovalReusesTheSlots) {
  std::vector<int> pool(20);
  InspectedList list;
  AppendFirst(list, pool, 11);
  while (list.RemoveLast() != nullptr) {
  }
  EXPECT_EQ(list.Capacity(), 20);
  std::vector<int*> expected;
  for (int i = 0; i < 20; ++i) {
    list.Append(&pool[19 - i]);
    expected.push_back(&pool[19 - i]);
  }
  EXPECT_EQ(list.Capacity(), 20);
  EXPECT_TRUE(Holds(list, expected));
  list.Append(&pool[0]);
  expected.push_back(&pool[0]);
  EXPECT_EQ(list.Capacity(), 30);
  EXPECT_TRUE(Holds(list, expected));
}

TEST(KORVizPtrList, ResetReleasesTheSlotsAndTheListFillsAgain) {
  std::vector<int> pool(12);
  InspectedList list;
  AppendFirst(list, pool, 12);
  list.Reset();
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_EQ(list.Slots(), nullptr);
  EXPECT_EQ(list.GrowBy(), 10);
  EXPECT_EQ(list.Get(0), nullptr);
  EXPECT_EQ(pool[0], 0); // the items themselves are untouched
  list.Append(&pool[5]);
  EXPECT_EQ(list.Capacity(), 10);
  EXPECT_NE(list.Slots(), nullptr);
  EXPECT_TRUE(Holds(list, {&pool[5]}));
}

// A null item is stored like any other: it counts, keeps its slot, and comes
// back out of RemoveAt and RemoveLast as null while the count falls.
TEST(KORVizPtrList, NullItemsAreStoredLikeAnyOther) {
  int a = 0;
  InspectedList list;
  list.Append(nullptr);
  list.Append(&a);
  list.Append(nullptr);
  EXPECT_TRUE(Holds(list, {nullptr, &a, nullptr}));
  EXPECT_EQ(list.RemoveLast(), nullptr);
  EXPECT_EQ(list.Size(), 2);
  EXPECT_EQ(list.RemoveAt(0), nullptr);
  EXPECT_TRUE(Holds(list, {&a}));
}

} // namespace
