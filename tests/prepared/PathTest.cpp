// The path check against a model of the motion sampled densely: every pair
// of leaf cells measured as placed parallelepipeds (CellDistanceModel.h) at
// hundreds of times per segment, the motion itself made apart from the
// library (a rotation about a known axis by a known angle per segment,
// applied by Rodrigues' formula, instead of the library's quaternions). Then
// named motions where the answer is known: a wall one cell thick that the
// keyframes straddle, grazes at exactly the clearance, a corner swept by a
// pure rotation, mirrored frames, empty trees, refused arguments.
#include "CellDistanceModel.h"
#include "OctreeTestSupport.h"

#include <KORVizPath.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace cells = korviz::test::cells;
namespace model = korviz::test::model;
using cells::V;
using korviz::test::MaskLevels;
using korviz::test::RootCube;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;
// Model and library may differ by this much: float keyframes against the
// model's double frames, rounding in both.
constexpr double kBand = 1e-5;

struct Tree {
  std::vector<unsigned char> stream;
  std::unique_ptr<KORVizPreparedTree> prepared;
  model::Node nodes;
  Tree(const RootCube& root, const MaskLevels& levels)
      : stream(korviz::test::MakeStream(root, levels)),
        prepared(std::make_unique<KORVizPreparedTree>(stream.data())),
        nodes(model::DecodeStream(stream)) {}
};

// Levels of a tree of `depth` whose leaf cell (i, j, k) (indices from the
// root cube's low corner) is occupied when `occupied` says so.
MaskLevels LevelsOf(int depth, const std::function<bool(int, int, int)>& occupied) {
  struct Box {
    int x, y, z, size; // low corner and edge, in leaf cells
  };
  auto any = [&](const Box& b) {
    for (int i = 0; i < b.size; ++i)
      for (int j = 0; j < b.size; ++j)
        for (int k = 0; k < b.size; ++k)
          if (occupied(b.x + i, b.y + j, b.z + k))
            return true;
    return false;
  };
  MaskLevels levels;
  std::vector<Box> nodes = {{0, 0, 0, 1 << depth}};
  for (int d = 0; d < depth; ++d) {
    std::vector<unsigned char> masks;
    std::vector<Box> next;
    for (const Box& n : nodes) {
      unsigned int mask = 0;
      const int h = n.size / 2;
      for (int octant = 0; octant < 8; ++octant) {
        const int* s = model::kSigns[octant];
        const Box child{n.x + (s[0] > 0 ? h : 0), n.y + (s[1] > 0 ? h : 0),
                        n.z + (s[2] > 0 ? h : 0), h};
        if (any(child)) {
          mask |= 1u << octant;
          next.push_back(child);
        }
      }
      masks.push_back(static_cast<unsigned char>(mask));
    }
    levels.push_back(masks);
    nodes = next;
  }
  return levels;
}

// A rigid frame in double: images of the axes, then of the origin.
struct Frame {
  std::array<V, 3> axis;
  V t;
};

V Rotate(V n, double angle, V v) { // about the unit axis n (Rodrigues)
  const double c = std::cos(angle), s = std::sin(angle);
  return cells::Add(cells::Add(cells::Mul(c, v), cells::Mul(s, cells::Cross(n, v))),
                    cells::Mul((1.0 - c) * cells::Dot(n, v), n));
}

// The model's motion: from a first frame, each segment turns the axes about
// a given unit axis by a given angle (at most pi, so that it is the
// shortest rotation) while the origin moves in a straight line.
struct Motion {
  Frame start;
  struct Leg {
    V axis;
    double angle;
    V to;
  };
  std::vector<Leg> legs;

  Frame At(std::size_t k, double f) const {
    Frame frame = start;
    for (std::size_t i = 0; i <= k && i < legs.size(); ++i) {
      const double part = i < k ? 1.0 : f;
      const V from = frame.t;
      for (V& a : frame.axis)
        a = Rotate(legs[i].axis, part * legs[i].angle, a);
      frame.t = cells::Add(cells::Mul(1.0 - part, from), cells::Mul(part, legs[i].to));
      if (i < k) // keyframes land where the keyframe floats say, within a float
        frame.t = legs[i].to;
    }
    return frame;
  }

