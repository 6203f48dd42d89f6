// The searches that only decide (the sound test, its contacts, the distance's
// search for a contact) stop bounding a pair at the first face axis that
// drops it and drop more pairs along the boxes' cross-product axes. Neither
// may change which pairs of leaf cells pass the cell test, nor the order in
// which the search meets them. Checked here against the same search keeping
// every bound in full and without the extra prune (as the distance runs it),
// on random trees and sphere cells under random poses, many near contact:
// the pairs that pass must be the same, in the same order, and the pairs
// that reach the cell test a subset of the full search's. The sound test
// also tries children nearest box center first: the same pairs pass in that
// order, and its answer is whether any does.
#include "OctreeTestSupport.h"
#include "ProximitySearch.h"

#include <VoxelTreeBuilder.h>

#include <KORVizProximity.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace {

using korviz::proximity::Node;
using korviz::proximity::Search;
using korviz::test::MakeStream;
using korviz::test::RootCube;

using Placement = std::array<float, 12>;

Placement FromMatrix(const korviz::test::Matrix& m) {
  return {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10], m[12], m[13], m[14]};
}

// The cell test of the sound test: inscribed balls within c, else the
// cubes' distance less its slack within c.
bool Passes(const Search& s, const Node& a, const Node& b, double c) {
  const double dx = b.p[0] - a.p[0], dy = b.p[1] - a.p[1], dz = b.p[2] - a.p[2];
  const double inscribed = (1.0 - 3.0 * s.sides[0].frame.departure) * a.h +
                           (1.0 - 3.0 * s.sides[1].frame.departure) * b.h;
  const double reach = inscribed + c;
  if ((dx * dx + dy * dy) + dz * dz <= reach * reach)
    return true;
  const double d =
      korviz::proximity::BoxDistance(s.sides[0].CellBox(a), s.sides[1].CellBox(b), s.margin);
  return d - s.CellSlack(a, b) <= c;
}

// A leaf cell by its parent and octant (leaves carry no index of their own).
using PairId = std::tuple<unsigned int, unsigned int, unsigned int, unsigned int>;

struct Visit {
  std::vector<PairId> passed; // in the order met
  std::set<PairId> reached;
  std::size_t expanded;
};

Visit Enumerate(const KORVizPreparedTree& a, const float* pa, const KORVizPreparedTree& b,
                const float* pb, double c, bool full, Search::Order order = Search::ByBound) {
  Search s(a, pa, b, pb, c, true);
  s.keepDropped = full;
  Visit v;
  double threshold = c;
  s.Run(
      threshold,
      [&](const Node& x, const Node& y) {
        const PairId id{x.parent, x.octant, y.parent, y.octant};
        v.reached.insert(id);
        if (Passes(s, x, y, c))
          v.passed.push_back(id);
        return false;
      },
      false, nullptr, order);
  v.expanded = s.expanded;
  return v;
}

// The trees of a round: random masks, or a sphere's surface or solid
// cells (curved surfaces meeting under a rotation, where the boxes' cross
// products separate what their faces do not).
struct Content {
  const char* name;
  std::function<std::vector<unsigned char>(std::mt19937&, int depth)> make;
};

std::vector<unsigned char> SphereCells(int depth, korviz::build::Fill fill) {
  const double origin[3] = {0.0, 0.0, 0.0};
  const double edge = std::ldexp(1.0, 1 - depth);
  const std::int64_t low = -(std::int64_t{1} << (depth - 1));
  const korviz::build::Cube cube =
      korviz::build::GridCube(edge, static_cast<unsigned int>(depth), low, low, low);
  return korviz::build::BuildFromOccupancy(cube, static_cast<unsigned int>(depth),
                                           korviz::build::Sphere(origin, 0.8, fill));
}

