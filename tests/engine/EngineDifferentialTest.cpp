// The query engine against the iterator members and the explicit-node model,
// bit for bit: the tree query (through KORVizCheckClearance and prepared
// trees), the box and plane queries and the enclosing cube, on shells, solid
// balls, boxes, random sparse trees and octrees that break the layout (short,
// long, empty or missing levels), under rigid, scaling, non-orthogonal and
// non-finite placements, with tolerances found at the contact threshold.
//
// Built twice: linked against the libraries as shipped, and compiled with the
// library sources and KORVIZ_COUNT_PAIR_TESTS, where, when no pair of cells
// meets, both paths must also make the same number of sphere pair tests, and
// where every level of vector lanes the processor has is run in turn against
// the scalar one.
// Seeded: KORVIZ_TEST_SEED repeats a run.
#include "ExplicitTree.h"
#include "OctreeTestSupport.h"
#include "RandomQueries.h"

#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>
#include <KORVizPreparedTree.h>
#include <VoxelTreeBuilder.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(KORVIZ_COUNT_PAIR_TESTS)
#include "Lanes.h"

namespace korviz::test_hooks {
thread_local unsigned long long pairTests = 0;
thread_local unsigned long long prunedPairs = 0;
} // namespace korviz::test_hooks
#endif

namespace {

namespace model = korviz::test::model;
using korviz::test::MaskLevels;
using korviz::test::Matrix;
using korviz::test::RootCube;
using korviz::test::SameFloat;
using korviz::test::Tally;
using Iterator = KORVizOctreeIterator;
using Placement = std::array<float, 12>;

// Pair tests made since the last call (0 in the shipped build, which has no
// counter).
unsigned long long TakePairTests() {
#if defined(KORVIZ_COUNT_PAIR_TESTS)
  const unsigned long long n = korviz::test_hooks::pairTests;
  korviz::test_hooks::pairTests = 0;
  return n;
#else
  return 0;
#endif
}

// Pairs the engine's prune skipped since the last call (0 in the shipped
// build).
unsigned long long TakePrunedPairs() {
#if defined(KORVIZ_COUNT_PAIR_TESTS)
  const unsigned long long n = korviz::test_hooks::prunedPairs;
  korviz::test_hooks::prunedPairs = 0;
  return n;
#else
  return 0;
#endif
}

struct Subject {
  std::string kind;
  std::vector<unsigned char> stream; // empty for an octree that breaks the layout
  std::unique_ptr<KORVizOctree> octree;
  model::Node model;
  std::unique_ptr<KORVizPreparedTree> prepared;           // from the octree
  std::unique_ptr<KORVizPreparedTree> preparedFromStream; // when there is a stream
};

struct Pose {
  bool placed = false;
  Placement p{};
  Matrix m{};
  const float* Twelve() const { return placed ? p.data() : nullptr; }
  const float* Sixteen() const { return placed ? m.data() : nullptr; }
};

class Generator : public korviz::test::RandomQueries {
public:
  using RandomQueries::RandomQueries;

  std::unique_ptr<Subject> Tree() {
    const float h = Uniform(0.25f, 4.0f);
    const korviz::build::Cube cube{{Uniform(-3, 3), Uniform(-3, 3), Uniform(-3, 3)}, h};
    const double c[3] = {cube.center[0] + Uniform(-0.2f, 0.2f) * h,
                         cube.center[1] + Uniform(-0.2f, 0.2f) * h,
                         cube.center[2] + Uniform(-0.2f, 0.2f) * h};
    switch (Pick(0, 6)) {
    case 0:
      return FromStream("shell", korviz::build::BuildFromOccupancy(
                                     cube, Pick(1, 6),
                                     korviz::build::Sphere(c, Uniform(0.3f, 0.95f) * h,
                                                           korviz::build::Fill::Surface)));
    case 1:
      return FromStream("solid ball", korviz::build::BuildFromOccupancy(
                                          cube, Pick(1, 5),
                                          korviz::build::Sphere(c, Uniform(0.3f, 0.95f) * h,
                                                                korviz::build::Fill::Solid)));
    case 2: {
      const double lo[3] = {c[0] - Uniform(0.1f, 0.9f) * h, c[1] - Uniform(0.1f, 0.9f) * h,
                            c[2] - Uniform(0.1f, 0.9f) * h};
      const double hi[3] = {c[0] + Uniform(0.1f, 0.9f) * h, c[1] + Uniform(0.1f, 0.9f) * h,
                            c[2] + Uniform(0.1f, 0.9f) * h};
      return FromStream(
          "box",
          korviz::build::BuildFromOccupancy(
              cube, Pick(1, 5),
              korviz::build::AxisBox(
                  lo, hi, Pick(0, 1) ? korviz::build::Fill::Solid : korviz::build::Fill::Surface)));
    }
    case 3:
    case 4: {
      const double densities[] = {0.12, 0.4, 0.85};
      const MaskLevels levels = korviz::test::RandomLevels(rng, Pick(0, 7), densities[Pick(0, 2)],
                                                           Pick(0, 3) == 0 ? 0.3 : 0.0, 3000);
      return FromStream(
          "random sparse",
          korviz::test::MakeStream({cube.center[0], cube.center[1], cube.center[2], h}, levels));
    }
    case 5: {
      // Deep and sparse: below a few levels most nodes have one child, and
      // a prepared tree's boxes of the cells below a node are rounded to
      // units of several cells (more than 8 levels below).
      const MaskLevels levels =
          korviz::test::RandomLevels(rng, Pick(9, 12), Pick(0, 1) ? 0.3 : 0.6, 0.0, 2500);
      return FromStream(
          "deep sparse",
          korviz::test::MakeStream({cube.center[0], cube.center[1], cube.center[2], h}, levels));
    }
    default:
      return Malformed({cube.center[0], cube.center[1], cube.center[2], h});
    }
  }