  std::vector<float> Keyframes() const {
    std::vector<float> out;
    for (std::size_t k = 0; k <= legs.size(); ++k) {
      const Frame f = k ? At(k - 1, 1.0) : start;
      for (int a = 0; a < 3; ++a)
        for (int i = 0; i < 3; ++i)
          out.push_back(static_cast<float>(f.axis[a][i]));
      for (int i = 0; i < 3; ++i)
        out.push_back(static_cast<float>(f.t[i]));
    }
    return out;
  }
};

Frame Identity(V t) {
  return {{V{1, 0, 0}, V{0, 1, 0}, V{0, 0, 1}}, t};
}

cells::Cell PlaceCell(const float* center, float h, const Frame& f) {
  cells::Cell cell;
  cell.c = f.t;
  for (int k = 0; k < 3; ++k) {
    cell.center[k] = center[k];
    cell.c = cells::Add(cell.c, cells::Mul(center[k], f.axis[k]));
    cell.e[k] = cells::Mul(h, f.axis[k]);
  }
  cell.halfSize = h;
  return cell;
}

void Leaves(const model::Node& n, const Frame& f, std::vector<cells::Cell>& out) {
  if (n.leaf) {
    out.push_back(PlaceCell(n.center, n.halfSize, f));
    return;
  }
  for (const model::Node& c : n.children)
    Leaves(c, f, out);
}

// The scene: A moving, B placed.
struct Scene {
  const Tree& a;
  const Tree& b;
  Frame placeB;
  Motion motion;

  double DistanceAt(std::size_t k, double f) const {
    std::vector<cells::Cell> ca, cb;
    Leaves(a.nodes, motion.At(k, f), ca);
    Leaves(b.nodes, placeB, cb);
    return cells::BruteForce(ca, cb).distance;
  }
  double PairAt(const KORVizPathTime& t, const KORVizCell& first, const KORVizCell& second) const {
    return cells::Distance(
        PlaceCell(first.center, first.halfSize, motion.At(t.keyframe, t.fraction)),
        PlaceCell(second.center, second.halfSize, placeB));
  }
  std::vector<float> PlacementB() const {
    std::vector<float> p;
    for (int a = 0; a < 3; ++a)
      for (int i = 0; i < 3; ++i)
        p.push_back(static_cast<float>(placeB.axis[a][i]));
    for (int i = 0; i < 3; ++i)
      p.push_back(static_cast<float>(placeB.t[i]));
    return p;
  }
  KORVizPathResult Check(const KORVizPathRequest& request) const {
    const std::vector<float> keys = motion.Keyframes(), pb = PlacementB();
    return a.prepared->CheckPath(keys.data(), keys.size() / 12, *b.prepared, pb.data(), request);
  }
  // Bounds how fast the model's cells move per unit of f on leg k.
  double Speed(std::size_t k) const {
    std::vector<cells::Cell> ca;
    Leaves(a.nodes, Identity({0, 0, 0}), ca);
    double reach = 0.0;
    for (const cells::Cell& c : ca)
      for (const V& v : cells::Vertices(c))
        reach = std::max(reach, cells::Norm(v));
    const Frame from = motion.At(k, 0.0);
    return cells::Norm(cells::Sub(motion.legs.empty() ? from.t : motion.legs[k].to, from.t)) +
           (motion.legs.empty() ? 0.0 : motion.legs[k].angle) * reach;
  }
};

double Time(const KORVizPathTime& t) {
  return double(t.keyframe) + t.fraction;
}

struct Sample {
  std::size_t k;
  double f, d;
};

