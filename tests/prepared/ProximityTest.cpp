// Sound clearance, contacts and distance against a brute-force model (every
// pair of leaf cells, measured as placed parallelepipeds in double precision)
// on small random trees and rigid poses; then named cases at the thresholds
// (faces, edges and corners exactly c apart), small and empty trees, and the
// arguments that must be refused.
#include "CellDistanceModel.h"
#include "OctreeTestSupport.h"

#include <KORVisOctreeTools.h>
#include <KORVizProximity.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

// These tests also check the earlier free functions (KORVizSoundClearance,
// KORVizContacts, KORVizDistance, KORVizDistanceUpTo), which forward to the
// members and stay for the callers that use them.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace {

namespace cells = korviz::test::cells;
namespace model = korviz::test::model;
using korviz::test::MakeStream;
using korviz::test::MaskLevels;
using korviz::test::Matrix;
using korviz::test::RootCube;

using Placement = std::array<float, 12>;

// Picks the upper three of each four entries of the 16, so the result holds three axes at 0, 3 and
// 6 and the origin at 9. The dropped entries 3, 7, 11 and 15 are not looked at, so the matrix must
// be affine.
Placement FromMatrix(const Matrix& m) {
  return {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10], m[12], m[13], m[14]};
}

// Axes stay exactly the identity, so with components that a float holds exactly the placement adds
// no rounding of its own.
Placement Translation(float x, float y, float z) {
  return {1, 0, 0, 0, 1, 0, 0, 0, 1, x, y, z};
}

// m after n: the placement x -> m (n x).
Placement Compose(const Placement& m, const Placement& n) {
  // Column k of the result is n's column k taken through m's axes. The sums run in double and
  // round to float once per entry, which keeps the composed axes close enough to orthonormal for
  // the rigid check.
  Placement out{};
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 3; ++i) {
      // Column 3 is a point and picks up m's origin; columns 0 to 2 are directions and must not,
      // or the axes would be shifted by the translation.
      double v = k == 3 ? m[9 + i] : 0.0;
      for (int j = 0; j < 3; ++j)
        v += double(n[3 * k + j]) * m[3 * j + i];
      out[3 * k + i] = static_cast<float>(v);
    }
  return out;
}

// A tree held three ways: its stream, the prepared tree over it, and the
// model's explicit nodes decoded from the same bytes.
struct Tree {
  // Declared first because members are initialised in declaration order and the other two are
  // built from these bytes. Moving it below `prepared` would hand that constructor the data of a
  // vector not yet constructed.
  std::vector<unsigned char> stream;
  std::unique_ptr<KORVizPreparedTree> prepared;
  model::Node nodes;

  Tree(const RootCube& root, const MaskLevels& levels)
      : stream(MakeStream(root, levels)),
        prepared(std::make_unique<KORVizPreparedTree>(stream.data())),
        nodes(model::DecodeStream(stream)) {}

  // Gives the leaf cells already placed in the common frame. An empty vector is a valid answer and
  // means that the tree has no cells, which callers must check before indexing.
  std::vector<cells::Cell> Cells(const float* placement) const {
    std::vector<cells::Cell> out;
    cells::Leaves(nodes, placement, out);
    return out;
  }
};

// The cell of the model at a result's cell: same cube in the tree's frame.
cells::Cell ModelCell(const KORVizCell& c, const Placement& p) {
  // The result's center is in its own tree's frame, so `p` has to be the placement that tree was
  // queried with: `pa` for `first`, `pb` for `second`.
  return cells::PlaceCell(c.center, c.halfSize, p.data());
}

// Answers near a threshold may go either way by this much (rounding, the
// placements' float axes, the orthonormal frames).
constexpr double kBand = 1e-5;

Placement RandomRotation(std::mt19937& rng, const std::array<float, 3>& t) {
  std::normal_distribution<double> g;
  return FromMatrix(korviz::test::RigidMatrix(g(rng), g(rng), g(rng), g(rng), t));
}