  // Levels that break the layout, as an octree built level by level.
  std::unique_ptr<Subject> Malformed(const RootCube& root) {
    MaskLevels levels = korviz::test::RandomLevels(rng, Pick(2, 6), 0.5, 0.1, 3000);
    int declared = static_cast<int>(levels.size());
    const char* kind = "";
    const std::size_t j = static_cast<std::size_t>(Pick(1, static_cast<int>(levels.size()) - 1));
    switch (Pick(0, 3)) {
    case 0:
      kind = "declares missing levels";
      declared += Pick(1, 3);
      break;
    case 1:
      kind = "a short level";
      levels[j].resize(static_cast<std::size_t>(Pick(0, static_cast<int>(levels[j].size()))));
      break;
    case 2:
      kind = "a long level";
      for (int extra = Pick(1, 100); extra > 0; --extra)
        levels[j].push_back(static_cast<unsigned char>(Pick(0, 255)));
      break;
    default:
      kind = "an empty level, then missing ones";
      levels[j].clear();
      levels.resize(j + 1);
      break;
    }
    auto s = std::make_unique<Subject>();
    s->kind = kind;
    s->octree = korviz::test::MakeOctree(root, declared, levels);
    s->model = model::Decode(root, s->octree->GetNbLevels(), levels);
    s->prepared = std::make_unique<KORVizPreparedTree>(*s->octree);
    return s;
  }

  std::unique_ptr<Subject> FromStream(const char* kind, std::vector<unsigned char> stream) {
    auto s = std::make_unique<Subject>();
    s->kind = kind;
    s->stream = std::move(stream);
    s->octree = std::make_unique<KORVizOctree>(s->stream.data(), 0);
    s->model = model::DecodeStream(s->stream);
    s->prepared = std::make_unique<KORVizPreparedTree>(*s->octree);
    s->preparedFromStream = std::make_unique<KORVizPreparedTree>(s->stream.data());
    return s;
  }

  // None, rigid, scaled, non-orthogonal, or with a value that is not finite.
  Pose RandomPose() {
    Pose pose;
    const int kind = Pick(0, 9);
    if (kind == 0)
      return pose;
    pose.placed = true;
    Matrix m =
        korviz::test::RigidMatrix(Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1),
                                  {Uniform(-2, 2), Uniform(-2, 2), Uniform(-2, 2)});
    if (kind == 1 || kind == 2) {
      for (int axis = 0; axis < 3; ++axis) {
        const float scale = Uniform(0.5f, 2.0f);
        for (int i = 0; i < 3; ++i)
          m[4 * axis + i] *= scale;
      }
    } else if (kind == 3) {
      for (int axis = 0; axis < 4; ++axis)
        for (int i = 0; i < 3; ++i)
          m[4 * axis + i] = Uniform(-2, 2);
    }
    for (int column = 0; column < 4; ++column)
      for (int i = 0; i < 3; ++i)
        pose.p[3 * column + i] = m[4 * column + i];
    if (kind == 4)
      pose.p[Pick(0, 11)] = std::numeric_limits<float>::quiet_NaN();
    if (kind == 5)
      pose.p[Pick(0, 11)] = (Pick(0, 1) ? 1 : -1) * std::numeric_limits<float>::infinity();
    pose.m = korviz::test::MatrixFromAxes(
        {pose.p[0], pose.p[1], pose.p[2]}, {pose.p[3], pose.p[4], pose.p[5]},
        {pose.p[6], pose.p[7], pose.p[8]}, {pose.p[9], pose.p[10], pose.p[11]});
    return pose;
  }

  float Tolerance() {
    switch (Pick(0, 9)) {
    case 0:
      return 0.0f;
    case 1:
      return std::numeric_limits<float>::quiet_NaN();
    case 2:
      return std::numeric_limits<float>::infinity();
    default:
      return Uniform(-1.0f, 1.0f);
    }
  }
};