// Checks every promise of the result against the model sampled `n` times a
// segment; returns the samples.
std::vector<Sample> ExpectKept(const Scene& s, const KORVizPathRequest& q,
                               const KORVizPathResult& r, int n) {
  const double c = q.clearance, tol = q.tolerance;
  std::vector<Sample> samples;
  const std::size_t legs = std::max<std::size_t>(1, s.motion.legs.size());
  double sampledMin = kInf, slack = 0.0;
  for (std::size_t k = 0; k < legs; ++k) {
    const int count = s.motion.legs.empty() ? 1 : n;
    for (int i = 0; i < count; ++i) {
      const double f = double(i) / n;
      samples.push_back({k, f, s.DistanceAt(k, f)});
      sampledMin = std::min(sampledMin, samples.back().d);
    }
    slack = std::max(slack, s.Speed(k) / n); // the distance between two samples changes by less
  }
  if (!s.motion.legs.empty()) {
    samples.push_back({legs - 1, 1.0, s.DistanceAt(legs - 1, 1.0)});
    sampledMin = std::min(sampledMin, samples.back().d);
  }
  SCOPED_TRACE(::testing::Message() << "status " << r.status << ", time " << Time(r.time)
                                    << ", sampled least distance " << sampledMin);
  const bool clear = r.status == KORVizPathClear;
  const double certifiedUntil =
      clear ? kInf : Time(r.time); // every time before is certified farther than c
  double certifiedMin = kInf;
  for (const Sample& x : samples)
    if (double(x.k) + x.f < certifiedUntil) {
      EXPECT_GT(x.d, c - kBand) << "sampled within c at " << double(x.k) + x.f
                                << " before the certified part ends";
      certifiedMin = std::min(certifiedMin, x.d);
    }
  if (sampledMin <= c - kBand) {
    EXPECT_TRUE(r.status == KORVizPathContact || r.status == KORVizPathNear);
  }
  if (sampledMin - slack > c + tol + kBand && r.status != KORVizPathUndecided) {
    EXPECT_EQ(r.status, KORVizPathClear) << "farther than c + tolerance all along";
  }
  if (r.status == KORVizPathContact || r.status == KORVizPathNear) {
    EXPECT_LE(s.DistanceAt(r.time.keyframe, r.time.fraction), c + tol + kBand);
    EXPECT_FALSE(r.contacts.empty());
    // The contacts as the sound test sees them under the placement given.
    KORVizClearanceRequest within;
    within.clearance = c + tol;
    EXPECT_EQ(
        s.a.prepared->SoundClearance(r.placement, *s.b.prepared, s.PlacementB().data(), within)
            .within,
        1);
    for (const KORVizContact& contact : r.contacts)
      EXPECT_LE(s.PairAt(r.time, contact.first, contact.second), c + tol + kBand);
  }
  if (r.status == KORVizPathContact) {
    EXPECT_GE(Time(r.contactTime), Time(r.time));
    EXPECT_LE(s.DistanceAt(r.contactTime.keyframe, r.contactTime.fraction), c + kBand);
  }
  if (q.leastDistance && certifiedMin < kInf && r.status != KORVizPathUndecided) {
    EXPECT_LE(r.leastLowerBound, certifiedMin + kBand);
    EXPECT_LE(r.leastDistance, certifiedMin + tol + kBand);
    EXPECT_NEAR(s.PairAt(r.leastTime, r.leastFirst, r.leastSecond), r.leastDistance, kBand);
    EXPECT_GE(r.leastLowerBound, c - kBand);
  }
  return samples;
}

// The first sampled time within c (the true first contact is no later).
double FirstWithin(const std::vector<Sample>& samples, double c) {
  for (const Sample& x : samples)
    if (x.d <= c)
      return double(x.k) + x.f;
  return kInf;
}

KORVizPathRequest Request(double c, double tol) {
  KORVizPathRequest q;
  q.clearance = c;
  q.tolerance = tol;
  return q;
}

V RandomUnit(std::mt19937& rng) {
  std::normal_distribution<double> g;
  V v = {g(rng), g(rng), g(rng)};
  return cells::Mul(1.0 / cells::Norm(v), v);
}

