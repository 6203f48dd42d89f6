// The tree, box and plane queries and the enclosing cube on random
// well-formed trees under random placements and tolerances, against the
// explicit-node model. Seeded: KORVIZ_TEST_SEED repeats a run.
#include "ExplicitTree.h"
#include "OctreeTestSupport.h"
#include "RandomQueries.h"

#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace model = korviz::test::model;
using korviz::test::Matrix;
using korviz::test::SameFloat;
using korviz::test::Tally;
using Iterator = KORVizOctreeIterator;

// One random tree in both forms, with its placement. The model and the matrix are used through
// pointers into this struct, so a Subject has to stay in place and outlive whatever was built from
// it. The stream is declared before the octree, so it is destroyed after it.
struct Subject {
  std::vector<unsigned char> stream;
  std::unique_ptr<KORVizOctree> octree; // borrows stream
  model::Node model;
  Matrix matrix;
  bool placed;
  // Null stands for a tree without a placement. The matrix is filled in either case, so callers go
  // through this method and don't read the field directly.
  const float* PlacementMatrix() const { return placed ? matrix.data() : nullptr; }
};

class Generator : public korviz::test::RandomQueries {
public:
  using RandomQueries::RandomQueries;

  // Depth 0 to 7; sparse, medium or dense masks, some of them 0.
  std::unique_ptr<Subject> Tree() {
    auto s = std::make_unique<Subject>();
    const int depth = Pick(0, 7);
    const double densities[] = {0.12, 0.4, 0.85};
    const korviz::test::MaskLevels levels = korviz::test::RandomLevels(
        rng, depth, densities[Pick(0, 2)], Pick(0, 3) == 0 ? 0.3 : 0.0, 3000);
    const korviz::test::RootCube root{Uniform(-3, 3), Uniform(-3, 3), Uniform(-3, 3),
                                      Uniform(0.25f, 4.0f)};
    s->stream = korviz::test::MakeStream(root, levels);
    // The octree keeps pointing into the stream's bytes, so the stream must be complete here and
    // must not be reassigned or resized later. Both forms come from the same bytes, so a differing
    // answer can't stem from different input.
    s->octree = std::make_unique<KORVizOctree>(s->stream.data(), 0);
    s->model = model::DecodeStream(s->stream);
    s->placed = Pick(0, 4) != 0;
    s->matrix = Placement();
    return s;
  }

  // A rotation and a translation; some with a uniform or an uneven scale.
  Matrix Placement() {
    Matrix m =
        korviz::test::RigidMatrix(Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1),
                                  {Uniform(-2, 2), Uniform(-2, 2), Uniform(-2, 2)});
    // Kind 0 leaves the matrix rigid, kind 1 scales all three axes by 1.5, and kinds 2 and 3 draw
    // a separate factor for each axis.
    const int kind = Pick(0, 3);
    for (int axis = 0; axis < 3; ++axis) {
      const float scale = kind == 0 ? 1.0f : kind == 1 ? 1.5f : Uniform(0.5f, 2.0f);
      // Scales three entries of each group of four: axis 1 changes m[4], m[5] and m[6]. The fourth
      // entry of each group and everything from m[11] on keep their values.
      for (int i = 0; i < 3; ++i)
        m[4 * axis + i] *= scale;
    }
    return m;
  }

  // Zero and NaN get a case each, because random draws would hardly produce them. The other eight
  // cases give values of either sign, so negative tolerances are compared too.
  float Tolerance() {
    switch (Pick(0, 9)) {
    case 0:
      return 0.0f;
    case 1:
      return std::numeric_limits<float>::quiet_NaN();
    default:
      return Uniform(-1.0f, 1.0f);
    }
  }
};