// The smallest tolerance >= 0 at which `meets` (a model query of tolerance,
// answering 1 from some tolerance on) answers 1, or -1 when even a large one
// does not (a tree without cells).
template <class Meets> float ContactTolerance(Meets meets) {
  float lo = 0.0f, hi = 64.0f;
  if (meets(lo))
    return 0.0f;
  if (!meets(hi))
    return -1.0f;
  for (int i = 0; i < 40 && std::nextafter(lo, hi) < hi; ++i) {
    const float mid = lo + (hi - lo) * 0.5f;
    (meets(mid) ? hi : lo) = mid;
  }
  return hi;
}

// ContactTolerance of the model's tree query.
float ContactTolerance(const model::Placed& a, const model::Placed& b) {
  return ContactTolerance([&](float t) { return model::Tree(a, b, t); });
}

// The tree query of (a, b) by every path; all equal to the model's answer,
// and, in the counting build when the answer is 0, with as many pair tests on
// each engine path as on the iterator's.
unsigned long long iteratorPairTests = 0;
unsigned long long enginePrunedPairs = 0;

::testing::AssertionResult TreeQueriesAgree(const Subject& a, const Pose& pa, const Subject& b,
                                            const Pose& pb, float t, int& answer) {
  answer = model::Tree({&a.model, pa.Sixteen()}, {&b.model, pb.Sixteen()}, t) ? 1 : 0;
  Iterator rootA(*a.octree, pa.Sixteen());
  Iterator rootB(*b.octree, pb.Sixteen());
  TakePairTests();
  const int iterator = rootA.Intersect(&rootB, t);
  const unsigned long long iteratorTests = TakePairTests();
  iteratorPairTests += iteratorTests;
  TakePrunedPairs();
  struct Path {
    const char* name;
    int answer;
    unsigned long long tests;
    unsigned long long pruned;
  };
  std::vector<Path> paths;
  auto add = [&](const char* name, int pathAnswer) {
    const unsigned long long tests = TakePairTests();
    paths.push_back({name, pathAnswer, tests, TakePrunedPairs()});
  };
  add("prepared", a.prepared->CheckClearance(pa.Twelve(), *b.prepared, pb.Twelve(), t));
  if (a.preparedFromStream && b.preparedFromStream)
    add("prepared from streams",
        a.preparedFromStream->CheckClearance(pa.Twelve(), *b.preparedFromStream, pb.Twelve(), t));
  if (!a.stream.empty() && !b.stream.empty())
    add("KORVizCheckClearance",
        KORVizCheckClearance(a.stream.data(), 0, pa.Twelve(), b.stream.data(), 0, pb.Twelve(), t));
  if (iterator != answer)
    return ::testing::AssertionFailure()
           << "the iterator answers " << iterator << ", the model " << answer << " (" << a.kind
           << " against " << b.kind << ", tolerance " << t << ")";
  for (const Path& path : paths) {
    enginePrunedPairs += path.pruned;
    if (path.answer != answer)
      return ::testing::AssertionFailure()
             << path.name << " answers " << path.answer << ", the model " << answer << " ("
             << a.kind << " against " << b.kind << ", tolerance " << t << ")";
    // The engine tries children in another order than the iterator, so the
    // tests made before a hit may differ. With no hit both test every child
    // of every split reached: the same pairs, less those below the pairs
    // the prune skipped.
    if (answer == 0 &&
        (path.pruned == 0 ? path.tests != iteratorTests : path.tests >= iteratorTests))
      return ::testing::AssertionFailure()
             << path.name << " makes " << path.tests << " pair tests, the iterator "
             << iteratorTests << ", with " << path.pruned << " pairs pruned (" << a.kind
             << " against " << b.kind << ", tolerance " << t << ")";
  }
  return ::testing::AssertionSuccess();
}

TEST(EngineDifferential, TreeQueryMatchesIteratorAndModel) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  Generator gen(seed);
  Tally tally;
  for (int round = 0; round < 600; ++round) {
    std::unique_ptr<Subject> a = gen.Tree();
    std::unique_ptr<Subject> b = gen.Pick(0, 7) == 0 ? nullptr : gen.Tree();
    const Subject& other = b ? *b : *a; // sometimes one tree against itself
    const Pose pa = gen.RandomPose();
    const Pose pb = gen.RandomPose();
    std::vector<float> tolerances = {gen.Tolerance(), gen.Tolerance()};
    const float contact = ContactTolerance({&a->model, pa.Sixteen()}, {&other.model, pb.Sixteen()});
    if (contact > 0.0f)
      for (float t :
           {contact, std::nextafter(contact, 0.0f), -contact, std::nextafter(contact, 100.0f)})
        tolerances.push_back(t);
    for (float t : tolerances) {
      int answer = 0;
      ASSERT_TRUE(TreeQueriesAgree(*a, pa, other, pb, t, answer)) << "round " << round;
      ASSERT_TRUE(TreeQueriesAgree(other, pb, *a, pa, t, answer))
          << "round " << round << ", exchanged";
      tally.Add(answer);
    }
  }
  std::printf("tree query 1/0: %d/%d, pair tests on the iterator path: %llu, pairs pruned on "
              "the engine's: %llu\n",
              tally.ones, tally.zeros, iteratorPairTests, enginePrunedPairs);