// Each pose draws two trees and a relative position, takes the true distance from the model, and
// puts the same pair through the clearance, distance, limit and contact queries. All draws come
// from one generator, so replaying a pose needs the seed and the poses before it; adding or
// removing a draw changes the poses that follow.
TEST(ProximityModel, RandomTreesAndPosesAgainstBruteForce) {
  const std::uint32_t seed = korviz::test::TestSeed();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const float halves[] = {0.5f, 1.0f, 0.3f, 1.5f};
  int contactPoses = 0, clearPoses = 0;
  for (int pose = 0; pose < 300; ++pose) {
    auto randomTree = [&] {
      // Depth 0 to 3: the brute force measures each pair of leaves, so its cost grows with the
      // product of the two leaf counts and the trees must stay small.
      const int depth = static_cast<int>(rng() % 4);
      const RootCube root{float(unit(rng) * 4 - 2), float(unit(rng) * 4 - 2),
                          float(unit(rng) * 4 - 2), halves[rng() % 4]};
      return Tree(root, korviz::test::RandomLevels(rng, depth, 0.35, 0.1, 48));
    };
    // The two declarators are evaluated left to right, so A's draws come before B's and a seed
    // gives the same pair again.
    const Tree a = randomTree(), b = randomTree();
    const Placement pa =
        RandomRotation(rng, {float(unit(rng) * 2 - 1), float(unit(rng) * 2 - 1), 0.5f});
    // B's root center goes to A's, moved by a random direction and a
    // distance around the sum of the roots' radii: from deep to apart.
    Placement pb = RandomRotation(rng, {0, 0, 0});
    std::normal_distribution<double> g;
    cells::V dir = {g(rng), g(rng), g(rng)};
    // Three independent normal draws have no preferred direction, so after scaling to length 1 the
    // direction is uniform on the sphere.
    dir = cells::Mul(1.0 / cells::Norm(dir), dir);
    // The factor is the square root of 3, the ratio of a cube's half diagonal to its half size.
    // For half sizes 0.5 and 1 the reach is about 2.6, and the factor 0.2 to 1.2 below puts the
    // centers about 0.52 to 3.12 apart.
    const double reach = 1.7320508 * (a.prepared->GetHalfSize() + b.prepared->GetHalfSize());
    const cells::V target = cells::Add(cells::PlaceCell(a.prepared->GetCenter(), 0, pa.data()).c,
                                       cells::Mul(reach * (0.2 + 1.0 * unit(rng)), dir));
    // `pb` has no translation yet, so this is B's root center after rotation alone. Subtracting it
    // from the target gives the origin that lands the center on the target. Half size 0 is passed
    // because just the center is used.
    const cells::V bc = cells::PlaceCell(b.prepared->GetCenter(), 0, pb.data()).c;
    for (int i = 0; i < 3; ++i)
      pb[9 + i] = static_cast<float>(target[i] - bc[i]);

    const std::vector<cells::Cell> ca = a.Cells(pa.data()), cb = b.Cells(pb.data());
    const cells::Nearest truth = cells::BruteForce(ca, cb);
    SCOPED_TRACE(::testing::Message()
                 << "seed " << seed << ", pose " << pose << ", model distance " << truth.distance);
    const KORVizPreparedTree& ta = *a.prepared;
    const KORVizPreparedTree& tb = *b.prepared;
    // With no cell on one side there is no pair, so even a wide clearance answers 0 and the
    // distance is infinite. The `continue` is needed: the code below reads `ca[0]` and `cb[0]`.
    if (ca.empty() || cb.empty()) {
      KORVizClearanceRequest wide;
      wide.clearance = 1.0;
      EXPECT_EQ(ta.SoundClearance(pa.data(), tb, pb.data(), wide).within, 0);
      const KORVizDistanceResult r = ta.Distance(pa.data(), tb, pb.data(), KORVizDistanceRequest());
      EXPECT_EQ(r.found, 0);
      EXPECT_EQ(r.distance, std::numeric_limits<double>::infinity());
      continue;
    }
    const double d = truth.distance;
    (d == 0.0 ? contactPoses : clearPoses) += 1;

    // Clearances around the true distance and a random one.
    const double leafEdge = 2.0 * std::min(ca[0].halfSize, cb[0].halfSize);
    // For d = 0.4 the first four are 0, 0.4, 0.40001 and 0.19999: two that the exact test must
    // refuse and two that both tests must accept. The clamp keeps the fourth from going negative
    // when d is 0, which would be refused as an argument.
    const double clearances[] = {0.0, d, d + kBand, std::max(0.0, d * 0.5 - kBand),
                                 unit(rng) * 2 * leafEdge};
    for (double c : clearances) {
      for (KORVizCellTest test : {KORVizSphereBound, KORVizExactCells}) {
        KORVizClearanceRequest request;
        request.clearance = c;
        request.test = test;
        // Both cell tests must answer 1 whenever the cells are within c. The converse is asked of
        // the exact test alone, since the sphere bound may accept cells that are farther apart.
        // For d between c and c + kBand neither answer is checked.
        const int answer = ta.SoundClearance(pa.data(), tb, pb.data(), request).within;
        if (d <= c) {
          EXPECT_EQ(answer, 1) << "c " << c << " test " << test << ": sound answers 1";
        }
        if (test == KORVizExactCells && d > c + kBand) {
          EXPECT_EQ(answer, 0) << "c " << c << ": tight answers 0";
        }
      }
    }

    // Distance, to a tolerance, and the nearest cells.
    for (double tolerance : {0.0, 0.05 * leafEdge}) {
      // The tolerance may only loosen the answer upwards: the reported distance can exceed the
      // true one by the tolerance but may not fall below it by more than the band.
      KORVizDistanceRequest request;
      request.tolerance = tolerance;
      const KORVizDistanceResult r = ta.Distance(pa.data(), tb, pb.data(), request);
      ASSERT_EQ(r.found, 1);
      EXPECT_LE(r.distance, d + tolerance + kBand) << "tolerance " << tolerance;
      EXPECT_GE(r.distance, d - kBand) << "tolerance " << tolerance;
      EXPECT_LE(r.lowerBound, d + kBand);
      // Measures the two returned cells again with the model. Without this a right number reported
      // with the wrong cells would go unnoticed.
      EXPECT_NEAR(cells::Distance(ModelCell(r.first, pa), ModelCell(r.second, pb)), r.distance,
                  kBand)
          << "the nearest cells are at the distance reported";
    }

    // Up to a limit: below it the distance, above it a known excess.
    for (double limit : {d * 0.7, d + 0.1}) {
      // With d = 0.5 the limits are 0.35 and 0.6: the first must be exceeded with a lower bound
      // above 0.35 and at most d plus the band, the second must give the distance itself. With d =
      // 0 the first limit is 0 and is not exceeded. If d is tiny, 0.7 d lies within the band of d
      // and nothing is checked.
      KORVizDistanceRequest request;
      request.limit = limit;
      const KORVizDistanceResult r = ta.Distance(pa.data(), tb, pb.data(), request);
      if (d > limit + kBand) {
        EXPECT_EQ(r.exceeded, 1) << "limit " << limit;
        EXPECT_GT(r.lowerBound, limit);
        EXPECT_LE(r.lowerBound, d + kBand);
      } else if (d <= limit) {
        EXPECT_EQ(r.exceeded, 0) << "limit " << limit;
        EXPECT_NEAR(r.distance, d, kBand);
      }
    }

    // Contacts: every pair within c listed, none beyond c.
    const double c = unit(rng) * leafEdge;
    // This request is reused further down with a smaller `maxContacts`, so the two calls differ in
    // the cap alone.
    KORVizClearanceRequest listing;
    listing.clearance = c;
    listing.listContacts = 1;
    listing.maxContacts = 100000;
    const KORVizClearanceResult all = ta.SoundClearance(pa.data(), tb, pb.data(), listing);
    EXPECT_EQ(all.complete, 1);
    const std::vector<KORVizContact>& contacts = all.contacts;
    EXPECT_EQ(all.within, contacts.empty() ? 0 : 1) << "within: some pair listed";
    // A pair is keyed by its two centers in the trees' own frames, compared as exact floats. That
    // works only while the model and the search compute the same bits for a cell's center; a
    // change in how either derives centers would break the lookup below.
    std::set<std::pair<std::array<float, 3>, std::array<float, 3>>> listed;
    for (const KORVizContact& k : contacts) {
      // The band is allowed on this side only: a listed pair may lie slightly beyond c, while the
      // loop below lets no pair at or under c go missing.
      EXPECT_LE(cells::Distance(ModelCell(k.first, pa), ModelCell(k.second, pb)), c + kBand);
      listed.insert({{k.first.center[0], k.first.center[1], k.first.center[2]},
                     {k.second.center[0], k.second.center[1], k.second.center[2]}});
    }
    EXPECT_EQ(listed.size(), contacts.size()) << "no pair twice";
    for (const cells::Cell& x : ca)
      for (const cells::Cell& y : cb)
        if (cells::Distance(x, y) <= c) {
          EXPECT_EQ(listed.count({{x.center[0], x.center[1], x.center[2]},
                                  {y.center[0], y.center[1], y.center[2]}}),
                    1u)
              << "a pair within c is listed";
        }
    if (!contacts.empty()) {
      // One less than the full count is the largest cap that still cuts the list. With a single
      // contact the cap is 0, so the list is empty and `within` must still be 1.
      listing.maxContacts = contacts.size() - 1;
      const KORVizClearanceResult few = ta.SoundClearance(pa.data(), tb, pb.data(), listing);
      EXPECT_EQ(few.complete, 0);
      EXPECT_EQ(few.within, 1) << "within, though the list was cut";
      EXPECT_EQ(few.contacts.size(), contacts.size() - 1);
    }

    // The earlier free functions give the members' answers, bit for bit.
    EXPECT_EQ(KORVizSoundClearance(ta, pa.data(), tb, pb.data(), c),
              ta.SoundClearance(pa.data(), tb, pb.data(),
                                [c] {
                                  // Sets the clearance alone and leaves the other fields at their
                                  // defaults, which is what the free function has to correspond to
                                  // when called without a cell test.
                                  KORVizClearanceRequest r;
                                  r.clearance = c;
                                  return r;
                                }())
                  .within);
    // Starts with three stale entries so that a function that appends without clearing would give
    // a size three too large.
    std::vector<KORVizContact> forwarded(3); // cleared first
    EXPECT_EQ(KORVizContacts(ta, pa.data(), tb, pb.data(), c, 100000, forwarded), 1);
    EXPECT_EQ(forwarded.size(), contacts.size());
    // The limit 0.7 d is exceeded in most clear poses, so the comparison covers the early-ended
    // result as well as the plain distance.
    const KORVizDistanceResult viaMember = ta.Distance(pa.data(), tb, pb.data(), [d] {
      KORVizDistanceRequest r;
      r.limit = d * 0.7;
      return r;
    }());
    const KORVizDistanceResult viaForward =
        KORVizDistanceUpTo(ta, pa.data(), tb, pb.data(), 0.0, d * 0.7);
    EXPECT_EQ(viaForward.distance, viaMember.distance);
    EXPECT_EQ(viaForward.lowerBound, viaMember.lowerBound);
    EXPECT_EQ(viaForward.exceeded, viaMember.exceeded);
    EXPECT_EQ(KORVizDistance(ta, pa.data(), tb, pb.data(), 0.0).distance,
              ta.Distance(pa.data(), tb, pb.data(), KORVizDistanceRequest()).distance);
  }
  // The poses cover both answers.
  EXPECT_GT(contactPoses, 20);
  // Guards the generator: if a change to it made nearly all poses touch, or nearly all stay apart,
  // half of the checks above would pass without testing much. Poses with an empty tree count
  // towards neither.
  EXPECT_GT(clearPoses, 20);
}

