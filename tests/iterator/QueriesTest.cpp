// The interference queries: tree (with its sphere test), box and plane, and
// the enclosing cube. Answers away from a threshold are rerun with both sides
// moved by the same rigid motion; cases that sit exactly on a threshold run
// unplaced only, as rounding under a motion may move them either way.
#include "OctreeTestSupport.h"

#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using korviz::test::MakeCube;
using korviz::test::MakeOctree;
using korviz::test::Matrix;
using korviz::test::MatrixFromAxes;
using korviz::test::Motion;
using korviz::test::RigidMotions;
using korviz::test::SameFloat;
using Iterator = KORVizOctreeIterator;
using List = KORVizPtrList<KORVizOctreeIterator>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kSqrt3 = std::sqrt(3.0f);

// The trees of the cases.
enum class Shape {
  Cube,      // a leaf cube: an octree without levels
  Mask05,    // one level, root mask 0x05: cells at (-1,-1,-1) and (1,1,-1), half size 1
  Mask01,    // one level, root mask 0x01: one cell at (-1,-1,-1), half size 1
  EmptyRoot, // one level, root mask 0
};

struct TreeCase {
  Shape shape;
  float x, y, z, halfSize; // the root cube
};

std::unique_ptr<KORVizOctree> Build(const TreeCase& tree) {
  const korviz::test::RootCube root{tree.x, tree.y, tree.z, tree.halfSize};
  switch (tree.shape) {
  case Shape::Cube:
    return MakeCube(tree.x, tree.y, tree.z, tree.halfSize);
  case Shape::Mask05:
    return MakeOctree(root, 1, {{0x05}});
  case Shape::Mask01:
    return MakeOctree(root, 1, {{0x01}});
  case Shape::EmptyRoot:
    return MakeOctree(root, 1, {{0x00}});
  }
  return nullptr;
}

TreeCase Cube(float x, float y, float z, float h) {
  return {Shape::Cube, x, y, z, h};
}

// The motions a case runs under: none at all, then, for a robust case, every
// rigid motion (optionally only those that keep the axes).
std::vector<const Motion*> MotionsFor(bool robust, bool axesOnly) {
  static const std::vector<Motion> motions = RigidMotions();
  std::vector<const Motion*> out = {nullptr};
  if (robust)
    for (const Motion& m : motions)
      if (!axesOnly || m.keepsAxes)
        out.push_back(&m);
  return out;
}

const char* NameOf(const Motion* motion) {
  return motion ? motion->name : "unplaced";
}

struct PairCase {
  const char* name;
  TreeCase a, b;
  float tolerance;
  int expected;
  bool robust; // the answer holds under rigid motions
};