TEST(ProximityPrune, SamePairsPassInTheSameOrder) {
  const std::uint32_t seed = korviz::test::TestSeed();
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> g;
  const Content contents[] = {
      {"random masks",
       [](std::mt19937& r, int depth) {
         return MakeStream(RootCube{0, 0, 0, 1.0f},
                           korviz::test::RandomLevels(r, depth, 0.5, 0.05, 1500));
       }},
      {"sphere surface",
       [](std::mt19937&, int depth) { return SphereCells(depth, korviz::build::Fill::Surface); }},
      {"solid sphere",
       [](std::mt19937&, int depth) { return SphereCells(depth, korviz::build::Fill::Solid); }},
      // Deep and thin: boxes of more than 8 levels below a node, whose
      // units are rounded outwards.
      {"deep sparse masks",
       [](std::mt19937& r, int depth) {
         return MakeStream(RootCube{0, 0, 0, 1.0f},
                           korviz::test::RandomLevels(r, depth + 5, 0.5, 0.05, 400));
       }},
  };
  std::size_t splitFull = 0, splitPruned = 0, passedPairs = 0;
  int firstEnded = 0, firstStopped = 0;
  for (int round = 0; round < 48; ++round) {
    const Content& content = contents[round % 4];
    const int depth = round % 4 == 1 || round % 4 == 2 ? 5 + (round / 4) % 3 : 3 + (round / 4) % 4;
    const auto sa = content.make(rng, depth);
    const auto sb = content.make(rng, depth);
    const KORVizPreparedTree a(sa.data()), b(sb.data());
    const Placement pa =
        FromMatrix(korviz::test::RigidMatrix(g(rng), g(rng), g(rng), g(rng), {0, 0, 0}));
    // The leaf half size (root half sizes 1), and the first search's budget.
    const double leaf = std::ldexp(1.0, -static_cast<int>(a.GetNbLevels()));
    const std::size_t budget = 4u * (std::size_t(a.GetNbLevels()) + b.GetNbLevels());
    for (int pose = 0; pose < 3; ++pose) {
      // The second root's center a random direction away from the first's,
      // at the distance of first contact (by bisection on the sound test)
      // and a little either side of it, where the pairs near contact are.
      std::array<double, 3> u = {g(rng), g(rng), g(rng)};
      const double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
      Placement pb =
          FromMatrix(korviz::test::RigidMatrix(g(rng), g(rng), g(rng), g(rng), {0, 0, 0}));
      const float* bc = b.GetCenter();
      auto moveTo = [&](double reach) {
        for (int i = 0; i < 3; ++i) {
          const double placed =
              (double(pb[i]) * bc[0] + double(pb[3 + i]) * bc[1]) + double(pb[6 + i]) * bc[2];
          pb[9 + i] = static_cast<float>(reach * u[i] / n - placed);
        }
      };
      double inside = 0.0, apart = 4.0;
      for (int step = 0; step < 24; ++step) {
        moveTo(0.5 * (inside + apart));
        (a.SoundClearance(pa.data(), b, pb.data(), KORVizClearanceRequest()).within ? inside
                                                                                    : apart) =
            0.5 * (inside + apart);
      }
      moveTo(apart + leaf * (unit(rng) * 2.5 - 0.5));
      for (double c : {0.0, 0.5 * leaf, 2.0 * leaf}) {
        SCOPED_TRACE(::testing::Message() << content.name << ", " << a.GetNbLevels()
                                          << " levels, pose " << pose << ", c " << c);
        const Visit full = Enumerate(a, pa.data(), b, pb.data(), c, true);
        const Visit pruned = Enumerate(a, pa.data(), b, pb.data(), c, false);
        EXPECT_EQ(pruned.passed, full.passed) << "the pairs that pass, in order";
        // The other order meets the same pairs, and the sound test, which
        // may take either, answers whether any pass.
        const Visit centers = Enumerate(a, pa.data(), b, pb.data(), c, false, Search::ByCenters);
        EXPECT_EQ(std::set<PairId>(centers.passed.begin(), centers.passed.end()),
                  std::set<PairId>(full.passed.begin(), full.passed.end()));
        KORVizClearanceRequest request;
        request.clearance = c;
        EXPECT_EQ(a.SoundClearance(pa.data(), b, pb.data(), request).within,
                  full.passed.empty() ? 0 : 1);
        // Whether the sound test's first search, bounded, ends within its
        // budget: both ways must occur.
        Search first(a, pa.data(), b, pb.data(), c, true);
        first.keepDropped = false;
        double threshold = c;
        const bool ended = first.Run(
            threshold, [&](const Node& x, const Node& y) { return Passes(first, x, y, c); }, true,
            nullptr, Search::ByBound, budget);
        (ended ? firstEnded : firstStopped) += 1;
        for (const PairId& id : pruned.reached)
          EXPECT_EQ(full.reached.count(id), 1u) << "reached only by the pruned search";
        EXPECT_LE(pruned.expanded, full.expanded);
        splitFull += full.expanded;
        splitPruned += pruned.expanded;
        passedPairs += full.passed.size();
      }
    }
  }
  // Pairs pass, and the extra prune drops some pairs of nodes that the full
  // search splits.
  EXPECT_GT(passedPairs, 1000u);
  EXPECT_LT(splitPruned, splitFull);
  EXPECT_GT(firstEnded, 20);
  EXPECT_GT(firstStopped, 20);
  std::printf("pairs split: %zu in full, %zu pruned; %zu pairs of cells passed; first search "
              "ended %d, stopped %d\n",
              splitFull, splitPruned, passedPairs, firstEnded, firstStopped);
}

} // namespace