#if defined(KORVIZ_COUNT_PAIR_TESTS)
  EXPECT_GT(iteratorPairTests, 100000u); // the counter counts
  EXPECT_GT(enginePrunedPairs, 1000u);   // and the prune skips pairs
#endif
  EXPECT_GT(tally.ones, 200);
  EXPECT_GT(tally.zeros, 200);
}

TEST(EngineDifferential, BoxPlaneAndExtentsMatchIteratorAndModel) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  Generator gen(seed ^ 0x9e3779b9u);
  Tally boxes, planes;
  for (int round = 0; round < 250; ++round) {
    std::unique_ptr<Subject> a = gen.Tree();
    const Pose pose = gen.RandomPose();
    const model::Placed ma{&a->model, pose.Sixteen()};
    std::vector<const KORVizPreparedTree*> prepared = {a->prepared.get()};
    if (a->preparedFromStream)
      prepared.push_back(a->preparedFromStream.get());
    const float radius = 2.0f * a->octree->GetHalfSize();
    float placed[3];
    model::Place(ma, placed);
    for (int q = 0; q < 4; ++q) {
      float lo[3], hi[3];
      gen.Box(placed, radius, lo, hi);
      std::vector<float> tolerances = {gen.Tolerance()};
      const float contact = ContactTolerance([&](float t) { return model::Box(ma, lo, hi, t); });
      if (contact > 0.0f)
        for (float t : {contact, std::nextafter(contact, 0.0f), std::nextafter(contact, 100.0f)})
          tolerances.push_back(t);
      for (float t : tolerances) {
        const int expected = model::Box(ma, lo, hi, t) ? 1 : 0;
        Iterator root(*a->octree, pose.Sixteen());
        ASSERT_EQ(root.Intersect(lo, hi, t), expected) << a->kind << " round " << round;
        for (const KORVizPreparedTree* p : prepared)
          ASSERT_EQ(p->IntersectBox(pose.Twelve(), lo, hi, t), expected)
              << a->kind << " round " << round << " box " << q << " tolerance " << t;
        boxes.Add(expected);
      }
    }
    for (int q = 0; q < 4; ++q) {
      float plane[4];
      gen.Plane(placed, radius, plane);
      // A random tolerance, and those where the answer turns from 0 to 1
      // (where a prune that errs shows).
      std::vector<float> tolerances = {gen.Tolerance()};
      const float contact = ContactTolerance([&](float t) { return model::Plane(ma, plane, t); });
      if (contact > 0.0f)
        for (float t : {contact, std::nextafter(contact, 0.0f), std::nextafter(contact, 100.0f)})
          tolerances.push_back(t);
      for (float t : tolerances) {
        const int expected = model::Plane(ma, plane, t) ? 1 : 0;
        Iterator root(*a->octree, pose.Sixteen());
        ASSERT_EQ(root.Intersect(plane, t), expected) << a->kind << " round " << round;
        for (const KORVizPreparedTree* p : prepared)
          ASSERT_EQ(p->IntersectPlane(pose.Twelve(), plane, t), expected)
              << a->kind << " round " << round << " plane " << q << " tolerance " << t;
        planes.Add(expected);
      }
    }
    // From minima above the tree, again from the result, and from an
    // arbitrary start: the four values bit for bit.
    float start[4] = {1e30f, 1e30f, 1e30f, 0.0f};
    for (int pass = 0; pass < 3; ++pass) {
      if (pass == 2) {
        for (int i = 0; i < 3; ++i)
          start[i] = placed[i] + gen.Uniform(-radius, radius);
        start[3] = gen.Uniform(0.0f, radius);
      }
      float m[4], e[4];
      std::memcpy(m, start, sizeof m);
      std::memcpy(e, start, sizeof e);
      model::Extents(ma, m);
      Iterator root(*a->octree, pose.Sixteen());
      root.ComputeExtents(e[0], e[1], e[2], e[3]);
      for (int i = 0; i < 4; ++i)
        ASSERT_PRED_FORMAT2(SameFloat, e[i], m[i]) << a->kind << " iterator, pass " << pass;
      for (const KORVizPreparedTree* p : prepared) {
        std::memcpy(e, start, sizeof e);
        p->ComputeExtents(pose.Twelve(), e[0], e[1], e[2], e[3]);
        for (int i = 0; i < 4; ++i)
          ASSERT_PRED_FORMAT2(SameFloat, e[i], m[i])
              << a->kind << " prepared, pass " << pass << " value " << i;
      }
      std::memcpy(start, m, sizeof start);
    }
  }
  std::printf("box 1/0: %d/%d, plane 1/0: %d/%d\n", boxes.ones, boxes.zeros, planes.ones,
              planes.zeros);
  for (const Tally* t : {&boxes, &planes}) {
    EXPECT_GT(t->ones, 100);
    EXPECT_GT(t->zeros, 100);
  }
}

