// Octrees built level by level that break the layout: they declare more
// levels than they hold, or their levels hold fewer masks than the level above
// calls for. A mask that is not there counts as 0, so the node has no
// children. Every level's masks sit in an exact-size ::operator new block:
// under AddressSanitizer a read past a level's bytes fails the run.
#include "ExplicitTree.h"
#include "OctreeTestSupport.h"

#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace model = korviz::test::model;
using korviz::test::MaskLevels;
using korviz::test::RootCube;
using korviz::test::SameFloat;
using Iterator = KORVizOctreeIterator;

struct Walk {
  std::size_t leaves = 0, childless = 0;
};

// Expands everything below `it`; counts leaves and nodes without children.
void ExpandAll(Iterator& it, Walk& walk) {
  KORVizPtrList<KORVizOctreeIterator>* list = it.GetChildIterators();
  if (!list) {
    ++walk.leaves;
    return;
  }
  if (list->Size() == 0)
    ++walk.childless;
  for (int i = 0; i < list->Size(); ++i)
    ExpandAll(*list->Get(i), walk);
}

// Every query on `octree` equals the model's, and a full expansion finds the
// model's leaves.
::testing::AssertionResult AgreesWithModel(KORVizOctree& octree, const model::Node& tree,
                                           const float* matrix, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const float* c = octree.GetCenter();
  const float h = octree.GetHalfSize();
  const model::Placed placed{&tree, matrix};
  {
    Iterator root(octree, matrix);
    Walk walk;
    ExpandAll(root, walk);
    if (walk.leaves != model::CountLeaves(tree))
      return ::testing::AssertionFailure()
             << walk.leaves << " leaves, the model has " << model::CountLeaves(tree);
  }
  Iterator root(octree, matrix); // expanded only as far as the queries go
  for (int q = 0; q < 8; ++q) {
    const float tolerance = q == 0 ? 0.0f : unit(rng);
    auto cube = korviz::test::MakeCube(c[0] + h * unit(rng), c[1] + h * unit(rng),
                                       c[2] + h * unit(rng), h * (0.1f + 0.5f * (unit(rng) + 1)));
    Iterator other(*cube, nullptr);
    const model::Node otherModel = model::Decode(
        {cube->GetCenter()[0], cube->GetCenter()[1], cube->GetCenter()[2], cube->GetHalfSize()}, 0,
        {});
    const int tree1 = root.Intersect(&other, tolerance);
    const int tree2 = other.Intersect(&root, tolerance);
    const bool expectTree = model::Tree(placed, {&otherModel, nullptr}, tolerance);
    if (tree1 != expectTree || tree2 != expectTree)
      return ::testing::AssertionFailure() << "tree query " << q << ": " << tree1 << " and "
                                           << tree2 << ", the model says " << expectTree;
    float lo[3], hi[3], plane[4];
    for (int i = 0; i < 3; ++i) {
      lo[i] = c[i] + h * unit(rng) - h * 0.5f;
      hi[i] = lo[i] + h * (unit(rng) + 1.0f);
      plane[i] = unit(rng);
    }
    plane[3] = -(plane[0] * c[0] + plane[1] * c[1] + plane[2] * c[2]) + h * unit(rng);
    const int box = root.Intersect(lo, hi, tolerance);
    if (box != model::Box(placed, lo, hi, tolerance))
      return ::testing::AssertionFailure() << "box query " << q << " gives " << box;
    const int onPlane = root.Intersect(plane, tolerance);
    if (onPlane != model::Plane(placed, plane, tolerance))
      return ::testing::AssertionFailure() << "plane query " << q << " gives " << onPlane;
  }
  float e[4] = {1e30f, 1e30f, 1e30f, 0.0f};
  float m[4] = {1e30f, 1e30f, 1e30f, 0.0f};
  root.ComputeExtents(e[0], e[1], e[2], e[3]);
  model::Extents(placed, m);
  for (int i = 0; i < 4; ++i) {
    ::testing::AssertionResult same = SameFloat("extents", "model", e[i], m[i]);
    if (!same)
      return same << " (value " << i << ")";
  }
  return ::testing::AssertionSuccess();
}

