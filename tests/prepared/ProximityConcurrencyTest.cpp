// Threads sharing prepared trees in the proximity queries: eight threads run
// the sound clearance, the distance and the contacts (and path checks) on the
// same two trees at once and get the answers of a single thread. Run under ThreadSanitizer
// (label concurrency), a data race fails the run.
#include "OctreeTestSupport.h"

#include <KORVizPath.h>
#include <KORVizProximity.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

using Placement = std::array<float, 12>;

struct Answers {
  int sound;
  double distance;
  std::size_t contacts;
  friend bool operator==(const Answers&, const Answers&) = default;
};

TEST(ProximityConcurrency, SharedTreesGiveSingleThreadAnswers) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const std::vector<unsigned char> streamA =
      korviz::test::MakeStream({0, 0, 0, 1}, korviz::test::RandomLevels(rng, 4, 0.4, 0.05, 600));
  const std::vector<unsigned char> streamB =
      korviz::test::MakeStream({0.3f, 0, 0, 1}, korviz::test::RandomLevels(rng, 3, 0.4, 0.05, 600));
  const KORVizPreparedTree a(streamA.data());
  const KORVizPreparedTree b(streamB.data());

  std::vector<Placement> poses;
  for (int i = 0; i < 24; ++i) {
    const korviz::test::Matrix m = korviz::test::RigidMatrix(
        u(rng), u(rng), u(rng), u(rng), {2.0f * u(rng), 2.0f * u(rng), 2.0f * u(rng)});
    poses.push_back({m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10], m[12], m[13], m[14]});
  }
  auto answer = [&](const Placement& p) {
    KORVizClearanceRequest listing;
    listing.clearance = 0.1;
    listing.listContacts = 1;
    listing.maxContacts = 1000;
    const std::size_t contacts = a.SoundClearance(nullptr, b, p.data(), listing).contacts.size();
    KORVizClearanceRequest sound;
    sound.clearance = 0.05;
    return Answers{a.SoundClearance(nullptr, b, p.data(), sound).within,
                   b.Distance(p.data(), a, nullptr, KORVizDistanceRequest()).distance, contacts};
  };
  std::vector<Answers> expected;
  for (const Placement& p : poses)
    expected.push_back(answer(p));

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < poses.size(); ++k) {
        const std::size_t i = (k + 3 * static_cast<std::size_t>(t)) % poses.size();
        if (!(answer(poses[i]) == expected[i]))
          ++mismatches;
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

struct PathAnswer {
  int status;
  double time, least;
  std::size_t steps, contacts;
  friend bool operator==(const PathAnswer&, const PathAnswer&) = default;
};

TEST(ProximityConcurrency, PathChecksOnSharedTreesGiveSingleThreadAnswers) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Solid trees, so that the paths through B's cube meet it and the paths
  // kept beyond x = 4 do not.
  const korviz::test::MaskLevels solid = {{0xFF}, std::vector<unsigned char>(8, 0xFF)};
  const std::vector<unsigned char> streamA = korviz::test::MakeStream({0, 0, 0, 0.5f}, solid);
  const std::vector<unsigned char> streamB = korviz::test::MakeStream({0, 0, 0, 1}, solid);
  const KORVizPreparedTree a(streamA.data());
  const KORVizPreparedTree b(streamB.data());
  // Twelve paths of three keyframes, turning at random: six through B's
  // cube, six beyond it.
  std::vector<std::vector<float>> paths;
  for (int i = 0; i < 12; ++i) {
    std::vector<float> keys;
    const float shift = i % 2 ? 6.0f : 0.0f;
    for (int k = 0; k < 3; ++k) {
      const korviz::test::Matrix m = korviz::test::RigidMatrix(u(rng), u(rng), u(rng), u(rng),
                                                               {shift + u(rng), u(rng), u(rng)});
      keys.insert(keys.end(),
                  {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10], m[12], m[13], m[14]});
    }
    paths.push_back(keys);
  }
  auto answer = [&](const std::vector<float>& keys) {
    KORVizPathRequest q;
    q.clearance = 0.05;
    q.tolerance = 0.01;
    const KORVizPathResult r = a.CheckPath(keys.data(), 3, b, nullptr, q);
    return PathAnswer{r.status, double(r.time.keyframe) + r.time.fraction, r.leastDistance, r.steps,
                      r.contacts.size()};
  };
  std::vector<PathAnswer> expected;
  int clear = 0;
  for (const std::vector<float>& keys : paths) {
    expected.push_back(answer(keys));
    clear += expected.back().status == KORVizPathClear;
  }
  // Both answers among the paths, so that both kinds of work run at once.
  EXPECT_EQ(clear, 6);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < paths.size(); ++k) {
        const std::size_t i = (k + 5 * static_cast<std::size_t>(t)) % paths.size();
        if (!(answer(paths[i]) == expected[i]))
          ++mismatches;
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
