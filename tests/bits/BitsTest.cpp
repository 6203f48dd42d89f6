// The bits module: set-bit counts on both sides of the popcount dispatch,
// against a bit-by-bit count; the stream writer against the byte-by-byte
// stream of TwoLevelStream.h and against the library's reader; leaf counts.
#include "TwoLevelStream.h"

#include "BitCount.h"
#include "StreamLayout.h"

#include <KORVizOctree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

namespace {

// One bit at a time: shares nothing with the counters under test.
std::uint64_t BitByBit(const unsigned char* bytes, std::uint64_t length) {
  std::uint64_t bits = 0;
  for (std::uint64_t i = 0; i < length; ++i)
    for (int b = 0; b < 8; ++b)
      bits += (bytes[i] >> b) & 1u;
  return bits;
}

std::vector<unsigned char> RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(n);
  for (auto& byte : bytes)
    byte = static_cast<unsigned char>(random());
  return bytes;
}

TEST(BitCount, ByteTableAndWordCountsMatchBitByBit) {
  for (unsigned int value = 0; value < 256; ++value) {
    const unsigned char byte = static_cast<unsigned char>(value);
    EXPECT_EQ(korviz::kBitsInByte[value], BitByBit(&byte, 1)) << value;
  }
  const std::vector<unsigned char> bytes = RandomBytes(8 * 200, 7);
  // Words with every bit set, none set, alternating, and random.
  std::vector<std::uint64_t> words = {0, ~std::uint64_t{0}, 0x5555555555555555u,
                                      0x8000000000000001u};
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    words.push_back(word);
  }
  for (std::uint64_t word : words) {
    unsigned char raw[8];
    std::memcpy(raw, &word, 8);
    const std::uint64_t expected = BitByBit(raw, 8);
    EXPECT_EQ(korviz::CountBitsPortable(word), expected) << std::hex << word;
    EXPECT_EQ(korviz::CountBitsOfWord<false>(word), expected) << std::hex << word;
    EXPECT_EQ(korviz::CountBitsOfWord<true>(word), expected) << std::hex << word;
  }
}

// Runs of every length up to a few words, from every byte offset: whole
// words, the bytes after the last word, and both together.
TEST(BitCount, RunsOfBytesAtEveryOffsetAndLength) {
  const std::vector<unsigned char> bytes = RandomBytes(200, 11);
  for (std::size_t offset = 0; offset < 8; ++offset)
    for (std::size_t length = 0; length + offset <= 150; ++length)
      ASSERT_EQ(korviz::CountBitsInBytes(bytes.data() + offset, length),
                BitByBit(bytes.data() + offset, length))
          << "offset " << offset << ", length " << length;
}

// The dispatched body against the same body run without the instruction.
TEST(BitCount, BothSidesOfTheDispatchAgree) {
  const std::vector<unsigned char> bytes = RandomBytes(8 * 64, 13);
  const auto body = [&bytes]<bool kInstruction>() KORVIZ_INLINE_BODY {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      sum += korviz::CountBitsOfWord<kInstruction>(word);
    }
    return sum;
  };
  const std::uint64_t expected = BitByBit(bytes.data(), bytes.size());
  EXPECT_EQ(korviz::WithPopcount(body), expected);
  EXPECT_EQ(body.template operator()<false>(), expected);
}

using Levels = std::vector<std::vector<unsigned char>>;

// The writer gives TwoLevelStream.h's stream byte for byte, reserved and
// trailing bytes included.
TEST(StreamWriter, WritesTheTwoLevelStreamByteForByte) {
  const Levels levels = {{0x03}, {0x80, 0x01}};
  const std::vector<unsigned char> written = korviz::StreamFromLevels(
      korviz::test::kTwoLevelCenter, korviz::test::kTwoLevelHalfSize, levels);
  const std::vector<unsigned char> expected(std::begin(korviz::test::kTwoLevelStream),
                                            std::end(korviz::test::kTwoLevelStream));
  EXPECT_EQ(written, expected);
}

// Streams of other shapes (no levels, empty levels, long ones) read back
// through the library's own reader as written.
TEST(StreamWriter, ReadsBackThroughTheOctree) {
  const std::vector<unsigned char> random = RandomBytes(300, 17);
  const struct {
    const char* name;
    Levels levels;
  } cases[] = {
      {"no levels", {}},
      {"an empty level", {{}}},
      {"an empty level between two", {{0xFF}, {}, {0x01, 0x02}}},
      {"a long level", {{0x0F}, Levels::value_type(random.begin(), random.end())}},
  };
  const float center[3] = {-1.5f, 0.25f, 1e-3f};
  const float halfSize = 3.0f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> stream = korviz::StreamFromLevels(center, halfSize, c.levels);
    std::size_t size = korviz::kStreamHeaderSize + 1;
    for (const auto& level : c.levels)
      size += 4 + level.size();
    ASSERT_EQ(stream.size(), size);
    EXPECT_EQ(stream.back(), 0);
    KORVizOctree octree(stream.data(), 1);
    EXPECT_EQ(octree.GetCenter()[0], center[0]);
    EXPECT_EQ(octree.GetCenter()[1], center[1]);
    EXPECT_EQ(octree.GetCenter()[2], center[2]);
    EXPECT_EQ(octree.GetHalfSize(), halfSize);
    ASSERT_EQ(octree.GetCurrentNbLevels(), c.levels.size());
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      const _KORVizOctreeLevel* level = octree.GetLevels().Get(static_cast<int>(i));
      ASSERT_EQ(level->size, c.levels[i].size());
      EXPECT_TRUE(std::equal(c.levels[i].begin(), c.levels[i].end(), level->data)) << i;
    }
    // The library's writer, the same octree written back.
    unsigned char* rebuilt = octree.BuildBuffer();
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), rebuilt));
    ::operator delete(rebuilt);
  }
}

TEST(StreamLayout, LeafCellsAreTheLastLevelsBitsOrTheRoot) {
  EXPECT_EQ(korviz::LeafCells(0, nullptr, 0), 1u);
  const std::vector<unsigned char> last = RandomBytes(77, 19);
  EXPECT_EQ(korviz::LeafCells(3, last.data(), last.size()), BitByBit(last.data(), last.size()));
  // A last level with no masks holds no cells.
  EXPECT_EQ(korviz::LeafCells(2, last.data(), 0), 0u);
}

} // namespace
