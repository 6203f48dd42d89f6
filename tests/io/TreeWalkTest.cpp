// TreeWalk walks a prepared tree without the library's iterators. Each walk is
// held against a model written apart from it: the library's own
// ComputeExtents, and a level-by-level expansion of explicit nodes through
// GetChildPosition, on random trees under ordinary and awkward root cubes.
#include "TreeWalk.h"

#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>
#include <KORVizStreamCheck.h>

#include "RandomStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace {

using korviz::testing::PutU32;

using Bytes = std::vector<unsigned char>;
using korviz::io::TreeWalk;

std::uint32_t TestSeed() {
  if (const char* text = std::getenv("KORVIZ_TEST_SEED"))
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
  return std::random_device{}();
}

struct Root {
  const char* name;
  float x, y, z, halfSize;
};

// Where rounding shows: a center far from the origin and a small cube.
const Root kRoots[] = {
    {"unit cube at the origin", 0.0f, 0.0f, 0.0f, 1.0f},
    {"far, small cube", 1234.5678f, -0.01f, 77.7f, 0.01f},
    {"large cube off the origin", -3.0e5f, 2.5f, 1.0e-3f, 1.0e4f},
    // Cells below the float spacing there: neighbours share centers, and only
    // their indices tell them apart.
    {"georeferenced cube of cells below float spacing", 97756.3f, -55382.1f, 0.5f, 0.016f},
};

// A random stream of `depth` levels: each octant kept with `density`.
Bytes RandomStream(std::mt19937& rng, const Root& root, int depth, double density) {
  const float cube[4] = {root.x, root.y, root.z, root.halfSize};
  return korviz::testing::RandomStream(rng, cube, depth, density);
}

struct Cell {
  float center[3];
  float halfSize;
  std::uint32_t at[3]; // integer coordinates from the low corner
  auto Key() const {
    return std::make_tuple(at[0], at[1], at[2], std::bit_cast<std::uint32_t>(center[0]),
                           std::bit_cast<std::uint32_t>(center[1]),
                           std::bit_cast<std::uint32_t>(center[2]),
                           std::bit_cast<std::uint32_t>(halfSize));
  }
};

// The model: every node of a level as an explicit record, expanded level
// after level (breadth first, not the depth-first walk under test).
std::vector<Cell> ModelCells(const Bytes& stream) {
  KORVizOctree octree(stream.data(), 0);
  const float* c = octree.GetCenter();
  std::vector<Cell> nodes{{{c[0], c[1], c[2]}, octree.GetHalfSize(), {0, 0, 0}}};
  const KORVizPtrList<_KORVizOctreeLevel>& levels = octree.GetLevels();
  for (int d = 0; d < levels.Size(); ++d) {
    const _KORVizOctreeLevel* level = levels.Get(d);
    std::vector<Cell> children;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      for (int o = 0; o < 8; ++o)
        if (level->data[i] & (1u << o)) {
          Cell child;
          GetChildPosition(nodes[i].center, nodes[i].halfSize, o, child.center, child.halfSize);
          // The octant table: x is + when bits 0 and 1 differ, y with bit 1, z with bit 2.
          const std::uint32_t side[3] = {static_cast<std::uint32_t>(((o >> 1) ^ o) & 1),
                                         static_cast<std::uint32_t>((o >> 1) & 1),
                                         static_cast<std::uint32_t>((o >> 2) & 1)};
          for (int a = 0; a < 3; ++a)
            child.at[a] = 2 * nodes[i].at[a] + side[a];
          children.push_back(child);
        }
    nodes.swap(children);
  }
  return nodes;
}

struct Trial {
  const Root* root;
  int depth;
  double density;
  Bytes stream;
};

std::vector<Trial> Trials(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Trial> trials;
  for (const Root& root : kRoots)
    for (int depth : {0, 1, 2, 4, 6})
      for (double density : {0.05, 0.4, 0.9}) {
        Trial t{&root, depth, density, RandomStream(rng, root, depth, density)};
        EXPECT_TRUE(KORVizValidateStream(t.stream.data(), t.stream.size(), nullptr));
        trials.push_back(std::move(t));
      }
  return trials;
}

