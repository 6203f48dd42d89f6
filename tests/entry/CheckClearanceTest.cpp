// KORVizCheckClearance: two voxel tree streams, two 12-float placements, a
// clearance; the answer of the tree query on the two placed trees.
#include "AllocationCounter.h"
#include "OctreeTestSupport.h"

#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

using korviz::test::MakeStream;
using korviz::test::MaskLevels;
using korviz::test::RootCube;
using Stream = std::vector<unsigned char>;
using Placement = std::array<float, 12>; // x, y, z axis images, then the origin's

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

int Check(const Stream& a, const float* pa, const Stream& b, const float* pb, float clearance) {
  return KORVizCheckClearance(a.data(), 0, pa, b.data(), 0, pb, clearance);
}

Stream Cube(float x, float y, float z, float h) {
  return MakeStream({x, y, z, h}, {});
}

// The tree query on octrees read from the streams, with the placements laid
// out as 16-float matrices here: what the entry point must answer.
int Expected(const Stream& a, const float* pa, const Stream& b, const float* pb, float clearance) {
  auto matrix = [](const float* p) {
    korviz::test::Matrix m{};
    for (int column = 0; column < 4; ++column)
      for (int row = 0; row < 3; ++row)
        m[4 * column + row] = p[3 * column + row];
    m[15] = 1.0f;
    return m;
  };
  korviz::test::Matrix ma{}, mb{};
  if (pa)
    ma = matrix(pa);
  if (pb)
    mb = matrix(pb);
  KORVizOctree treeA(a.data(), 0);
  KORVizOctree treeB(b.data(), 0);
  KORVizOctreeIterator rootA(treeA, pa ? ma.data() : nullptr);
  KORVizOctreeIterator rootB(treeB, pb ? mb.data() : nullptr);
  return rootA.Intersect(&rootB, clearance);
}

TEST(CheckClearance, WorkedExamples) {
  const Stream cube = Cube(0, 0, 0, 0.5f);
  const Stream cubeAt111 = Cube(1, 1, 1, 0.5f);
  const Stream mask05 = MakeStream({0, 0, 0, 2}, {{0x05}});
  const Stream mask05Copy = mask05;
  const Stream emptyRoot = MakeStream({0, 0, 0, 2}, {{0x00}});
  const Stream emptyRootDeep = MakeStream({0, 0, 0, 2}, {{0x00}, {}, {}});
  const Stream smallAt010 = Cube(0, 1, 0, 0.1f);
  const Stream smallAt100 = Cube(1, 0, 0, 0.1f);
  const Stream smallAtOrigin = Cube(0, 0, 0, 0.1f);
  const Placement to111 = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};
  const Placement quarterTurn = {0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0}; // x to y, y to -x
  const Placement quarterTurnUp = {0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 0, 5};
  const Placement to010 = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0};
  struct Case {
    const char* name;
    const Stream* a;
    const float* pa;
    const Stream* b;
    const float* pb;
    float clearance;
    int expected;
  };
  const Case cases[] = {
      {"cubes touching by placement", &cube, nullptr, &cube, to111.data(), 0.0f, 0},
      {"cubes touching by placement, 0.3", &cube, nullptr, &cube, to111.data(), 0.3f, 1},
      {"cubes touching by placement, -0.3", &cube, nullptr, &cube, to111.data(), -0.3f, 1},
      {"cubes touching in the stream", &cube, nullptr, &cubeAt111, nullptr, 0.0f, 0},
      {"cubes touching in the stream, 0.3", &cube, nullptr, &cubeAt111, nullptr, 0.3f, 1},
      {"cubes touching in the stream, -0.3", &cube, nullptr, &cubeAt111, nullptr, -0.3f, 1},
      {"mask 0x05 twice, 0", &mask05, nullptr, &mask05Copy, nullptr, 0.0f, 1},
      {"mask 0x05 twice, 0.5", &mask05, nullptr, &mask05Copy, nullptr, 0.5f, 1},
      {"mask 0x05 twice, -2", &mask05, nullptr, &mask05Copy, nullptr, -2.0f, 1},
      {"mask 0x05 twice, 1e-30", &mask05, nullptr, &mask05Copy, nullptr, 1e-30f, 1},
      {"mask 0x05 twice, 1e30", &mask05, nullptr, &mask05Copy, nullptr, 1e30f, 1},
      {"mask 0x05 twice, infinite", &mask05, nullptr, &mask05Copy, nullptr, kInf, 1},
      {"mask 0x05 twice, minus infinite", &mask05, nullptr, &mask05Copy, nullptr, -kInf, 1},
      {"mask 0x05, one buffer", &mask05, nullptr, &mask05, nullptr, 0.0f, 1},
      {"mask 0x05, one buffer, -7", &mask05, nullptr, &mask05, nullptr, -7.0f, 1},
      {"mask 0x05 twice, NaN", &mask05, nullptr, &mask05Copy, nullptr, kNaN, 0},
      {"cubes at one place, NaN", &cube, nullptr, &cube, nullptr, kNaN, 0},
      {"root mask 0 against mask 0x05", &emptyRoot, nullptr, &mask05, nullptr, 1.0f, 0},
      {"mask 0x05 against root mask 0", &mask05, nullptr, &emptyRoot, nullptr, 1.0f, 0},
      {"root mask 0 against a cube", &emptyRoot, nullptr, &cube, nullptr, 100.0f, 0},
      {"root mask 0 of three levels against itself", &emptyRootDeep, nullptr, &emptyRootDeep,
       nullptr, 0.0f, 0},
      // The axis images are columns: (1, 0, 0) goes to the x axis image.
      {"quarter turn brings x onto y", &smallAt010, nullptr, &smallAt100, quarterTurn.data(), 0.0f,
       1},
      {"quarter turn and origin image", &smallAt010, nullptr, &smallAt100, quarterTurnUp.data(),
       0.0f, 0},
      {"origin image alone", &smallAt010, nullptr, &smallAtOrigin, to010.data(), 0.0f, 1},
      {"origin image on both", &smallAt010, to010.data(), &smallAtOrigin, to010.data(), 0.0f, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(*c.a, c.pa, *c.b, c.pb, c.clearance), c.expected) << c.name;
    EXPECT_EQ(Check(*c.b, c.pb, *c.a, c.pa, c.clearance), c.expected) << c.name << ", exchanged";
  }
}

