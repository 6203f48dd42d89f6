// Sound clearance, contacts and distance against the exact model over
// rationals (ExactCellDistance.h): every pair of the trees' own cells
// measured exactly, and each promise counted where it breaks. Cases: nearly
// parallel edges (exact small-angle frames and float-rounded quaternions),
// faces, edges and corners at exactly c and one double either side, mirrored
// frames, c = 0, roots far from the origin with small cells, deep thin trees,
// and one cell against thousands.
#include "ExactCellDistance.h"
#include "ExplicitTree.h"
#include "OctreeTestSupport.h"

#include <KORVizProximity.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

// These tests also check the earlier free functions (KORVizSoundClearance,
// KORVizContacts, KORVizDistance, KORVizDistanceUpTo), which forward to the
// members and stay for the callers that use them.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace {

namespace exact = korviz::test::exact;
namespace model = korviz::test::model;
using korviz::test::MakeStream;
using korviz::test::MaskLevels;
using korviz::test::RootCube;

using Placement = std::array<float, 12>;

Placement Identity(float x = 0, float y = 0, float z = 0) {
  return {1, 0, 0, 0, 1, 0, 0, 0, 1, x, y, z};
}

// The rotation of the unit quaternion along (w, x, y, z), each entry rounded
// once to float, then the translation t.
Placement Quaternion(double w, double x, double y, double z, std::array<float, 3> t = {}) {
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  w /= n, x /= n, y /= n, z /= n;
  auto f = [](double v) { return static_cast<float>(v); };
  return {f(1 - 2 * (y * y + z * z)),
          f(2 * (x * y + w * z)),
          f(2 * (x * z - w * y)),
          f(2 * (x * y - w * z)),
          f(1 - 2 * (x * x + z * z)),
          f(2 * (y * z + w * x)),
          f(2 * (x * z + w * y)),
          f(2 * (y * z - w * x)),
          f(1 - 2 * (x * x + y * y)),
          t[0],
          t[1],
          t[2]};
}

Placement RandomRigid(std::mt19937& rng, bool mirror, std::array<float, 3> t) {
  std::normal_distribution<double> g;
  Placement p = Quaternion(g(rng), g(rng), g(rng), g(rng), t);
  if (mirror)
    for (int i = 0; i < 3; ++i)
      p[3 + i] = -p[3 + i];
  return p;
}

// The placed position of a point given in the tree's frame, in double.
std::array<double, 3> Apply(const Placement& p, const float* x) {
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i)
    out[i] =
        double(p[9 + i]) + double(p[i]) * x[0] + double(p[3 + i]) * x[1] + double(p[6 + i]) * x[2];
  return out;
}

struct Leaf {
  float center[3];
  float h;
};

void Leaves(const model::Node& n, std::vector<Leaf>& out) {
  if (n.leaf) {
    out.push_back({{n.center[0], n.center[1], n.center[2]}, n.halfSize});
    return;
  }
  for (const model::Node& c : n.children)
    Leaves(c, out);
}

// A tree as its stream, the prepared tree over it, and its leaf cells as the
// tree's own recursion makes them (decoded apart from the library).
struct Tree {
  RootCube root;
  std::vector<unsigned char> stream;
  std::unique_ptr<KORVizPreparedTree> prepared;
  std::vector<Leaf> leaves;

  Tree(const RootCube& r, const MaskLevels& levels)
      : root(r),
        stream(MakeStream(r, levels)),
        prepared(std::make_unique<KORVizPreparedTree>(stream.data())) {
    Leaves(model::DecodeStream(stream), leaves);
  }
  float LeafHalf() const { return leaves.empty() ? 0.0f : leaves[0].h; }
};

// The rounding allowance the header states (ExactCellDistance.h).
double Allowance(const Tree& a, const Placement& pa, const Tree& b, const Placement& pb, double c) {
  const float ca[3] = {a.root.x, a.root.y, a.root.z}, cb[3] = {b.root.x, b.root.y, b.root.z};
  return exact::Allowance({ca, a.root.halfSize, a.LeafHalf(), pa.data()},
                          {cb, b.root.halfSize, b.LeafHalf(), pb.data()}, c);
}