// Sphere test and tree query on pairs of cubes (where the two agree) and on
// small trees; both orders of the pair.
TEST(TreeQuery, WorkedExamples) {
  const float dx3 = 0x1.bb67c8p+0f; // dx * dx rounds to exactly L below
  const PairCase cases[] = {
      {"touching corners", Cube(0, 0, 0, 0.5f), Cube(1, 1, 1, 0.5f), 0.0f, 0, false},
      {"touching corners, tolerance 0.3", Cube(0, 0, 0, 0.5f), Cube(1, 1, 1, 0.5f), 0.3f, 1, true},
      {"corner just inside", Cube(0, 0, 0, 0.5f), Cube(1, 1, 0.999f, 0.5f), 0.0f, 1, true},
      {"1.03 apart, tolerance 0", Cube(0, 0, 0, 0.5f), Cube(1.03f, 1.03f, 1.03f, 0.5f), 0.0f, 0,
       true},
      {"1.03 apart, tolerance 0.1", Cube(0, 0, 0, 0.5f), Cube(1.03f, 1.03f, 1.03f, 0.5f), 0.1f, 0,
       true},
      {"1.03 apart, tolerance 0.2", Cube(0, 0, 0, 0.5f), Cube(1.03f, 1.03f, 1.03f, 0.5f), 0.2f, 0,
       true},
      {"1.03 apart, tolerance 0.3", Cube(0, 0, 0, 0.5f), Cube(1.03f, 1.03f, 1.03f, 0.5f), 0.3f, 1,
       true},
      {"1.03 apart, tolerance -0.3", Cube(0, 0, 0, 0.5f), Cube(1.03f, 1.03f, 1.03f, 0.5f), -0.3f, 1,
       true},
      // Linearly added, 0.5 would reach: 2.1 < sqrt(3) + 0.5.
      {"tolerance in quadrature", Cube(0, 0, 0, 0.5f), Cube(2.1f, 0, 0, 0.5f), 0.5f, 0, true},
      // H is the sum of the two half sizes: 1.25, so L = 4.6875.
      {"unequal half sizes, S = 2.25", Cube(0, 0, 0, 0.25f), Cube(1.5f, 0, 0, 1), 0.0f, 1, true},
      {"unequal half sizes, S = 5.29", Cube(0, 0, 0, 0.25f), Cube(2.3f, 0, 0, 1), 0.0f, 0, true},
      {"NaN tolerance, same center", Cube(2, 2, 2, 0.5f), Cube(2, 2, 2, 0.5f), kNaN, 0, true},
      {"infinite tolerance", Cube(0, 0, 0, 0.5f), Cube(1e10f, 0, 0, 0.5f), kInf, 1, true},
      {"points at one place", Cube(2, 2, 2, 0.0f), Cube(2, 2, 2, 0.0f), 0.0f, 0, true},
      // 3 * (t*t + 1) rounds down to S in single precision; a product in
      // double would stay above S and pass.
      {"single-precision times three", Cube(0, 0, 0, 0.5f), Cube(dx3, 0, 0, 0.5f), 0x1.58b82ap-10f,
       0, false},
      // S = (dx*dx + dy*dy) + dz*dz stays one ulp below L = 0x1.80000cp+1;
      // dx*dx + (dy*dy + dz*dz) would reach L and miss.
      {"sum order of the squared distance", Cube(0, 0, 0, 0x1.000004p-1f),
       Cube(0x1.bb67b4p+0f, 0x1.0004f4p-12f, 0x1.0004f4p-12f, 0x1.000004p-1f), 0.0f, 1, false},
      {"mask 0x05 against itself",
       {Shape::Mask05, 0, 0, 0, 2},
       {Shape::Mask05, 0, 0, 0, 2},
       0.0f,
       1,
       true},
      {"mask 0x05 against itself, tolerance -3",
       {Shape::Mask05, 0, 0, 0, 2},
       {Shape::Mask05, 0, 0, 0, 2},
       -3.0f,
       1,
       true},
      {"mask 0x05 against itself, infinite tolerance",
       {Shape::Mask05, 0, 0, 0, 2},
       {Shape::Mask05, 0, 0, 0, 2},
       kInf,
       1,
       true},
      {"mask 0x05 against itself, NaN tolerance",
       {Shape::Mask05, 0, 0, 0, 2},
       {Shape::Mask05, 0, 0, 0, 2},
       kNaN,
       0,
       true},
      {"root mask 0 against mask 0x05",
       {Shape::EmptyRoot, 0, 0, 0, 2},
       {Shape::Mask05, 0, 0, 0, 2},
       1.0f,
       0,
       true},
      {"root mask 0 against a cube inside it",
       {Shape::EmptyRoot, 0, 0, 0, 2},
       Cube(0, 0, 0, 1),
       0.0f,
       0,
       true},
      {"cube near cell 2 of mask 0x05",
       {Shape::Mask05, 0, 0, 0, 2},
       Cube(1.5f, 1.5f, -1, 0.25f),
       0.0f,
       1,
       true},
      // The root spheres overlap, the only cell's sphere does not.
      {"roots pass, cells apart",
       {Shape::Mask01, 0, 0, 0, 2},
       Cube(1.2f, 1.2f, 1.2f, 0.5f),
       0.0f,
       0,
       true},
      {"cells of two trees near each other",
       {Shape::Mask01, 0, 0, 0, 2},
       {Shape::Mask01, 1.5f, 1.5f, 1.5f, 2},
       0.0f,
       1,
       true},
      {"cells of two trees apart",
       {Shape::Mask01, 0, 0, 0, 2},
       {Shape::Mask01, 3.5f, 3.5f, 3.5f, 2},
       0.0f,
       0,
       true},
  };
  for (const PairCase& c : cases) {
    for (const Motion* motion : MotionsFor(c.robust, false)) {
      const float* m = motion ? motion->matrix.data() : nullptr;
      for (int order = 0; order < 2; ++order) {
        auto treeA = Build(order == 0 ? c.a : c.b);
        auto treeB = Build(order == 0 ? c.b : c.a);
        Iterator a(*treeA, m);
        Iterator b(*treeB, m);
        EXPECT_EQ(a.Intersect(&b, c.tolerance), c.expected)
            << c.name << ", " << NameOf(motion) << ", order " << order;
        if (a.IsLeaf() && b.IsLeaf()) {
          EXPECT_EQ(a.SphereIntersect(&b, c.tolerance), c.expected)
              << c.name << ", " << NameOf(motion) << ", order " << order;
        }
      }
    }
  }
}

