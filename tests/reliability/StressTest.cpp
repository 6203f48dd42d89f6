// Many threads calling the entry points at once over the same input buffers
// get exactly the answers of one thread calling them in turn.
//
// The calls share the streams and placements (read only, never copied) and
// nothing else: each builds and releases its own octrees, matrices and
// iterators. Threads start together, so the first uses of the queries'
// one-time constants meet too. The mix is random: the seed is printed and
// KORVIZ_TEST_SEED replays one.
#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>
#include <VoxelTreeBuilder.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Stream = std::vector<unsigned char>;

std::uint64_t TestSeed() {
  std::uint64_t seed = std::random_device{}();
  if (const char* text = std::getenv("KORVIZ_TEST_SEED"))
    seed = std::strtoull(text, nullptr, 0);
  std::cout << "KORVIZ_TEST_SEED=" << seed << std::endl;
  return seed;
}

// One call of the mix and what it answered.
struct Task {
  enum Kind { Clearance, Truncation, Extents, Box } kind;
  int first, second;   // streams
  int placement;       // index into the placements, -1 for none
  float clearance;     // tolerance of the clearance check and the box query
  unsigned int budget; // truncation
};

struct Answer {
  int truth = -1;                // clearance check, box query
  Stream bytes;                  // truncation: the returned stream
  std::uint32_t extents[4] = {}; // bit patterns of ComputeExtents' four values
  friend bool operator==(const Answer&, const Answer&) = default;
};

struct Inputs {
  std::vector<Stream> streams;
  std::vector<std::vector<float>> placements;
};

Answer RunTask(const Inputs& in, const Task& t) {
  Answer a;
  const unsigned char* s1 = in.streams[t.first].data();
  const unsigned char* s2 = in.streams[t.second].data();
  const float* p = t.placement < 0 ? nullptr : in.placements[t.placement].data();
  switch (t.kind) {
  case Task::Clearance:
    a.truth = KORVizCheckClearance(s1, 0, p, s2, 0, nullptr, t.clearance);
    break;
  case Task::Truncation: {
    unsigned int size = 0;
    unsigned char* result = KORVizTruncateVoxelTreeBySize(s1, 0, &size, t.budget);
    a.bytes.assign(result, result + size);
    ::operator delete(result);
    break;
  }
  case Task::Extents:
  case Task::Box: {
    // Octrees read without copying borrow the shared buffer: each thread
    // has its own octree and iterators over the same bytes.
    KORVizOctree octree(s1, 0);
    float matrix[16] = {};
    if (p) {
      for (int column = 0; column < 4; ++column)
        std::memcpy(matrix + 4 * column, p + 3 * column, 3 * sizeof(float));
      matrix[15] = 1.0f;
    }
    KORVizOctreeIterator root(octree, p ? matrix : nullptr);
    if (t.kind == Task::Extents) {
      float e[4] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                    std::numeric_limits<float>::max(), 0.0f};
      root.ComputeExtents(e[0], e[1], e[2], e[3]);
      for (int i = 0; i < 4; ++i)
        a.extents[i] = std::bit_cast<std::uint32_t>(e[i]);
    } else {
      float boxMin[3] = {-0.2f, -0.1f, 0.0f};
      float boxMax[3] = {0.1f, 0.3f, 0.25f};
      a.truth = root.Intersect(boxMin, boxMax, t.clearance);
    }
    break;
  }
  }
  return a;
}

Inputs MakeInputs(std::uint64_t seed) {
  Inputs in;
  namespace b = korviz::build;
  const double origin[3] = {0.0, 0.0, 0.0};
  const double offCenter[3] = {0.3, -0.2, 0.1};
  in.streams.push_back(
      b::BuildFromOccupancy({{0, 0, 0}, 1.0f}, 5, b::Sphere(origin, 0.6, b::Fill::Surface)));
  in.streams.push_back(
      b::BuildFromOccupancy({{0.9f, 0, 0}, 1.0f}, 4, b::Sphere(offCenter, 0.5, b::Fill::Solid)));
  in.streams.push_back(b::BuildFromOccupancy({{0, 0, 0.4f}, 1.0f}, 5,
                                             b::Torus(origin, 0.6, 0.15, b::Fill::Surface)));
  in.streams.push_back(b::BuildFromOccupancy({{0.2f, 0.2f, -1.2f}, 1.0f}, 5,
                                             b::HeightField(5, seed, b::Fill::Surface)));
  in.streams.push_back(b::BuildFromCells({{0, 0, 0}, 0.5f}, 0, {})); // the bare root cube
  in.placements = {
      {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},            // identity
      {1, 0, 0, 0, 1, 0, 0, 0, 1, 1.1f, 0.2f, -0.3f},  // translation
      {0, 1, 0, -1, 0, 0, 0, 0, 1, 0.05f, 0.0f, 0.0f}, // a quarter turn about z, moved
      {0.36f, 0.48f, -0.8f, -0.8f, 0.6f, 0, 0.48f, 0.64f, 0.6f, -0.4f, 0.9f, 0.2f},
  };
  return in;
}