// Two prepared trees checked at many poses, one by one and in arrays, answer
// as fresh calls of KORVizCheckClearance and fresh iterators do.
TEST(EngineDifferential, PreparedTreesReusedAcrossPoses) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  Generator gen(seed ^ 0x2545f491u);
  Tally tally;
  for (int round = 0; round < 12; ++round) {
    std::unique_ptr<Subject> a, b;
    do
      a = gen.Tree();
    while (a->stream.empty());
    do
      b = gen.Tree();
    while (b->stream.empty());
    const int count = 150;
    std::vector<float> first(12 * count), second(12 * count);
    std::vector<Pose> posesA(count), posesB(count);
    for (int i = 0; i < count; ++i) {
      // Placements along a sweep, so that the answers change along it.
      posesA[i] = gen.RandomPose();
      posesB[i] = gen.RandomPose();
      if (!posesA[i].placed || !posesB[i].placed) {
        posesA[i].placed = posesB[i].placed = false;
        posesA[i].p = posesB[i].p = Placement{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
      }
      std::memcpy(&first[12 * i], posesA[i].p.data(), sizeof(Placement));
      std::memcpy(&second[12 * i], posesB[i].p.data(), sizeof(Placement));
    }
    const float t = gen.Uniform(0.0f, 0.5f);
    std::vector<unsigned char> many(count, 7), onlyFirst(count, 7), none(count, 7);
    a->preparedFromStream->CheckClearanceMany(first.data(), *b->preparedFromStream, second.data(),
                                              count, t, many.data());
    a->preparedFromStream->CheckClearanceMany(first.data(), *b->preparedFromStream, nullptr, count,
                                              t, onlyFirst.data());
    a->preparedFromStream->CheckClearanceMany(nullptr, *b->preparedFromStream, nullptr, count, t,
                                              none.data());
    const int unplaced =
        KORVizCheckClearance(a->stream.data(), 0, nullptr, b->stream.data(), 0, nullptr, t);
    for (int i = 0; i < count; ++i) {
      const float* p1 = &first[12 * i];
      const float* p2 = &second[12 * i];
      const int fresh = KORVizCheckClearance(a->stream.data(), 0, p1, b->stream.data(), 0, p2, t);
      const Matrix m1 =
          korviz::test::MatrixFromAxes({p1[0], p1[1], p1[2]}, {p1[3], p1[4], p1[5]},
                                       {p1[6], p1[7], p1[8]}, {p1[9], p1[10], p1[11]});
      const Matrix m2 =
          korviz::test::MatrixFromAxes({p2[0], p2[1], p2[2]}, {p2[3], p2[4], p2[5]},
                                       {p2[6], p2[7], p2[8]}, {p2[9], p2[10], p2[11]});
      Iterator rootA(*a->octree, m1.data());
      Iterator rootB(*b->octree, m2.data());
      ASSERT_EQ(rootA.Intersect(&rootB, t), fresh) << "round " << round << " pose " << i;
      ASSERT_EQ(a->preparedFromStream->CheckClearance(p1, *b->preparedFromStream, p2, t), fresh)
          << "round " << round << " pose " << i;
      ASSERT_EQ(many[i], fresh) << "round " << round << " pose " << i;
      ASSERT_EQ(onlyFirst[i],
                KORVizCheckClearance(a->stream.data(), 0, p1, b->stream.data(), 0, nullptr, t))
          << "round " << round << " pose " << i;
      ASSERT_EQ(none[i], unplaced) << "round " << round << " pose " << i;
      tally.Add(fresh);
    }
  }
  std::printf("poses 1/0: %d/%d\n", tally.ones, tally.zeros);
  EXPECT_GT(tally.ones, 20);
  EXPECT_GT(tally.zeros, 20);
}

// The 12 floats of a pose, and the matrix they make.
Matrix MatrixOf(const Placement& p) {
  return korviz::test::MatrixFromAxes({p[0], p[1], p[2]}, {p[3], p[4], p[5]}, {p[6], p[7], p[8]},
                                      {p[9], p[10], p[11]});
}

// How the poses of a batch are laid out: along a path (straight, only
// translating, turning a little at each step, or with one entry of the axes
// changing at each step, the others the same bits), scattered around one pose
// (a planner's neighbourhood), a path broken by jumps and a pose that is not
// finite, or drawn at random.
enum class Layout { Path, TurningPath, OneEntryTurns, Neighbourhood, BrokenPath, Random };

struct BatchCase {
  const char* name;
  Layout layout;
  bool coherent; // neighbouring poses lie within a few leaf cells
};

const BatchCase kBatchCases[] = {
    {"path", Layout::Path, true},
    {"turning path", Layout::TurningPath, true},
    {"path turning one entry", Layout::OneEntryTurns, true},
    {"neighbourhood", Layout::Neighbourhood, true},
    {"path with jumps and NaN", Layout::BrokenPath, false},
    {"random", Layout::Random, false},
};

// Batch sizes: none, one, every remainder of the four- and eight-lane
// groups, a whole run of 64 and one past it, and several runs.
const std::size_t kBatchCounts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 63, 64, 65, 130};

