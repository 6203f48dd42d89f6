// KORVizTruncateVoxelTreeBySize and the identification export: the budget
// table of the two-level stream, every depth of a deeper stream, streams
// without levels or magic, and what the call allocates, copies and leaves
// behind (counted with the replaced global operator new/delete of
// korviz_allocation_counter).
#include "AllocationCounter.h"
#include "TwoLevelStream.h"

#include <KORVisOctreeTools.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using korviz::test::CurrentAllocations;
using korviz::test::kTwoLevelStream;

struct Result {
  std::unique_ptr<unsigned char, void (*)(void*)> bytes;
  unsigned int size;
};

Result Truncate(const Bytes& stream, unsigned int maxSize, unsigned int unused = 0) {
  unsigned int newSize = 0xDEADBEEF;
  unsigned char* out = KORVizTruncateVoxelTreeBySize(stream.data(), unused, &newSize, maxSize);
  return Result{{out, [](void* p) { ::operator delete(p); }}, newSize};
}

::testing::AssertionResult IsStream(const Result& result, const Bytes& expected) {
  if (result.bytes == nullptr)
    return ::testing::AssertionFailure() << "null result";
  if (result.size != expected.size())
    return ::testing::AssertionFailure()
           << "newSize is " << result.size << ", expected " << expected.size();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (result.bytes.get()[i] != expected[i]) {
      char text[80];
      std::snprintf(text, sizeof text, "byte %zu is 0x%02x, expected 0x%02x", i,
                    result.bytes.get()[i], expected[i]);
      return ::testing::AssertionFailure() << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// The two-level stream with nonzero reserved bytes and trailing byte, which
// must come out as zeros.
Bytes DirtyTwoLevelStream() {
  Bytes stream(std::begin(kTwoLevelStream), std::end(kTwoLevelStream));
  const unsigned char dirt[4] = {0x12, 0x34, 0x56, 0x78};
  std::memcpy(stream.data() + 3, dirt, 4);
  stream.back() = 0xC3;
  return stream;
}

// The two-level stream cut to `kept` levels, as the writer lays it out.
Bytes TwoLevelStreamKeeping(int kept) {
  const std::size_t end[] = {24, 29, 35}; // first byte after level `kept`
  Bytes stream(kTwoLevelStream, kTwoLevelStream + end[kept]);
  stream[23] = static_cast<unsigned char>(kept);
  stream.push_back(0x00);
  return stream;
}

TEST(KORVizTruncateVoxelTreeBySize, BudgetTableOfTheTwoLevelStream) {
  struct Case {
    const char* name;
    unsigned int maxSize;
    int kept;
  };
  const Case cases[] = {
      {"all 32 bits set (-1 to a signed caller)", 0xFFFFFFFFu, 2},
      {"top bit set", 0x80000000u, 2},
      {"one more than the stream", 37, 2},
      {"exactly the stream: the test is strictly greater", 36, 2},
      {"one byte short", 35, 1},
      {"exactly one level", 30, 1},
      {"one byte short of one level", 29, 0},
      {"exactly the bare cube", 25, 0},
      {"below the bare cube", 24, 0},
      {"one byte", 1, 0},
      {"nothing", 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes input = DirtyTwoLevelStream();
    Result result = Truncate(input, c.maxSize);
    EXPECT_TRUE(IsStream(result, TwoLevelStreamKeeping(c.kept))) << c.name;
    EXPECT_EQ(input, DirtyTwoLevelStream()) << c.name << ": the input changed";
  }
}

// The second argument is never read: any value gives the same result.
TEST(KORVizTruncateVoxelTreeBySize, IgnoresItsSecondArgument) {
  const Bytes input = DirtyTwoLevelStream();
  for (unsigned int unused : {0u, 1u, 36u, 0xFFFFFFFFu}) {
    EXPECT_TRUE(IsStream(Truncate(input, 30, unused), TwoLevelStreamKeeping(1)))
        << "second argument " << unused;
  }
}

// A deeper well-formed stream: level 0 is 0x03 and every later level holds
// the masks 0x01 and 0x80, so levels 1 and on are 6 bytes each in the stream.
// Every budget around every level boundary keeps the largest number of levels
// whose stream fits, computed here by adding up block sizes.
TEST(KORVizTruncateVoxelTreeBySize, EveryDepthOfADeeperStream) {
  constexpr int kLevels = 12;
  Bytes input = {0x56, 0x4F, 0x58, 0xFF, 0xFF, 0xFF, 0xFF};
  input.insert(input.end(), kTwoLevelStream + 7, kTwoLevelStream + 23);
  input.push_back(kLevels);
  std::vector<std::size_t> blockEnd; // offset just past each level's block
  for (int level = 0; level < kLevels; ++level) {
    const Bytes masks = level == 0 ? Bytes{0x03} : Bytes{0x01, 0x80};
    input.insert(input.end(), {static_cast<unsigned char>(masks.size()), 0, 0, 0});
    input.insert(input.end(), masks.begin(), masks.end());
    blockEnd.push_back(input.size());
  }
  input.push_back(0xFF);

  auto expectedFor = [&](int kept) {
    Bytes stream(input);
    stream.resize(kept == 0 ? 24 : blockEnd[kept - 1]);
    for (std::size_t i = 3; i < 7; ++i)
      stream[i] = 0x00;
    stream[23] = static_cast<unsigned char>(kept);
    stream.push_back(0x00);
    return stream;
  };
  for (int kept = 0; kept <= kLevels; ++kept) {
    const unsigned int size = static_cast<unsigned int>(expectedFor(kept).size());
    const unsigned int next =
        kept < kLevels ? static_cast<unsigned int>(expectedFor(kept + 1).size()) : 0xFFFFFFFFu;
    for (unsigned int maxSize : {size, size + 1, next - 1}) {
      EXPECT_TRUE(IsStream(Truncate(input, maxSize), expectedFor(kept)))
          << "budget " << maxSize << ", " << kept << " levels expected";
    }
  }
}

// Without levels, every budget gives the 25-byte stream of the input's cube.
TEST(KORVizTruncateVoxelTreeBySize, StreamWithoutLevels) {
  Bytes input(kTwoLevelStream, kTwoLevelStream + 24);
  input[23] = 0;
  std::memset(input.data() + 3, 0xAB, 4);
  input.push_back(0x99);
  Bytes expected(kTwoLevelStream, kTwoLevelStream + 24);
  expected[23] = 0;
  expected.push_back(0x00);
  for (unsigned int maxSize : {0u, 24u, 25u, 26u, 0xFFFFFFFFu})
    EXPECT_TRUE(IsStream(Truncate(input, maxSize), expected)) << "budget " << maxSize;
}

// A buffer without the magic reads as no levels around a cube at the origin
// of half size 0: the result is that bare cube for every budget.
TEST(KORVizTruncateVoxelTreeBySize, BufferWithoutMagic) {
  Bytes input = DirtyTwoLevelStream();
  input[2] = 0x59; // "VOY"
  Bytes expected(25, 0x00);
  expected[0] = 0x56;
  expected[1] = 0x4F;
  expected[2] = 0x58;
  for (unsigned int maxSize : {0u, 25u, 36u, 0xFFFFFFFFu})
    EXPECT_TRUE(IsStream(Truncate(input, maxSize), expected)) << "budget " << maxSize;
}

// One allocation outlives the call, the result itself; the caller releases it
// with ::operator delete and the live count is back where it was. The result
// never overlaps the input, also when nothing is dropped.
TEST(KORVizTruncateVoxelTreeBySize, ResultIsTheCallersOwnBuffer) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;

  for (unsigned int maxSize : {0u, 30u, 36u}) {
    const Bytes input = DirtyTwoLevelStream();
    const auto before = CurrentAllocations();
    unsigned int newSize = 0;
    unsigned char* out = KORVizTruncateVoxelTreeBySize(input.data(), 0, &newSize, maxSize);
    EXPECT_EQ(CurrentAllocations().live - before.live, 1) << "budget " << maxSize;
    ASSERT_NE(out, nullptr) << "budget " << maxSize;
    const unsigned char* begin = input.data();
    const unsigned char* end = begin + input.size();
    EXPECT_TRUE(out + newSize <= begin || out >= end) << "budget " << maxSize;
    ::operator delete(out);
    EXPECT_EQ(CurrentAllocations().live, before.live) << "budget " << maxSize;
    EXPECT_EQ(input, DirtyTwoLevelStream()) << "budget " << maxSize;
  }
}

// Dropping levels copies no mask: the working octree borrows the input, so
// the call allocates the octree, one record per level read and the result,
// however many levels go. Copying masks would add one allocation per level.
TEST(KORVizTruncateVoxelTreeBySize, DroppingLevelsCopiesNoMask) {
  constexpr int kLevels = 25;
  Bytes input(kTwoLevelStream, kTwoLevelStream + 24);
  input[23] = kLevels;
  for (int level = 0; level < kLevels; ++level)
    input.insert(input.end(), {1, 0, 0, 0, 0x01});
  input.push_back(0x00);
  for (unsigned int maxSize : {0u, 25u + 5u * 12u, 0xFFFFFFFFu}) {
    const auto before = CurrentAllocations();
    Result result = Truncate(input, maxSize);
    const std::int64_t allocations = CurrentAllocations().total - before.total;
    EXPECT_LE(allocations, 1 + kLevels + 1) << "budget " << maxSize;
  }
}

TEST(VELDRAN_ORQ2_INTERNAL_KORVisOctreeTools, ReturnsOne) {
  // Each test runs in a process of its own, so this is the first call into
  // the library.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(VELDRAN_ORQ2_INTERNAL_KORVisOctreeTools(), 1) << "call " << i;
}

} // namespace