std::vector<Task> MakeTasks(const Inputs& in, std::mt19937_64& rng) {
  const float clearances[] = {0.0f,  0.01f, 0.2f,
                              -0.5f, 3.0f,  std::numeric_limits<float>::quiet_NaN()};
  const int nbStreams = static_cast<int>(in.streams.size());
  const int nbPlacements = static_cast<int>(in.placements.size());
  std::vector<Task> tasks;
  for (int i = 0; i < 64; ++i) {
    Task t{};
    t.kind = static_cast<Task::Kind>(rng() % 4);
    t.first = static_cast<int>(rng() % nbStreams);
    t.second = static_cast<int>(rng() % nbStreams);
    t.placement = static_cast<int>(rng() % (nbPlacements + 1)) - 1;
    t.clearance = clearances[rng() % std::size(clearances)];
    const unsigned int size = static_cast<unsigned int>(in.streams[t.first].size());
    t.budget = static_cast<unsigned int>(rng() % (size + 2));
    tasks.push_back(t);
  }
  return tasks;
}

TEST(Stress, ConcurrentEntryPointCallsGiveTheSingleThreadAnswers) {
  const std::uint64_t seed = TestSeed();
  std::mt19937_64 rng(seed);
  const Inputs in = MakeInputs(seed);
  const std::vector<Task> tasks = MakeTasks(in, rng);
  const Inputs pristine = in;

  const int nbThreads = 8;
  const int callsPerThread = 400;
  // Each thread's sequence of task indices, drawn up front so that a seed
  // replays the same mix.
  std::vector<std::vector<int>> order(nbThreads);
  for (auto& sequence : order) {
    // Every thread starts with the one-time constants' first users.
    sequence.push_back(0);
    for (int i = 1; i < callsPerThread; ++i)
      sequence.push_back(static_cast<int>(rng() % tasks.size()));
  }
  for (auto& sequence : order)
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (tasks[i].kind == Task::Extents || tasks[i].kind == Task::Box) {
        sequence[0] = static_cast<int>(i);
        break;
      }

  std::vector<std::vector<Answer>> answers(nbThreads);
  std::barrier start(nbThreads);
  std::vector<std::thread> threads;
  for (int id = 0; id < nbThreads; ++id)
    threads.emplace_back([&, id] {
      answers[id].reserve(order[id].size());
      start.arrive_and_wait();
      for (int task : order[id])
        answers[id].push_back(RunTask(in, tasks[task]));
    });
  for (std::thread& thread : threads)
    thread.join();

  // The reference: every task once, on this thread, after the others.
  std::vector<Answer> reference;
  for (const Task& t : tasks)
    reference.push_back(RunTask(in, t));

  int mismatches = 0;
  for (int id = 0; id < nbThreads; ++id)
    for (std::size_t i = 0; i < order[id].size(); ++i) {
      const int task = order[id][i];
      if (answers[id][i] == reference[task])
        continue;
      if (++mismatches <= 10)
        ADD_FAILURE() << "thread " << id << ", call " << i << ": task " << task << " (kind "
                      << tasks[task].kind << ") answered differently from the single-thread run";
    }
  EXPECT_EQ(mismatches, 0);

  // The shared inputs are unchanged, and the mix covered every kind of call
  // with both answers of the clearance check.
  EXPECT_EQ(in.streams, pristine.streams);
  EXPECT_EQ(in.placements, pristine.placements);
  int seen[4] = {};
  int clearanceAnswers[2] = {};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    ++seen[tasks[i].kind];
    if (tasks[i].kind == Task::Clearance)
      ++clearanceAnswers[reference[i].truth];
  }
  for (int kind = 0; kind < 4; ++kind)
    EXPECT_GT(seen[kind], 0) << "kind " << kind;
  EXPECT_GT(clearanceAnswers[0], 0);
  EXPECT_GT(clearanceAnswers[1], 0);
}

} // namespace