// The poses of one tree for a batch of `count`, laid out as `layout` around
// `base`, steps of about `step`.
std::vector<float> BatchPoses(Generator& gen, Layout layout, const Placement& base, float step,
                              std::size_t count) {
  std::vector<float> out(12 * count);
  const float direction[3] = {gen.Uniform(-1, 1), gen.Uniform(-1, 1), gen.Uniform(-1, 1)};
  Placement p = base;
  const int entry = gen.Pick(0, 8);
  for (std::size_t i = 0; i < count; ++i) {
    if (layout == Layout::Random) {
      p = gen.RandomPose().p;
    } else if (layout == Layout::Neighbourhood) {
      p = base;
      for (int k = 0; k < 3; ++k)
        p[9 + k] += gen.Uniform(-0.5f, 0.5f) * step;
      for (int e = 0; e < 9; ++e)
        p[e] += gen.Uniform(-2e-4f, 2e-4f);
    } else if (i > 0) {
      for (int k = 0; k < 3; ++k)
        p[9 + k] += direction[k] * step;
      if (layout == Layout::TurningPath)
        for (int e = 0; e < 9; ++e)
          p[e] += gen.Uniform(-2e-4f, 2e-4f);
      if (layout == Layout::OneEntryTurns)
        p[entry] += gen.Uniform(-2e-4f, 2e-4f);
      if (layout == Layout::BrokenPath && gen.Pick(0, 9) == 0)
        p[9 + gen.Pick(0, 2)] += gen.Uniform(-3, 3);
    }
    std::memcpy(&out[12 * i], p.data(), sizeof p);
  }
  if (layout == Layout::BrokenPath && count > 2)
    out[12 * gen.Pick(1, static_cast<int>(count) - 1) + static_cast<std::size_t>(gen.Pick(0, 11))] =
        std::numeric_limits<float>::quiet_NaN();
  return out;
}

// The edge of a tree's leaf cells.
float LeafEdgeOf(const KORVizPreparedTree& tree) {
  const unsigned int levels = tree.GetNbLevels();
  return std::ldexp(2.0f * tree.GetHalfSize(), -static_cast<int>(levels < 40 ? levels : 40));
}

// CheckClearanceMany answers each pose of a batch as CheckClearance does,
// on every layout of poses, every batch size, either tree placed or not, on
// the generator's trees (shells, balls, boxes, random sparse and malformed
// ones), at tolerances where the middle pose's answer turns. In the counting
// build, batches of neighbouring poses without a hit also test fewer pairs
// than the single calls (a pair tested once for all the poses that reach it).
TEST(EngineDifferential, BatchesAnswerAsSingleCalls) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  Generator gen(seed ^ 0x51ed270bu);
  Tally tally;
  unsigned long long batchTests = 0, singleTests = 0;
  int counted = 0;
  for (int round = 0; round < 400; ++round) {
    std::unique_ptr<Subject> a = gen.Tree();
    std::unique_ptr<Subject> b = gen.Pick(0, 7) == 0 ? nullptr : gen.Tree();
    const Subject& other = b ? *b : *a;
    const BatchCase& kind = kBatchCases[round % std::size(kBatchCases)];
    const std::size_t count =
        kBatchCounts[gen.Pick(0, static_cast<int>(std::size(kBatchCounts)) - 1)];
    // Placements for both trees, the first, the second or neither.
    const int placed = gen.Pick(0, 3);
    Placement baseA = gen.RandomPose().p, baseB = gen.RandomPose().p;
    // Steps of at most 0.6 leaf edges along each axis, so that neighbours
    // move the trees by less than two leaf edges: the batch walks them
    // together.
    const float step =
        gen.Uniform(0.1f, 0.6f) * std::fmax(LeafEdgeOf(*a->prepared), LeafEdgeOf(*other.prepared));
    std::vector<float> first = BatchPoses(gen, kind.layout, baseA, step, count);
    std::vector<float> second = BatchPoses(gen, kind.layout, baseB, step, count);
    const float* pa = placed == 0 || placed == 1 ? first.data() : nullptr;
    const float* pb = placed == 0 || placed == 2 ? second.data() : nullptr;
    // Every kind of tolerance on small batches; on large ones, tolerances
    // that keep the single calls of a deep tree quick.
    float t = count <= 9 ? gen.Tolerance() : gen.Uniform(-0.5f, 0.5f);
    if (count > 0 && gen.Pick(0, 2) != 0) {
      // Where the middle pose's answer turns from 0 to 1.
      const std::size_t middle = count / 2;
      Placement ma{}, mb{};
      if (pa)
        std::memcpy(ma.data(), pa + 12 * middle, sizeof ma);
      if (pb)
        std::memcpy(mb.data(), pb + 12 * middle, sizeof mb);
      const Matrix matrixA = MatrixOf(ma), matrixB = MatrixOf(mb);
      const float contact = ContactTolerance({&a->model, pa ? matrixA.data() : nullptr},
                                             {&other.model, pb ? matrixB.data() : nullptr});
      if (contact > 0.0f)
        t = gen.Pick(0, 1) ? contact : std::nextafter(contact, 0.0f);
    }
    std::vector<unsigned char> many(count + 1, 7);
    TakePairTests();
    a->prepared->CheckClearanceMany(pa, *other.prepared, pb, count, t, many.data());
    const unsigned long long tests = TakePairTests();
    ASSERT_EQ(many[count], 7) << "wrote past the answers, round " << round;
    unsigned long long single = 0;
    bool anyHit = false;
    for (std::size_t i = 0; i < count; ++i) {
      const int expected = a->prepared->CheckClearance(pa ? pa + 12 * i : nullptr, *other.prepared,
                                                       pb ? pb + 12 * i : nullptr, t);
      single += TakePairTests();
      ASSERT_EQ(many[i], expected) << kind.name << ", " << count << " poses, pose " << i
                                   << ", placed " << placed << ", tolerance " << t << ", "
                                   << a->kind << " against " << other.kind << ", round " << round;
      tally.Add(expected);
      anyHit = anyHit || expected != 0;
    }
    // Without a hit every call walks all of its pairs; the batch tests the
    // pairs its poses share once.
    if (kind.coherent && count >= 8 && !anyHit) {
      batchTests += tests;
      singleTests += single;
      ++counted;
    }
  }
  std::printf("batch answers 1/0: %d/%d; %d coherent batches without a hit: %llu pair tests, "
              "%llu in their single calls\n",
              tally.ones, tally.zeros, counted, batchTests, singleTests);
  EXPECT_GT(tally.ones, 500);
  EXPECT_GT(tally.zeros, 500);