// Every pair of cells, exactly: squared distances, least first.
struct Truth {
  std::vector<std::pair<mpq_class, std::pair<std::size_t, std::size_t>>> pairs; // sorted
  const mpq_class& least() const { return pairs.front().first; }
};

Truth Exact(const Tree& a, const Placement& pa, const Tree& b, const Placement& pb) {
  std::vector<exact::PlacedCell> ca, cb;
  for (const Leaf& l : a.leaves)
    ca.push_back(exact::Place(l.center, l.h, pa.data()));
  for (const Leaf& l : b.leaves)
    cb.push_back(exact::Place(l.center, l.h, pb.data()));
  Truth t;
  for (std::size_t i = 0; i < ca.size(); ++i)
    for (std::size_t j = 0; j < cb.size(); ++j)
      t.pairs.push_back({exact::Distance2(ca[i], cb[j]), {i, j}});
  std::sort(t.pairs.begin(), t.pairs.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  return t;
}

using exact::RootWithinOf;
using exact::WithinOf;

// The promises, counted where they break; every count must stay 0.
struct Tally {
  int unsound = 0;        // answered 0 (or exceeded) with cells within c
  int untight = 0;        // answered 1 with every pair beyond c + allowance
  int missingContact = 0; // a pair within c not listed
  int farContact = 0;     // a pair listed beyond c + allowance
  int lowerAbove = 0;     // lower bound above the true distance
  int beyond = 0;         // distance beyond the truth + tolerance + allowance
  int nearestFar = 0;     // the nearest pair reported beyond that
  int cases = 0, inContact = 0, apart = 0;

  void ExpectClean(const std::string& what) const {
    SCOPED_TRACE(what);
    EXPECT_EQ(unsound, 0);
    EXPECT_EQ(untight, 0);
    EXPECT_EQ(missingContact, 0);
    EXPECT_EQ(farContact, 0);
    EXPECT_EQ(lowerAbove, 0);
    EXPECT_EQ(beyond, 0);
    EXPECT_EQ(nearestFar, 0);
  }
};

// Checks all four queries on one pose against the exact truth, at each
// clearance (which also serves as the limit of KORVizDistanceUpTo).
void CheckPose(const Tree& a, const Placement& pa, const Tree& b, const Placement& pb,
               const Truth& truth, const std::vector<double>& clearances, double tolerance,
               Tally& tally, std::size_t contactsUpTo = 64) {
  const mpq_class& least = truth.least();
  ++tally.cases;
  (least == 0 ? tally.inContact : tally.apart) += 1;
  const double maxClearance = *std::max_element(clearances.begin(), clearances.end());
  const double allowance = Allowance(a, pa, b, pb, maxClearance);
  auto within = [](const mpq_class& d2, double c) { return d2 <= mpq_class(c) * mpq_class(c); };
  auto beyondC = [&](const mpq_class& d2, double c) {
    const mpq_class reach = mpq_class(c) + mpq_class(allowance);
    return d2 > reach * reach;
  };
  for (double c : clearances) {
    for (KORVizCellTest test : {KORVizExactCells, KORVizSphereBound}) {
      const int answer =
          KORVizSoundClearance(*a.prepared, pa.data(), *b.prepared, pb.data(), c, test);
      if (within(least, c) && answer != 1)
        ++tally.unsound;
      if (test == KORVizExactCells && beyondC(least, c) && answer != 0)
        ++tally.untight;
    }
    // Contacts: the pairs within c, as multisets of cubes (far from the
    // origin distinct cells may share a float cube).
    std::vector<KORVizContact> contacts;
    const int complete =
        KORVizContacts(*a.prepared, pa.data(), *b.prepared, pb.data(), c, contactsUpTo, contacts);
    using Key = std::array<float, 8>;
    std::map<Key, int> listed;
    for (const KORVizContact& k : contacts) {
      ++listed[{k.first.center[0], k.first.center[1], k.first.center[2], k.first.halfSize,
                k.second.center[0], k.second.center[1], k.second.center[2], k.second.halfSize}];
      const mpq_class d2 =
          exact::Distance2(exact::Place(k.first.center, k.first.halfSize, pa.data()),
                           exact::Place(k.second.center, k.second.halfSize, pb.data()));
      if (beyondC(d2, c))
        ++tally.farContact;
    }
    if (complete) {
      for (const auto& [d2, ij] : truth.pairs) {
        if (!within(d2, c))
          break;
        const Leaf& x = a.leaves[ij.first];
        const Leaf& y = b.leaves[ij.second];
        int& left = listed[{x.center[0], x.center[1], x.center[2], x.h, y.center[0], y.center[1],
                            y.center[2], y.h}];
        if (left == 0)
          ++tally.missingContact;
        else
          --left;
      }
    } else if (contacts.size() != contactsUpTo) {
      ++tally.missingContact;
    }
    // Up to c as the limit.
    const KORVizDistanceResult u =
        KORVizDistanceUpTo(*a.prepared, pa.data(), *b.prepared, pb.data(), tolerance, c);
    if (u.exceeded) {
      if (within(least, c))
        ++tally.unsound;
      if (!exact::AtMostRoot(u.lowerBound, least))
        ++tally.lowerAbove;
    } else if (!u.found || !WithinOf(u.distance, least, tolerance + allowance)) {
      ++tally.beyond;
    }
  }
  const KORVizDistanceResult r =
      KORVizDistance(*a.prepared, pa.data(), *b.prepared, pb.data(), tolerance);
  if (!r.found || !WithinOf(r.distance, least, tolerance + allowance))
    ++tally.beyond;
  if (!exact::AtMostRoot(r.lowerBound, least))
    ++tally.lowerAbove;
  if (r.found) {
    const mpq_class nearest =
        exact::Distance2(exact::Place(r.first.center, r.first.halfSize, pa.data()),
                         exact::Place(r.second.center, r.second.halfSize, pb.data()));
    if (!RootWithinOf(nearest, least, tolerance + allowance))
      ++tally.nearestFar;
  }
}

// sqrt(d2) to double, and its neighbours: c exactly at the distance as near as
// a double gets, and one double either side.
std::vector<double> AroundDistance(const mpq_class& d2) {
  const double d = std::sqrt(d2.get_d());
  return {0.0, d, std::nextafter(d, 0.0), std::nextafter(d, 1e300), 2.0 * d};
}

TEST(ExactModel, KnownDistances) {
  const float center[3] = {0, 0, 0};
  const exact::PlacedCell a = exact::Place(center, 1.0f, nullptr);
  struct Case {
    const char* name;
    Placement b;
    mpq_class expected;
  };
  const mpq_class g = mpq_class(1, 8); // the gap along each separating axis
  const Placement tilt = {1, 0x1p-28f, -0x1p-28f, -0x1p-28f, 1, 0, 0x1p-28f, 0, 1, 0, 2, 2};
  const Case cases[] = {
      {"faces", Identity(2.125f, 0, 0), g * g},
      {"edges", Identity(0, 2.125f, -2.125f), 2 * g * g},
      {"corners", Identity(-2.125f, 2.125f, 2.125f), 3 * g * g},
      {"faces, mirrored", {-1, 0, 0, 0, 1, 0, 0, 0, 1, 2.125f, 0.5f, 0}, g * g},
      {"faces touching", Identity(2, 1.5f, 0), 0},
      {"overlapping", Identity(0.5f, 0.25f, 0), 0},
      // Rotated a quarter turn about z, moved by 2.125 along y: still faces.
      {"quarter turn", {0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 2.125f, 0}, g * g},
  };
  for (const Case& c : cases) {
    const float bc[3] = {0, 0, 0};
    EXPECT_EQ(exact::Distance2(a, exact::Place(bc, 1.0f, c.b.data())), c.expected) << c.name;
  }
  // The near-parallel pair: A's point (0, 1, 1) and B's local point
  // (0, 2^-30 - 1, 2^-30 - 1) land on (0, 1 + 2^-30, 1 + 2^-30).
  const float bc[3] = {0, 0x1p-30f, 0x1p-30f};
  EXPECT_EQ(exact::Distance2(a, exact::Place(bc, 1.0f, tilt.data())),
            mpq_class(2) / (mpq_class(1) << 60));
  // A cell of no size is a point.
  const float p[3] = {3, 4, 0};
  EXPECT_EQ(exact::Distance2(a, exact::Place(p, 0.0f, nullptr)), mpq_class(4 + 9));
}

// The two faults this model found: nearly parallel edges measured from their
// ends, and a skip threshold that took the children's drift off.
TEST(ExactModel, NearParallelEdgesOfUnitCubes) {
  const Tree a({0, 0, 0, 1}, {});
  const Tree b({0, 0x1p-30f, 0x1p-30f, 1}, {});
  const Placement pb = {1, 0x1p-28f, -0x1p-28f, -0x1p-28f, 1, 0, 0x1p-28f, 0, 1, 0, 2, 2};
  const Placement pa = Identity();
  const double c = 2e-9;
  const double truth = 0x1p-30 * std::sqrt(2.0);
  EXPECT_EQ(KORVizSoundClearance(*a.prepared, nullptr, *b.prepared, pb.data(), c), 1);
  std::vector<KORVizContact> contacts;
  EXPECT_EQ(KORVizContacts(*a.prepared, nullptr, *b.prepared, pb.data(), c, 10, contacts), 1);
  EXPECT_EQ(contacts.size(), 1u);
  const KORVizDistanceResult upTo =
      KORVizDistanceUpTo(*a.prepared, nullptr, *b.prepared, pb.data(), 0.0, c);
  EXPECT_EQ(upTo.exceeded, 0);
  const KORVizDistanceResult r = KORVizDistance(*a.prepared, nullptr, *b.prepared, pb.data(), 0.0);
  const double allowance = Allowance(a, pa, b, pb, 0.0);
  EXPECT_LE(r.lowerBound, truth);
  EXPECT_NEAR(r.distance, truth, allowance);
  Tally tally;
  CheckPose(a, pa, b, pb, Exact(a, pa, b, pb), {0.0, 1e-9, c}, 0.0, tally);
  tally.ExpectClean("the unit cubes");
}

TEST(ExactModel, FarRootOneCellAgainstTwo) {
  // A's one cell about 1e5 from the origin, B's two cells below A's cell, half
  // size 1e-3 (below the float spacing there, 2^-10 and 2^-7): the children's
  // centers drift by more than a cell.
  std::mt19937 rng(17);
  Tally tally;
  for (int pose = 0; pose < 40; ++pose) {
    const float x = 97756.3f, y = -55382.1f;
    const Tree a({x, y, 0.5f, 0x1p-10f}, {{1}});
    const Tree b({x, y, 0.5f, 0.016f}, {{0x11}, {0x80, 0x01}, {0x02, 0x40}, {0x04, 0x08}});
    std::uniform_real_distribution<float> off(-0.04f, 0.04f);
    const Placement pa = Identity();
    const Placement pb = Identity(off(rng), off(rng), off(rng));
    CheckPose(a, pa, b, pb, Exact(a, pa, b, pb), {0.0, 0.01}, 1e-7, tally);
  }
  tally.ExpectClean("far roots");
  EXPECT_GT(tally.apart, 10);
}

// Unit cubes whose edges nearly align: B turned by a small angle s about an
// axis and moved by 2 along the diagonal of two of A's faces, its own center
// a fraction of s off its origin (as a float near 0 holds it), so that its
// edges come a fraction of s from A's, nearest inside the edges.
TEST(ExactModel, NearParallelEdgesAtSmallTilts) {
  const Tree a({0, 0, 0, 1}, {});
  Tally tally;
  for (int e = 20; e <= 40; ++e) {
    const double s = std::ldexp(1.0, -e);
    for (int kind = 0; kind < 2; ++kind) {
      for (int axis = 0; axis < 3; ++axis) {
        for (double fraction : {0.0, 0.25, 1.0}) {
          std::array<float, 3> t{}, center{};
          t[(axis + 1) % 3] = t[(axis + 2) % 3] = 2.0f;
          center[(axis + 1) % 3] = center[(axis + 2) % 3] = float(fraction * s);
          const Tree b({center[0], center[1], center[2], 1}, {});
          Placement pb;
          if (kind == 0) {
            // An exact small-angle frame, orthonormal to s^2, turning the
            // edges along `axis` across the diagonal.
            const float q = float(s);
            Placement m = {1, q, -q, -q, 1, 0, q, 0, 1, 0, 0, 0};
            for (int k = 0; k < 3; ++k)
              for (int i = 0; i < 3; ++i)
                pb[3 * ((k + axis) % 3) + (i + axis) % 3] = m[3 * k + i];
            for (int i = 0; i < 3; ++i)
              pb[9 + i] = t[i];
          } else {
            // A float-rounded quaternion of angle s about a slanted axis.
            std::array<double, 3> u = {0.3, -0.5, 0.81};
            u[axis] = 1.0;
            const double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
            const double half = 0.5 * s;
            pb = Quaternion(std::cos(half), std::sin(half) * u[0] / n, std::sin(half) * u[1] / n,
                            std::sin(half) * u[2] / n, t);
          }
          const Placement pa = Identity();
          const Truth truth = Exact(a, pa, b, pb);
          std::ostringstream what;
          what << "tilt 2^-" << e << " kind " << kind << " axis " << axis << " fraction "
               << fraction;
          SCOPED_TRACE(what.str());
          std::vector<double> cs = AroundDistance(truth.least());
          for (double& c : cs)
            c = std::max(c, 0.0);
          CheckPose(a, pa, b, pb, truth, cs, 0.0, tally);
        }
      }
    }
  }
  tally.ExpectClean("near-parallel edges");
  EXPECT_GT(tally.apart, 50);
}

// The same in random frames: A placed by a float-rounded rotation R, B by R
// turned by a small tilt about one of its axes (rounded to float once more,
// which leaves a relative tilt of 2^-26 to 2^-20), so that no edge direction
// is a simple vector and every cross product of two nearly parallel ones
// rounds.
TEST(ExactModel, NearParallelEdgesInRandomFrames) {
  const std::uint32_t seed = korviz::test::TestSeed();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const Tree a({0, 0, 0, 1}, {});
  Tally tally;
  int near = 0;
  for (int pose = 0; pose < 120; ++pose) {
    const Placement r = RandomRigid(rng, pose % 5 == 4, {0, 0, 0});
    const double tilt = std::ldexp(1.0, -int(20 + pose % 7));
    const int axis = pose % 3;
    // R T, T the small-angle frame about `axis`, in double, rounded once.
    double t[3][3] = {{1, tilt, -tilt}, {-tilt, 1, 0}, {tilt, 0, 1}};
    double tt[3][3];
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i)
        tt[(k + axis) % 3][(i + axis) % 3] = t[k][i];
    Placement pb{};
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i) {
        double v = 0.0;
        for (int j = 0; j < 3; ++j)
          v += tt[k][j] * double(r[3 * j + i]);
        pb[3 * k + i] = float(v);
      }
    // B's center a small step off its origin across the edge pair's
    // diagonal, its origin 2 along the diagonal in A's frame.
    const float step = float(std::ldexp(unit(rng), -22));
    std::array<float, 3> center{}, local{};
    center[(axis + 1) % 3] = center[(axis + 2) % 3] = step;
    local[(axis + 1) % 3] = local[(axis + 2) % 3] = 2.0f;
    const std::array<double, 3> at = Apply(r, local.data());
    for (int i = 0; i < 3; ++i)
      pb[9 + i] = float(at[i]);
    const Tree b({center[0], center[1], center[2], 1}, {});
    const Truth truth = Exact(a, r, b, pb);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " pose " << pose);
    if (truth.least() > 0 && truth.least() < mpq_class(1, 1000000) * mpq_class(1, 1000000))
      ++near;
    CheckPose(a, r, b, pb, truth, AroundDistance(truth.least()), 0.0, tally);
  }
  tally.ExpectClean("near-parallel edges in random frames");
  EXPECT_GT(near, 20) << "poses apart by less than 1e-6";
}