// Two unit cubes (trees of no levels, half size 0.5): the second moved by
// `offset`, so that faces, edges or corners face each other at `gap` (the
// distance along their normal).
struct TouchCase {
  const char* name;
  // Entries may be -1 as well as 1; the test takes absolute values when it counts the separating
  // axes.
  std::array<float, 3> direction; // ones along the axes that separate
};

TEST(ProximityCases, FacesEdgesAndCornersAtExactlyC) {
  const TouchCase cases[] = {{"faces", {1, 0, 0}},
                             {"edges", {1, 1, 0}},
                             {"corners", {1, 1, 1}},
                             {"faces, -z", {0, 0, -1}}};
  // A tree without levels has its root cube as its one leaf cell, so the answer depends on a
  // single pair and no search can hide an error of the cell test.
  const Tree a(RootCube{0, 0, 0, 0.5f}, {}), b(RootCube{0, 0, 0, 0.5f}, {});
  std::vector<korviz::test::Motion> motions = korviz::test::RigidMotions();
  // Far from the origin, where a float's step is 2^-7: the margin must stay
  // below the gaps and above the rounding.
  motions.push_back({"90 about z, far from the origin",
                     korviz::test::MatrixFromAxes({0, 1, 0}, {-1, 0, 0}, {0, 0, 1},
                                                  {65536.0f, -131072.0f, 100000.0f}),
                     true});
  for (const korviz::test::Motion& motion : motions) {
    const Placement m = FromMatrix(motion.matrix);
    for (const TouchCase& tc : cases) {
      for (float g : {0.0f, 0.25f, 0.5f}) {
        const std::array<float, 3>& u = tc.direction;
        const float step = 1.0f + g;
        // The offset is applied before `m`, so both cubes move together and the gap is the same
        // under each motion. The steps 1, 1.25 and 1.5 are short binary fractions, so they survive
        // the addition to the far origin without rounding.
        const Placement pb = Compose(m, Translation(u[0] * step, u[1] * step, u[2] * step));
        const double count = std::fabs(u[0]) + std::fabs(u[1]) + std::fabs(u[2]);
        // Each separating axis contributes a gap of g, so the distance is g times the root of
        // their number. Corners with g = 0.25 have their centers 1.25 apart on three axes and c
        // about 0.433.
        const double c = g * std::sqrt(count); // the gap between the features
        SCOPED_TRACE(::testing::Message() << tc.name << ", gap " << g << ", " << motion.name);
        EXPECT_EQ(KORVizSoundClearance(*a.prepared, m.data(), *b.prepared, pb.data(), c), 1)
            << "at exactly c";
        // At gap 0 the reduced clearance would still be 0, where the cubes touch and the answer is
        // 1, so the refusals are checked for real gaps only.
        if (g > 0.0f) {
          EXPECT_EQ(KORVizSoundClearance(*a.prepared, m.data(), *b.prepared, pb.data(), c * 0.999),
                    0)
              << "just below c";
          EXPECT_EQ(KORVizSoundClearance(*a.prepared, m.data(), *b.prepared, pb.data(), 0.0), 0);
        }
        const KORVizDistanceResult r =
            KORVizDistance(*a.prepared, m.data(), *b.prepared, pb.data(), 0.0);
        EXPECT_NEAR(r.distance, c, 1e-6);
        EXPECT_EQ(r.found, 1);
      }
    }
  }
}