#if defined(KORVIZ_COUNT_PAIR_TESTS)
  EXPECT_GE(counted, 5);
  EXPECT_LT(batchTests * 2, singleTests);
#endif
}

#if defined(KORVIZ_COUNT_PAIR_TESTS)
// Each level of lanes the processor has (forced through the library's
// internal ceiling) against the scalar kernels, on random trees and poses at
// the contact tolerance and one float either side: the same answers, the same
// pair tests and the same pairs pruned. The tests made before a hit follow
// the order of descent, which follows the squared distances the kernels
// compute, so a lane that rounds otherwise shows in the counts as well as in
// the answers at contact.
TEST(EngineDifferential, EveryLevelOfLanesMatchesTheScalarOne) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  using korviz::Lanes;
  struct Level {
    Lanes lanes;
    const char* name;
  };
  const Level all[] = {{Lanes::kScalar, "scalar"}, {Lanes::kSse2, "SSE2"}, {Lanes::kAvx2, "AVX2"}};
  struct Ceiling {
    ~Ceiling() { korviz::lanesCeiling.store(static_cast<int>(Lanes::kAvx2)); }
  } restore;
  std::vector<Level> levels;
  for (const Level& level : all) {
    korviz::lanesCeiling.store(static_cast<int>(level.lanes));
    if (korviz::LanesInUse() == level.lanes)
      levels.push_back(level);
  }
  for (const Level& level : levels)
    std::printf("lanes compared: %s\n", level.name);
#if defined(__x86_64__)
  ASSERT_GE(levels.size(), 2u); // scalar and the SSE2 baseline at least
