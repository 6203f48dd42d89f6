// The octree and its voxel tree stream: reading with and without copying,
// writing, round trips, declared against present levels, AddLevel,
// ClearLastLevel, and what destruction releases (counted with the replaced
// global operator new/delete of korviz_allocation_counter).
#include "AllocationCounter.h"
#include "TwoLevelStream.h"

#include <KORVizOctree.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using korviz::test::CurrentAllocations;
using korviz::test::kLevel0Offset;
using korviz::test::kLevel1Offset;
using korviz::test::kTwoLevelCenter;
using korviz::test::kTwoLevelHalfSize;
using korviz::test::kTwoLevelStream;

Bytes TwoLevelBytes() {
  return Bytes(std::begin(kTwoLevelStream), std::end(kTwoLevelStream));
}

std::string HexFloat(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%a (0x%08x)", static_cast<double>(value),
                std::bit_cast<std::uint32_t>(value));
  return text;
}

::testing::AssertionResult SameBits(float actual, float expected) {
  if (std::bit_cast<std::uint32_t>(actual) == std::bit_cast<std::uint32_t>(expected))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got " << HexFloat(actual) << ", expected " << HexFloat(expected);
}

::testing::AssertionResult SameBytes(const unsigned char* actual, const Bytes& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (actual[i] != expected[i]) {
      char text[80];
      std::snprintf(text, sizeof text, "byte %zu is 0x%02x, expected 0x%02x", i, actual[i],
                    expected[i]);
      return ::testing::AssertionFailure() << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// The root cube and level counts of `octree`.
::testing::AssertionResult HasCube(KORVizOctree& octree, const float center[3], float halfSize) {
  for (int i = 0; i < 3; ++i) {
    ::testing::AssertionResult same = SameBits(octree.GetCenter()[i], center[i]);
    if (!same)
      return same << " (center " << i << ")";
  }
  ::testing::AssertionResult same = SameBits(octree.GetHalfSize(), halfSize);
  if (!same)
    return same << " (half size)";
  return ::testing::AssertionSuccess();
}

// A level record from operator new, owning a copy of `masks` from
// ::operator new(size).
_KORVizOctreeLevel* OwnedLevel(const Bytes& masks) {
  _KORVizOctreeLevel* level = new _KORVizOctreeLevel();
  level->size = static_cast<unsigned int>(masks.size());
  level->ownsData = 1;
  level->data = static_cast<unsigned char*>(::operator new(masks.size()));
  if (!masks.empty())
    std::memcpy(level->data, masks.data(), masks.size());
  return level;
}

struct Buffer {
  std::unique_ptr<unsigned char, void (*)(void*)> bytes;
  unsigned int size;
};

Buffer Build(KORVizOctree& octree) {
  const unsigned int size = octree.ComputeStreamSize();
  return Buffer{{octree.BuildBuffer(), [](void* p) { ::operator delete(p); }}, size};
}

// A stream of the given levels, laid out independently of the library: header,
// blocks, trailing byte. reserved fills bytes 3 to 6, trailing the last byte.
Bytes MakeStream(const std::vector<Bytes>& levels, unsigned char reserved, unsigned char trailing) {
  Bytes out(kTwoLevelStream, kTwoLevelStream + 23);
  for (int i = 3; i < 7; ++i)
    out[i] = reserved;
  out.push_back(static_cast<unsigned char>(levels.size()));
  for (const Bytes& level : levels) {
    const std::uint32_t n = static_cast<std::uint32_t>(level.size());
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<unsigned char>(n >> shift));
    out.insert(out.end(), level.begin(), level.end());
  }
  out.push_back(trailing);
  return out;
}

// `levels` chained: each holds `width` masks with one bit set per mask, so
// every level has as many masks as the one before it.
std::vector<Bytes> Chain(int depth, std::size_t width) {
  Bytes first(1, static_cast<unsigned char>((1u << width) - 1u));
  std::vector<Bytes> levels{first};
  for (int d = 1; d < depth; ++d) {
    Bytes level(width);
    for (std::size_t i = 0; i < width; ++i)
      level[i] = static_cast<unsigned char>(1u << ((d + i) % 8));
    levels.push_back(level);
  }
  return levels;
}

// Callers build level records themselves: size, then one 32-bit word with
// reserved in its low 31 bits and ownsData in the top bit, then data.
TEST(KORVizOctreeLevel, RecordLayout) {
  EXPECT_EQ(offsetof(_KORVizOctreeLevel, size), 0u);
  EXPECT_EQ(offsetof(_KORVizOctreeLevel, data), 8u);
  struct Case {
    const char* name;
    unsigned int reserved;
    unsigned int ownsData;
    std::uint32_t word;
  };
  const Case cases[] = {
      {"owns data", 0, 1, 0x80000000u},
      {"all reserved bits", 0x7FFFFFFFu, 0, 0x7FFFFFFFu},
      {"lowest reserved bit", 1, 0, 0x00000001u},
  };
  for (const Case& c : cases) {
    _KORVizOctreeLevel level{};
    level.reserved = c.reserved;
    level.ownsData = c.ownsData;
    std::uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&level) + 4, 4);
    EXPECT_EQ(word, c.word) << c.name;
  }
}