TEST(PathModel, RandomTreesAndMotionsAgainstDenseSampling) {
  const std::uint32_t seed = korviz::test::TestSeed();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int seen[4] = {0, 0, 0, 0};
  for (int trial = 0; trial < 40; ++trial) {
    auto randomTree = [&](int maxDepth) {
      const RootCube root{float(unit(rng) - 0.5), float(unit(rng) - 0.5), float(unit(rng) - 0.5),
                          float(0.4 + unit(rng))};
      return Tree(root, korviz::test::RandomLevels(rng, int(rng() % (maxDepth + 1)), 0.4, 0.1, 16));
    };
    const Tree a = randomTree(2), b = randomTree(2);
    Frame pb = Identity({0, 0, 0});
    const V nb = RandomUnit(rng);
    const double turn = unit(rng) * 3.0;
    for (V& x : pb.axis)
      x = Rotate(nb, turn, x);
    Motion m;
    m.start = Identity(cells::Mul(3.0 + unit(rng), RandomUnit(rng)));
    const int legs = 1 + int(rng() % 3);
    for (int l = 0; l < legs; ++l)
      m.legs.push_back(
          {RandomUnit(rng), unit(rng) * 2.5, cells::Mul(4.0 * unit(rng), RandomUnit(rng))});
    const Scene s{a, b, pb, m};
    const double c = (rng() % 3) * 0.2;
    const KORVizPathRequest q = Request(c, 0.05);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", trial " << trial << ", c " << c);
    const KORVizPathResult r = s.Check(q);
    ++seen[r.status];
    const std::vector<Sample> samples = ExpectKept(s, q, r, 150);
    if (r.status != KORVizPathClear) {
      EXPECT_LE(Time(r.time), FirstWithin(samples, c) + 1e-9);
    }
  }
  // The motions cross B often enough, and miss it often enough, to check
  // both answers.
  std::printf("clear %d, contact %d, near %d, undecided %d\n", seen[0], seen[1], seen[2], seen[3]);
  EXPECT_GE(seen[KORVizPathClear], 3);
  EXPECT_GE(seen[KORVizPathContact], 3);
}

TEST(PathCases, WallOneCellThickBetweenTwoKeyframes) {
  // Cells of edge 1 filling x in [0, 1]; A, a cell of edge 0.5, crosses it
  // along x from -3 to 4. Four evenly spaced poses of it all miss the wall.
  const Tree wall(RootCube{0, 0, 0, 4}, LevelsOf(3, [](int i, int, int) { return i == 4; }));
  const Tree a(RootCube{0, 0, 0, 0.25f}, {});
  Motion m;
  m.start = Identity({-3, 0.3, 0.3});
  m.legs.push_back({V{0, 0, 1}, 0.0, V{4, 0.3, 0.3}});
  const Scene s{a, wall, Identity({0, 0, 0}), m};
  const std::vector<float> keys = m.Keyframes();
  for (double f : {0.0, 1.0 / 3, 2.0 / 3, 1.0}) {
    const Frame at = m.At(0, f);
    const float p[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, float(at.t[0]), float(at.t[1]), float(at.t[2])};
    EXPECT_EQ(
        a.prepared->SoundClearance(p, *wall.prepared, nullptr, KORVizClearanceRequest()).within, 0)
        << "a sample at " << f << " sees the wall";
  }
  for (double tol : {0.1, 0.01}) {
    const KORVizPathRequest q = Request(0.0, tol);
    const KORVizPathResult r = s.Check(q);
    SCOPED_TRACE(::testing::Message() << "tolerance " << tol);
    EXPECT_EQ(r.status, KORVizPathContact);
    // A's face reaches x = 0 when its center is at -0.25.
    const double touch = 2.75 / 7.0;
    EXPECT_LE(r.time.fraction, touch + 1e-7);
    EXPECT_GE(r.time.fraction, touch - tol / 7.0 - 1e-7);
    ASSERT_FALSE(r.contacts.empty());
    for (const KORVizContact& contact : r.contacts)
      EXPECT_EQ(contact.second.center[0], 0.5f);
    ExpectKept(s, q, r, 400);
  }
}

struct GrazeCase {
  const char* name;
  double c;
  double gap; // between the faces at the closest
  KORVizPathStatus expected;
};

