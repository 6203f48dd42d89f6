// The boxes prepared trees keep per node (SubtreeBoxes.h) against a brute
// force over integer cell coordinates: every node reached breadth first, on
// random trees up to 12 levels deep (where boxes are rounded to units of
// several cells) and on trees that break the layout (short, long, empty or
// missing levels). Compiled with the engine's sources.
#include "SubtreeBoxes.h"
#include "OctreeTestSupport.h"
#include "TreeView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using korviz::test::MaskLevels;

// A node reached breadth first: its integer coordinates at its depth and its
// parent at the depth above.
struct Reached {
  std::uint64_t x[3];
  std::size_t parent;
};

// Octant o moves along axis i to the plus side when this bit is set.
int PlusSide(unsigned int octant, int axis) {
  static const int kSigns[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                   {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  return kSigns[octant][axis];
}

struct Expected {
  bool any = false;
  std::uint64_t low[3] = {~0ull, ~0ull, ~0ull};
  std::uint64_t high[3] = {0, 0, 0};
};

// Checks every stored box of a tree with `declared` leaf depth against the
// leaf cells found by walking the levels breadth first.
void CheckTree(const MaskLevels& masks, unsigned int declared, const char* kind) {
  SCOPED_TRACE(kind);
  std::vector<korviz::LevelView> levels;
  for (std::size_t j = 0; j < masks.size() && j < declared; ++j)
    levels.push_back({masks[j].empty() ? nullptr : masks[j].data(),
                      static_cast<std::uint32_t>(masks[j].size())});
  korviz::TreeView tree{
      {0.0f, 0.0f, 0.0f}, 1.0f, declared, static_cast<unsigned int>(levels.size()), levels.data()};
  korviz::SubtreeBoxes boxes;
  korviz::BuildSubtreeBoxes(tree, boxes);

  // Breadth first, as the iterator reads the levels: the k-th node reached at
  // depth d owns mask k of level d, a mask not there counting as 0.
  std::vector<std::vector<Reached>> reached(1, {Reached{{0, 0, 0}, 0}});
  for (unsigned int d = 0; d < declared && !reached[d].empty(); ++d) {
    std::vector<Reached> next;
    for (std::size_t k = 0; k < reached[d].size(); ++k) {
      const unsigned int mask = d < levels.size() && k < masks[d].size() ? masks[d][k] : 0u;
      for (unsigned int o = 0; o < 8; ++o)
        if (mask >> o & 1u) {
          Reached child{{}, k};
          for (int i = 0; i < 3; ++i)
            child.x[i] = 2 * reached[d][k].x[i] + static_cast<std::uint64_t>(PlusSide(o, i));
          next.push_back(child);
        }
    }
    reached.push_back(std::move(next));
  }
  // Each leaf cell widens the box of every node above it.
  std::vector<std::vector<Expected>> expected(reached.size());
  for (std::size_t d = 0; d < reached.size(); ++d)
    expected[d].resize(reached[d].size());
  if (reached.size() == declared + 1)
    for (const Reached& leaf : reached[declared]) {
      std::size_t index = leaf.parent;
      for (unsigned int d = declared; d-- > 0;) {
        const Reached& node = reached[d][index];
        Expected& box = expected[d][index];
        box.any = true;
        for (int i = 0; i < 3; ++i) {
          const std::uint64_t relative = leaf.x[i] - (node.x[i] << (declared - d));
          box.low[i] = std::min(box.low[i], relative);
          box.high[i] = std::max(box.high[i], relative);
        }
        index = node.parent;
      }
    }
  // A node is complete when no node from it down to depth L - 1 lacks
  // children.
  std::vector<std::vector<char>> incomplete(reached.size());
  for (std::size_t d = reached.size(); d-- > 0;) {
    incomplete[d].assign(reached[d].size(), 0);
    if (d == declared)
      continue;
    for (std::size_t k = 0; k < reached[d].size(); ++k)
      if (!(d < levels.size() && k < masks[d].size() && masks[d][k] != 0))
        incomplete[d][k] = 1;
    if (d + 1 < reached.size())
      for (std::size_t k = 0; k < reached[d + 1].size(); ++k)
        if (incomplete[d + 1][k])
          incomplete[d][reached[d + 1][k].parent] = 1;
  }
  const unsigned int depths =
      declared < 2 ? 0u
                   : std::min<unsigned int>(declared - 1, static_cast<unsigned int>(levels.size()));
  ASSERT_EQ(boxes.depths, depths);
  unsigned int checked = 0;
  for (unsigned int d = 0; d < depths; ++d) {
    const unsigned int below = declared - d;
    const unsigned int shift = below > 8 ? below - 8 : 0;
    float half = 1.0f;
    for (unsigned int k = 0; k < d; ++k)
      half *= 0.5f;
    const unsigned int m = below < 8 ? below : 8;
    EXPECT_EQ(boxes.scale[d].unitHalf, half / static_cast<float>(1u << m)) << "depth " << d;
    EXPECT_EQ(boxes.scale[d].offset, static_cast<float>((1u << m) - 1)) << "depth " << d;
    for (std::size_t k = 0; d < reached.size() && k < reached[d].size() && k < levels[d].size;
         ++k) {
      const korviz::NodeBox& got = boxes.levels[d][k];
      const Expected& want = expected[d][k];
      ASSERT_EQ(got.any != 0, want.any) << "depth " << d << " node " << k;
      ASSERT_EQ(got.complete != 0, want.any && !incomplete[d][k]) << "depth " << d << " node " << k;
      ++checked;
      if (!want.any)
        continue;
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(got.low[i], want.low[i] >> shift)
            << "depth " << d << " node " << k << " axis " << i;
        ASSERT_EQ(got.high[i], want.high[i] >> shift)
            << "depth " << d << " node " << k << " axis " << i;
      }
    }
  }
  if (depths > 0) {
    EXPECT_GT(checked, 0u);
  }
}

TEST(SubtreeBoxes, MatchLeafCellsOfRandomTrees) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const double densities[] = {0.05, 0.2, 0.5, 0.9};
  for (int round = 0; round < 300; ++round) {
    const int depth = pick(0, 12);
    MaskLevels levels = korviz::test::RandomLevels(rng, depth, densities[pick(0, 3)],
                                                   pick(0, 2) == 0 ? 0.3 : 0.0, 4000);
    CheckTree(levels, static_cast<unsigned int>(depth), "well formed");
    if (depth < 2)
      continue;
    const std::size_t j = static_cast<std::size_t>(pick(1, depth - 1));
    switch (pick(0, 3)) {
    case 0:
      CheckTree(levels, static_cast<unsigned int>(depth + pick(1, 3)), "declares missing levels");
      break;
    case 1:
      levels[j].resize(static_cast<std::size_t>(pick(0, static_cast<int>(levels[j].size()))));
      CheckTree(levels, static_cast<unsigned int>(depth), "a short level");
      break;
    case 2:
      for (int extra = pick(1, 100); extra > 0; --extra)
        levels[j].push_back(static_cast<unsigned char>(pick(0, 255)));
      CheckTree(levels, static_cast<unsigned int>(depth), "a long level");
      break;
    default:
      levels[j].clear();
      levels.resize(j + 1);
      CheckTree(levels, static_cast<unsigned int>(depth), "an empty level, then missing ones");
      break;
    }
  }
}

// One cell at each corner of a 12-level tree: the root's box spans the whole
// cube in units of 16 cells, the box of a node holding one cell is that cell.
TEST(SubtreeBoxes, CornerCellsOfADeepTree) {
  MaskLevels levels;
  levels.push_back({0x41}); // octants 0 and 6: the low and the high corner
  for (int d = 1; d < 12; ++d)
    levels.push_back({0x01, 0x40});
  CheckTree(levels, 12, "two corners");
}

} // namespace