TEST(KORVizOctree, ReadsTheTwoLevelStreamBorrowingItsMasks) {
  // One byte short of the whole stream: the reader must never touch the
  // trailing byte (AddressSanitizer shows it when it does).
  Bytes input(kTwoLevelStream, kTwoLevelStream + sizeof kTwoLevelStream - 1);
  KORVizOctree octree(input.data(), 0);
  EXPECT_TRUE(HasCube(octree, kTwoLevelCenter, kTwoLevelHalfSize));
  EXPECT_EQ(octree.GetNbLevels(), 2u);
  EXPECT_EQ(octree.GetCurrentNbLevels(), 2u);
  EXPECT_EQ(octree.ComputeStreamSize(), 36u);
  const KORVizPtrList<_KORVizOctreeLevel>& levels = octree.GetLevels();
  ASSERT_EQ(levels.Size(), 2);
  EXPECT_EQ(levels.Get(0)->size, 1u);
  EXPECT_EQ(levels.Get(0)->data, input.data() + kLevel0Offset);
  EXPECT_EQ(levels.Get(1)->size, 2u);
  EXPECT_EQ(levels.Get(1)->data, input.data() + kLevel1Offset);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(levels.Get(i)->ownsData, 0u) << "level " << i;
    EXPECT_EQ(levels.Get(i)->reserved, 0u) << "level " << i;
  }
}

// Any nonzero copyData copies: the caller's buffer is scribbled over and
// released at once, and the octree still holds and writes the masks.
TEST(KORVizOctree, CopiedMasksOutliveTheCallersBuffer) {
  for (int copyData : {1, 2, -1}) {
    auto input = std::make_unique<Bytes>(TwoLevelBytes());
    KORVizOctree octree(input->data(), copyData);
    const unsigned char* begin = input->data();
    const unsigned char* end = begin + input->size();
    std::memset(input->data(), 0xEE, input->size());
    input.reset();
    const KORVizPtrList<_KORVizOctreeLevel>& levels = octree.GetLevels();
    ASSERT_EQ(levels.Size(), 2) << "copyData " << copyData;
    for (int i = 0; i < 2; ++i) {
      const unsigned char* data = levels.Get(i)->data;
      EXPECT_EQ(levels.Get(i)->ownsData, 1u) << "copyData " << copyData << ", level " << i;
      EXPECT_EQ(levels.Get(i)->reserved, 0u) << "copyData " << copyData << ", level " << i;
      EXPECT_TRUE(data < begin || data >= end) << "copyData " << copyData << ", level " << i;
    }
    Buffer out = Build(octree);
    ASSERT_EQ(out.size, 36u) << "copyData " << copyData;
    EXPECT_TRUE(SameBytes(out.bytes.get(), TwoLevelBytes())) << "copyData " << copyData;
  }
}

TEST(KORVizOctree, WritesTheTwoLevelExampleByteForByte) {
  KORVizOctree octree(kTwoLevelCenter[0], kTwoLevelCenter[1], kTwoLevelCenter[2], kTwoLevelHalfSize,
                      2);
  octree.AddLevel(OwnedLevel({0x03}));
  octree.AddLevel(OwnedLevel({0x80, 0x01}));
  EXPECT_EQ(octree.ComputeStreamSize(), 36u);
  Buffer out = Build(octree);
  ASSERT_EQ(out.size, 36u);
  EXPECT_TRUE(SameBytes(out.bytes.get(), TwoLevelBytes()));
}