#endif
  struct Counts {
    int answer;
    unsigned long long tests, pruned;
    bool operator==(const Counts& o) const {
      return answer == o.answer && tests == o.tests && pruned == o.pruned;
    }
  };
  // Through both entry points of the tree query: a call's own directory and
  // a prepared tree's.
  auto run = [](const Subject& a, const Pose& pa, const Subject& b, const Pose& pb, float t) {
    std::vector<Counts> out;
    TakePairTests();
    TakePrunedPairs();
    const int prepared = a.prepared->CheckClearance(pa.Twelve(), *b.prepared, pb.Twelve(), t);
    out.push_back({prepared, TakePairTests(), TakePrunedPairs()});
    if (!a.stream.empty() && !b.stream.empty()) {
      const int fromBytes =
          KORVizCheckClearance(a.stream.data(), 0, pa.Twelve(), b.stream.data(), 0, pb.Twelve(), t);
      out.push_back({fromBytes, TakePairTests(), TakePrunedPairs()});
    }
    return out;
  };
  Generator gen(seed ^ 0x51ed270bu);
  Tally tally;
  unsigned long long tests = 0;
  for (int round = 0; round < 300; ++round) {
    std::unique_ptr<Subject> a = gen.Tree();
    std::unique_ptr<Subject> b = gen.Tree();
    const Pose pa = gen.RandomPose();
    const Pose pb = gen.RandomPose();
    std::vector<float> tolerances = {gen.Tolerance()};
    const float contact = ContactTolerance({&a->model, pa.Sixteen()}, {&b->model, pb.Sixteen()});
    if (contact > 0.0f)
      for (float t : {contact, std::nextafter(contact, 0.0f), std::nextafter(contact, 100.0f)})
        tolerances.push_back(t);
    for (float t : tolerances) {
      korviz::lanesCeiling.store(static_cast<int>(Lanes::kScalar));
      const std::vector<Counts> scalar = run(*a, pa, *b, pb, t);
      for (const Level& level : levels) {
        korviz::lanesCeiling.store(static_cast<int>(level.lanes));
        const std::vector<Counts> wide = run(*a, pa, *b, pb, t);
        for (std::size_t path = 0; path < scalar.size(); ++path)
          ASSERT_TRUE(wide[path] == scalar[path])
              << level.name << " answers " << wide[path].answer << " after " << wide[path].tests
              << " pair tests, " << wide[path].pruned << " pruned; scalar " << scalar[path].answer
              << ", " << scalar[path].tests << ", " << scalar[path].pruned << " (path " << path
              << ", " << a->kind << " against " << b->kind << ", tolerance " << t << ", round "
              << round << ")";
      }
      tests += scalar[0].tests;
      tally.Add(scalar[0].answer);
    }
  }
  std::printf("lanes: tree query 1/0: %d/%d, %llu pair tests a level\n", tally.ones, tally.zeros,
              tests);
  EXPECT_GT(tally.ones, 100);
  EXPECT_GT(tally.zeros, 100);
  EXPECT_GT(tests, 5000u); // the counter counts

  // The batch walk at each level against the same batch at the scalar level
  // and against the single calls: the same answers and the same pair tests,
  // on runs of neighbouring poses whose middle pose is at contact.
  Generator batchGen(seed ^ 0x2c1b3c6du);
  Tally batchTally;
  unsigned long long batchTests = 0;
  for (int round = 0; round < 160; ++round) {
    std::unique_ptr<Subject> a = batchGen.Tree();
    std::unique_ptr<Subject> b = batchGen.Tree();
    const BatchCase& kind = kBatchCases[round % 4]; // the layouts walked together
    const std::size_t count =
        kBatchCounts[batchGen.Pick(2, static_cast<int>(std::size(kBatchCounts)) - 2)];
    const float step = batchGen.Uniform(0.1f, 0.6f) *
                       std::fmax(LeafEdgeOf(*a->prepared), LeafEdgeOf(*b->prepared));
    const Placement baseA = batchGen.RandomPose().p, baseB = batchGen.RandomPose().p;
    const std::vector<float> first = BatchPoses(batchGen, kind.layout, baseA, step, count);
    const std::vector<float> second = BatchPoses(batchGen, kind.layout, baseB, step, count);
    // One tree placed or both, so that the shared turn of a path is taken
    // as well as the general sums.
    const float* pa = round % 3 == 0 ? nullptr : first.data();
    const float* pb = second.data();
    const std::size_t middle = count / 2;
    Placement ma{}, mb{};
    if (pa)
      std::memcpy(ma.data(), pa + 12 * middle, sizeof ma);
    std::memcpy(mb.data(), pb + 12 * middle, sizeof mb);
    const Matrix matrixA = MatrixOf(ma), matrixB = MatrixOf(mb);
    const float contact =
        ContactTolerance({&a->model, pa ? matrixA.data() : nullptr}, {&b->model, matrixB.data()});
    float t = batchGen.Uniform(-0.5f, 0.5f);
    if (contact > 0.0f)
      t = batchGen.Pick(0, 1) ? contact : std::nextafter(contact, 0.0f);
    auto batch = [&](Lanes lanes, std::vector<unsigned char>& answers) {
      korviz::lanesCeiling.store(static_cast<int>(lanes));
      answers.assign(count, 7);
      TakePairTests();
      a->prepared->CheckClearanceMany(pa, *b->prepared, pb, count, t, answers.data());
      return TakePairTests();
    };
    std::vector<unsigned char> scalar, wide;
    const unsigned long long scalarTests = batch(Lanes::kScalar, scalar);
    for (std::size_t i = 0; i < count; ++i) {
      const int single =
          a->prepared->CheckClearance(pa ? pa + 12 * i : nullptr, *b->prepared, pb + 12 * i, t);
      ASSERT_EQ(scalar[i], single) << "scalar batch, pose " << i << " of " << count << ", "
                                   << kind.name << ", round " << round;
      batchTally.Add(single);
    }
    for (const Level& level : levels) {
      const unsigned long long wideTests = batch(level.lanes, wide);
      ASSERT_EQ(wide, scalar) << level.name << " batch of " << count << ", " << kind.name
                              << ", tolerance " << t << ", round " << round;
      ASSERT_EQ(wideTests, scalarTests) << level.name << " batch of " << count << ", " << kind.name
                                        << ", tolerance " << t << ", round " << round;
    }
    batchTests += scalarTests;
  }
  std::printf("lanes: batches 1/0: %d/%d, %llu pair tests a level\n", batchTally.ones,
              batchTally.zeros, batchTests);
  EXPECT_GT(batchTally.ones, 100);
  EXPECT_GT(batchTally.zeros, 100);
  EXPECT_GT(batchTests, 5000u);
}
#endif

} // namespace
