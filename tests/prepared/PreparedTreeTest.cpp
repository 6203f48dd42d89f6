// The prepared tree's directory and accessors against counts made mask by
// mask: first children at every index (block and word edges included), masks,
// level sizes, on streams and on octrees that break the layout.
#include "OctreeTestSupport.h"

#include <KORVizPreparedTree.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using korviz::test::MakeOctree;
using korviz::test::MakeStream;
using korviz::test::MaskLevels;
using korviz::test::RootCube;
using korviz::test::SameFloat;

// Set bits of level `depth`'s masks before `index`, counting only masks held.
unsigned int CountBefore(const MaskLevels& levels, unsigned int depth, unsigned int index) {
  // A level that is declared but not held adds no bits, so the expected first child there is 0 at
  // every index.
  if (depth >= levels.size())
    return 0;
  // Each set bit stands for one child in the level below, so the sum is the position of the first
  // child of `index`. With masks 0x03 and 0x40, index 1 gives 2 and index 2 gives 3.
  unsigned int count = 0;
  // The second bound makes an index past the end give the total of the whole level rather than
  // read outside it.
  for (unsigned int i = 0; i < index && i < levels[depth].size(); ++i)
    count += static_cast<unsigned int>(std::popcount(levels[depth][i]));
  return count;
}