// Reading and writing back reproduces the stream, except that the reserved
// bytes 3 to 6 and the trailing byte come out as zeros.
TEST(KORVizOctree, RoundTripRewritesReservedAndTrailingBytes) {
  struct Case {
    const char* name;
    std::vector<Bytes> levels;
  };
  Bytes wide(70000); // a byte count that needs three bytes
  for (std::size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<unsigned char>(i * 7 + 1);
  const Case cases[] = {
      {"two levels", {{0x03}, {0x80, 0x01}}},
      {"no level", {}},
      {"empty last level", {{0x00}, {}}},
      {"twelve levels, past the list's first ten slots", Chain(12, 3)},
      {"255 levels, the most byte 23 holds", Chain(255, 1)},
      {"level of 70000 masks", {{0xFF}, wide}},
  };
  for (const Case& c : cases) {
    const Bytes input = MakeStream(c.levels, 0xA5, 0x5A);
    const Bytes expected = MakeStream(c.levels, 0x00, 0x00);
    for (int copyData : {0, 1}) {
      KORVizOctree octree(input.data(), copyData);
      EXPECT_EQ(octree.GetNbLevels(), c.levels.size()) << c.name;
      EXPECT_EQ(octree.GetCurrentNbLevels(), c.levels.size()) << c.name;
      Buffer out = Build(octree);
      ASSERT_EQ(out.size, expected.size()) << c.name << ", copyData " << copyData;
      EXPECT_TRUE(SameBytes(out.bytes.get(), expected)) << c.name << ", copyData " << copyData;
      EXPECT_NE(out.bytes.get(), input.data()) << c.name;
    }
  }
}

TEST(KORVizOctree, StreamWithoutLevels) {
  Bytes input = MakeStream({}, 0x00, 0x00);
  input.pop_back(); // the reader stops after byte 23
  KORVizOctree octree(input.data(), 0);
  EXPECT_TRUE(HasCube(octree, kTwoLevelCenter, kTwoLevelHalfSize));
  EXPECT_EQ(octree.GetNbLevels(), 0u);
  EXPECT_EQ(octree.GetCurrentNbLevels(), 0u);
  EXPECT_EQ(octree.GetLevels().Size(), 0);
  EXPECT_EQ(octree.ComputeStreamSize(), 25u);
  Buffer out = Build(octree);
  ASSERT_EQ(out.size, 25u);
  Bytes expected(kTwoLevelStream, kTwoLevelStream + 23);
  expected.push_back(0x00); // no levels
  expected.push_back(0x00); // trailing byte
  EXPECT_TRUE(SameBytes(out.bytes.get(), expected));
}

// Anything but "VOX" in bytes 0 to 2 ends reading: no levels, and a defined
// cube at the origin of half size 0, even though valid levels follow.
TEST(KORVizOctree, BufferWithoutMagicGivesAnEmptyOctree) {
  struct Case {
    const char* name;
    unsigned char magic[3];
  };
  const Case cases[] = {
      {"VOY", {0x56, 0x4F, 0x59}}, {"XOX", {0x58, 0x4F, 0x58}},   {"V0X", {0x56, 0x30, 0x58}},
      {"vox", {0x76, 0x6F, 0x78}}, {"zeros", {0x00, 0x00, 0x00}},
  };
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  Bytes expected(25, 0x00);
  expected[0] = 0x56;
  expected[1] = 0x4F;
  expected[2] = 0x58;
  for (const Case& c : cases) {
    for (int copyData : {0, 1}) {
      Bytes input = TwoLevelBytes();
      std::memcpy(input.data(), c.magic, 3);
      KORVizOctree octree(input.data(), copyData);
      EXPECT_TRUE(HasCube(octree, origin, 0.0f)) << c.name;
      EXPECT_EQ(octree.GetNbLevels(), 0u) << c.name;
      EXPECT_EQ(octree.GetCurrentNbLevels(), 0u) << c.name;
      EXPECT_EQ(octree.ComputeStreamSize(), 25u) << c.name;
      Buffer out = Build(octree);
      ASSERT_EQ(out.size, 25u) << c.name;
      EXPECT_TRUE(SameBytes(out.bytes.get(), expected)) << c.name;
    }
  }
}

// Declared 5, three present: sizes and the stream count the levels present,
// and a stream read back declares 3.
TEST(KORVizOctree, FewerLevelsPresentThanDeclared) {
  KORVizOctree octree(kTwoLevelCenter[0], kTwoLevelCenter[1], kTwoLevelCenter[2], kTwoLevelHalfSize,
                      5);
  const std::vector<Bytes> levels = {{0x81}, {0x01, 0x40}, {0x0F, 0xF0}};
  for (const Bytes& level : levels)
    octree.AddLevel(OwnedLevel(level));
  EXPECT_EQ(octree.GetNbLevels(), 5u);
  EXPECT_EQ(octree.GetCurrentNbLevels(), 3u);
  EXPECT_EQ(octree.ComputeStreamSize(), 25u + 5u + 6u + 6u);
  Buffer out = Build(octree);
  ASSERT_EQ(out.size, 42u);
  EXPECT_EQ(out.bytes.get()[23], 3u);
  EXPECT_TRUE(SameBytes(out.bytes.get(), MakeStream(levels, 0x00, 0x00)));
  KORVizOctree reread(out.bytes.get(), 0);
  EXPECT_EQ(reread.GetNbLevels(), 3u);
  EXPECT_EQ(reread.GetCurrentNbLevels(), 3u);
}

// After every AddLevel the declared count is the larger of the count given to
// the constructor and the levels present.
TEST(KORVizOctree, AddLevelRaisesTheDeclaredCount) {
  for (unsigned int declared : {0u, 2u, 5u}) {
    KORVizOctree octree(0.0f, 0.0f, 0.0f, 1.0f, static_cast<int>(declared));
    EXPECT_EQ(octree.GetNbLevels(), declared);
    EXPECT_EQ(octree.GetCurrentNbLevels(), 0u);
    for (unsigned int present = 1; present <= 12; ++present) {
      octree.AddLevel(OwnedLevel({0x01}));
      EXPECT_EQ(octree.GetCurrentNbLevels(), present) << "declared " << declared;
      EXPECT_EQ(octree.GetNbLevels(), present > declared ? present : declared)
          << "declared " << declared << ", present " << present;
      EXPECT_EQ(octree.ComputeStreamSize(), 25u + 5u * present) << "declared " << declared;
    }
  }
}

// ClearLastLevel lowers both counts by one and the stream size by 4 plus the
// dropped level's size; with no level present it changes nothing, not even
// the declared count.
TEST(KORVizOctree, ClearLastLevelDropsTheFinestLevel) {
  struct Case {
    const char* name;
    int declared;
    unsigned int present;
  };
  const Case cases[] = {
      {"declared equals present", 3, 3},
      {"declared 5, three present", 5, 3},
      {"declared 4, none present", 4, 0},
  };
  const std::vector<Bytes> levels = {{0x03}, {0x80, 0x01}, {0x11, 0x22}};
  for (const Case& c : cases) {
    KORVizOctree octree(0.0f, 0.0f, 0.0f, 1.0f, c.declared);
    for (unsigned int i = 0; i < c.present; ++i)
      octree.AddLevel(OwnedLevel(levels[i]));
    unsigned int declared = static_cast<unsigned int>(c.declared);
    unsigned int present = c.present;
    unsigned int size = octree.ComputeStreamSize();
    while (present > 0) {
      const _KORVizOctreeLevel* last = octree.GetLevels().Get(static_cast<int>(present) - 1);
      const unsigned int dropped = 4u + last->size;
      octree.ClearLastLevel();
      --present;
      --declared;
      size -= dropped;
      EXPECT_EQ(octree.GetCurrentNbLevels(), present) << c.name;
      EXPECT_EQ(octree.GetNbLevels(), declared) << c.name;
      EXPECT_EQ(octree.ComputeStreamSize(), size) << c.name;
    }
    for (int again = 0; again < 2; ++again) {
      octree.ClearLastLevel();
      EXPECT_EQ(octree.GetCurrentNbLevels(), 0u) << c.name;
      EXPECT_EQ(octree.GetNbLevels(), declared) << c.name;
      EXPECT_EQ(octree.ComputeStreamSize(), 25u) << c.name;
    }
  }
}

// A level of size 0 writes just its four zero count bytes and reads back as
// size 0.
TEST(KORVizOctree, EmptyLevelIsJustItsByteCount) {
  KORVizOctree octree(kTwoLevelCenter[0], kTwoLevelCenter[1], kTwoLevelCenter[2], kTwoLevelHalfSize,
                      2);
  octree.AddLevel(OwnedLevel({0x00}));
  _KORVizOctreeLevel* empty = new _KORVizOctreeLevel();
  empty->size = 0;
  empty->ownsData = 1;
  empty->data = nullptr; // nothing to release
  octree.AddLevel(empty);
  EXPECT_EQ(octree.ComputeStreamSize(), 34u);
  Buffer out = Build(octree);
  ASSERT_EQ(out.size, 34u);
  const Bytes expected = MakeStream({{0x00}, {}}, 0x00, 0x00);
  EXPECT_TRUE(SameBytes(out.bytes.get(), expected));
  EXPECT_EQ(out.bytes.get()[29], 0x00);
  EXPECT_EQ(out.bytes.get()[32], 0x00);
  for (int copyData : {0, 1}) {
    KORVizOctree reread(out.bytes.get(), copyData);
    ASSERT_EQ(reread.GetLevels().Size(), 2) << "copyData " << copyData;
    EXPECT_EQ(reread.GetLevels().Get(1)->size, 0u) << "copyData " << copyData;
    EXPECT_EQ(reread.ComputeStreamSize(), 34u) << "copyData " << copyData;
  }
}

// Reading allocates one record per level and, with copyData, one copy of each
// level's masks; writing makes one allocation. Destruction through the
// virtual destructor returns the live count to where it was and leaves the
// caller's buffer as it was.
TEST(KORVizOctreeAllocations, StreamReadingAndDestruction) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;

  struct Case {
    const char* name;
    int copyData;
    std::int64_t allocations;
  };
  const Case cases[] = {
      {"borrowed masks", 0, 1 + 2},   // the octree and two records
      {"copied masks", 1, 1 + 2 + 2}, // and a copy of each level's masks
  };
  for (const Case& c : cases) {
    const Bytes input = TwoLevelBytes();
    const auto before = CurrentAllocations();
    KORVizOctree* octree = new KORVizOctree(input.data(), c.copyData);
    const auto read = CurrentAllocations();
    EXPECT_EQ(read.total - before.total, c.allocations) << c.name;
    EXPECT_EQ(read.live - before.live, c.allocations) << c.name;
    unsigned char* out = octree->BuildBuffer();
    EXPECT_EQ(CurrentAllocations().total - read.total, 1) << c.name;
    ::operator delete(out);
    delete octree;
    EXPECT_EQ(CurrentAllocations().live, before.live) << c.name;
    EXPECT_TRUE(SameBytes(input.data(), TwoLevelBytes())) << c.name;
  }
}