TEST(CheckClearance, ScalingKeepsTheHalfSize) {
  const Stream near = Cube(2.9f, 0, 0, 0.5f), far = Cube(3.8f, 0, 0, 0.5f);
  const Stream cell = Cube(1, 0, 0, 0.5f);
  const Placement stretchX = {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(Check(cell, stretchX.data(), near, nullptr, 0.0f), 1);
  EXPECT_EQ(Check(cell, stretchX.data(), far, nullptr, 0.0f), 0); // a doubled half size would reach
}

struct Scene {
  std::vector<Stream> streams;
  std::vector<Placement> placements;
};

Scene RandomScene(std::mt19937& rng) {
  Scene scene;
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int i = 0; i < 12; ++i) {
    const MaskLevels levels = korviz::test::RandomLevels(rng, i % 6, 0.3 + 0.05 * i, 0.1, 1500);
    scene.streams.push_back(MakeStream({u(rng), u(rng), u(rng), 1.0f + u(rng) * 0.5f}, levels));
    const korviz::test::Matrix m = korviz::test::RigidMatrix(
        u(rng), u(rng), u(rng), u(rng), {u(rng) * 1.5f, u(rng) * 1.5f, u(rng) * 1.5f});
    Placement p;
    for (int column = 0; column < 4; ++column)
      for (int row = 0; row < 3; ++row)
        p[3 * column + row] = m[4 * column + row] * (column < 3 && i % 3 == 0 ? 1.25f : 1.0f);
    scene.placements.push_back(p);
  }
  return scene;
}

