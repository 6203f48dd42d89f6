// The sound test's batch form against one call per pose: the same answer,
// bit for bit, on random trees under random poses and under coherent ones (a
// path sampled finely across the first contact), for every batch length
// from 0 to one past a multiple of eight; every refusal before any answer is
// written, and the refusal a single call would give.
#include "OctreeTestSupport.h"

#include <KORVizProximity.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using korviz::test::MakeStream;
using korviz::test::MaskLevels;
using korviz::test::RootCube;

using Placement = std::array<float, 12>;

Placement FromMatrix(const korviz::test::Matrix& m) {
  return {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10], m[12], m[13], m[14]};
}

struct Tree {
  std::vector<unsigned char> stream;
  std::unique_ptr<KORVizPreparedTree> prepared;
  Tree(const RootCube& root, const MaskLevels& levels)
      : stream(MakeStream(root, levels)),
        prepared(std::make_unique<KORVizPreparedTree>(stream.data())) {}
};

Placement RandomRigid(std::mt19937& rng, double spread) {
  std::normal_distribution<double> g;
  std::uniform_real_distribution<double> u(-spread, spread);
  return FromMatrix(korviz::test::RigidMatrix(
      g(rng), g(rng), g(rng), g(rng),
      {static_cast<float>(u(rng)), static_cast<float>(u(rng)), static_cast<float>(u(rng))}));
}

KORVizClearanceRequest Request(double clearance, KORVizCellTest test) {
  KORVizClearanceRequest r;
  r.clearance = clearance;
  r.test = test;
  return r;
}

// The batch's answers against single calls, for the first n poses of each
// array (either may be null); returns how many answered 1.
int ExpectSameAsSingle(const Tree& a, const Tree& b, const std::vector<Placement>* pa,
                       const std::vector<Placement>* pb, std::size_t n,
                       const KORVizClearanceRequest& request) {
  const float* first = pa ? pa->front().data() : nullptr;
  const float* second = pb ? pb->front().data() : nullptr;
  // Poisoned: a batch that skips a slot shows it.
  std::vector<unsigned char> within(n + 1, 0xAB);
  a.prepared->SoundClearanceMany(first, *b.prepared, second, n, request, within.data());
  int ones = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int single = a.prepared
                           ->SoundClearance(first ? first + 12 * i : nullptr, *b.prepared,
                                            second ? second + 12 * i : nullptr, request)
                           .within;
    EXPECT_EQ(int(within[i]), single) << "pose " << i << " of " << n;
    ones += single;
  }
  EXPECT_EQ(within[n], 0xAB) << "nothing written past the batch";
  return ones;
}

TEST(ProximityBatch, RandomPosesEveryLength) {
  const std::uint32_t seed = korviz::test::TestSeed();
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  int ones = 0, total = 0;
  for (int round = 0; round < 12; ++round) {
    const int depth = 1 + round % 4;
    const Tree a(RootCube{0.1f, -0.2f, 0.05f, 1.0f},
                 korviz::test::RandomLevels(rng, depth, 0.4, 0.1, 200));
    const Tree b(RootCube{-0.3f, 0.2f, 0.0f, 0.75f},
                 korviz::test::RandomLevels(rng, depth, 0.4, 0.1, 200));
    std::vector<Placement> pa, pb;
    for (int i = 0; i < 17; ++i) {
      pa.push_back(RandomRigid(rng, 0.5));
      pb.push_back(RandomRigid(rng, 2.5));
    }
    const double leaf = std::ldexp(1.0, -depth);
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(8),
                          std::size_t(9), std::size_t(17)})
      for (const KORVizClearanceRequest& r :
           {Request(0.0, KORVizExactCells), Request(0.5 * leaf, KORVizExactCells),
            Request(0.25 * leaf, KORVizSphereBound)}) {
        SCOPED_TRACE(::testing::Message() << "round " << round << ", length " << n << ", c "
                                          << r.clearance << ", test " << r.test);
        ones += ExpectSameAsSingle(a, b, &pa, &pb, n, r);
        ones += ExpectSameAsSingle(a, b, nullptr, &pb, n, r);
        ones += ExpectSameAsSingle(a, b, &pa, nullptr, n, r);
        total += 3 * int(n);
      }
  }
  // Both answers are covered.
  EXPECT_GT(ones, total / 10);
  EXPECT_LT(ones, total - total / 10);
}