// Faces, edges and corners of two cubes in one random (possibly mirrored)
// frame, a gap apart along the normal, the diagonal of two faces or of three;
// c at the exact distance and one double either side, c = 0 at gap 0.
TEST(ExactModel, FacesEdgesAndCornersAtExactlyC) {
  std::mt19937 rng(korviz::test::TestSeed());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::array<float, 3> directions[] = {{1, 0, 0},  {0, 1, 1},  {1, 1, 1},
                                             {0, -1, 0}, {-1, 0, 1}, {1, -1, -1}};
  Tally tally;
  for (int pose = 0; pose < 48; ++pose) {
    const bool mirror = pose % 2 == 1;
    const float h = float(0.25 + unit(rng));
    const Tree a({0, 0, 0, h}, {});
    const Tree b({0, 0, 0, h}, {});
    const Placement frame = RandomRigid(rng, mirror, {float(unit(rng) * 8 - 4), 1.5f, -2.0f});
    const std::array<float, 3>& dir = directions[pose % 6];
    const double gap = pose % 3 == 0 ? 0.0 : unit(rng) * 0.01 * h;
    // B's center in A's frame, then both placed by `frame`.
    float local[3];
    for (int i = 0; i < 3; ++i)
      local[i] = float(dir[i] * (2.0 * h + gap));
    const std::array<double, 3> at = Apply(frame, local);
    Placement pb = frame;
    for (int i = 0; i < 3; ++i)
      pb[9 + i] = float(at[i]);
    const Truth truth = Exact(a, frame, b, pb);
    CheckPose(a, frame, b, pb, truth, AroundDistance(truth.least()), 0.0, tally);
  }
  tally.ExpectClean("faces, edges and corners");
  EXPECT_GT(tally.apart, 10);
  EXPECT_GT(tally.inContact, 3);
}