TEST(ProximityCases, TightWhereSpheresAndTheEntryPointAreNot) {
  // Faces 0.125 apart: the spheres overlap, the cubes do not.
  const Tree a(RootCube{0, 0, 0, 0.5f}, {}), b(RootCube{1.125f, 0, 0, 0.5f}, {});
  // The circumscribed spheres have radius about 0.866 each and the centers are 1.125 apart, so
  // they overlap and the bound accepts at 0.05. Null placements leave both trees in their own
  // frames, hence the offset sits in the root's center.
  EXPECT_EQ(
      KORVizSoundClearance(*a.prepared, nullptr, *b.prepared, nullptr, 0.05, KORVizSphereBound), 1);
  EXPECT_EQ(KORVizSoundClearance(*a.prepared, nullptr, *b.prepared, nullptr, 0.1), 0);
  EXPECT_EQ(KORVizSoundClearance(*a.prepared, nullptr, *b.prepared, nullptr, 0.125), 1);
  // Corners about 0.052 apart: the entry point answers 0 at clearance 0.1,
  // the sound test 1.
  const Tree c(RootCube{1.03f, 1.03f, 1.03f, 0.5f}, {});
  // Unlike the other calls this one takes the raw streams. It pins the difference between the two
  // answers, so a change that makes them agree will show here.
  EXPECT_EQ(KORVizCheckClearance(a.stream.data(), 0, nullptr, c.stream.data(), 0, nullptr, 0.1f),
            0);
  EXPECT_EQ(KORVizSoundClearance(*a.prepared, nullptr, *c.prepared, nullptr, 0.1), 1);
  // The true gap is 0.03 times the root of 3, about 0.05196, so 0.05 lies just under it.
  EXPECT_EQ(KORVizSoundClearance(*a.prepared, nullptr, *c.prepared, nullptr, 0.05), 0);
  EXPECT_NEAR(KORVizDistance(*a.prepared, nullptr, *c.prepared, nullptr, 0.0).distance,
              0.03 * std::sqrt(3.0), 1e-6);
}