TEST(PathCases, GrazesAtAndAroundTheClearance) {
  const double tol = 0.01;
  const GrazeCase cases[] = {
      {"touching faces, c 0", 0.0, 0.0, KORVizPathNear},
      {"faces at exactly c", 0.25, 0.25, KORVizPathNear},
      {"faces at exactly c, c 0.5", 0.5, 0.5, KORVizPathNear},
      {"c + 3 tolerances", 0.25, 0.25 + 3 * tol, KORVizPathClear},
      {"a tolerance inside c", 0.25, 0.25 - tol, KORVizPathContact},
      {"overlapping", 0.0, -0.1, KORVizPathContact},
  };
  const Tree a(RootCube{0, 0, 0, 0.5f}, {}), b(RootCube{0, 0, 0, 0.5f}, {});
  for (const GrazeCase& gc : cases) {
    SCOPED_TRACE(gc.name);
    Motion m;
    m.start = Identity({-4, 0, 0});
    m.legs.push_back({V{0, 1, 0}, 0.0, V{4, 0, 0}});
    const Scene s{a, b, Identity({0, 1.0 + gc.gap, 0}), m};
    const KORVizPathRequest q = Request(gc.c, tol);
    const KORVizPathResult r = s.Check(q);
    // Near and Contact both say "not clear"; a graze at exactly c may be
    // proved either way only if a step lands on it, so either is right.
    if (gc.expected == KORVizPathNear)
      EXPECT_TRUE(r.status == KORVizPathNear || r.status == KORVizPathContact) << r.status;
    else
      EXPECT_EQ(r.status, gc.expected);
    const std::vector<Sample> samples = ExpectKept(s, q, r, 400);
    if (r.status == KORVizPathClear)
      EXPECT_NEAR(r.leastDistance, gc.gap, tol);
    else
      EXPECT_LE(Time(r.time), FirstWithin(samples, gc.c) + 1e-9);
  }
}

TEST(PathCases, PureRotationsSweepCornersBetweenKeyframes) {
  // A, a cube of edge 2 about its own center, turns 90 degrees about z;
  // a small cell sits 0.2 beyond its face. Both keyframes are clear; half
  // way the corner reaches 1.41 along x.
  const Tree a(RootCube{0, 0, 0, 1}, LevelsOf(1, [](int, int, int) { return true; }));
  const Tree b(RootCube{1.3f, 0, 0, 0.1f}, {});
  Motion m;
  m.start = Identity({0, 0, 0});
  m.legs.push_back({V{0, 0, 1}, kPi / 2, V{0, 0, 0}});
  const Scene s{a, b, Identity({0, 0, 0}), m};
  const std::vector<float> keys = m.Keyframes();
  const KORVizClearanceRequest touching; // clearance 0, exact cells
  EXPECT_EQ(a.prepared->SoundClearance(keys.data(), *b.prepared, nullptr, touching).within, 0);
  EXPECT_EQ(a.prepared->SoundClearance(keys.data() + 12, *b.prepared, nullptr, touching).within, 0);
  const KORVizPathRequest q = Request(0.0, 0.005);
  const KORVizPathResult r = s.Check(q);
  EXPECT_EQ(r.status, KORVizPathContact);
  const std::vector<Sample> samples = ExpectKept(s, q, r, 600);
  EXPECT_LE(Time(r.time), FirstWithin(samples, 0.0) + 1e-9);
  // The rotation in the other sense (about -z) meets it as early.
  Motion back = m;
  back.legs[0].axis = V{0, 0, -1};
  const Scene t{a, b, Identity({0, 0, 0}), back};
  const KORVizPathResult rb = t.Check(q);
  EXPECT_EQ(rb.status, KORVizPathContact);
  EXPECT_NEAR(Time(rb.time), Time(r.time), 0.01);

  // Rotating about a center off the cube: the arm at 2 along x turns past a
  // cell at 90 degrees, or stays clear of one out of its reach, with the
  // least distance where the arm points at it (far out of reach, the
  // clearance's steps alone would pass that time by a wide margin).
  const Tree arm(RootCube{2, 0, 0, 0.5f}, {});
  for (double y : {2.0, 3.6, 6.0}) {
    SCOPED_TRACE(::testing::Message() << "obstacle at y " << y);
    const Tree obstacle(RootCube{0, float(y), 0, 0.5f}, {});
    Motion turn;
    turn.start = Identity({0, 0, 0});
    turn.legs.push_back({V{0, 0, 1}, 3.0, V{0, 0, 0}});
    const Scene u{arm, obstacle, Identity({0, 0, 0}), turn};
    const KORVizPathRequest qa = Request(0.0, 0.01);
    const KORVizPathResult ra = u.Check(qa);
    EXPECT_EQ(ra.status, y < 3.0 ? KORVizPathContact : KORVizPathClear);
    const std::vector<Sample> samples = ExpectKept(u, qa, ra, 600);
    if (ra.status == KORVizPathClear) {
      double least = kInf;
      for (const Sample& x : samples)
        least = std::min(least, x.d);
      EXPECT_NEAR(ra.leastDistance, least, 0.01);
      EXPECT_GT(ra.leastDistance, 0.5); // the face's 0.6 less what a corner gains
    }
  }
}

