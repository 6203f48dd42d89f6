// Allocation failures: every operation that allocates lets std::bad_alloc
// reach its caller and releases whatever it had built before the failure.
//
// Each sweep fails the 1st, 2nd, ... allocation of one operation in turn,
// until a run needs no more allocations than the failure point. Every run must
// either complete with the answer of an undisturbed run or throw
// std::bad_alloc, and the number of live allocations afterwards must be what
// it was before. Failed malloc/realloc calls of a pointer list's slot array
// are not covered: the counter replaces operator new only.
#include "AllocationCounter.h"
#include "OctreeTestSupport.h"

#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>
#include <KORVizPreparedTree.h>
#include <VoxelTreeBuilder.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

using korviz::test::ArmedFailureFired;
using korviz::test::CurrentAllocations;
using korviz::test::FailNthAllocation;

using Stream = std::vector<unsigned char>;

// A hollow sphere of radius 0.7 in the cube of half size 1 centred at
// `center`, at the given depth.
Stream SphereShell(float cx, float cy, float cz, unsigned int depth) {
  const korviz::build::Cube cube{{cx, cy, cz}, 1.0f};
  const double center[3] = {cx, cy, cz};
  return korviz::build::BuildFromOccupancy(
      cube, depth, korviz::build::Sphere(center, 0.7, korviz::build::Fill::Surface));
}

// A check for SurvivesEachAllocationFailure: the call answers `expected`.
auto AnswerIs(int expected) {
  return [expected](int answer) -> ::testing::AssertionResult {
    if (answer != expected)
      return ::testing::AssertionFailure() << "answer " << answer;
    return ::testing::AssertionSuccess();
  };
}

// Runs `call` once undisturbed, then once with each of its allocations made
// to fail in turn. `check` judges the result of every run that completes and
// releases what the call returned. Returns how many runs threw in `failures`.
template <class Call, class Check>
::testing::AssertionResult SurvivesEachAllocationFailure(Call call, Check check,
                                                         std::int64_t& failures) {
  failures = 0;
  const korviz::test::AllocationCounts before = CurrentAllocations();
  auto result = call();
  const std::int64_t allocations = CurrentAllocations().total - before.total;
  ::testing::AssertionResult undisturbed = check(result);
  const std::int64_t leakedUndisturbed = CurrentAllocations().live - before.live;
  if (!undisturbed)
    return undisturbed << " (run without failures)";
  if (leakedUndisturbed != 0)
    return ::testing::AssertionFailure()
           << leakedUndisturbed << " allocations leaked by the undisturbed run";
  if (allocations == 0)
    return ::testing::AssertionFailure() << "the call allocates nothing: nothing to fail";

  // One more run than there are allocations: the last one must complete.
  for (std::int64_t n = 1; n <= allocations + 1; ++n) {
    const std::int64_t live = CurrentAllocations().live;
    bool threw = false;
    bool completed = false;
    decltype(call()) armedResult{};
    FailNthAllocation(n);
    try {
      armedResult = call();
      completed = true;
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool fired = ArmedFailureFired();
    FailNthAllocation(0);
    if (completed) {
      ::testing::AssertionResult judged = check(armedResult);
      if (!judged)
        return judged << " (run that completed with allocation " << n << " armed to fail)";
    }
    const std::int64_t leaked = CurrentAllocations().live - live;
    if (leaked != 0)
      return ::testing::AssertionFailure()
             << leaked << " allocations leaked when allocation " << n << " failed";
    if (fired != threw)
      return ::testing::AssertionFailure()
             << "allocation " << n
             << (fired ? " failed but the call completed" : " did not fail but the call threw");
    if (fired != (n <= allocations))
      return ::testing::AssertionFailure()
             << "allocation " << n << (fired ? " failed" : " never came") << " although the "
             << "undisturbed run made " << allocations << " allocations";
    if (threw)
      ++failures;
  }
  return ::testing::AssertionSuccess();
}

std::uint32_t Bits(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

TEST(AllocationFailure, ClearanceCheckReleasesEverythingItBuilt) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;

  const Stream near = SphereShell(0.0f, 0.0f, 0.0f, 4);
  const Stream far = SphereShell(1.8f, 0.1f, 0.0f, 4);
  const float rotated[12] = {0.0f, 1.0f, 0.0f, -1.0f, 0.0f, 0.0f,
                             0.0f, 0.0f, 1.0f, 0.05f, 0.0f, 0.0f};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    const Stream* first;
    const float* placement1;
    const Stream* second;
    float clearance;
    int expected;
  };
  const Case cases[] = {
      {"shells overlapping", &near, nullptr, &near, 0.0f, 1},
      {"shells overlapping, one rotated and moved", &near, rotated, &near, 0.0f, 1},
      // Surfaces 0.4 apart: the query descends to the leaves before it gives up.
      {"shells apart by a small gap", &near, nullptr, &far, 0.05f, 0},
      {"shells apart, bridged by the clearance", &near, nullptr, &far, 0.5f, 1},
      {"clearance not a number", &near, nullptr, &near, nan, 0},
  };
  for (const Case& c : cases) {
    std::int64_t failures = 0;
    EXPECT_TRUE(SurvivesEachAllocationFailure(
        [&] {
          return KORVizCheckClearance(c.first->data(), 0, c.placement1, c.second->data(), 0,
                                      nullptr, c.clearance);
        },
        AnswerIs(c.expected), failures))
        << c.name;
    // One block per call (level views, rank directory, frames), whatever the
    // query visits.
    EXPECT_EQ(failures, 1) << c.name;
  }
}