struct SmallCase {
  const char* name;
  // Level lists hold one list of masks per level from the root down; an empty list makes the root
  // itself the cell.
  RootCube rootA;
  MaskLevels levelsA;
  RootCube rootB;
  MaskLevels levelsB;
  double distance; // infinity: a tree has no cells
};

TEST(ProximityCases, EmptyOneCellAndZeroLevelTrees) {
  const double inf = std::numeric_limits<double>::infinity();
  // For the cell two levels down, octant 6 of the root of half size 2 is [0, 2]^3 and its octant 0
  // is [0, 1]^3. The other cube ends at x = -1 + 0.25 = -0.75 and overlaps it in y and z, so the
  // distance is 0.75.
  const SmallCase cases[] = {
      {"empty root mask", {0, 0, 0, 1}, {{0x00}}, {0, 0, 0, 1}, {{0xFF}}, inf},
      {"both empty", {0, 0, 0, 1}, {{0x00}}, {5, 0, 0, 1}, {{0x00}}, inf},
      {"zero levels, overlapping", {0, 0, 0, 1}, {}, {1, 0, 0, 1}, {}, 0.0},
      {"zero levels, apart", {0, 0, 0, 1}, {}, {3, 0, 0, 0.5f}, {}, 1.5},
      // Octant 6 of the root is (+, +, +): the cell [0, 1]^3.
      {"one cell against one cell", {0, 0, 0, 1}, {{0x40}}, {3, 0, 0, 1}, {{0x01}}, 1.0},
      {"one cell two levels down",
       {0, 0, 0, 2},
       {{0x40}, {0x01}},
       {-1, 0.5f, 0.5f, 0.25f},
       {},
       0.75},
      {"one cell against a zero-level tree",
       {0, 0, 0, 1},
       {{0x01}},
       {2, 2, 2, 1},
       {},
       std::sqrt(3.0)},
  };
  for (const SmallCase& sc : cases) {
    const Tree a(sc.rootA, sc.levelsA), b(sc.rootB, sc.levelsB);
    for (const korviz::test::Motion& motion : korviz::test::RigidMotions()) {
      SCOPED_TRACE(::testing::Message() << sc.name << ", " << motion.name);
      // The same motion goes on both trees, so the expected distance holds for each motion.
      const Placement m = FromMatrix(motion.matrix);
      const KORVizDistanceResult r =
          KORVizDistance(*a.prepared, m.data(), *b.prepared, m.data(), 0.0);
      if (sc.distance == inf) {
        EXPECT_EQ(r.found, 0);
        EXPECT_EQ(r.distance, inf);
        EXPECT_EQ(KORVizSoundClearance(*a.prepared, m.data(), *b.prepared, m.data(), 100.0), 0);
        std::vector<KORVizContact> contacts;
        // Returns 1 for a complete list: with no cells nothing was cut, and an empty result must
        // not be mistaken for a truncated one.
        EXPECT_EQ(KORVizContacts(*a.prepared, m.data(), *b.prepared, m.data(), 100.0, 10, contacts),
                  1);
        EXPECT_TRUE(contacts.empty());
        // Skips the checks below, which pass the distance as a clearance; an infinite clearance is
        // refused with an exception.
        continue;
      }
      EXPECT_EQ(r.found, 1);
      EXPECT_NEAR(r.distance, sc.distance, 1e-6);
      EXPECT_EQ(KORVizSoundClearance(*a.prepared, m.data(), *b.prepared, m.data(), sc.distance), 1);
      if (sc.distance > 0) {
        EXPECT_EQ(
            KORVizSoundClearance(*a.prepared, m.data(), *b.prepared, m.data(), sc.distance * 0.99),
            0);
      }
    }
  }
}