// On random placed trees: the answer is the tree query's on the same trees;
// an identity placement answers as none; -c answers as c; a second call
// answers as the first; the inputs stay as they were; nothing stays
// allocated.
TEST(CheckClearance, RandomPairsAgree) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  std::mt19937 rng(seed);
  const Scene scene = RandomScene(rng);
  const Scene before = scene;
  const Placement identity = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  std::uniform_real_distribution<float> clearances(0.0f, 0.8f);
  int ones = 0, zeros = 0;
  for (std::size_t i = 0; i < scene.streams.size(); ++i) {
    for (std::size_t j = 0; j < scene.streams.size(); ++j) {
      const Stream& a = scene.streams[i];
      const Stream& b = scene.streams[j];
      const float* pa = scene.placements[i].data();
      const float* pb = scene.placements[j].data();
      const float c = (i + j) % 4 == 0 ? 0.0f : clearances(rng);
      const std::int64_t live = korviz::test::CurrentAllocations().live;
      const int answer = Check(a, pa, b, pb, c);
      EXPECT_EQ(korviz::test::CurrentAllocations().live, live) << i << ", " << j;
      EXPECT_EQ(answer, Expected(a, pa, b, pb, c)) << i << ", " << j << ", clearance " << c;
      EXPECT_EQ(Check(a, pa, b, pb, -c), answer) << i << ", " << j << ", clearance -" << c;
      EXPECT_EQ(Check(a, pa, b, pb, c), answer) << i << ", " << j << ", again";
      (answer ? ones : zeros) += 1;

      const int unplaced = Check(a, nullptr, b, nullptr, c);
      EXPECT_EQ(unplaced, Expected(a, nullptr, b, nullptr, c)) << i << ", " << j;
      EXPECT_EQ(Check(a, identity.data(), b, nullptr, c), unplaced) << i << ", " << j;
      EXPECT_EQ(Check(a, nullptr, b, identity.data(), c), unplaced) << i << ", " << j;
      EXPECT_EQ(Check(a, identity.data(), b, identity.data(), c), unplaced) << i << ", " << j;
      EXPECT_EQ(Check(a, nullptr, a, nullptr, c), Check(a, nullptr, Stream(a), nullptr, c))
          << i << ", same buffer twice";
    }
  }
  EXPECT_EQ(scene.streams, before.streams);
  EXPECT_EQ(scene.placements, before.placements);
  // Both answers must come up, or the comparisons say little.
  EXPECT_GT(ones, 10);
  EXPECT_GT(zeros, 10);
}

TEST(CheckClearance, ReleasesEverything) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;
  const Stream a = MakeStream({0, 0, 0, 2}, {{0xFF}, MaskLevels::value_type(8, 0xFF)});
  const Stream b = MakeStream({0.5f, 0, 0, 2}, {{0x81}, {0x0F, 0xF0}});
  const Placement p = {0, 1, 0, -1, 0, 0, 0, 0, 1, 0.25f, 0, 0};
  const korviz::test::AllocationCounts before = korviz::test::CurrentAllocations();
  for (float clearance : {0.0f, 1.0f, kNaN, -3.0f})
    Check(a, p.data(), b, nullptr, clearance);
  const korviz::test::AllocationCounts after = korviz::test::CurrentAllocations();
  EXPECT_EQ(after.live, before.live);
  EXPECT_GT(after.total, before.total); // the calls did allocate
}

// Streams whose mask counts disagree with their set bits break the layout
// the entry point trusts, and ranks counted from a level's end may then place
// children elsewhere than the iterator does. The call still reads nothing
// outside each level's bytes (AddressSanitizer: every stream here sits in a
// buffer of its exact size), answers 0 or 1 and writes nothing; where the
// counts agree, it answers as the iterator.
TEST(CheckClearance, CountsThatDisagreeWithTheSetBitsStayInsideTheLevels) {
  std::mt19937 rng(7);
  // A level of 2000 masks under a full root, so that ranks past the middle
  // are counted from the end.
  MaskLevels wellFormed = korviz::test::RandomLevels(rng, 4, 0.6, 0.0, 20000);
  struct Case {
    const char* name;
    MaskLevels levels;
  };
  std::vector<Case> cases = {{"well formed", wellFormed}};
  for (std::size_t j = 1; j < wellFormed.size(); ++j) {
    MaskLevels shorter = wellFormed;
    shorter[j].resize(shorter[j].size() / 2);
    cases.push_back({"a level shorter than its parents' bits", shorter});
    MaskLevels longer = wellFormed;
    longer[j].insert(longer[j].end(), 300, 0xFF);
    cases.push_back({"a level longer than its parents' bits", longer});
  }
  const Placement turned = {0, 1, 0, -1, 0, 0, 0, 0, 1, 0.3f, -0.2f, 0.1f};
  for (const Case& c : cases) {
    const Stream bytes = MakeStream({0, 0, 0, 1}, c.levels);
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    for (float clearance : {0.0f, 0.01f, 0.3f}) {
      const int answer =
          KORVizCheckClearance(exact.get(), 0, nullptr, exact.get(), 0, turned.data(), clearance);
      EXPECT_TRUE(answer == 0 || answer == 1) << c.name;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), exact.get())) << c.name;
      if (c.name == cases[0].name) {
        KORVizOctree octree(exact.get(), 0);
        const korviz::test::Matrix m = korviz::test::MatrixFromAxes(
            {turned[0], turned[1], turned[2]}, {turned[3], turned[4], turned[5]},
            {turned[6], turned[7], turned[8]}, {turned[9], turned[10], turned[11]});
        KORVizOctreeIterator a(octree, nullptr), b(octree, m.data());
        EXPECT_EQ(answer, a.Intersect(&b, clearance)) << "clearance " << clearance;
      }
    }
  }
}