#define TRIAL_NAME(t)                                                                              \
  (t).root->name << ", depth " << (t).depth << ", density " << (t).density << ", seed " << seed

TEST(TreeWalk, LeavesAreTheModelsCellsInTheLibrarysOrder) {
  const std::uint32_t seed = TestSeed();
  std::cout << "Seed = " << seed << " (KORVIZ_TEST_SEED replays it)\n";
  for (const Trial& t : Trials(seed)) {
    const KORVizPreparedTree prepared(t.stream.data());
    const TreeWalk tree(prepared);
    std::vector<Cell> walked;
    tree.ForEachCell([&](const korviz::io::LeafCell& c) {
      walked.push_back({{c.center[0], c.center[1], c.center[2]},
                        c.halfSize,
                        {c.index[0], c.index[1], c.index[2]}});
    });
    // Centers and sizes as the plain walk hands them out, in the same order.
    std::vector<Cell> plain;
    tree.ForEachLeaf([&](const float* c, float h) {
      plain.push_back({{c[0], c[1], c[2]}, h, {}});
    });
    ASSERT_EQ(plain.size(), walked.size()) << TRIAL_NAME(t);
    for (std::size_t i = 0; i < plain.size(); ++i)
      for (int a = 0; a < 3; ++a)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(plain[i].center[a]),
                  std::bit_cast<std::uint32_t>(walked[i].center[a]))
            << TRIAL_NAME(t) << ", cell " << i;
    // The model's last level lists the leaves in the stream's order, which
    // the depth-first walk must keep.
    const std::vector<Cell> model = ModelCells(t.stream);
    ASSERT_EQ(walked.size(), model.size()) << TRIAL_NAME(t);
    EXPECT_EQ(tree.LeafCount(), model.size()) << TRIAL_NAME(t);
    for (std::size_t i = 0; i < model.size(); ++i)
      ASSERT_EQ(walked[i].Key(), model[i].Key()) << TRIAL_NAME(t) << ", cell " << i;
    if (!model.empty()) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(tree.LeafHalfSize()),
                std::bit_cast<std::uint32_t>(model[0].halfSize))
          << TRIAL_NAME(t);
    }
  }
}

TEST(TreeWalk, ExtentsAreTheLibrarysBitForBit) {
  const std::uint32_t seed = TestSeed();
  std::cout << "Seed = " << seed << " (KORVIZ_TEST_SEED replays it)\n";
  for (const Trial& t : Trials(seed)) {
    const KORVizPreparedTree prepared(t.stream.data());
    const TreeWalk tree(prepared);
    const korviz::io::Extents e = korviz::io::ComputeExtents(tree);
    KORVizOctree octree(t.stream.data(), 0);
    const float inf = std::numeric_limits<float>::infinity();
    float minX = inf, minY = inf, minZ = inf, edge = 0.0f;
    {
      KORVizOctreeIterator root(octree, nullptr);
      root.ComputeExtents(minX, minY, minZ, edge);
    }
    const float library[4] = {minX, minY, minZ, edge};
    const float walked[4] = {e.corner[0], e.corner[1], e.corner[2], e.edge};
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(walked[i]), std::bit_cast<std::uint32_t>(library[i]))
          << TRIAL_NAME(t) << ", value " << i << ": " << std::hexfloat << walked[i] << " vs "
          << library[i];
    // The tight box, from the model's cells.
    const std::vector<Cell> model = ModelCells(t.stream);
    EXPECT_EQ(e.any, !model.empty()) << TRIAL_NAME(t);
    for (int a = 0; a < 3 && !model.empty(); ++a) {
      float low = inf, high = -inf;
      for (const Cell& c : model) {
        low = std::min(low, c.center[a] - c.halfSize);
        high = std::max(high, c.center[a] + c.halfSize);
      }
      EXPECT_EQ(e.low[a], low) << TRIAL_NAME(t) << ", axis " << a;
      EXPECT_EQ(e.high[a], high) << TRIAL_NAME(t) << ", axis " << a;
    }
  }
}