TEST(TreeQuery, NullOtherGivesZero) {
  auto tree = Build({Shape::Mask05, 0, 0, 0, 2});
  auto cube = MakeCube(0, 0, 0, 1);
  Iterator* none = nullptr;
  for (float tolerance : {0.0f, 1.0f, -1.0f, kInf, kNaN}) {
    Iterator root(*tree, nullptr);
    Iterator leaf(*cube, nullptr);
    EXPECT_EQ(root.Intersect(none, tolerance), 0) << tolerance;
    EXPECT_EQ(root.SphereIntersect(nullptr, tolerance), 0) << tolerance;
    EXPECT_EQ(leaf.Intersect(none, tolerance), 0) << tolerance;
    EXPECT_EQ(leaf.SphereIntersect(nullptr, tolerance), 0) << tolerance;
  }
}

// Each iterator is placed by its own matrix, read afresh at every test;
// half sizes are never scaled and m[3], m[7], m[11], m[15] are never read.
TEST(TreeQuery, Placements) {
  Matrix shift = MatrixFromAxes({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {10, 0, 0});
  Matrix stretch = MatrixFromAxes({2, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0});
  Matrix unreadNaN = shift;
  unreadNaN[3] = unreadNaN[7] = unreadNaN[11] = unreadNaN[15] = kNaN;
  struct Case {
    const char* name;
    TreeCase a;
    const float* matrixA;
    TreeCase b;
    const float* matrixB;
    int expected;
  };
  const Case cases[] = {
      {"translated onto the other", Cube(0, 0, 0, 0.5f), shift.data(), Cube(10, 0, 0, 0.5f),
       nullptr, 1},
      {"the same pair unplaced", Cube(0, 0, 0, 0.5f), nullptr, Cube(10, 0, 0, 0.5f), nullptr, 0},
      {"both translated", Cube(0, 0, 0, 0.5f), shift.data(), Cube(0, 0, 0, 0.5f), shift.data(), 1},
      {"only the other translated", Cube(0, 0, 0, 0.5f), nullptr, Cube(0, 0, 0, 0.5f), shift.data(),
       0},
      {"unread elements NaN", Cube(0, 0, 0, 0.5f), unreadNaN.data(), Cube(10, 0, 0, 0.5f), nullptr,
       1},
      {"m[0] = 2 puts x = 1 at 2", Cube(1, 0, 0, 0.5f), stretch.data(), Cube(2.9f, 0, 0, 0.5f),
       nullptr, 1},
      // A half size scaled along would reach 3.8.
      {"m[0] = 2 keeps the half size", Cube(1, 0, 0, 0.5f), stretch.data(), Cube(3.8f, 0, 0, 0.5f),
       nullptr, 0},
      {"tree translated onto a cube",
       {Shape::Mask01, -10, 0, 0, 2},
       shift.data(),
       Cube(-1, -1, -1, 0.5f),
       nullptr,
       1},
  };
  for (const Case& c : cases) {
    auto treeA = Build(c.a);
    auto treeB = Build(c.b);
    Iterator a(*treeA, c.matrixA);
    Iterator b(*treeB, c.matrixB);
    EXPECT_EQ(a.Intersect(&b, 0.0f), c.expected) << c.name;
    EXPECT_EQ(b.Intersect(&a, 0.0f), c.expected) << c.name << ", exchanged";
  }

  // The matrix is read at every test: moving it moves the tree.
  Matrix moving = shift;
  auto cubeA = MakeCube(0, 0, 0, 0.5f);
  auto cubeB = MakeCube(10, 0, 0, 0.5f);
  Iterator a(*cubeA, moving.data());
  Iterator b(*cubeB, nullptr);
  EXPECT_EQ(a.SphereIntersect(&b, 0.0f), 1);
  moving[12] = 0;
  EXPECT_EQ(a.SphereIntersect(&b, 0.0f), 0);
  moving[12] = 9.5f;
  EXPECT_EQ(a.Intersect(&b, 0.0f), 1);
}

struct BoxCase {
  const char* name;
  TreeCase tree;
  float boxMin[3], boxMax[3];
  float tolerance;
  int expected;
  bool robust;
};

// The box moved by the motion (one that keeps the axes): its corners'
// images, sorted per axis.
void MoveBox(const Motion* motion, const float* inMin, const float* inMax, float* outMin,
             float* outMax) {
  if (!motion) {
    std::copy(inMin, inMin + 3, outMin);
    std::copy(inMax, inMax + 3, outMax);
    return;
  }
  const auto p = korviz::test::MovePoint(motion->matrix, {inMin[0], inMin[1], inMin[2]});
  const auto q = korviz::test::MovePoint(motion->matrix, {inMax[0], inMax[1], inMax[2]});
  for (int i = 0; i < 3; ++i) {
    outMin[i] = static_cast<float>(std::min(p[i], q[i]));
    outMax[i] = static_cast<float>(std::max(p[i], q[i]));
  }
}

TEST(BoxQuery, WorkedExamples) {
  const float r = kSqrt3;
  const float below = std::nextafter(r, 0.0f);
  const float widened = r + 0.5f;     // the bound with tolerance 0.5 at center 0
  const float widenedLow = -r - 0.5f; // (0 - r) - 0.5
  const TreeCase unit = Cube(0, 0, 0, 1);
  const TreeCase m05 = {Shape::Mask05, 0, 0, 0, 2};
  const TreeCase sums = Cube(0x1.47c25ap-1f, 0, 0, 0x1.3995cp-1f);
  const BoxCase cases[] = {
      {"x beyond sqrt3", unit, {1.8f, -1, -1}, {3, 1, 1}, 0.0f, 0, true},
      {"x beyond sqrt3, tolerance 0.1", unit, {1.8f, -1, -1}, {3, 1, 1}, 0.1f, 1, true},
      {"x within sqrt3", unit, {1.7f, -1, -1}, {3, 1, 1}, 0.0f, 1, true},
      {"x within sqrt3, tolerance -0.1", unit, {1.7f, -1, -1}, {3, 1, 1}, -0.1f, 0, true},
      {"y beyond sqrt3", unit, {-1, 1.8f, -1}, {1, 3, 1}, 0.0f, 0, true},
      {"z below -sqrt3", unit, {-1, -1, -3}, {1, 1, -1.8f}, 0.0f, 0, true},
      {"z below -sqrt3, tolerance 0.1", unit, {-1, -1, -3}, {1, 1, -1.8f}, 0.1f, 1, true},
      {"min face on the bound", unit, {r, -1, -1}, {3, 1, 1}, 0.0f, 0, false},
      {"min face one ulp inside", unit, {below, -1, -1}, {3, 1, 1}, 0.0f, 1, false},
      {"min face on the widened bound", unit, {widened, -1, -1}, {3, 1, 1}, 0.5f, 0, false},
      {"min face one ulp inside the widened bound",
       unit,
       {std::nextafter(widened, 0.0f), -1, -1},
       {3, 1, 1},
       0.5f,
       1,
       false},
      {"max face on the widened bound", unit, {-3, -1, -1}, {widenedLow, 1, 1}, 0.5f, 0, false},
      {"max face one ulp inside the widened bound",
       unit,
       {-3, -1, -1},
       {std::nextafter(widenedLow, 0.0f), 1, 1},
       0.5f,
       1,
       false},
      // The bounds are ((p + r) + t) and ((p - r) - t), summed in that order:
      // these faces lie one ulp inside them, on p + (r + t) and p - (r + t).
      {"sum order of the high bound",
       sums,
       {0x1.040c36p+1f, -1, -1},
       {3, 1, 1},
       0x1.5292bap-2f,
       1,
       false},
      {"sum order of the low bound",
       sums,
       {-3, -1, -1},
       {-0x1.80ac26p-1f, 1, 1},
       0x1.5292bap-2f,
       1,
       false},
      {"box inside the cube", unit, {-0.1f, -0.1f, -0.1f}, {0.1f, 0.1f, 0.1f}, 0.0f, 1, true},
      {"cube inside the box", unit, {-5, -5, -5}, {5, 5, 5}, 0.0f, 1, true},
      {"NaN tolerance rejects nothing", unit, {10, 10, 10}, {11, 11, 11}, kNaN, 1, true},
      {"near cell 2 of mask 0x05", m05, {0.5f, 0.5f, -3}, {3, 3, 0}, 0.0f, 1, true},
      // The root passes; cell 0 fails on y and cell 2 on z.
      {"root passes, both cells fail", m05, {-2, 0.8f, 0.8f}, {-0.4f, 2, 2}, 0.0f, 0, true},
      {"root mask 0: the root's own test",
       {Shape::EmptyRoot, 0, 0, 0, 2},
       {3, 3, 3},
       {4, 4, 4},
       0.0f,
       1,
       true},
      {"root mask 0, box away from the root",
       {Shape::EmptyRoot, 0, 0, 0, 2},
       {3.5f, 3, 3},
       {4, 4, 4},
       0.0f,
       0,
       true},
  };
  for (const BoxCase& c : cases) {
    for (const Motion* motion : MotionsFor(c.robust, true)) {
      auto tree = Build(c.tree);
      Iterator root(*tree, motion ? motion->matrix.data() : nullptr);
      float boxMin[3], boxMax[3];
      MoveBox(motion, c.boxMin, c.boxMax, boxMin, boxMax);
      EXPECT_EQ(root.Intersect(boxMin, boxMax, c.tolerance), c.expected)
          << c.name << ", " << NameOf(motion);
    }
  }
}

// A placement that scales moves the cube but keeps its radius.
TEST(BoxQuery, ScalingPlacementKeepsTheRadius) {
  const Matrix stretch = MatrixFromAxes({2, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0});
  auto cube = MakeCube(1, 0, 0, 1);
  Iterator root(*cube, stretch.data());
  float nearMin[3] = {3.7f, -1, -1}, farMin[3] = {3.8f, -1, -1}, boxMax[3] = {5, 1, 1};
  EXPECT_EQ(root.Intersect(nearMin, boxMax, 0.0f), 1); // 3.7 < 2 + sqrt3
  EXPECT_EQ(root.Intersect(farMin, boxMax, 0.0f), 0);  // a scaled radius would reach it
}

struct PlaneCase {
  const char* name;
  TreeCase tree;
  float plane[4];
  float tolerance;
  int expected;
  bool robust;
};

// The plane moved by the motion: normal n' = R n, offset d' = d - n' . t.
void MovePlane(const Motion* motion, const float* in, float* out) {
  if (!motion) {
    std::copy(in, in + 4, out);
    return;
  }
  const Matrix& m = motion->matrix;
  double n[3], dot = 0;
  for (int i = 0; i < 3; ++i) {
    n[i] = double(in[0]) * m[i] + double(in[1]) * m[4 + i] + double(in[2]) * m[8 + i];
    dot += n[i] * m[12 + i];
  }
  for (int i = 0; i < 3; ++i)
    out[i] = static_cast<float>(n[i]);
  out[3] = static_cast<float>(double(in[3]) - dot);
}

TEST(PlaneQuery, WorkedExamples) {
  const TreeCase unit = Cube(0, 0, 0, 1);
  const TreeCase m05 = {Shape::Mask05, 0, 0, 0, 2};
  // (h * h) * 3 rounds down to R in single precision; in double it would stay above.
  const TreeCase three = Cube(0, 0, 0, 0x1.00100ep+0f);
  const PlaneCase cases[] = {
      {"z = 1.8, normal 2, tolerance 0", unit, {0, 0, 2, -3.6f}, 0.0f, 0, true},
      {"z = 1.8, normal 2, tolerance 0.1", unit, {0, 0, 2, -3.6f}, 0.1f, 0, true},
      {"z = 1.8, normal 2, tolerance 0.6", unit, {0, 0, 2, -3.6f}, 0.6f, 1, true},
      {"z = 1.8, normal 2, tolerance -0.6", unit, {0, 0, 2, -3.6f}, -0.6f, 1, true},
      {"z = 1.8, tolerance 0", unit, {0, 0, 1, -1.8f}, 0.0f, 0, true},
      {"z = 1.8, tolerance 0.1", unit, {0, 0, 1, -1.8f}, 0.1f, 0, true},
      {"z = 1.8, tolerance 0.6", unit, {0, 0, 1, -1.8f}, 0.6f, 1, true},
      {"z = 1.8, tolerance -0.6", unit, {0, 0, 1, -1.8f}, -0.6f, 1, true},
      {"tangent at the corner", unit, {1, 1, 1, -3}, 0.0f, 0, false},
      {"tangent at the corner, tolerance 0.1", unit, {1, 1, 1, -3}, 0.1f, 1, true},
      {"0.087 past the corner, tolerance 0.1", unit, {1, 1, 1, -3.15f}, 0.1f, 0, true},
      {"0.087 past the corner, tolerance 0.6", unit, {1, 1, 1, -3.15f}, 0.6f, 1, true},
      {"zero normal, d = 0", unit, {0, 0, 0, 0}, 0.0f, 0, true},
      {"zero normal, d = 0, tolerance 10", unit, {0, 0, 0, 0}, 10.0f, 0, true},
      {"zero normal, d = 5, tolerance 1", unit, {0, 0, 0, 5}, 1.0f, 0, true},
      {"zero normal, d = -5", unit, {0, 0, 0, -5}, 0.0f, 0, true},
      {"through the center, NaN tolerance", unit, {1, 0, 0, 0}, kNaN, 0, true},
      {"single-precision times three", three, {0, 0, 1, -0x1.bb837ep+0f}, 0.0f, 0, false},
      // (h * h) * 3 equals R; h * (h * 3) would be one ulp above it.
      {"square first, then times three",
       Cube(0, 0, 0, 0x1.402902p+0f),
       {1, 0, 0, -0x1.15445p+1f},
       0.0f,
       0,
       false},
      // N = (a*a + b*b) + c*c rounds to 1, so s*s / N is 3, not below L = 3;
      // a*a + (b*b + c*c) would round N up one ulp and the cube would pass.
      {"sum order of the squared normal",
       unit,
       {1, 0x1.797cc4p-13f, 0x1.797cc4p-13f, -0x1.bb67aep+0f},
       0.0f,
       0,
       false},
      {"z = -0.5 cuts both cells of mask 0x05", m05, {0, 0, 1, 0.5f}, 0.0f, 1, true},
      // The root passes; both cells lie 1.9 below the plane.
      {"z = 0.9 misses both cells of mask 0x05", m05, {0, 0, 1, -0.9f}, 0.0f, 0, true},
      {"root mask 0, plane through the root",
       {Shape::EmptyRoot, 0, 0, 0, 2},
       {0, 0, 1, 0},
       0.0f,
       0,
       true},
  };
  for (const PlaneCase& c : cases) {
    for (const Motion* motion : MotionsFor(c.robust, false)) {
      auto tree = Build(c.tree);
      Iterator root(*tree, motion ? motion->matrix.data() : nullptr);
      float plane[4];
      MovePlane(motion, c.plane, plane);
      EXPECT_EQ(root.Intersect(plane, c.tolerance), c.expected) << c.name << ", " << NameOf(motion);
      if (root.IsLeaf()) {
        EXPECT_EQ(root.PlaneIntersect(plane, c.tolerance), c.expected)
            << c.name << ", " << NameOf(motion);
      }
    }
  }
}

// Expansion follows the tests: a cube, or a pair of cubes, is tested before
// any child list below it is requested, so a side that fails is never
// expanded. Expanding first changes no answer, only memory and time, so these
// cases look at which nodes hold a child list after the query.

// Reads the child list of any iterator, the library's children included.
class Fields : public KORVizOctreeIterator {
public:
  static List* Children(Iterator& it) { return it.*(&Fields::children); }
};

// The nodes below `it` that hold a child list, by their path of child
// indices: "root", "root/0", "root/0/1", ...
void CollectExpanded(Iterator& it, const std::string& path, std::set<std::string>& out) {
  List* list = Fields::Children(it);
  if (!list)
    return;
  out.insert(path);
  for (int i = 0; i < list->Size(); ++i)
    CollectExpanded(*list->Get(i), path + "/" + std::to_string(i), out);
}

std::set<std::string> Expanded(Iterator& root) {
  std::set<std::string> out;
  CollectExpanded(root, "root", out);
  return out;
}

// Two levels at (x, y, z), half size 2: the root keeps octant 0 only, a cell
// of half size 1 at (x - 1, y - 1, z - 1), which keeps its octant 0, a leaf
// of half size 0.5 at (x - 1.5, y - 1.5, z - 1.5).
std::unique_ptr<KORVizOctree> Chain(float x, float y, float z) {
  return MakeOctree({x, y, z, 2}, 2, {{0x01}, {0x01}});
}

using Paths = std::set<std::string>;

TEST(Expansion, TreeQueryExpandsOnlyPairsThatPassed) {
  struct Case {
    const char* name;
    float x, y, z;  // the second chain's root; the first sits at the origin
    bool exchanged; // the second chain's iterator asks
    int expected;
    Paths expandedFirst, expandedSecond;
  };
  // Roots at distance sqrt 32 pass (L = 48); the first chain's cell and the
  // second root are sqrt 51 apart and fail (L = 27). Asked the other way,
  // the second chain's cell passes against the first root (19 < 27) and the
  // two cells fail (32 > 12).
  const Case cases[] = {
      {"roots apart", 20, 0, 0, false, 0, {}, {}},
      {"roots apart, exchanged", 20, 0, 0, true, 0, {}, {}},
      {"roots pass, cell against root fails", 4, 4, 0, false, 0, {"root"}, {}},
      {"roots and a cell pass, cells fail", 4, 4, 0, true, 0, {"root"}, {"root"}},
      {"one place: every pair passes", 0, 0, 0, false, 1, {"root", "root/0"}, {"root", "root/0"}},
  };
  for (const Case& c : cases) {
    auto first = Chain(0, 0, 0);
    auto second = Chain(c.x, c.y, c.z);
    Iterator a(*first, nullptr);
    Iterator b(*second, nullptr);
    EXPECT_EQ(c.exchanged ? b.Intersect(&a, 0.0f) : a.Intersect(&b, 0.0f), c.expected) << c.name;
    EXPECT_EQ(Expanded(a), c.expandedFirst) << c.name << ", first chain";
    EXPECT_EQ(Expanded(b), c.expandedSecond) << c.name << ", second chain";
  }
}

TEST(Expansion, BoxQueryExpandsOnlyCubesThatPassed) {
  struct Case {
    const char* name;
    float boxMin[3], boxMax[3];
    int expected;
    Paths expanded;
  };
  // The root's enclosing cube spans +-2 sqrt 3, the cell's -1 +- sqrt 3.
  const Case cases[] = {
      {"box away from the root", {10, 10, 10}, {11, 11, 11}, 0, {}},
      {"root passes, the cell fails", {1, 1, 1}, {3, 3, 3}, 0, {"root"}},
      {"root and cell pass", {-2, -2, -2}, {-1, -1, -1}, 1, {"root", "root/0"}},
  };
  for (const Case& c : cases) {
    auto tree = Chain(0, 0, 0);
    Iterator root(*tree, nullptr);
    float boxMin[3], boxMax[3];
    std::copy(c.boxMin, c.boxMin + 3, boxMin);
    std::copy(c.boxMax, c.boxMax + 3, boxMax);
    EXPECT_EQ(root.Intersect(boxMin, boxMax, 0.0f), c.expected) << c.name;
    EXPECT_EQ(Expanded(root), c.expanded) << c.name;
  }
}

TEST(Expansion, PlaneQueryExpandsOnlyCubesThatPassed) {
  struct Case {
    const char* name;
    float plane[4];
    int expected;
    Paths expanded;
  };
  // Squared distances against L = 12 at the root and L = 3 at the cell.
  const Case cases[] = {
      {"z = 10 misses the root", {0, 0, 1, -10}, 0, {}},
      {"z = 2 passes the root, misses the cell", {0, 0, 1, -2}, 0, {"root"}},
      {"z = -1.5 passes both", {0, 0, 1, 1.5f}, 1, {"root", "root/0"}},
  };
  for (const Case& c : cases) {
    auto tree = Chain(0, 0, 0);
    Iterator root(*tree, nullptr);
    float plane[4];
    std::copy(c.plane, c.plane + 4, plane);
    EXPECT_EQ(root.Intersect(plane, 0.0f), c.expected) << c.name;
    EXPECT_EQ(Expanded(root), c.expanded) << c.name;
  }
}

struct Extents {
  float minX, minY, minZ, edge;
};

::testing::AssertionResult SameExtents(const char*, const char*, const Extents& actual,
                                       const Extents& expected) {
  const char* names[] = {"minX", "minY", "minZ", "edge"};
  const float a[] = {actual.minX, actual.minY, actual.minZ, actual.edge};
  const float e[] = {expected.minX, expected.minY, expected.minZ, expected.edge};
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (int i = 0; i < 4; ++i) {
    ::testing::AssertionResult one = SameFloat(names[i], "expected", a[i], e[i]);
    if (!one)
      return one;
  }
  return result;
}

TEST(ComputeExtents, WorkedExamples) {
  const Matrix stretch = MatrixFromAxes({2, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0});
  const Matrix nowhere = MatrixFromAxes({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {kNaN, kNaN, kNaN});
  const korviz::test::RootCube origin2{0, 0, 0, 2};
  struct Case {
    const char* name;
    std::unique_ptr<KORVizOctree> tree;
    const float* matrix;
    Extents start;
    Extents expected;
  };
  // sqrt3 = 0x1.bb67aep+0. For the two cells of mask 0x0C the first edge is
  // (1 + sqrt3) - (1 - sqrt3) in single precision, 0x1.bb67bp+1, one ulp
  // above 2 * sqrt3; the second call measures from the final corner. The
  // stretched cell's edge (2 + sqrt3) - (2 - sqrt3) rounds the same way.
  Case cases[] = {
      {"one cell of half size 1",
       MakeCube(0, 0, 0, 1),
       nullptr,
       {5, 5, 5, 0},
       {-0x1.bb67aep+0f, -0x1.bb67aep+0f, -0x1.bb67aep+0f, 0x1.bb67aep+1f}},
      {"cells 2 and 3, first call",
       MakeOctree(origin2, 1, {{0x0C}}),
       nullptr,
       {5, 5, 5, 0},
       {-0x1.5db3d8p+1f, -0x1.76cf5cp-1f, -0x1.5db3d8p+1f, 0x1.bb67bp+1f}},
      {"cells 2 and 3, second call",
       MakeOctree(origin2, 1, {{0x0C}}),
       nullptr,
       {-0x1.5db3d8p+1f, -0x1.76cf5cp-1f, -0x1.5db3d8p+1f, 0x1.bb67bp+1f},
       {-0x1.5db3d8p+1f, -0x1.76cf5cp-1f, -0x1.5db3d8p+1f, 0x1.5db3d8p+2f}},
      {"starting cube already encloses",
       MakeCube(0, 0, 0, 1),
       nullptr,
       {-10, -10, -10, 30},
       {-10, -10, -10, 30}},
      {"root mask 0 changes nothing",
       MakeOctree(origin2, 1, {{0x00}}),
       nullptr,
       {1, 2, 3, 4},
       {1, 2, 3, 4}},
      {"m[0] = 2 places x = 1 at 2, radius kept",
       MakeCube(1, 0, 0, 1),
       stretch.data(),
       {5, 5, 5, 0},
       {2.0f - kSqrt3, -kSqrt3, -kSqrt3, 0x1.bb67bp+1f}},
      {"NaN center changes nothing",
       MakeCube(0, 0, 0, 1),
       nowhere.data(),
       {1, 2, 3, 4},
       {1, 2, 3, 4}},
  };
  for (Case& c : cases) {
    Iterator root(*c.tree, c.matrix);
    Extents e = c.start;
    root.ComputeExtents(e.minX, e.minY, e.minZ, e.edge);
    EXPECT_PRED_FORMAT2(SameExtents, e, c.expected) << c.name;
  }
  // The documented ulp: the first edge is not 2 * sqrt3.
  EXPECT_EQ(std::nextafter(2.0f * kSqrt3, 10.0f), 0x1.bb67bp+1f);
}

} // namespace