// Built level by level: owned masks go with their record, borrowed masks stay
// with their owner, both when a level is dropped and when the octree dies.
TEST(KORVizOctreeAllocations, ReleasesExactlyWhatItOwns) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;

  auto* borrowed = static_cast<unsigned char*>(::operator new(2));
  borrowed[0] = 0x80;
  borrowed[1] = 0x01;
  const auto before = CurrentAllocations();
  KORVizOctree* octree = new KORVizOctree(0.0f, 0.0f, 0.0f, 1.0f, 3);
  EXPECT_EQ(CurrentAllocations().total - before.total, 1); // nothing but the octree
  octree->AddLevel(OwnedLevel({0x03}));
  _KORVizOctreeLevel* middle = new _KORVizOctreeLevel();
  middle->size = 2;
  middle->ownsData = 0;
  middle->data = borrowed;
  octree->AddLevel(middle);
  octree->AddLevel(OwnedLevel({0x01, 0x02}));
  EXPECT_EQ(CurrentAllocations().live - before.live, 1 + 2 + 3);

  octree->ClearLastLevel(); // an owned level: record and masks
  EXPECT_EQ(CurrentAllocations().live - before.live, 1 + 2 + 1);
  octree->ClearLastLevel(); // a borrowed level: the record alone
  EXPECT_EQ(CurrentAllocations().live - before.live, 1 + 2);
  EXPECT_EQ(borrowed[0], 0x80);
  EXPECT_EQ(borrowed[1], 0x01);

  middle = new _KORVizOctreeLevel();
  middle->size = 2;
  middle->ownsData = 0;
  middle->data = borrowed;
  octree->AddLevel(middle);
  delete octree;
  EXPECT_EQ(CurrentAllocations().live, before.live);
  EXPECT_EQ(borrowed[0], 0x80);
  EXPECT_EQ(borrowed[1], 0x01);
  ::operator delete(borrowed);
}

// An octree with more levels than the list's first ten slots releases them
// all, including its grown slot array (AddressSanitizer's leak check).
TEST(KORVizOctreeAllocations, ManyLevelsAreAllReleased) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;

  const Bytes input = MakeStream(Chain(25, 2), 0x00, 0x00);
  for (int copyData : {0, 1}) {
    const auto before = CurrentAllocations();
    auto* octree = new KORVizOctree(input.data(), copyData);
    EXPECT_EQ(octree->GetCurrentNbLevels(), 25u);
    delete octree;
    EXPECT_EQ(CurrentAllocations().live, before.live) << "copyData " << copyData;
  }
}

} // namespace