TEST(TreeWalk, PlanesHoldTheModelsCellsAndCentersFollowTheirCoordinates) {
  const std::uint32_t seed = TestSeed();
  std::cout << "Seed = " << seed << " (KORVIZ_TEST_SEED replays it)\n";
  for (const Trial& t : Trials(seed)) {
    const KORVizPreparedTree prepared(t.stream.data());
    const TreeWalk tree(prepared);
    const std::uint32_t n = std::uint32_t{1} << t.depth;
    const std::size_t stride = n / 64 + 1;
    std::vector<std::vector<std::uint64_t>> planes(n, std::vector<std::uint64_t>(n * stride, 0));
    for (std::uint32_t z = 0; z < n; ++z)
      tree.Plane(z, planes[z].data(), stride);
    std::uint64_t expectedBits = 0;
    for (const Cell& c : ModelCells(t.stream)) {
      const std::uint64_t word = planes[c.at[2]][c.at[1] * stride + c.at[0] / 64];
      EXPECT_TRUE((word >> (c.at[0] % 64)) & 1u)
          << TRIAL_NAME(t) << ", cell " << c.at[0] << " " << c.at[1] << " " << c.at[2];
      ++expectedBits;
      for (int a = 0; a < 3; ++a)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(tree.LeafCenter(a, c.at[a])),
                  std::bit_cast<std::uint32_t>(c.center[a]))
            << TRIAL_NAME(t) << ", axis " << a;
    }
    std::uint64_t bits = 0;
    for (const auto& plane : planes)
      for (std::uint64_t w : plane)
        bits += static_cast<std::uint64_t>(std::popcount(w));
    EXPECT_EQ(bits, expectedBits) << TRIAL_NAME(t) << ": cells in the planes that the model lacks";
  }
}

// Single paths down to 32 levels: the top bit of every index is set by the
// first level and the lowest by the last, for each axis alone and together.
TEST(TreeWalk, DeepPathsKeepEveryBitOfTheirIndices) {
  const std::uint32_t seed = TestSeed();
  std::cout << "Seed = " << seed << " (KORVIZ_TEST_SEED replays it)\n";
  std::mt19937 rng(seed);
  for (int depth : {1, 13, 21, 31, 32}) {
    for (int trial = 0; trial < 8; ++trial) {
      // One octant per level, random; a path along + x only in the first trial.
      std::vector<int> octants(static_cast<std::size_t>(depth));
      for (int& o : octants)
        o = trial == 0 ? 1 : static_cast<int>(rng() % 8);
      Bytes out = {'V', 'O', 'X', 0, 0, 0, 0};
      for (float f : {3.0f, -2.0f, 1.0e5f, 1.0e3f})
        PutU32(out, std::bit_cast<std::uint32_t>(f));
      out.push_back(static_cast<unsigned char>(depth));
      // Expected indices: the octant table's sign on each axis, as binary digits.
      std::uint64_t expected[3] = {0, 0, 0};
      for (int o : octants) {
        PutU32(out, 1);
        out.push_back(static_cast<unsigned char>(1u << o));
        for (int a = 0; a < 3; ++a) {
          const bool plus[3] = {o == 1 || o == 2 || o == 5 || o == 6,
                                o == 2 || o == 3 || o == 6 || o == 7, o >= 4};
          expected[a] = 2 * expected[a] + (plus[a] ? 1 : 0);
        }
      }
      out.push_back(0);
      ASSERT_TRUE(KORVizValidateStream(out.data(), out.size(), nullptr));
      const KORVizPreparedTree prepared(out.data());
      const TreeWalk tree(prepared);
      int cells = 0;
      tree.ForEachCell([&](const korviz::io::LeafCell& c) {
        ++cells;
        for (int a = 0; a < 3; ++a)
          EXPECT_EQ(c.index[a], expected[a])
              << "depth " << depth << ", trial " << trial << ", axis " << a << ", seed " << seed;
      });
      EXPECT_EQ(cells, 1) << "depth " << depth;
    }
  }
}

} // namespace