TEST(ProximityCases, CellAddresses) {
  // Root mask 0x03 (octants 0, 1), then masks 0x80 and 0x01: the second
  // tree's one cell lies next to octant 1's octant 0.
  const Tree a(RootCube{0, 0, 0, 1}, {{0x03}, {0x80, 0x01}});
  // This cube spans z from -2 to -1.5. The cell expected from the first tree has its center at z =
  // -0.75 and half size 0.25, so it starts at -1 and the gap is 0.5.
  const Tree b(RootCube{0.25f, -0.75f, -1.75f, 0.25f}, {});
  const KORVizDistanceResult r = KORVizDistance(*a.prepared, nullptr, *b.prepared, nullptr, 0.0);
  ASSERT_EQ(r.found, 1);
  EXPECT_EQ(r.first.depth, 2u);
  // Counts nodes within the parent's level: octant 1 is the second child set in the root mask, so
  // its index is 1. The octant itself would give the same number here.
  EXPECT_EQ(r.first.parentIndex, 1u);
  EXPECT_EQ(r.first.octant, 0u);
  EXPECT_FLOAT_EQ(r.first.center[0], 0.25f);
  EXPECT_FLOAT_EQ(r.first.center[1], -0.75f);
  EXPECT_FLOAT_EQ(r.first.center[2], -0.75f);
  // A root cell is no octant of a parent, so it is reported as 8, outside the range 0 to 7.
  EXPECT_EQ(r.second.octant, 8u);
  EXPECT_NEAR(r.distance, 0.5, 1e-9);
}

TEST(ProximityCases, MirroredPlacementsAreRigid) {
  const Tree a(RootCube{0, 0, 0, 0.5f}, {}), b(RootCube{0, 0, 0, 0.5f}, {});
  // Maps x to 2 - x, which takes the cube to [1.5, 2.5] and leaves a gap of 1. Lengths and right
  // angles are kept though the handedness flips, so the rigid check must not ask for a positive
  // determinant.
  const Placement mirror = {-1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0};
  EXPECT_NEAR(KORVizDistance(*a.prepared, nullptr, *b.prepared, mirror.data(), 0.0).distance, 1.0,
              1e-9);
}