TEST(AllocationFailure, TruncationReleasesItsWorkingOctree) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;

  const Stream stream = SphereShell(0.25f, -0.5f, 1.0f, 5);
  const unsigned int full = static_cast<unsigned int>(stream.size());
  struct Case {
    const char* name;
    unsigned int maxSize;
  };
  const Case cases[] = {
      {"budget keeps every level", full},
      {"budget drops the last level", full - 1},
      {"budget below the bare root", 3},
  };
  for (const Case& c : cases) {
    unsigned int expectedSize = 0;
    unsigned char* reference =
        KORVizTruncateVoxelTreeBySize(stream.data(), 0, &expectedSize, c.maxSize);
    const Stream expected(reference, reference + expectedSize);
    ::operator delete(reference);

    struct Result {
      unsigned char* buffer;
      unsigned int size;
    };
    std::int64_t failures = 0;
    EXPECT_TRUE(SurvivesEachAllocationFailure(
        [&] {
          Result r{nullptr, 0};
          r.buffer = KORVizTruncateVoxelTreeBySize(stream.data(), 0, &r.size, c.maxSize);
          return r;
        },
        [&](Result r) -> ::testing::AssertionResult {
          const Stream got(r.buffer, r.buffer + r.size);
          ::operator delete(r.buffer);
          if (got != expected)
            return ::testing::AssertionFailure()
                   << "result of " << got.size() << " bytes differs from the reference of "
                   << expected.size();
          return ::testing::AssertionSuccess();
        },
        failures))
        << c.name;
    EXPECT_GE(failures, 2) << c.name; // the octree and the result, at least
  }
}

