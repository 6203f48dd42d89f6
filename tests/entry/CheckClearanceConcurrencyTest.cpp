// Several threads calling KORVizCheckClearance on the same stream and
// placement buffers at once get the answers of a single thread. Run under
// ThreadSanitizer (label concurrency), a data race fails the run.
#include "OctreeTestSupport.h"

#include <KORVisOctreeTools.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

using Stream = std::vector<unsigned char>;
using Placement = std::array<float, 12>;

struct Call {
  std::size_t a, b;
  bool placeA, placeB;
  float clearance;
};

TEST(CheckClearanceConcurrency, ThreadsOnSharedBuffersGetSingleThreadAnswers) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<Stream> streams;
  std::vector<Placement> placements;
  std::vector<Call> calls;
  std::vector<int> expected;
  auto run = [&](const Call& c) {
    return KORVizCheckClearance(streams[c.a].data(), 0, c.placeA ? placements[c.a].data() : nullptr,
                                streams[c.b].data(), 0, c.placeB ? placements[c.b].data() : nullptr,
                                c.clearance);
  };
  // A scene whose calls answer both ways; drawn again, from the same
  // generator, in the rare case they do not.
  for (int ones = 0; ones < 8 || ones > static_cast<int>(calls.size()) - 8;) {
    streams.clear();
    placements.clear();
    calls.clear();
    expected.clear();
    for (int i = 0; i < 8; ++i) {
      const korviz::test::MaskLevels levels =
          korviz::test::RandomLevels(rng, 3 + i % 4, 0.35, 0.05, 3000);
      streams.push_back(korviz::test::MakeStream({u(rng), u(rng), u(rng), 1.0f}, levels));
      const korviz::test::Matrix m =
          korviz::test::RigidMatrix(u(rng), u(rng), u(rng), u(rng), {u(rng), u(rng), u(rng)});
      Placement p;
      for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 3; ++row)
          p[3 * column + row] = m[4 * column + row];
      placements.push_back(p);
    }
    for (std::size_t a = 0; a < streams.size(); ++a)
      for (std::size_t b = 0; b < streams.size(); ++b)
        calls.push_back({a, b, (a + b) % 2 == 0, (a * b) % 3 != 0, 0.05f * float((a + 3 * b) % 7)});
    ones = 0;
    for (const Call& c : calls) {
      expected.push_back(run(c));
      ones += expected.back();
    }
  }

  const int kThreads = 8, kRounds = 40;
  std::atomic<int> mismatches{0}, done{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load())
        std::this_thread::yield();
      // Each thread walks the calls from its own starting point, so that
      // different calls on the same buffers overlap.
      for (int round = 0; round < kRounds; ++round)
        for (std::size_t k = 0; k < calls.size(); ++k) {
          const std::size_t i = (k + static_cast<std::size_t>(t) * 7) % calls.size();
          if (run(calls[i]) != expected[i])
            ++mismatches;
          ++done;
        }
    });
  }
  go = true;
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(done.load(), kThreads * kRounds * static_cast<int>(calls.size()));
}

} // namespace