struct BadCase {
  const char* name;
  Placement placement;
  double clearance, tolerance, limit;
  KORVizProximityError::Kind kind;
};

TEST(ProximityCases, RefusedArguments) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Placement id = Translation(0, 0, 0);
  // Each case spoils one argument and keeps the others valid, so the expected kind does not depend
  // on the order in which arguments are checked.
  const BadCase cases[] = {
      {"negative clearance", id, -0.1, 0, 1, KORVizProximityError::BadClearance},
      {"NaN clearance", id, double(nan), 0, 1, KORVizProximityError::BadClearance},
      {"infinite clearance", id, double(inf), 0, 1, KORVizProximityError::BadClearance},
      {"negative tolerance", id, 0, -1e-3, 1, KORVizProximityError::BadTolerance},
      {"NaN tolerance", id, 0, double(nan), 1, KORVizProximityError::BadTolerance},
      {"infinite tolerance", id, 0, double(inf), 1, KORVizProximityError::BadTolerance},
      {"negative limit", id, 0, 0, -1, KORVizProximityError::BadLimit},
      {"NaN limit", id, 0, 0, double(nan), KORVizProximityError::BadLimit},
      {"infinite limit", id, 0, 0, double(inf), KORVizProximityError::BadLimit},
      {"scaled axis",
       {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
       0,
       0,
       1,
       KORVizProximityError::NonRigidPlacement},
      {"sheared axes",
       {1, 0, 0, 0.01f, 1, 0, 0, 0, 1, 0, 0, 0},
       0,
       0,
       1,
       KORVizProximityError::NonRigidPlacement},
      {"axes off by 1e-4",
       {1.0001f, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
       0,
       0,
       1,
       KORVizProximityError::NonRigidPlacement},
      {"all zero",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       0,
       0,
       1,
       KORVizProximityError::NonRigidPlacement},
      {"NaN axis",
       {nan, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
       0,
       0,
       1,
       KORVizProximityError::NonFinitePlacement},
      {"infinite origin",
       {1, 0, 0, 0, 1, 0, 0, 0, 1, inf, 0, 0},
       0,
       0,
       1,
       KORVizProximityError::NonFinitePlacement},
  };
  const Tree a(RootCube{0, 0, 0, 0.5f}, {}), b(RootCube{3, 0, 0, 0.5f}, {});
  // Turns a refusal into a number that can be compared, with -1 for a call that returned normally.
  // Exceptions of other types pass through and fail the test.
  auto kindOf = [](auto&& call) {
    try {
      call();
    } catch (const KORVizProximityError& e) {
      return static_cast<int>(e.GetKind());
    }
    return -1;
  };
  for (const BadCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    const float* p = bc.placement.data();
    const int kind = static_cast<int>(bc.kind);
    std::vector<KORVizContact> contacts;
    if (bc.kind == KORVizProximityError::NonRigidPlacement ||
        bc.kind == KORVizProximityError::NonFinitePlacement) {
      EXPECT_EQ(kindOf([&] { KORVizCheckPlacement(p); }), kind);
    } else {
      EXPECT_NO_THROW(KORVizCheckPlacement(p));
    }
    if (bc.kind == KORVizProximityError::BadClearance ||
        bc.kind == KORVizProximityError::NonRigidPlacement ||
        bc.kind == KORVizProximityError::NonFinitePlacement) {
      // A bad placement is tried on either side, since a check of the first tree's placement alone
      // would pass the first call and miss the second.
      EXPECT_EQ(
          kindOf([&] { KORVizSoundClearance(*a.prepared, p, *b.prepared, nullptr, bc.clearance); }),
          kind);
      EXPECT_EQ(
          kindOf([&] { KORVizSoundClearance(*a.prepared, nullptr, *b.prepared, p, bc.clearance); }),
          kind);
      EXPECT_EQ(kindOf([&] {
                  KORVizContacts(*a.prepared, p, *b.prepared, nullptr, bc.clearance, 5, contacts);
                }),
                kind);
    }
    // The distance functions take no clearance, so those cases have nothing to refuse here.
    if (bc.kind != KORVizProximityError::BadClearance) {
      EXPECT_EQ(kindOf([&] {
                  KORVizDistanceUpTo(*a.prepared, p, *b.prepared, nullptr, bc.tolerance, bc.limit);
                }),
                kind);
      // `KORVizDistance` has no limit argument, so a bad limit can only be tested through
      // `KORVizDistanceUpTo`.
      if (bc.kind != KORVizProximityError::BadLimit) {
        EXPECT_EQ(
            kindOf([&] { KORVizDistance(*a.prepared, nullptr, *b.prepared, p, bc.tolerance); }),
            kind);
      }
    }
  }
  // A tree whose root cube is not finite.
  const Tree bad(RootCube{nan, 0, 0, 1}, {});
  EXPECT_EQ(kindOf([&] { KORVizDistance(*bad.prepared, nullptr, *a.prepared, nullptr, 0.0); }),
            static_cast<int>(KORVizProximityError::BadTree));
  const Tree negative(RootCube{0, 0, 0, -1}, {});
  EXPECT_EQ(
      kindOf([&] { KORVizSoundClearance(*a.prepared, nullptr, *negative.prepared, nullptr, 0.0); }),
      static_cast<int>(KORVizProximityError::BadTree));
}

TEST(ProximityCases, FloatRotationsPassTheRigidCheck) {
  // Rotations rounded to float are rigid within the tolerance.
  std::mt19937 rng(7);
  const Tree a(RootCube{0, 0, 0, 0.5f}, {}), b(RootCube{0, 0, 0, 0.5f}, {});
  for (int i = 0; i < 200; ++i) {
    const Placement p = RandomRotation(rng, {3, 0, 0});
    EXPECT_NO_THROW(KORVizDistance(*a.prepared, nullptr, *b.prepared, p.data(), 0.0));
  }
}

// The members' requests: what they refuse, and a limit of +infinity as none.
TEST(ProximityMembers, RequestsRefusedAndTheUnlimitedDistance) {
  const Tree a(RootCube{0, 0, 0, 0.5f}, {}), b(RootCube{3, 0, 0, 0.5f}, {});
  const KORVizPreparedTree& ta = *a.prepared;
  const KORVizPreparedTree& tb = *b.prepared;
  auto kindOf = [](auto&& call) {
    try {
      call();
    } catch (const KORVizProximityError& e) {
      return static_cast<int>(e.GetKind());
    }
    return -1;
  };
  KORVizClearanceRequest sphereList;
  sphereList.test = KORVizSphereBound;
  sphereList.listContacts = 1;
  EXPECT_EQ(kindOf([&] { ta.SoundClearance(nullptr, tb, nullptr, sphereList); }),
            int(KORVizProximityError::BadRequest));
  // The same request without the list is accepted, which shows that the combination is refused and
  // not the sphere bound itself.
  sphereList.listContacts = 0;
  EXPECT_EQ(kindOf([&] { ta.SoundClearance(nullptr, tb, nullptr, sphereList); }), -1);

  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double tolerance, limit;
    // An expected kind of -1 means that the call must succeed. The first case is where the two
    // differ: the member takes +infinity as no limit, while the free function refuses it.
    int memberKind, forwardKind; // forwardKind: KORVizDistanceUpTo with the same
  } cases[] = {
      {"no limit", 0.0, inf, -1, int(KORVizProximityError::BadLimit)},
      {"negative limit", 0.0, -1.0, int(KORVizProximityError::BadLimit),
       int(KORVizProximityError::BadLimit)},
      {"limit -infinity", 0.0, -inf, int(KORVizProximityError::BadLimit),
       int(KORVizProximityError::BadLimit)},
      {"NaN limit", 0.0, std::nan(""), int(KORVizProximityError::BadLimit),
       int(KORVizProximityError::BadLimit)},
      {"bad tolerance first", -1.0, inf, int(KORVizProximityError::BadTolerance),
       int(KORVizProximityError::BadTolerance)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KORVizDistanceRequest request;
    request.tolerance = c.tolerance;
    request.limit = c.limit;
    // In the last case the free function gets two bad arguments, tolerance -1 and an infinite
    // limit, and must report the tolerance. This fixes the order of its checks.
    EXPECT_EQ(kindOf([&] { ta.Distance(nullptr, tb, nullptr, request); }), c.memberKind);
    EXPECT_EQ(kindOf([&] { KORVizDistanceUpTo(ta, nullptr, tb, nullptr, c.tolerance, c.limit); }),
              c.forwardKind);
  }
  // Unlimited: the distance of the two unit cubes 3 apart, measured.
  KORVizDistanceRequest unlimited;
  const KORVizDistanceResult r = ta.Distance(nullptr, tb, nullptr, unlimited);
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.exceeded, 0);
  EXPECT_NEAR(r.distance, 2.0, kBand);
}

} // namespace