// Replays one call's allocation events: every block it releases must be one
// it allocated and still holds, and it must hold none at the end.
::testing::AssertionResult
ReleasesExactlyWhatItAllocated(const std::vector<korviz::test::AllocationEvent>& events) {
  std::set<const void*> held;
  std::size_t allocations = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const korviz::test::AllocationEvent& e = events[i];
    if (e.allocated) {
      ++allocations;
      held.insert(e.address);
    } else if (held.erase(e.address) == 0) {
      return ::testing::AssertionFailure()
             << "event " << i << " releases " << e.address << ", which the call did not allocate";
    }
  }
  if (!held.empty())
    return ::testing::AssertionFailure()
           << held.size() << " of " << allocations << " allocations are not released";
  if (allocations == 0)
    return ::testing::AssertionFailure() << "the call allocated nothing";
  return ::testing::AssertionSuccess() << allocations << " allocations, all released";
}

// Whatever one call builds (its one block of level views, directory and
// frames), it releases all of it, also when an allocation fails along the way, and releases nothing
// of the caller's: blocks the caller holds across the call stay untouched.
TEST(CheckClearance, ReleasesExactlyWhatEachCallAllocated) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;
  const Stream a = MakeStream({0, 0, 0, 2}, {{0xFF}, MaskLevels::value_type(8, 0xFF)});
  const Stream b = MakeStream({0.5f, 0, 0, 2}, {{0x81}, {0x0F, 0xF0}});
  const Stream farB = MakeStream({30, 0, 0, 2}, {{0x81}, {0x0F, 0xF0}});
  const Placement p = {0, 1, 0, -1, 0, 0, 0, 0, 1, 0.25f, 0, 0};
  struct Case {
    const char* name;
    const Stream* b;
    const float* pa;
    const float* pb;
    float clearance;
  };
  const Case cases[] = {
      {"trees meet, both placed", &b, p.data(), p.data(), 0.0f},
      {"trees meet, one placed", &b, p.data(), nullptr, 0.0f},
      {"trees apart at the roots", &farB, nullptr, nullptr, 0.0f},
      {"NaN clearance", &b, nullptr, p.data(), kNaN},
      {"negative clearance", &b, p.data(), nullptr, -3.0f},
  };
  for (const Case& c : cases) {
    korviz::test::StartEventLog();
    const int answer = Check(a, c.pa, *c.b, c.pb, c.clearance);
    const std::vector<korviz::test::AllocationEvent> events = korviz::test::StopEventLog();
    EXPECT_TRUE(ReleasesExactlyWhatItAllocated(events)) << c.name;
    const std::size_t allocations = static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [](const auto& e) { return e.allocated; }));
    // The same with each allocation failing in turn: the call gives up with
    // std::bad_alloc, having released what it built.
    for (std::size_t n = 1; n <= allocations; ++n) {
      korviz::test::StartEventLog();
      korviz::test::FailNthAllocation(static_cast<std::int64_t>(n));
      bool threw = false;
      try {
        EXPECT_EQ(Check(a, c.pa, *c.b, c.pb, c.clearance), answer) << c.name << ", " << n;
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      korviz::test::FailNthAllocation(0);
      const std::vector<korviz::test::AllocationEvent> failed = korviz::test::StopEventLog();
      EXPECT_TRUE(threw) << c.name << ", allocation " << n << " failed unseen";
      if (n > 1) {
        EXPECT_TRUE(ReleasesExactlyWhatItAllocated(failed)) << c.name << ", allocation " << n;
      } else {
        EXPECT_TRUE(failed.empty()) << c.name << ", first allocation failed";
      }
    }
  }
}

} // namespace