// Random small trees around roots 1e3 to 1e6 from the origin, with leaf half
// sizes from 1e-3 to a few float spacings there, under random rigid (and
// mirrored) poses that bring them within a few cells.
TEST(ExactModel, FarRootsWithSmallCells) {
  const std::uint32_t seed = korviz::test::TestSeed();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Tally tally;
  for (int pose = 0; pose < 60; ++pose) {
    const double far = std::pow(10.0, 3.0 + 3.0 * unit(rng));
    const int depthA = int(rng() % 3), depthB = int(rng() % 3);
    const double leaf = std::pow(10.0, -3.0 + 2.0 * unit(rng));
    auto randomTree = [&](int depth) {
      const RootCube root{float(far * (unit(rng) - 0.5)), float(far * (unit(rng) - 0.5)),
                          float(far), float(std::ldexp(leaf, depth))};
      return Tree(root, korviz::test::RandomLevels(rng, depth, 0.4, 0.0, 64));
    };
    const Tree a = randomTree(depthA), b = randomTree(depthB);
    if (a.leaves.empty() || b.leaves.empty())
      continue;
    const Placement pa = RandomRigid(rng, pose % 4 == 1, {0, 0, 0});
    Placement pb = RandomRigid(rng, pose % 4 == 2, {0, 0, 0});
    // B's first cell goes a few leaf sizes from A's first cell.
    const std::array<double, 3> target = Apply(pa, a.leaves[0].center);
    const std::array<double, 3> from = Apply(pb, b.leaves[0].center);
    for (int i = 0; i < 3; ++i)
      pb[9 + i] = float(target[i] - from[i] + leaf * 6.0 * (unit(rng) - 0.5));
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " pose " << pose << " root " << far);
    const Truth truth = Exact(a, pa, b, pb);
    const double d = std::sqrt(truth.least().get_d());
    CheckPose(a, pa, b, pb, truth, {0.0, d, 2.0 * leaf}, pose % 2 ? 1e-7 : 0.0, tally);
  }
  tally.ExpectClean("far roots");
  EXPECT_GT(tally.apart, 10);
}