TEST(AllocationFailure, StreamReadReleasesTheLevelsReadSoFar) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;

  const Stream stream = SphereShell(0.0f, 0.0f, 0.0f, 5);
  const unsigned int levels = stream[23];
  for (int copyData : {0, 1}) {
    std::int64_t failures = 0;
    EXPECT_TRUE(SurvivesEachAllocationFailure(
        [&] { return new KORVizOctree(stream.data(), copyData); },
        [&](KORVizOctree* octree) -> ::testing::AssertionResult {
          std::unique_ptr<KORVizOctree> owned(octree);
          if (octree->GetCurrentNbLevels() != levels || octree->GetNbLevels() != levels)
            return ::testing::AssertionFailure()
                   << octree->GetCurrentNbLevels() << " levels present, " << octree->GetNbLevels()
                   << " declared; expected " << levels;
          unsigned char* written = octree->BuildBuffer();
          const bool same = std::memcmp(written, stream.data(), stream.size() - 1) == 0;
          ::operator delete(written);
          if (!same)
            return ::testing::AssertionFailure() << "the octree writes a different stream";
          return ::testing::AssertionSuccess();
        },
        failures))
        << "copyData " << copyData;
    // The octree and one record per level; with copyData also each level's masks.
    EXPECT_EQ(failures, 1 + static_cast<std::int64_t>(levels) * (copyData ? 2 : 1))
        << "copyData " << copyData;
  }
}

TEST(AllocationFailure, FullExpansionReleasesThePartialTreeOfIterators) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;

  const Stream stream = SphereShell(0.5f, 0.0f, -0.5f, 4);
  KORVizOctree octree(stream.data(), 0);
  std::int64_t failures = 0;
  const float start = std::numeric_limits<float>::max();
  std::array<float, 4> expected{start, start, start, 0.0f};
  {
    KORVizOctreeIterator root(octree, nullptr);
    root.ComputeExtents(expected[0], expected[1], expected[2], expected[3]);
  }
  EXPECT_TRUE(SurvivesEachAllocationFailure(
      [&] {
        std::array<float, 4> extents{start, start, start, 0.0f};
        KORVizOctreeIterator root(octree, nullptr);
        root.ComputeExtents(extents[0], extents[1], extents[2], extents[3]);
        return extents;
      },
      [&](std::array<float, 4> extents) -> ::testing::AssertionResult {
        for (int i = 0; i < 4; ++i)
          if (Bits(extents[i]) != Bits(expected[i]))
            return ::testing::AssertionFailure() << "extent " << i << " is " << std::hexfloat
                                                 << extents[i] << ", expected " << expected[i];
        return ::testing::AssertionSuccess();
      },
      failures));
  EXPECT_GT(failures, 100);
}

// After a failed expansion the same tree of iterators still gives the right
// answers: a child list is either complete or not built at all, never a
// partial list that later queries would take for the node's children.
TEST(AllocationFailure, QueriesAfterAFailedExpansionSeeEveryChild) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;

  const Stream stream = SphereShell(0.0f, 0.0f, 0.0f, 4);
  KORVizOctree octree(stream.data(), 0);
  const float start = std::numeric_limits<float>::max();
  std::array<float, 4> expected{start, start, start, 0.0f};
  std::int64_t allocations = 0;
  {
    const std::int64_t before = CurrentAllocations().total;
    KORVizOctreeIterator root(octree, nullptr);
    root.ComputeExtents(expected[0], expected[1], expected[2], expected[3]);
    allocations = CurrentAllocations().total - before;
  }
  ASSERT_GT(allocations, 10);
  // Fail at a few points spread over the walk; each time, query the same root
  // again with allocations working.
  for (std::int64_t n = 2; n < allocations; n += allocations / 7) {
    KORVizOctreeIterator root(octree, nullptr);
    std::array<float, 4> extents{start, start, start, 0.0f};
    FailNthAllocation(n);
    EXPECT_THROW(root.ComputeExtents(extents[0], extents[1], extents[2], extents[3]),
                 std::bad_alloc)
        << "failing allocation " << n;
    FailNthAllocation(0);
    extents = {start, start, start, 0.0f};
    root.ComputeExtents(extents[0], extents[1], extents[2], extents[3]);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(Bits(extents[i]), Bits(expected[i]))
          << "extent " << i << " after failing allocation " << n << ": " << std::hexfloat
          << extents[i] << ", expected " << expected[i];
  }
}