TEST(MalformedOctree, MissingLevelsAndShortLevels) {
  struct Case {
    const char* name;
    int declared;
    MaskLevels levels;
    std::size_t leaves;
    std::size_t childless;
  };
  const Case cases[] = {
      {"declares 4, holds 2", 4, {{0x81}, {0x03, 0x10}}, 0, 3},
      {"declares 300, holds 3",
       300,
       {{0xFF}, MaskLevels::value_type(8, 0x01), MaskLevels::value_type(8, 0x80)},
       0,
       8},
      {"declares 3, holds none", 3, {}, 0, 1},
      {"level 1 holds 3 of 8 masks", 2, {{0xFF}, {0xFF, 0xFF, 0xFF}}, 24, 5},
      {"level 2 holds 3 of 4 masks", 3, {{0x03}, {0x03, 0x03}, {0x01, 0x01, 0x01}}, 3, 1},
      {"level 1 holds no masks", 2, {{0x0F}, {}}, 0, 4},
      {"level 0 holds no mask", 1, {{}}, 0, 1},
      {"the low 16 bits of the declared count", 65536 + 2, {{0x03}, {0x01, 0x02}}, 2, 0},
      {"a declared count of 65536 reads as 0", 65536, {{0x03}, {0x01, 0x02}}, 1, 0},
  };
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    const RootCube root{0.5f, -1.0f, 2.0f, 2.0f};
    auto octree = korviz::test::MakeOctree(root, c.declared, c.levels);
    const model::Node tree =
        model::Decode(root, static_cast<unsigned int>(c.declared) & 0xFFFFu, c.levels);
    Iterator it(*octree, nullptr);
    Walk walk;
    ExpandAll(it, walk);
    EXPECT_EQ(walk.leaves, c.leaves) << c.name;
    EXPECT_EQ(walk.childless, c.childless) << c.name;
    EXPECT_TRUE(AgreesWithModel(*octree, tree, nullptr, rng)) << c.name;
  }
}

// A level record without mask storage: size 0 or not.
TEST(MalformedOctree, LevelWithoutData) {
  for (unsigned int size : {0u, 3u}) {
    auto octree = korviz::test::MakeOctree({0, 0, 0, 1}, 2, {{0x0F}});
    auto* level = static_cast<_KORVizOctreeLevel*>(::operator new(sizeof(_KORVizOctreeLevel)));
    level->size = size;
    level->reserved = 0;
    level->ownsData = 0;
    level->data = nullptr;
    octree->AddLevel(level);
    Iterator root(*octree, nullptr);
    Walk walk;
    ExpandAll(root, walk);
    EXPECT_EQ(walk.leaves, 0u) << "size " << size;
    EXPECT_EQ(walk.childless, 4u) << "size " << size;
    float e[4] = {1, 2, 3, 4};
    root.ComputeExtents(e[0], e[1], e[2], e[3]);
    EXPECT_PRED_FORMAT2(SameFloat, e[3], 4.0f) << "size " << size;
    float plane[4] = {0, 0, 1, 0};
    EXPECT_EQ(root.Intersect(plane, 1.0f), 0) << "size " << size;
  }
}

// Random trees with levels cut short at random and the last levels left out
// while the declared count stays.
TEST(MalformedOctree, RandomDamagedTreesMatchTheModel) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> depths(1, 6);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int t = 0; t < 200; ++t) {
    const int depth = depths(rng);
    MaskLevels levels = korviz::test::RandomLevels(rng, depth, 0.2 + 0.7 * unit(rng), 0.1, 2000);
    for (std::vector<unsigned char>& level : levels)
      if (unit(rng) < 0.4)
        level.resize(static_cast<std::size_t>(unit(rng) * static_cast<double>(level.size())));
    const std::size_t keep = static_cast<std::size_t>(unit(rng) * (depth + 1));
    levels.resize(std::min(levels.size(), keep));
    const int declared = depth + (unit(rng) < 0.3 ? 2 : 0);
    const RootCube root{0, 0, 0, 1.0f + static_cast<float>(unit(rng))};
    auto octree = korviz::test::MakeOctree(root, declared, levels);
    const model::Node tree = model::Decode(root, static_cast<unsigned int>(declared), levels);
    const korviz::test::Matrix rigid =
        korviz::test::RigidMatrix(unit(rng), unit(rng), -unit(rng), 0.5, {0.25f, -0.5f, 1.0f});
    EXPECT_TRUE(AgreesWithModel(*octree, tree, t % 2 ? rigid.data() : nullptr, rng))
        << "tree " << t << ", depth " << depth << ", levels kept " << levels.size() << ", declared "
        << declared;
  }
}

// A child built by hand below a leaf lies deeper than the octree's levels: it
// is no leaf, but it has no mask either, so its child list is empty and no
// cursor past its array is read (a zero-level octree's cursor array is empty).
TEST(MalformedOctree, ChildOfALeafHasNoChildren) {
  for (int declared : {0, 1}) {
    const MaskLevels levels = declared == 0 ? MaskLevels{} : MaskLevels{{0x01}};
    auto octree = korviz::test::MakeOctree({0, 0, 0, 1}, declared, levels);
    Iterator root(*octree, nullptr);
    Iterator* leaf = &root;
    if (declared == 1)
      leaf = root.GetChildIterators()->Get(0);
    ASSERT_EQ(leaf->IsLeaf(), 1) << "declared " << declared;
    unsigned int cursors[1] = {0};
    Iterator belowLeaf(*leaf, 3, cursors);
    EXPECT_EQ(belowLeaf.IsLeaf(), 0) << "declared " << declared;
    KORVizPtrList<KORVizOctreeIterator>* list = belowLeaf.GetChildIterators();
    ASSERT_NE(list, nullptr) << "declared " << declared;
    EXPECT_EQ(list->Size(), 0) << "declared " << declared;
  }
}

} // namespace