TEST(PathCases, MirroredFramesTurnAsMirroredFrames) {
  // A is not symmetric: two cells along +x. Mirrored in x it points along
  // -x; turning 180 degrees about z it points along +x again.
  const Tree a(RootCube{1, 0, 0, 1},
               LevelsOf(1, [](int, int j, int k) { return j == 0 && k == 0; }));
  const Tree b(RootCube{-2.5f, 0, 0, 0.25f}, {});
  Motion m;
  m.start = {{V{-1, 0, 0}, V{0, 1, 0}, V{0, 0, 1}}, V{0, 0, 0}};
  m.legs.push_back({V{0, 0, 1}, kPi * 0.999, V{0, 0, 0}});
  const Scene s{a, b, Identity({0, 0, 0}), m};
  const KORVizPathRequest q = Request(0.0, 0.01);
  const KORVizPathResult r = s.Check(q);
  // At the start the mirrored A reaches x = -2, 0.25 short of B.
  EXPECT_EQ(r.status, KORVizPathClear);
  EXPECT_NEAR(r.leastDistance, 0.25, 0.01);
  ExpectKept(s, q, r, 400);

  Motion into = m;
  into.start.t = V{-0.4, 0, 0};
  into.legs[0].to = V{-0.4, 0, 0};
  const Scene t{a, b, Identity({0, 0, 0}), into};
  const KORVizPathResult ri = t.Check(q);
  EXPECT_EQ(ri.status, KORVizPathContact);
  EXPECT_EQ(Time(ri.time), 0.0);
  ExpectKept(t, q, ri, 400);

  // A mirrored keyframe next to a proper one: no rigid motion joins them.
  std::vector<float> keys = m.Keyframes();
  const float proper[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  keys.insert(keys.end(), proper, proper + 12);
  try {
    a.prepared->CheckPath(keys.data(), 3, *b.prepared, nullptr, q);
    ADD_FAILURE() << "a mirrored keyframe next to a proper one was taken";
  } catch (const KORVizProximityError& e) {
    EXPECT_EQ(e.GetKind(), KORVizProximityError::BadPath);
  }
}

TEST(PathCases, EmptyTreesAndSinglePoses) {
  const Tree empty(RootCube{0, 0, 0, 1}, {{0}});
  const Tree cell(RootCube{0, 0, 0, 0.5f}, {});
  Motion m;
  m.start = Identity({-3, 0, 0});
  m.legs.push_back({V{0, 0, 1}, 1.0, V{3, 0, 0}});
  const KORVizPathRequest q = Request(0.5, 0.01);
  for (const auto& pair : {std::make_pair(&empty, &cell), std::make_pair(&cell, &empty),
                           std::make_pair(&empty, &empty)}) {
    const Scene s{*pair.first, *pair.second, Identity({0, 0, 0}), m};
    const KORVizPathResult r = s.Check(q);
    EXPECT_EQ(r.status, KORVizPathClear);
    EXPECT_EQ(r.leastDistance, kInf);
    EXPECT_EQ(r.leastLowerBound, kInf);
    EXPECT_TRUE(r.contacts.empty());
  }
  // A path of one keyframe is one pose.
  for (double x : {0.8, 1.2, 2.0}) {
    Motion still;
    still.start = Identity({x, 0, 0});
    const Scene s{cell, cell, Identity({0, 0, 0}), still};
    const KORVizPathResult r = s.Check(q);
    EXPECT_EQ(r.status, x - 1.0 <= 0.5 ? KORVizPathContact : KORVizPathClear) << x;
    if (r.status == KORVizPathClear) {
      EXPECT_NEAR(r.leastDistance, x - 1.0, 0.01);
    }
    ExpectKept(s, q, r, 1);
  }
}

TEST(PathCases, RefusedArguments) {
  const Tree a(RootCube{0, 0, 0, 0.5f}, {}), b(RootCube{3, 0, 0, 0.5f}, {});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float id[24] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0};
  const float sheared[24] = {1, 0, 0, 0.1f, 1, 0, 0, 0, 1, 0, 0, 0,
                             1, 0, 0, 0,    1, 0, 0, 0, 1, 1, 0, 0};
  const float notANumber[24] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0,   0, 0,
                                1, 0, 0, 0, 1, 0, 0, 0, 1, nan, 0, 0};
  const float scaledB[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
  struct Case {
    const char* name;
    const float* keys;
    std::size_t count;
    const float* placeB;
    double c, tol;
    KORVizProximityError::Kind kind;
  };
  const double inf = kInf;
  const Case cases[] = {
      {"no keyframe", id, 0, nullptr, 0, 0.01, KORVizProximityError::BadPath},
      {"null keyframes", nullptr, 2, nullptr, 0, 0.01, KORVizProximityError::BadPath},
      {"tolerance 0", id, 2, nullptr, 0, 0.0, KORVizProximityError::BadTolerance},
      {"negative tolerance", id, 2, nullptr, 0, -0.1, KORVizProximityError::BadTolerance},
      {"infinite tolerance", id, 2, nullptr, 0, inf, KORVizProximityError::BadTolerance},
      {"negative clearance", id, 2, nullptr, -0.1, 0.01, KORVizProximityError::BadClearance},
      {"NaN clearance", id, 2, nullptr, double(nan), 0.01, KORVizProximityError::BadClearance},
      {"sheared first keyframe", sheared, 2, nullptr, 0, 0.01,
       KORVizProximityError::NonRigidPlacement},
      {"NaN in the last keyframe", notANumber, 2, nullptr, 0, 0.01,
       KORVizProximityError::NonFinitePlacement},
      {"B scaled", id, 2, scaledB, 0, 0.01, KORVizProximityError::NonRigidPlacement},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    KORVizPathRequest q = Request(tc.c, tc.tol);
    int calls = 0;
    q.progress = [](void* context, std::size_t, std::size_t) { ++*static_cast<int*>(context); };
    q.progressContext = &calls;
    try {
      a.prepared->CheckPath(tc.keys, tc.count, *b.prepared, tc.placeB, q);
      ADD_FAILURE() << "taken";
    } catch (const KORVizProximityError& e) {
      EXPECT_EQ(e.GetKind(), tc.kind);
    }
    EXPECT_EQ(calls, 0) << "work started before the arguments were checked";
  }
}