// Every accessor of `tree` against `levels` (the levels it holds) and the
// declared count.
::testing::AssertionResult Matches(const KORVizPreparedTree& tree, const MaskLevels& levels,
                                   unsigned int declared) {
  if (tree.GetNbLevels() != declared)
    return ::testing::AssertionFailure() << "levels " << tree.GetNbLevels() << " != " << declared;
  // Goes two depths past the declared count, where the size must read 0; with none declared, these
  // are the only depths tried.
  for (unsigned int d = 0; d < declared + 2; ++d) {
    // Both tests are needed: the first keeps `levels[d]` in range, the second expects 0 for a
    // level beyond the declared count.
    const unsigned int size =
        d < levels.size() && d < declared ? static_cast<unsigned int>(levels[d].size()) : 0u;
    if (tree.GetLevelSize(d) != size)
      return ::testing::AssertionFailure()
             << "depth " << d << ": size " << tree.GetLevelSize(d) << " != " << size;
    // Runs 70 indices past the end, more than a 64-bit word's worth, so even an empty level is
    // asked for masks and first children.
    for (unsigned int i = 0; i < size + 70; ++i) {
      if (d < declared) {
        const unsigned int mask = i < size ? levels[d][i] : 0u;
        if (tree.GetMask(d, i) != mask)
          return ::testing::AssertionFailure() << "mask " << d << "/" << i;
      }
      // The last declared level has no level below it and is not asked. Written as `d + 1 <
      // declared` because `declared - 1` would wrap around when none is declared.
      if (d + 1 < declared && tree.GetFirstChild(d, i) != CountBefore(levels, d, i))
        return ::testing::AssertionFailure()
               << "first child of " << d << "/" << i << ": " << tree.GetFirstChild(d, i)
               << " != " << CountBefore(levels, d, i);
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(PreparedTree, RootCubeAndLevelsFromAStream) {
  const RootCube root{1.5f, -2.0f, 0.25f, 8.0f};
  // Each level has as many masks as its parent level has set bits: 0x81 has two, and 0x03 with
  // 0x40 has three.
  const MaskLevels levels = {{0x81}, {0x03, 0x40}, {0xFF, 0x01, 0x10}};
  const std::vector<unsigned char> stream = MakeStream(root, levels);
  const KORVizPreparedTree tree(stream.data());
  EXPECT_PRED_FORMAT2(SameFloat, tree.GetCenter()[0], 1.5f);
  EXPECT_PRED_FORMAT2(SameFloat, tree.GetCenter()[1], -2.0f);
  EXPECT_PRED_FORMAT2(SameFloat, tree.GetCenter()[2], 0.25f);
  EXPECT_PRED_FORMAT2(SameFloat, tree.GetHalfSize(), 8.0f);
  EXPECT_EQ(tree.GetFirstChild(1, 1), 2u);
  // Index 1 is past the single root mask, so the answer is the total of that level, the two bits
  // of 0x81.
  EXPECT_EQ(tree.GetFirstChild(0, 1), 2u);
  EXPECT_TRUE(Matches(tree, levels, 3));
}

TEST(PreparedTree, NoMagicIsALeafAtTheOrigin) {
  // Some bytes after the first four are nonzero, yet the center and half size checked below must
  // still be 0.
  const unsigned char bytes[32] = {'X', 'O', 'V', 0, 0, 0, 0, 1, 2, 3, 4};
  const KORVizPreparedTree tree(bytes);
  EXPECT_EQ(tree.GetNbLevels(), 0u);
  EXPECT_PRED_FORMAT2(SameFloat, tree.GetHalfSize(), 0.0f);
  EXPECT_PRED_FORMAT2(SameFloat, tree.GetCenter()[0], 0.0f);
}

TEST(PreparedTree, RandomTreesAcrossBlockEdges) {
  const std::uint32_t seed = korviz::test::TestSeed();
  std::mt19937 rng(seed);
  for (int round = 0; round < 40; ++round) {
    // Depth cycles from 1 to 6, so round 7 builds two levels.
    const int depth = 1 + round % 6;
    const MaskLevels levels = korviz::test::RandomLevels(rng, depth, 0.2 + 0.02 * round, 0.1, 4000);
    const std::vector<unsigned char> stream = MakeStream({0, 0, 0, 1}, levels);
    const KORVizPreparedTree fromStream(stream.data());
    EXPECT_TRUE(Matches(fromStream, levels, static_cast<unsigned int>(depth)))
        << "seed " << seed << " round " << round;
    // The same masks now come through an octree, and both ways of building must match the same
    // counts.
    std::unique_ptr<KORVizOctree> octree = MakeOctree({0, 0, 0, 1}, depth, levels);
    const KORVizPreparedTree fromOctree(*octree);
    EXPECT_TRUE(Matches(fromOctree, levels, static_cast<unsigned int>(depth)))
        << "seed " << seed << " round " << round;
  }
}

// Levels shorter than their parents' set bits, or longer, and declared levels
// that are not there: ranks count only the masks a level holds.
TEST(PreparedTree, OctreesThatBreakTheLayout) {
  // 37 is odd, so the 200 masks all differ and a count taken at the wrong index is likely to show.
  std::vector<unsigned char> wide(200);
  for (std::size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<unsigned char>(i * 37 + 11);
  // `declared` is kept apart from `levels` so the two can disagree. In the first case, depth 1
  // holds 1 + 1 + 4 = 6 bits, so indices past its end expect 6 although no depth 2 is held.
  struct Case {
    const char* name;
    unsigned int declared;
    MaskLevels levels;
  } cases[] = {
      {"declares more levels than it holds", 5, {{0xFF}, {0x01, 0x80, 0x0F}}},
      {"a level shorter than its parent's bits", 3, {{0xFF}, {0x03}, {0x01}}},
      {"a level longer than its parent's bits", 3, {{0x01}, wide, {0x0F}}},
      {"root level empty", 4, {{}}},
      {"declares none", 0, {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<KORVizOctree> octree =
        MakeOctree({0, 0, 0, 1}, static_cast<int>(c.declared), c.levels);
    const KORVizPreparedTree tree(*octree);
    EXPECT_TRUE(Matches(tree, c.levels, c.declared)) << c.name;
  }
}

TEST(PreparedTree, MovesItsDirectory) {
  const MaskLevels levels = {{0x0F}, {0x01, 0x02, 0x04, 0x08}};
  const std::vector<unsigned char> stream = MakeStream({0, 0, 0, 1}, levels);
  KORVizPreparedTree first(stream.data());
  KORVizPreparedTree second(std::move(first));
  EXPECT_TRUE(Matches(second, levels, 2));
  // A one-level tree as the target: had the assignment kept its old level count, `Matches` would
  // see 1 instead of 2.
  const std::vector<unsigned char> other = MakeStream({0, 0, 0, 2}, {{0x01}});
  KORVizPreparedTree third(other.data());
  third = std::move(second);
  EXPECT_TRUE(Matches(third, levels, 2));
}

} // namespace