// Deep thin trees (depths 12 to 16, one or two octants a level): few cells,
// many levels of bounds above them.
TEST(ExactModel, DeepThinTrees) {
  const std::uint32_t seed = korviz::test::TestSeed();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Tally tally;
  for (int pose = 0; pose < 30; ++pose) {
    auto thinTree = [&](int depth) {
      MaskLevels levels;
      std::size_t nodes = 1;
      for (int d = 0; d < depth; ++d) {
        std::vector<unsigned char> masks(nodes);
        std::size_t next = 0;
        for (unsigned char& m : masks) {
          m = static_cast<unsigned char>(1u << (rng() % 8));
          if (next < 4 && unit(rng) < 0.15)
            m = static_cast<unsigned char>(m | (1u << (rng() % 8)));
          next += std::size_t(__builtin_popcount(m));
        }
        levels.push_back(masks);
        nodes = next;
      }
      return Tree({float(unit(rng) * 100), float(unit(rng) * 10), 3.0f, float(1 + unit(rng))},
                  levels);
    };
    const Tree a = thinTree(12 + int(rng() % 5)), b = thinTree(12 + int(rng() % 5));
    const Placement pa = RandomRigid(rng, false, {0, 0, 0});
    Placement pb = RandomRigid(rng, pose % 3 == 0, {0, 0, 0});
    const double leaf = a.LeafHalf();
    const std::array<double, 3> target = Apply(pa, a.leaves[0].center);
    const std::array<double, 3> from = Apply(pb, b.leaves[0].center);
    for (int i = 0; i < 3; ++i)
      pb[9 + i] = float(target[i] - from[i] + leaf * 8.0 * (unit(rng) - 0.5));
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " pose " << pose);
    const Truth truth = Exact(a, pa, b, pb);
    const double d = std::sqrt(truth.least().get_d());
    CheckPose(a, pa, b, pb, truth, {0.0, d, 3.0 * leaf}, pose % 2 ? 0.1 * leaf : 0.0, tally);
  }
  tally.ExpectClean("deep thin trees");
  EXPECT_GT(tally.apart, 5);
}