TEST(Differential, QueriesMatchTheExplicitModel) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  Generator gen(seed);
  Tally trees, boxes, planes;
  const int kTrees = 300;
  for (int t = 0; t < kTrees; ++t) {
    std::unique_ptr<Subject> a = gen.Tree();
    // This one iterator serves all queries on the tree, so later queries run on whatever the
    // earlier ones have expanded.
    Iterator rootA(*a->octree, a->PlacementMatrix());
    const model::Placed ma{&a->model, a->PlacementMatrix()};

    for (int q = 0; q < 3; ++q) {
      std::unique_ptr<Subject> b = gen.Tree();
      Iterator rootB(*b->octree, b->PlacementMatrix());
      const float tolerance = gen.Tolerance();
      const int expected = model::Tree(ma, {&b->model, b->PlacementMatrix()}, tolerance) ? 1 : 0;
      // A mismatch ends the whole test here, and the message names the tree, the partner and the
      // tolerance.
      ASSERT_EQ(rootA.Intersect(&rootB, tolerance), expected)
          << "tree " << t << " partner " << q << " tolerance " << tolerance;
      trees.Add(expected);
    }
    // The full edge of the root cube before placement: a half size of 1.5 gives 3. A scale in the
    // matrix is not included.
    const float radius = 2.0f * a->octree->GetHalfSize();
    float placed[3];
    model::Place({&a->model, a->PlacementMatrix()}, placed);
    for (int q = 0; q < 4; ++q) {
      float lo[3], hi[3];
      gen.Box(placed, radius, lo, hi);
      const float tolerance = gen.Tolerance();
      const int expected = model::Box(ma, lo, hi, tolerance) ? 1 : 0;
      ASSERT_EQ(rootA.Intersect(lo, hi, tolerance), expected)
          << "tree " << t << " box " << q << " tolerance " << tolerance;
      boxes.Add(expected);
    }
    for (int q = 0; q < 4; ++q) {
      float plane[4];
      gen.Plane(placed, radius, plane);
      const float tolerance = gen.Tolerance();
      const int expected = model::Plane(ma, plane, tolerance) ? 1 : 0;
      ASSERT_EQ(rootA.Intersect(plane, tolerance), expected)
          << "tree " << t << " plane " << q << " tolerance " << tolerance;
      planes.Add(expected);
    }
    // The enclosing cube from minima above the tree, again from the result,
    // and from an arbitrary start.
    float e[4] = {1e30f, 1e30f, 1e30f, 0.0f};
    // Both arrays are input and output: e goes through the iterator, m through the model. They
    // must start equal, and each then carries its own result into the next pass.
    float m[4] = {1e30f, 1e30f, 1e30f, 0.0f};
    for (int pass = 0; pass < 3; ++pass) {
      if (pass == 2) {
        // One draw is assigned to both arrays. Two separate draws would give the sides different
        // starts.
        for (int i = 0; i < 3; ++i)
          e[i] = m[i] = placed[i] + gen.Uniform(-radius, radius);
        e[3] = m[3] = gen.Uniform(0.0f, radius);
      }
      rootA.ComputeExtents(e[0], e[1], e[2], e[3]);
      model::Extents(ma, m);
      for (int i = 0; i < 4; ++i)
        ASSERT_PRED_FORMAT2(SameFloat, e[i], m[i])
            << "tree " << t << " pass " << pass << " value " << i;
    }
  }
  std::printf("tree query 1/0: %d/%d, box %d/%d, plane %d/%d\n", trees.ones, trees.zeros,
              boxes.ones, boxes.zeros, planes.ones, planes.zeros);
  // The generator must give both answers often, or the comparison says little.
  for (const Tally* tally : {&trees, &boxes, &planes}) {
    // With 300 trees there are 900 tree queries and 1200 each for boxes and planes; each answer
    // must occur at least 51 times.
    EXPECT_GT(tally->ones, 50);
    EXPECT_GT(tally->zeros, 50);
  }
}

// Fresh iterators give the answers of iterators whose lists earlier queries
// built: expansion is kept and reused, never changed.
TEST(Differential, ReusedIteratorsAnswerAsFreshOnes) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  // The changed seed gives this test other trees than the first test, while the same printed seed
  // still repeats both.
  Generator gen(seed ^ 0x5bd1e995u);
  for (int t = 0; t < 60; ++t) {
    std::unique_ptr<Subject> a = gen.Tree();
    std::unique_ptr<Subject> b = gen.Tree();
    // These two live through all five queries, while the fresh pair is rebuilt for each. A starts
    // unexpanded and B fully expanded, so both states are covered.
    Iterator keptA(*a->octree, a->PlacementMatrix());
    Iterator keptB(*b->octree, b->PlacementMatrix());
    float e[4] = {1e30f, 1e30f, 1e30f, 0.0f};
    keptB.ComputeExtents(e[0], e[1], e[2], e[3]); // expands all of B
    for (int q = 0; q < 5; ++q) {
      const float tolerance = gen.Tolerance();
      Iterator freshA(*a->octree, a->PlacementMatrix());
      Iterator freshB(*b->octree, b->PlacementMatrix());
      EXPECT_EQ(keptA.Intersect(&keptB, tolerance), freshA.Intersect(&freshB, tolerance))
          << "tree " << t << " query " << q;
      // Each direction is compared only with the same direction on the fresh pair; the two
      // directions are not compared with each other.
      EXPECT_EQ(keptB.Intersect(&keptA, tolerance), freshB.Intersect(&freshA, tolerance))
          << "tree " << t << " query " << q << ", exchanged";
    }
  }
}

} // namespace
