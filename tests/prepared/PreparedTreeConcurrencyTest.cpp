// Threads sharing prepared trees: one tree queried from eight threads at
// once, as either side of the tree query, alone (box, plane, extents) and in
// arrays of poses, gets the answers of a single thread. Run under
// ThreadSanitizer (label concurrency), a data race fails the run.
#include "OctreeTestSupport.h"

#include <KORVizPreparedTree.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using Placement = std::array<float, 12>;

TEST(PreparedTreeConcurrency, SharedTreesGiveSingleThreadAnswers) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const std::vector<unsigned char> streamA =
      korviz::test::MakeStream({0, 0, 0, 1}, korviz::test::RandomLevels(rng, 6, 0.4, 0.05, 4000));
  const std::vector<unsigned char> streamB = korviz::test::MakeStream(
      {0.3f, 0, 0, 1}, korviz::test::RandomLevels(rng, 5, 0.35, 0.05, 4000));
  const KORVizPreparedTree a(streamA.data());
  const KORVizPreparedTree b(streamB.data());

  const std::size_t kPoses = 64;
  std::vector<float> posesA(12 * kPoses), posesB(12 * kPoses);
  for (std::size_t i = 0; i < kPoses; ++i) {
    const korviz::test::Matrix m = korviz::test::RigidMatrix(
        u(rng), u(rng), u(rng), u(rng), {1.5f * u(rng), 1.5f * u(rng), 1.5f * u(rng)});
    for (int column = 0; column < 4; ++column)
      for (int row = 0; row < 3; ++row) {
        posesA[12 * i + 3 * column + row] = m[4 * column + row];
        posesB[12 * i + 3 * column + row] = (column == row ? 1.0f : 0.0f);
      }
  }
  const float box[2][3] = {{-0.2f, -0.2f, -0.2f}, {0.1f, 0.3f, 0.2f}};
  const float plane[4] = {0.3f, -0.5f, 0.8f, 0.1f};

  // What one thread gets: per pose, the tree query both ways, box, plane and
  // the four extents values.
  struct Answers {
    std::vector<unsigned char> many;
    std::vector<int> single;
    std::vector<float> extents;
    bool operator==(const Answers&) const = default;
  };
  auto answer = [&] {
    Answers out;
    out.many.resize(kPoses);
    a.CheckClearanceMany(posesA.data(), b, posesB.data(), kPoses, 0.01f, out.many.data());
    for (std::size_t i = 0; i < kPoses; ++i) {
      const float* p = &posesA[12 * i];
      out.single.push_back(b.CheckClearance(nullptr, a, p, 0.0f));
      out.single.push_back(a.CheckClearance(p, a, nullptr, 0.02f));
      out.single.push_back(a.IntersectBox(p, box[0], box[1], 0.0f));
      out.single.push_back(a.IntersectPlane(p, plane, 0.0f));
      if (i % 8 == 0) {
        float e[4] = {1e30f, 1e30f, 1e30f, 0.0f};
        a.ComputeExtents(p, e[0], e[1], e[2], e[3]);
        out.extents.insert(out.extents.end(), e, e + 4);
      }
    }
    return out;
  };
  const Answers expected = answer();
  int ones = 0;
  for (int v : expected.single)
    ones += v;
  ASSERT_GT(ones, 10);
  ASSERT_LT(ones, static_cast<int>(expected.single.size()) - 10);

  const int kThreads = 8, kRounds = 6;
  std::atomic<int> mismatches{0}, done{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!go.load())
        std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        if (!(answer() == expected))
          ++mismatches;
        ++done;
      }
    });
  go = true;
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(done.load(), kThreads * kRounds);
}

} // namespace