// One cell against a tree of thousands, just apart and just touching.
TEST(ExactModel, OneCellAgainstThousands) {
  const std::uint32_t seed = korviz::test::TestSeed();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Three full levels, then about half of each last mask.
  MaskLevels levels = {{0xFF},
                       std::vector<unsigned char>(8, 0xFF),
                       std::vector<unsigned char>(64, 0xFF),
                       std::vector<unsigned char>(512)};
  for (unsigned char& m : levels[3])
    m = static_cast<unsigned char>((rng() & 0xFF) | 1u);
  const Tree many({0.5f, -0.25f, 2.0f, 1.0f}, levels);
  ASSERT_GT(many.leaves.size(), 1000u);
  Tally tally;
  for (int pose = 0; pose < 4; ++pose) {
    const Tree one({0, 0, 0, 0.0625f}, {});
    const Placement pa = RandomRigid(rng, pose == 3, {0, 0, 0});
    Placement pb = RandomRigid(rng, false, {0, 0, 0});
    // The one cell near a cell of the big tree.
    const Leaf& near = many.leaves[rng() % many.leaves.size()];
    const std::array<double, 3> target = Apply(pa, near.center);
    const float origin[3] = {0, 0, 0};
    const std::array<double, 3> from = Apply(pb, origin);
    for (int i = 0; i < 3; ++i)
      pb[9 + i] = float(target[i] - from[i] + 0.3 * (unit(rng) - 0.5));
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " pose " << pose);
    const Truth truth = Exact(many, pa, one, pb);
    const double d = std::sqrt(truth.least().get_d());
    CheckPose(many, pa, one, pb, truth, {0.0, d, 0.1}, 0.0, tally, 100000);
  }
  tally.ExpectClean("one cell against thousands");
}

} // namespace