TEST(ProximityBatch, CoherentPosesAcrossTheFirstContact) {
  // Two random trees, the second turned and moved along x in steps of two
  // fifths of a cell edge, from well apart to deep inside: the answer
  // changes near the first contact, and the batch must change with it.
  const std::uint32_t seed = korviz::test::TestSeed();
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  const korviz::test::Matrix turn = korviz::test::RigidMatrix(0.9, 0.1, 0.3, -0.2, {0, 0, 0});
  std::vector<Placement> path;
  for (int i = 0; i < 73; ++i) {
    Placement p = FromMatrix(turn);
    p[9] = static_cast<float>(4.0 - i * 0.05);
    p[10] = 0.03125f;
    path.push_back(p);
  }
  // Random trees until the path's last pose has them in contact (some
  // draws leave too few cells to meet there), so that it crosses one.
  std::unique_ptr<Tree> a, b;
  for (int draw = 0; draw < 100; ++draw) {
    a.reset(new Tree(RootCube{0, 0, 0, 1.0f}, korviz::test::RandomLevels(rng, 4, 0.5, 0.0, 600)));
    b.reset(new Tree(RootCube{0, 0, 0, 1.0f}, korviz::test::RandomLevels(rng, 4, 0.5, 0.0, 600)));
    if (a->prepared
            ->SoundClearance(nullptr, *b->prepared, path.back().data(),
                             Request(0.0, KORVizExactCells))
            .within)
      break;
  }
  for (const KORVizClearanceRequest& r :
       {Request(0.0, KORVizExactCells), Request(0.0625, KORVizExactCells),
        Request(0.0, KORVizSphereBound)}) {
    SCOPED_TRACE(::testing::Message() << "c " << r.clearance << ", test " << r.test);
    for (std::size_t n : {std::size_t(1), std::size_t(64), std::size_t(73)}) {
      const int ones = ExpectSameAsSingle(*a, *b, nullptr, &path, n, r);
      if (n == 73) {
        EXPECT_GT(ones, 0);
        EXPECT_LT(ones, 73);
      }
    }
  }
}

TEST(ProximityBatch, RefusedBeforeAnyAnswer) {
  const Tree a(RootCube{0, 0, 0, 0.5f}, {}), b(RootCube{0.5f, 0, 0, 0.5f}, {});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Placement good = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  Placement notFinite = good, notRigid = good;
  notFinite[10] = nan;
  notRigid[0] = 1.01f;
  struct Case {
    const char* name;
    std::vector<Placement> first, second;
    KORVizClearanceRequest request;
    KORVizProximityError::Kind kind;
  };
  KORVizClearanceRequest listing;
  listing.listContacts = 1;
  const Case cases[] = {
      {"last second placement not finite",
       {good, good, good},
       {good, good, notFinite},
       KORVizClearanceRequest(),
       KORVizProximityError::NonFinitePlacement},
      {"middle first placement not rigid",
       {good, notRigid, good},
       {good, good, good},
       KORVizClearanceRequest(),
       KORVizProximityError::NonRigidPlacement},
      {"the first refusal wins",
       {good, notRigid, good},
       {notFinite, good, good},
       KORVizClearanceRequest(),
       KORVizProximityError::NonFinitePlacement},
      {"negative clearance",
       {good, good, good},
       {good, good, good},
       Request(-1.0, KORVizExactCells),
       KORVizProximityError::BadClearance},
      {"contacts asked for",
       {good, good, good},
       {good, good, good},
       listing,
       KORVizProximityError::BadRequest},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    unsigned char within[3] = {7, 7, 7};
    try {
      a.prepared->SoundClearanceMany(k.first.front().data(), *b.prepared, k.second.front().data(),
                                     3, k.request, within);
      ADD_FAILURE() << "not refused";
    } catch (const KORVizProximityError& e) {
      EXPECT_EQ(e.GetKind(), k.kind);
    }
    EXPECT_EQ(within[0], 7) << "no answer written";
    EXPECT_EQ(within[1], 7);
    EXPECT_EQ(within[2], 7);
  }
  // An empty batch writes nothing and reads no placement.
  unsigned char untouched = 9;
  a.prepared->SoundClearanceMany(nullptr, *b.prepared, nullptr, 0, KORVizClearanceRequest(),
                                 &untouched);
  EXPECT_EQ(untouched, 9);
  // A bad root is refused as the single call refuses it.
  const Tree bad(RootCube{0, 0, 0, -1.0f}, {});
  unsigned char one = 7;
  EXPECT_THROW(a.prepared->SoundClearanceMany(nullptr, *bad.prepared, nullptr, 1,
                                              KORVizClearanceRequest(), &one),
               KORVizProximityError);
  EXPECT_EQ(one, 7);
}

} // namespace