// Prepared trees live in the static library, linked into this program: their
// allocations are seen on every platform. Building one (from a stream or an
// octree) and querying it under every failure in turn gives the right answer
// or std::bad_alloc, and leaks nothing; queries deeper than the frames kept
// on the stack take theirs from the heap.
TEST(AllocationFailure, PreparedTreesReleaseWhatTheyBuilt) {
  const Stream near = SphereShell(0.0f, 0.0f, 0.0f, 4);
  const Stream far = SphereShell(1.8f, 0.1f, 0.0f, 4);
  // A chain of 100 levels, one cell on each: deeper than the stack frames.
  korviz::test::MaskLevels chainLevels(100, std::vector<unsigned char>{0x41});
  for (std::size_t d = 1; d < chainLevels.size(); ++d)
    chainLevels[d] = {0x01, 0x40};
  const Stream chain = korviz::test::MakeStream({0, 0, 0, 1}, chainLevels);
  const KORVizPreparedTree fixed(near.data());
  const float rotated[12] = {0.0f, 1.0f, 0.0f, -1.0f, 0.0f, 0.0f,
                             0.0f, 0.0f, 1.0f, 0.05f, 0.0f, 0.0f};
  const float box[2][3] = {{-1.5f, -1.5f, -1.5f}, {-0.9f, -0.9f, -0.9f}};
  const float plane[4] = {0, 0, 1, 0.5f};
  struct Case {
    const char* name;
    std::function<int()> call;
    int expected;
  };
  const Case cases[] = {
      {"from a stream, overlapping",
       [&] {
         return KORVizPreparedTree(near.data()).CheckClearance(rotated, fixed, nullptr, 0.0f);
       },
       1},
      {"from a stream, apart",
       [&] {
         return KORVizPreparedTree(far.data()).CheckClearance(nullptr, fixed, nullptr, 0.05f);
       },
       0},
      {"from an octree",
       [&] {
         KORVizOctree octree(near.data(), 0);
         return KORVizPreparedTree(octree).CheckClearance(nullptr, fixed, rotated, 0.0f);
       },
       1},
      {"deep chain against itself",
       [&] {
         const KORVizPreparedTree tree(chain.data());
         // At depth 100 the half sizes square to 0: the tolerance keeps the
         // identical cells meeting.
         return tree.CheckClearance(nullptr, tree, nullptr, 0.01f);
       },
       1},
      {"deep chain, box, plane and extents",
       [&] {
         const KORVizPreparedTree tree(chain.data());
         float e[4] = {1e30f, 1e30f, 1e30f, 0.0f};
         tree.ComputeExtents(nullptr, e[0], e[1], e[2], e[3]);
         return tree.IntersectBox(nullptr, box[0], box[1], 0.0f) * 4 +
                tree.IntersectPlane(rotated, plane, 0.0f) * 2 + (e[3] > 0.0f ? 1 : 0);
       },
       4 + 0 + 1},
  };
  for (const Case& c : cases) {
    std::int64_t failures = 0;
    EXPECT_TRUE(SurvivesEachAllocationFailure(c.call, AnswerIs(c.expected), failures)) << c.name;
    EXPECT_GE(failures, 1) << c.name;
  }
}

// The entry point on trees deeper than any stack buffer: still one block.
TEST(AllocationFailure, ClearanceCheckOnDeepTreesMakesOneAllocation) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;
  korviz::test::MaskLevels chainLevels(200, std::vector<unsigned char>{0x41});
  for (std::size_t d = 1; d < chainLevels.size(); ++d)
    chainLevels[d] = {0x01, 0x40};
  const Stream chain = korviz::test::MakeStream({0, 0, 0, 1}, chainLevels);
  const Stream copy = chain;
  for (const Stream* second : {&chain, &copy}) {
    std::int64_t failures = 0;
    EXPECT_TRUE(SurvivesEachAllocationFailure(
        [&] {
          return KORVizCheckClearance(chain.data(), 0, nullptr, second->data(), 0, nullptr, 0.01f);
        },
        AnswerIs(1), failures));
    EXPECT_EQ(failures, 1);
  }
}

} // namespace