TEST(PathCases, ProgressAndStepBudget) {
  const Tree a(RootCube{0, 0, 0, 0.5f}, {}), b(RootCube{0, 1.3f, 0, 0.5f}, {});
  Motion m;
  m.start = Identity({-4, 0, 0});
  for (int l = 0; l < 4; ++l)
    m.legs.push_back({V{0, 0, 1}, 0.0, V{-2.0 + 2.0 * l, 0, 0}});
  const Scene s{a, b, Identity({0, 0, 0}), m};
  KORVizPathRequest q = Request(0.0, 0.001);
  q.leastDistance = 0; // the clearance's steps alone
  std::vector<std::size_t> seen;
  q.progress = [](void* context, std::size_t segment, std::size_t segments) {
    static_cast<std::vector<std::size_t>*>(context)->push_back(segment * 100 + segments);
  };
  q.progressContext = &seen;
  const KORVizPathResult full = s.Check(q);
  EXPECT_EQ(full.status, KORVizPathClear);
  EXPECT_EQ(seen, (std::vector<std::size_t>{4, 104, 204, 304}));
  ASSERT_GT(full.steps, 3u);
  // A budget too small: certified clear up to where it ran out, no further.
  q.progress = nullptr;
  q.maxSteps = full.steps / 2;
  const KORVizPathResult cut = s.Check(q);
  EXPECT_EQ(cut.status, KORVizPathUndecided);
  EXPECT_EQ(cut.steps, q.maxSteps);
  EXPECT_LT(Time(cut.time), 4.0);
  ExpectKept(s, q, cut, 200);
}

} // namespace
