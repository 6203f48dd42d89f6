// The benchmark table: each figure registers this library's side and its
// peer's (or physical limit's) side next to each other, over the same inputs.
// Names are figure/content/depth/case/side; bench/report.py pairs the sides
// and writes the ratios. Prepared trees (prepared/, prepare/, pplane/, pbox/)
// are measured where the library builds KORVisOctreeTools::Prepared, the
// proximity queries (clearanceC/.../sound, distance/, tight/) where it also
// has KORVizProximity.h; without them the rest still builds and runs.
//
// Environment: KORVIZ_BENCH_SWEEP (default 100; a fifth of it at depth 10)
// random poses per depth for the answer comparison with FCL;
// KORVIZ_BENCH_SEED its seed (default 1); KORVIZ_BENCH_SMOKE=1 leaves out
// the peer's slowest calls.
#include "AllocationCount.h"
#include "Scene.h"

#if KORVIZ_BENCH_HAS_RENDER
#include "Render.h"
#include "TreeWalk.h"
#endif

#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>
#include <KORVizPath.h>
#include <KORVizPreparedTree.h>
#include <KORVizProximity.h>

#include <benchmark/benchmark.h>
#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/plane.h>
#include <fcl/narrowphase/collision.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korviz::bench {
namespace {

// Reads an iterator's children list without expanding it.
class ExpansionProbe : public KORVizOctreeIterator {
public:
  using ChildrenField = KORVizPtrList<KORVizOctreeIterator>* KORVizOctreeIterator::*;
  static ChildrenField Children() { return &ExpansionProbe::children; }
};

std::uint64_t CountIterators(KORVizOctreeIterator& node) {
  std::uint64_t count = 1;
  if (KORVizPtrList<KORVizOctreeIterator>* children = node.*ExpansionProbe::Children())
    for (int i = 0; i < children->Size(); ++i)
      count += CountIterators(*children->Get(i));
  return count;
}

// The clearance check's own steps, with the iterators counted before they go.
std::uint64_t IteratorsPerCheck(const unsigned char* streamA, const unsigned char* streamB,
                                const float* placement, float clearance, int* answer) {
  KORVizOctree octreeA(streamA, 0), octreeB(streamB, 0);
  float matrix[16] = {};
  for (int column = 0; column < 4; ++column)
    std::memcpy(matrix + 4 * column, placement + 3 * column, 3 * sizeof(float));
  matrix[15] = 1.0f;
  KORVizOctreeIterator rootA(octreeA, nullptr), rootB(octreeB, matrix);
  *answer = rootA.Intersect(&rootB, clearance);
  return CountIterators(rootA) + CountIterators(rootB);
}

std::string Name(const std::string& figure, Shape shape, unsigned int depth,
                 const std::string& detail, const std::string& side) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "d" + string.
  std::string name = figure;
  name += '/';
  name += ShapeName(shape);
  name += "/d";
  name += std::to_string(depth);
  name += '/';
  name += detail;
  name += '/';
  name += side;
  return name;
}

double LeafEdge(unsigned int depth) {
  return std::ldexp(1.0, 1 - static_cast<int>(depth));
}

const PoseClass kPoses[] = {PoseClass::Far, PoseClass::NearMiss, PoseClass::Touching,
                            PoseClass::Overlapping};

// Figure 1 and issue 3's table: clearance 0 from stream bytes to the answer.
void RegisterClearance(Shape shape, unsigned int depth) {
  for (PoseClass pose : kPoses) {
    const std::string detail = PoseName(pose);
    const std::string prefix = std::string("clearance0/") + ShapeName(shape) + "/d" +
                               std::to_string(depth) + "/" + detail + "/";
    benchmark::RegisterBenchmark((prefix + "korviz").c_str(), [=](benchmark::State& state) {
      const Content& c = GetContent(shape, depth);
      const PosedPair& p = GetPose(shape, depth, pose);
      // One call outside the timing, so that the first timed one finds the
      // allocator as every later one does.
      int answer = KORVizCheckClearance(c.streamA.data(), 0, nullptr, c.streamB.data(), 0,
                                        p.placement.floats, 0.0f);
      const std::uint64_t before = ThreadAllocations();
      for (auto _ : state) {
        answer = KORVizCheckClearance(c.streamA.data(), 0, nullptr, c.streamB.data(), 0,
                                      p.placement.floats, 0.0f);
        benchmark::DoNotOptimize(answer);
      }
      const double calls = static_cast<double>(state.iterations());
      state.counters["allocs"] = static_cast<double>(ThreadAllocations() - before) / calls;
      int probed = 0;
      state.counters["iterators"] = static_cast<double>(
          IteratorsPerCheck(c.streamA.data(), c.streamB.data(), p.placement.floats, 0.0f, &probed));
      state.counters["answer"] = answer;
      state.counters["masks"] =
          static_cast<double>(korviz::build::CountMasks(c.streamA.data()) * 2);
      state.counters["offset"] = p.offset;
      if (probed != answer)
        state.SkipWithError("the probe's answer differs from the entry point's");
    });
    benchmark::RegisterBenchmark((prefix + "fcl").c_str(), [=](benchmark::State& state) {
      const PosedPair& p = GetPose(shape, depth, pose);
      bool answer = false;
      for (auto _ : state) {
        answer = FclCollide(*p.a, *p.b);
        benchmark::DoNotOptimize(answer);
      }
      state.counters["answer"] = answer ? 1 : 0;
    });
    benchmark::RegisterBenchmark((prefix + "popcount").c_str(), [=](benchmark::State& state) {
      const Content& c = GetContent(shape, depth);
      for (auto _ : state) {
        std::uint64_t bits = PopcountPass(c.streamA.data()) + PopcountPass(c.streamB.data());
        benchmark::DoNotOptimize(bits);
      }
    });
  }
}

// The limit of a call from bytes on a deep tree: one popcount pass over the
// levels of both streams that have a next level (what a rank directory has to
// count), next to the call itself (figure 1).
void RegisterLimit(Shape shape, unsigned int depth) {
  benchmark::RegisterBenchmark(Name("limit", shape, depth, "inner", "popcount").c_str(),
                               [=](benchmark::State& state) {
                                 const Content& c = GetContent(shape, depth);
                                 for (auto _ : state) {
                                   std::uint64_t bits = PopcountInnerPass(c.streamA.data()) +
                                                        PopcountInnerPass(c.streamB.data());
                                   benchmark::DoNotOptimize(bits);
                                 }
                               });
}

// Both trees of a content prepared once (outside every timing) and kept: the
// first over streamA, the second over streamB, as the entry point reads them.
struct PreparedPair {
  KORVizPreparedTree a, b;
  explicit PreparedPair(const Content& c) : a(c.streamA.data()), b(c.streamB.data()) {}

  // The sound clearance answer (exact cells) of b at `placement` against a
  // in place.
  int SoundWithin(const float* placement, double clearance) const {
    KORVizClearanceRequest request;
    request.clearance = clearance;
    return a.SoundClearance(nullptr, b, placement, request).within;
  }
  KORVizDistanceResult Distance(const float* placement, double tolerance) const {
    KORVizDistanceRequest request;
    request.tolerance = tolerance;
    return a.Distance(nullptr, b, placement, request);
  }
};

const PreparedPair& GetPrepared(Shape shape, unsigned int depth) {
  static std::mutex mutex;
  static std::map<std::pair<Shape, unsigned int>, std::unique_ptr<PreparedPair>> cache;
  const Content& c = GetContent(shape, depth);
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<PreparedPair>& slot = cache[{shape, depth}];
  if (!slot)
    slot = std::make_unique<PreparedPair>(c);
  return *slot;
}

// Poses per call of CheckClearanceMany.
constexpr std::size_t kBatch = 64;

// Prepared trees, directory built once, many poses: a call per pose and a
// batch of poses per call, against fcl::collide (figure 1's FCL side), and
// building the directories of both trees.
void RegisterPrepared(Shape shape, unsigned int depth) {
  for (PoseClass pose : kPoses) {
    benchmark::RegisterBenchmark(
        Name("prepared", shape, depth, PoseName(pose), "korviz").c_str(),
        [=](benchmark::State& state) {
          const Content& c = GetContent(shape, depth);
          const PosedPair& p = GetPose(shape, depth, pose);
          const PreparedPair& prepared = GetPrepared(shape, depth);
          const int expected = KORVizCheckClearance(c.streamA.data(), 0, nullptr, c.streamB.data(),
                                                    0, p.placement.floats, 0.0f);
          int answer = 0;
          const std::uint64_t before = ThreadAllocations();
          for (auto _ : state) {
            answer = prepared.a.CheckClearance(nullptr, prepared.b, p.placement.floats, 0.0f);
            benchmark::DoNotOptimize(answer);
          }
          state.counters["allocs"] = static_cast<double>(ThreadAllocations() - before) /
                                     static_cast<double>(state.iterations());
          state.counters["answer"] = answer;
          if (answer != expected)
            state.SkipWithError("the prepared trees' answer differs from the entry point's");
        });
    benchmark::RegisterBenchmark(
        Name("prepared", shape, depth, PoseName(pose), "many").c_str(),
        [=](benchmark::State& state) {
          const PosedPair& p = GetPose(shape, depth, pose);
          const PreparedPair& prepared = GetPrepared(shape, depth);
          std::vector<float> placements(12 * kBatch);
          for (std::size_t i = 0; i < kBatch; ++i)
            std::memcpy(placements.data() + 12 * i, p.placement.floats, sizeof p.placement.floats);
          std::vector<unsigned char> answers(kBatch);
          for (auto _ : state) {
            prepared.a.CheckClearanceMany(nullptr, prepared.b, placements.data(), kBatch, 0.0f,
                                          answers.data());
            benchmark::DoNotOptimize(answers.data());
          }
          state.counters["batch"] = static_cast<double>(kBatch);
          state.counters["answer"] = answers[0];
          state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
        });
  }
  benchmark::RegisterBenchmark(Name("prepare", shape, depth, "both", "korviz").c_str(),
                               [=](benchmark::State& state) {
                                 const Content& c = GetContent(shape, depth);
                                 for (auto _ : state) {
                                   KORVizPreparedTree a(c.streamA.data()), b(c.streamB.data());
                                   benchmark::DoNotOptimize(a.GetNbLevels() + b.GetNbLevels());
                                 }
                               });
}

// Batches of poses that lie close together and that do not: 64 poses of the
// second tree along a path at one-cell steps (straight along the pose
// direction, from 32 cell edges beyond the first contact to 31 inside it, the
// fixed rotation), and 64 random rigid poses near contact (each its own
// rotation, offset within 3 cell edges of the fixed rotation's first
// contact). Each is checked by one CheckClearanceMany call ("many") and by 64
// CheckClearance calls ("single"); time per batch, so the ratio is per pose.
std::vector<float> BatchPlacements(Shape shape, unsigned int depth, bool path) {
  const Content& c = GetContent(shape, depth);
  const PosedPair& touching = GetPose(shape, depth, PoseClass::Touching);
  const PosedPair& near = GetPose(shape, depth, PoseClass::NearMiss);
  const Eigen::Vector3d t0 = touching.placement.transform.translation();
  const Eigen::Vector3d direction =
      (near.placement.transform.translation() - t0) / (near.offset - touching.offset);
  const Eigen::Matrix3d rotation = touching.placement.transform.rotation();
  // The first contact is a quarter edge beyond the touching pose.
  const double contact = touching.offset + 0.25 * c.leafEdge;
  std::mt19937 rng(7u + depth);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> offset(-3.0, 3.0);
  std::vector<float> placements(12 * kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    Eigen::Matrix3d turn = rotation;
    double along = contact + (31.75 - static_cast<double>(i)) * c.leafEdge;
    if (!path) {
      turn = Eigen::Quaterniond(normal(rng), normal(rng), normal(rng), normal(rng))
                 .normalized()
                 .toRotationMatrix();
      along = contact + offset(rng) * c.leafEdge;
    }
    const Placement p = MakePlacement(turn, t0 + (along - touching.offset) * direction);
    std::memcpy(placements.data() + 12 * i, p.floats, sizeof p.floats);
  }
  return placements;
}

void RegisterBatch(Shape shape, unsigned int depth) {
  for (bool path : {true, false}) {
    const char* detail = path ? "path" : "random";
    benchmark::RegisterBenchmark(
        Name("batch", shape, depth, detail, "many").c_str(), [=](benchmark::State& state) {
          const PreparedPair& prepared = GetPrepared(shape, depth);
          const std::vector<float> placements = BatchPlacements(shape, depth, path);
          std::vector<unsigned char> answers(kBatch);
          for (auto _ : state) {
            prepared.a.CheckClearanceMany(nullptr, prepared.b, placements.data(), kBatch, 0.0f,
                                          answers.data());
            benchmark::DoNotOptimize(answers.data());
          }
          int ones = 0;
          for (std::size_t i = 0; i < kBatch; ++i) {
            ones += answers[i];
            if (answers[i] !=
                prepared.a.CheckClearance(nullptr, prepared.b, placements.data() + 12 * i, 0.0f))
              state.SkipWithError("a batch answer differs from the single call's");
          }
          state.counters["ones"] = ones;
        });
    benchmark::RegisterBenchmark(
        Name("batch", shape, depth, detail, "single").c_str(), [=](benchmark::State& state) {
          const PreparedPair& prepared = GetPrepared(shape, depth);
          const std::vector<float> placements = BatchPlacements(shape, depth, path);
          int ones = 0;
          for (auto _ : state) {
            ones = 0;
            for (std::size_t i = 0; i < kBatch; ++i)
              ones +=
                  prepared.a.CheckClearance(nullptr, prepared.b, placements.data() + 12 * i, 0.0f);
            benchmark::DoNotOptimize(ones);
          }
          state.counters["ones"] = ones;
        });
  }
}

// The plane, as figure 7 places it (n . p = offset, n = (0.3, -0.2, 1)
// normalised), and an axis-aligned cube of half size 0.1 along x, for the
// queries on a prepared tree.
struct FieldCase {
  const char* name;
  double offset; // plane: n . p = offset; box: the center's x
};

Eigen::Vector3d PlaneNormal() {
  return Eigen::Vector3d(0.3, -0.2, 1.0).normalized();
}

std::vector<FieldCase> PlaneCases(unsigned int depth) {
  // The outermost reach of the cells along n: the sphere's radius plus half a
  // cell's extent along n.
  const Eigen::Vector3d n = PlaneNormal();
  const double reach = 0.8 + 0.5 * LeafEdge(depth) * (std::abs(n.x()) + std::abs(n.y()) + n.z());
  return {{"cut", 0.1}, {"little", reach + 2.0 * LeafEdge(depth)}, {"lot", 3.0}};
}

constexpr double kBoxHalf = 0.1;

std::vector<FieldCase> BoxCases(Shape shape, unsigned int depth) {
  // Along x the cells reach at most one cell edge beyond the largest extent.
  const double extent = shape == Shape::SolidBox ? 0.6 : 0.8;
  return {{"inside", 0.0},
          {"cut", extent},
          {"little2", extent + 2.0 * LeafEdge(depth) + kBoxHalf},
          {"little", extent + 3.0 * LeafEdge(depth) + kBoxHalf},
          {"lot", 3.0}};
}

// fcl::collide of the content's FCL tree with the plane of case k (normal
// PlaneNormal() in single precision, at k.offset), as `family`/.../fcl: the
// peer's side of the plane figures on the iterator and on prepared trees.
void RegisterFclPlane(const char* family, Shape shape, unsigned int depth, const FieldCase& k) {
  const double offset = k.offset;
  benchmark::RegisterBenchmark(
      Name(family, shape, depth, k.name, "fcl").c_str(), [=](benchmark::State& state) {
        const Content& c = GetContent(shape, depth);
        const Eigen::Vector3d n = PlaneNormal();
        const Eigen::Vector3d normal(static_cast<float>(n.x()), static_cast<float>(n.y()),
                                     static_cast<float>(n.z()));
        auto plane = std::make_shared<fcl::Planed>(normal, static_cast<float>(offset));
        fcl::CollisionObjectd tree(c.fclTree, fcl::Transform3d::Identity());
        fcl::CollisionObjectd wall(plane, fcl::Transform3d::Identity());
        bool answer = false;
        for (auto _ : state) {
          answer = FclCollide(tree, wall);
          benchmark::DoNotOptimize(answer);
        }
        state.counters["answer"] = answer ? 1 : 0;
      });
}

// Plane and box queries on a prepared tree against fcl::collide with an
// fcl::Plane and an fcl::Box.
void RegisterPreparedFields(Shape shape, unsigned int depth) {
  for (const FieldCase& k : PlaneCases(depth)) {
    const double offset = k.offset;
    benchmark::RegisterBenchmark(
        Name("pplane", shape, depth, k.name, "korviz").c_str(), [=](benchmark::State& state) {
          const PreparedPair& prepared = GetPrepared(shape, depth);
          const Eigen::Vector3d n = PlaneNormal();
          const float plane[4] = {static_cast<float>(n.x()), static_cast<float>(n.y()),
                                  static_cast<float>(n.z()), static_cast<float>(-offset)};
          int answer = 0;
          const std::uint64_t before = ThreadAllocations();
          for (auto _ : state) {
            answer = prepared.a.IntersectPlane(nullptr, plane, 0.0f);
            benchmark::DoNotOptimize(answer);
          }
          state.counters["allocs"] = static_cast<double>(ThreadAllocations() - before) /
                                     static_cast<double>(state.iterations());
          state.counters["answer"] = answer;
        });
    RegisterFclPlane("pplane", shape, depth, k);
  }
  for (const FieldCase& k : BoxCases(shape, depth)) {
    const float center = static_cast<float>(k.offset);
    const float half = static_cast<float>(kBoxHalf);
    benchmark::RegisterBenchmark(
        Name("pbox", shape, depth, k.name, "korviz").c_str(), [=](benchmark::State& state) {
          const PreparedPair& prepared = GetPrepared(shape, depth);
          const float boxMin[3] = {center - half, -half, -half};
          const float boxMax[3] = {center + half, half, half};
          int answer = 0;
          const std::uint64_t before = ThreadAllocations();
          for (auto _ : state) {
            answer = prepared.a.IntersectBox(nullptr, boxMin, boxMax, 0.0f);
            benchmark::DoNotOptimize(answer);
          }
          state.counters["allocs"] = static_cast<double>(ThreadAllocations() - before) /
                                     static_cast<double>(state.iterations());
          state.counters["answer"] = answer;
        });
    benchmark::RegisterBenchmark(
        Name("pbox", shape, depth, k.name, "fcl").c_str(), [=](benchmark::State& state) {
          const Content& c = GetContent(shape, depth);
          // The same single-precision corners as this library's side.
          const double low = static_cast<double>(center - half);
          const double high = static_cast<double>(center + half);
          const double side = static_cast<double>(half) * 2.0;
          auto box = std::make_shared<fcl::Boxd>(high - low, side, side);
          fcl::Transform3d where = fcl::Transform3d::Identity();
          where.translation() = Eigen::Vector3d(0.5 * (low + high), 0.0, 0.0);
          fcl::CollisionObjectd tree(c.fclTree, fcl::Transform3d::Identity());
          fcl::CollisionObjectd other(box, where);
          bool answer = false;
          for (auto _ : state) {
            answer = FclCollide(tree, other);
            benchmark::DoNotOptimize(answer);
          }
          state.counters["answer"] = answer ? 1 : 0;
        });
  }
}

// Distance tolerance of the distance benchmarks, in cell edges.
constexpr double kDistanceTolerance = 0.01;

// Sound clearance at c = 2 cell edges (next to figure 2's fcl::distance),
// distance (same), and the cost of tightness: sound and tight clearance at
// c = 0 next to the sphere test on the same prepared trees.
void RegisterProximity(Shape shape, unsigned int depth, bool againstDistance) {
  for (PoseClass pose : kPoses) {
    if (againstDistance) {
      benchmark::RegisterBenchmark(
          Name("clearanceC", shape, depth, PoseName(pose), "sound").c_str(),
          [=](benchmark::State& state) {
            const Content& c = GetContent(shape, depth);
            const PosedPair& p = GetPose(shape, depth, pose);
            const PreparedPair& prepared = GetPrepared(shape, depth);
            const double clearance = static_cast<float>(2.0 * c.leafEdge);
            int answer = prepared.SoundWithin(p.placement.floats, clearance);
            const std::uint64_t before = ThreadAllocations();
            for (auto _ : state) {
              answer = prepared.SoundWithin(p.placement.floats, clearance);
              benchmark::DoNotOptimize(answer);
            }
            state.counters["allocs"] = static_cast<double>(ThreadAllocations() - before) /
                                       static_cast<double>(state.iterations());
            state.counters["answer"] = answer;
          });
      benchmark::RegisterBenchmark(Name("distance", shape, depth, PoseName(pose), "korviz").c_str(),
                                   [=](benchmark::State& state) {
                                     const Content& c = GetContent(shape, depth);
                                     const PosedPair& p = GetPose(shape, depth, pose);
                                     const PreparedPair& prepared = GetPrepared(shape, depth);
                                     const double tolerance = kDistanceTolerance * c.leafEdge;
                                     KORVizDistanceResult result =
                                         prepared.Distance(p.placement.floats, tolerance);
                                     for (auto _ : state) {
                                       result = prepared.Distance(p.placement.floats, tolerance);
                                       benchmark::DoNotOptimize(result.distance);
                                     }
                                     state.counters["distance"] = result.distance;
                                     state.counters["tolerance"] = tolerance;
                                   });
    }
    benchmark::RegisterBenchmark(Name("tight", shape, depth, PoseName(pose), "sound").c_str(),
                                 [=](benchmark::State& state) {
                                   const PosedPair& p = GetPose(shape, depth, pose);
                                   const PreparedPair& prepared = GetPrepared(shape, depth);
                                   int answer = 0;
                                   for (auto _ : state) {
                                     answer = prepared.SoundWithin(p.placement.floats, 0.0);
                                     benchmark::DoNotOptimize(answer);
                                   }
                                   state.counters["answer"] = answer;
                                 });
  }
}

// The path check: the second tree moved straight from its Far pose to its
// Touching pose (a contact at the end) or to its NearMiss pose (clear all
// along), checked as one motion at clearance 0 and a tolerance of a tenth of
// a cell edge, against fcl::collide at poses one cell edge apart along the
// same line, up to its first collision (the coarsest sampling that cannot
// step over a one-cell wall met head on). samples: FCL's poses per path.
void RegisterPath(Shape shape, unsigned int depth) {
  for (PoseClass end : {PoseClass::Touching, PoseClass::NearMiss}) {
    const std::string prefix = std::string("path/") + ShapeName(shape) + "/d" +
                               std::to_string(depth) + "/" +
                               (end == PoseClass::Touching ? "to-touching" : "to-near-miss") + "/";
    benchmark::RegisterBenchmark((prefix + "korviz").c_str(), [=](benchmark::State& state) {
      const Content& c = GetContent(shape, depth);
      const PreparedPair& prepared = GetPrepared(shape, depth);
      float keys[24];
      std::memcpy(keys, GetPose(shape, depth, PoseClass::Far).placement.floats, sizeof(float) * 12);
      std::memcpy(keys + 12, GetPose(shape, depth, end).placement.floats, sizeof(float) * 12);
      KORVizPathRequest request;
      request.tolerance = 0.1 * c.leafEdge;
      request.leastDistance = 0;
      KORVizPathResult r = prepared.b.CheckPath(keys, 2, prepared.a, nullptr, request);
      for (auto _ : state) {
        r = prepared.b.CheckPath(keys, 2, prepared.a, nullptr, request);
        benchmark::DoNotOptimize(r.status);
      }
      state.counters["answer"] = r.status == KORVizPathClear ? 0 : 1;
      state.counters["steps"] = static_cast<double>(r.steps);
    });
    benchmark::RegisterBenchmark((prefix + "fcl").c_str(), [=](benchmark::State& state) {
      const Content& c = GetContent(shape, depth);
      const PosedPair& from = GetPose(shape, depth, PoseClass::Far);
      const PosedPair& to = GetPose(shape, depth, end);
      const Eigen::Vector3d t0 = from.placement.transform.translation();
      const Eigen::Vector3d t1 = to.placement.transform.translation();
      const int samples = static_cast<int>(std::ceil((t1 - t0).norm() / c.leafEdge)) + 1;
      fcl::CollisionObjectd a(c.fclTree, fcl::Transform3d::Identity());
      fcl::CollisionObjectd b(c.fclTree, from.placement.transform);
      int used = 0;
      bool hit = false;
      for (auto _ : state) {
        hit = false;
        for (used = 0; used < samples && !hit; ++used) {
          fcl::Transform3d pose = from.placement.transform;
          pose.translation() = t0 + (t1 - t0) * (double(used) / double(samples - 1));
          b.setTransform(pose);
          b.computeAABB();
          hit = FclCollide(a, b);
        }
        benchmark::DoNotOptimize(hit);
      }
      state.counters["answer"] = hit ? 1 : 0;
      state.counters["samples"] = used;
    });
  }
}

// Smoke runs (KORVIZ_BENCH_SMOKE=1, bench/run --smoke) leave out the peer's
// calls of several seconds each: they test nothing of this library.
bool smokeRun = false;

// Figure 2: clearance c > 0 against fcl::distance compared with c.
void RegisterClearanceDistance(Shape shape, unsigned int depth) {
  for (PoseClass pose : kPoses) {
    const std::string prefix = std::string("clearanceC/") + ShapeName(shape) + "/d" +
                               std::to_string(depth) + "/" + PoseName(pose) + "/";
    benchmark::RegisterBenchmark((prefix + "korviz").c_str(), [=](benchmark::State& state) {
      const Content& c = GetContent(shape, depth);
      const PosedPair& p = GetPose(shape, depth, pose);
      const float clearance = static_cast<float>(2.0 * c.leafEdge);
      int answer = 0;
      for (auto _ : state) {
        answer = KORVizCheckClearance(c.streamA.data(), 0, nullptr, c.streamB.data(), 0,
                                      p.placement.floats, clearance);
        benchmark::DoNotOptimize(answer);
      }
      state.counters["answer"] = answer;
    });
    if (smokeRun && depth >= 10)
      continue;
    benchmark::internal::Benchmark* distance = benchmark::RegisterBenchmark(
        (prefix + "fcl_distance").c_str(), [=](benchmark::State& state) {
          const Content& c = GetContent(shape, depth);
          const PosedPair& p = GetPose(shape, depth, pose);
          const double clearance = static_cast<float>(2.0 * c.leafEdge);
          double distance = 0.0;
          for (auto _ : state) {
            distance = FclDistance(*p.a, *p.b);
            benchmark::DoNotOptimize(distance);
          }
          state.counters["answer"] = distance < clearance ? 1 : 0;
          state.counters["distance"] = distance;
        });
    // fcl::distance takes up to seconds a call at depth 10 (ten at the far
    // pose): one timed call each, fewer repetitions.
    if (depth >= 10)
      distance->Iterations(1)->Repetitions(1);
    else if (depth >= 8)
      distance->Iterations(1)->Repetitions(3);
  }
}

// Answers over random poses around the first contact: how often the two
// libraries differ, and in which direction.
void RegisterAgreement(Shape shape, unsigned int depth, int poses, std::uint64_t seed) {
  const std::string name =
      std::string("agreement/") + ShapeName(shape) + "/d" + std::to_string(depth) + "/sweep/check";
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
    const Content& c = GetContent(shape, depth);
    const double contact = GetPose(shape, depth, PoseClass::Touching).offset + 0.25 * c.leafEdge;
    const float clearance = static_cast<float>(2.0 * c.leafEdge);
    std::mt19937_64 random(seed + depth);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> spread(-3.0, 3.0);
    // [0]: both 0, [1]: only this library 1, [2]: only FCL 1, [3]: both 1.
    double collide[4] = {}, within[4] = {};
    // The same for the sound and tight clearance on prepared trees.
    double tightCollide[4] = {}, tightWithin[4] = {};
    const PreparedPair& prepared = GetPrepared(shape, depth);
    fcl::CollisionObjectd a(c.fclTree, fcl::Transform3d::Identity());
    for (auto _ : state) {
      for (int i = 0; i < poses; ++i) {
        const Eigen::Quaterniond q(normal(random), normal(random), normal(random), normal(random));
        const Eigen::Vector3d direction(normal(random), normal(random), normal(random));
        const double offset = contact + spread(random) * c.leafEdge;
        const Placement placement =
            MakePlacement(q.normalized().toRotationMatrix(), offset * direction.normalized());
        fcl::CollisionObjectd b(c.fclTree, placement.transform);
        const int ours = KORVizCheckClearance(c.streamA.data(), 0, nullptr, c.streamB.data(), 0,
                                              placement.floats, 0.0f);
        const int theirs = FclCollide(a, b) ? 1 : 0;
        collide[ours + 2 * theirs] += 1;
        const int oursWithin = KORVizCheckClearance(c.streamA.data(), 0, nullptr, c.streamB.data(),
                                                    0, placement.floats, clearance);
        const int theirsWithin = FclDistance(a, b) < static_cast<double>(clearance) ? 1 : 0;
        within[oursWithin + 2 * theirsWithin] += 1;
        const int tight = prepared.SoundWithin(placement.floats, 0.0);
        tightCollide[tight + 2 * theirs] += 1;
        const int tightC = prepared.SoundWithin(placement.floats, static_cast<double>(clearance));
        tightWithin[tightC + 2 * theirsWithin] += 1;
      }
    }
    state.counters["poses"] = poses;
    state.counters["collide_same"] = collide[0] + collide[3];
    state.counters["collide_only_korviz"] = collide[1];
    state.counters["collide_only_fcl"] = collide[2];
    state.counters["within_same"] = within[0] + within[3];
    state.counters["within_only_korviz"] = within[1];
    state.counters["within_only_fcl"] = within[2];
    state.counters["tight_collide_only_korviz"] = tightCollide[1];
    state.counters["tight_collide_only_fcl"] = tightCollide[2];
    state.counters["tight_within_only_korviz"] = tightWithin[1];
    state.counters["tight_within_only_fcl"] = tightWithin[2];
    state.counters["seed"] = static_cast<double>(seed);
  })->Iterations(1);
}

// Figure 3: truncation to half the stream size against a memcpy of the
// result's size.
void RegisterTruncation(Shape shape, unsigned int depth) {
  benchmark::RegisterBenchmark(
      Name("truncate", shape, depth, "half", "korviz").c_str(), [=](benchmark::State& state) {
        const Content& c = GetContent(shape, depth);
        const unsigned int budget = static_cast<unsigned int>(c.streamA.size() / 2);
        unsigned int size = 0;
        for (auto _ : state) {
          unsigned char* out = KORVizTruncateVoxelTreeBySize(c.streamA.data(), 0, &size, budget);
          benchmark::DoNotOptimize(out);
          ::operator delete(out);
        }
        state.counters["bytes"] = size;
      });
  benchmark::RegisterBenchmark(
      Name("truncate", shape, depth, "half", "memcpy").c_str(), [=](benchmark::State& state) {
        const Content& c = GetContent(shape, depth);
        unsigned int size = 0;
        ::operator delete(KORVizTruncateVoxelTreeBySize(
            c.streamA.data(), 0, &size, static_cast<unsigned int>(c.streamA.size() / 2)));
        std::vector<unsigned char> out(size);
        for (auto _ : state) {
          std::memcpy(out.data(), c.streamA.data(), size);
          benchmark::ClobberMemory();
        }
        state.counters["bytes"] = size;
      });
}

// Figure 4: expanding a root iterator (which skips every child's subtree but
// the last) against one popcount pass over all the mask bytes.
void RegisterExpansion(Shape shape, unsigned int depth) {
  benchmark::RegisterBenchmark(
      Name("expand", shape, depth, "root", "korviz").c_str(), [=](benchmark::State& state) {
        const std::vector<unsigned char>& stream = GetStream(shape, depth);
        KORVizOctree octree(stream.data(), 0);
        for (auto _ : state) {
          KORVizOctreeIterator root(octree, nullptr);
          benchmark::DoNotOptimize(root.GetChildIterators());
        }
        state.counters["masks"] = static_cast<double>(korviz::build::CountMasks(stream.data()));
      });
  benchmark::RegisterBenchmark(Name("expand", shape, depth, "root", "popcount").c_str(),
                               [=](benchmark::State& state) {
                                 const std::vector<unsigned char>& stream = GetStream(shape, depth);
                                 for (auto _ : state) {
                                   std::uint64_t bits = PopcountPass(stream.data());
                                   benchmark::DoNotOptimize(bits);
                                 }
                               });
}

#if KORVIZ_BENCH_HAS_RENDER
// Figure 11: korviz render's ray caster on the full box (every cell of the
// root cube occupied) against one walk over its cells, the walk korviz info
// --extents makes (TreeWalk's ComputeExtents), both on the same prepared
// tree: 512 pixels square, from the corner and from above, on every core and
// on one thread.
const std::vector<unsigned char>& FullBox(unsigned int depth) {
  static std::map<unsigned int, std::vector<unsigned char>> made;
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::vector<unsigned char>& out = made[depth];
  if (out.empty()) {
    out = {'V', 'O', 'X', 0, 0, 0, 0};
    const float root[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    for (float f : root) {
      unsigned char b[4];
      std::memcpy(b, &f, 4);
      out.insert(out.end(), b, b + 4);
    }
    out.push_back(static_cast<unsigned char>(depth));
    std::uint64_t masks = 1;
    for (unsigned int d = 0; d < depth; ++d, masks *= 8) {
      for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<unsigned char>(masks >> (8 * k)));
      out.insert(out.end(), masks, 0xff);
    }
    out.push_back(0);
  }
  return out;
}

void RegisterRender(unsigned int depth) {
  const auto name = [depth](const char* detail, const char* side) {
    return "render/fullbox/d" + std::to_string(depth) + "/" + detail + "/" + side;
  };
  const struct {
    const char* detail;
    korviz::io::View view;
    unsigned int threads;
    const char* side;
  } cases[] = {{"iso", korviz::io::View::Iso, 0, "korviz"},
               {"iso", korviz::io::View::Iso, 1, "korviz1"},
               {"z", korviz::io::View::Z, 0, "korviz"},
               {"z", korviz::io::View::Z, 1, "korviz1"}};
  for (const auto& c : cases)
    benchmark::RegisterBenchmark(name(c.detail, c.side).c_str(), [=](benchmark::State& state) {
      const KORVizPreparedTree tree(FullBox(depth).data());
      std::vector<korviz::io::PictureTree> trees(1);
      trees[0].tree = &tree;
      korviz::io::PictureOptions options;
      options.view = c.view;
      options.size = 512;
      options.threads = c.threads;
      std::uint64_t drawn = 0;
      for (auto _ : state) {
        drawn = korviz::io::RenderPicture(trees, options).pixelsDrawn;
        benchmark::DoNotOptimize(drawn);
      }
      state.counters["pixels"] = static_cast<double>(drawn);
    })->Unit(benchmark::kMillisecond);
  // The walk once for both views: what it measures does not depend on them.
  for (const char* detail : {"iso", "z"})
    benchmark::RegisterBenchmark(name(detail, "walk").c_str(),
                                 [=](benchmark::State& state) {
                                   const KORVizPreparedTree tree(FullBox(depth).data());
                                   const korviz::io::TreeWalk walk(tree);
                                   for (auto _ : state) {
                                     const korviz::io::Extents e = korviz::io::ComputeExtents(walk);
                                     benchmark::DoNotOptimize(e.edge);
                                   }
                                   state.counters["cells"] = static_cast<double>(walk.LeafCount());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
}
#endif

// Figure 5: concurrent clearance checks, each thread on the same buffers.
void RegisterThreads(Shape shape, unsigned int depth, PoseClass pose) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts = {1, 2, 4, 8, cores};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  for (int threads : counts) {
    std::string side = "t";
    side += std::to_string(threads);
    const std::string name = Name("threads", shape, depth, PoseName(pose), side);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& state) {
                                   const Content& c = GetContent(shape, depth);
                                   const PosedPair& p = GetPose(shape, depth, pose);
                                   for (auto _ : state) {
                                     int answer = KORVizCheckClearance(c.streamA.data(), 0, nullptr,
                                                                       c.streamB.data(), 0,
                                                                       p.placement.floats, 0.0f);
                                     benchmark::DoNotOptimize(answer);
                                   }
                                   state.SetItemsProcessed(state.iterations());
                                 })
        ->Threads(threads)
        ->UseRealTime();
    // The machine's own scaling for work that allocates nothing and shares
    // only read-only bytes: what the same thread counts reach on this machine
    // as loaded at the time of the run.
    const std::string reference = Name("threads", shape, depth, "popcount", side);
    benchmark::RegisterBenchmark(reference.c_str(),
                                 [=](benchmark::State& state) {
                                   const Content& c = GetContent(shape, depth);
                                   for (auto _ : state) {
                                     std::uint64_t bits = PopcountPass(c.streamA.data());
                                     benchmark::DoNotOptimize(bits);
                                   }
                                   state.SetItemsProcessed(state.iterations());
                                 })
        ->Threads(threads)
        ->UseRealTime();
  }
}

// An istream over bytes in memory, without copying them.
class MemoryBuffer : public std::streambuf {
public:
  MemoryBuffer(const char* data, std::size_t size) {
    char* begin = const_cast<char*>(data);
    setg(begin, begin, begin + size);
  }
};

// Figure 6: stream bytes against OctoMap's binary stream, and bytes to a
// queryable tree (reading a stream here, readBinary there).
void RegisterStorage(Shape shape, unsigned int depth) {
  benchmark::RegisterBenchmark(Name("storage", shape, depth, "read", "korviz").c_str(),
                               [=](benchmark::State& state) {
                                 const Content& c = GetContent(shape, depth);
                                 for (auto _ : state) {
                                   KORVizOctree octree(c.streamA.data(), 0);
                                   KORVizOctreeIterator root(octree, nullptr);
                                   benchmark::DoNotOptimize(root.IsLeaf());
                                 }
                                 state.counters["bytes"] = static_cast<double>(c.streamA.size());
                               });
  benchmark::RegisterBenchmark(Name("storage", shape, depth, "read", "octomap").c_str(),
                               [=](benchmark::State& state) {
                                 const Content& c = GetContent(shape, depth);
                                 // writeBinary makes the tree maximum-likelihood and prunes it
                                 // first: do that on a copy, as OctoMap would store it.
                                 octomap::OcTree copy(*c.octomapTree);
                                 std::ostringstream out;
                                 copy.writeBinary(out);
                                 const std::string bytes = out.str();
                                 for (auto _ : state) {
                                   MemoryBuffer buffer(bytes.data(), bytes.size());
                                   std::istream in(&buffer);
                                   octomap::OcTree tree(c.leafEdge);
                                   if (!tree.readBinary(in))
                                     state.SkipWithError("readBinary failed");
                                   benchmark::DoNotOptimize(tree.getRoot());
                                 }
                                 state.counters["bytes"] = static_cast<double>(bytes.size());
                               });
}

// Figure 7: the plane query against FCL's collide with an fcl::Plane.
void RegisterPlane(Shape shape, unsigned int depth) {
  const Eigen::Vector3d n = PlaneNormal();
  for (const FieldCase& k : PlaneCases(depth)) {
    const double offset = k.offset;
    benchmark::RegisterBenchmark(
        Name("plane", shape, depth, k.name, "korviz").c_str(), [=](benchmark::State& state) {
          const Content& c = GetContent(shape, depth);
          float plane[4] = {static_cast<float>(n.x()), static_cast<float>(n.y()),
                            static_cast<float>(n.z()), static_cast<float>(-offset)};
          int answer = 0;
          for (auto _ : state) {
            KORVizOctree octree(c.streamA.data(), 0);
            KORVizOctreeIterator root(octree, nullptr);
            answer = root.Intersect(plane, 0.0f);
            benchmark::DoNotOptimize(answer);
          }
          state.counters["answer"] = answer;
        });
    RegisterFclPlane("plane", shape, depth, k);
  }
}

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text ? std::atoi(text) : fallback;
}

} // namespace
} // namespace korviz::bench

int main(int argc, char** argv) {
  using namespace korviz::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  const int sweep = EnvInt("KORVIZ_BENCH_SWEEP", 100);
  const std::uint64_t seed = static_cast<std::uint64_t>(EnvInt("KORVIZ_BENCH_SEED", 1));
  smokeRun = EnvInt("KORVIZ_BENCH_SMOKE", 0) != 0;
  std::fprintf(stderr, "KORVIZ_BENCH_SWEEP=%d KORVIZ_BENCH_SEED=%llu\n", sweep,
               static_cast<unsigned long long>(seed));

  for (unsigned int depth = 6; depth <= 10; ++depth)
    RegisterClearance(Shape::SphereShell, depth);
  for (unsigned int depth = 6; depth <= 8; ++depth)
    RegisterClearance(Shape::SolidBox, depth);
  for (unsigned int depth : {6u, 8u, 10u})
    RegisterClearance(Shape::SolidSphere, depth);
  RegisterLimit(Shape::SphereShell, 10);
  RegisterLimit(Shape::SolidSphere, 10);
  for (unsigned int depth = 6; depth <= 10; ++depth)
    RegisterPrepared(Shape::SphereShell, depth);
  for (unsigned int depth = 6; depth <= 8; ++depth)
    RegisterPrepared(Shape::SolidBox, depth);
  for (unsigned int depth : {6u, 8u, 10u})
    RegisterPrepared(Shape::SolidSphere, depth);
  for (Shape shape : {Shape::SphereShell, Shape::SolidSphere, Shape::SolidBox})
    for (unsigned int depth = 6; depth <= 10; ++depth)
      RegisterBatch(shape, depth);
  for (unsigned int depth : {8u, 10u}) {
    RegisterPreparedFields(Shape::SphereShell, depth);
    RegisterPreparedFields(Shape::SolidSphere, depth);
  }
  RegisterPreparedFields(Shape::SolidBox, 8);
  // Against fcl::distance where figure 2 measures it.
  for (unsigned int depth = 6; depth <= 10; ++depth)
    RegisterProximity(Shape::SphereShell, depth, depth != 9);
  for (unsigned int depth = 6; depth <= 8; ++depth)
    RegisterProximity(Shape::SolidBox, depth, false);
  for (unsigned int depth : {6u, 8u, 10u})
    RegisterProximity(Shape::SolidSphere, depth, depth <= 8);
  for (unsigned int depth : {6u, 8u, 10u}) {
    RegisterClearanceDistance(Shape::SphereShell, depth);
    // fcl::distance near contact takes about half a second at depth 10.
    RegisterAgreement(Shape::SphereShell, depth, depth >= 10 ? std::max(1, sweep / 5) : sweep,
                      seed);
  }
  RegisterClearanceDistance(Shape::SphereShell, 7);
  for (unsigned int depth : {6u, 8u})
    RegisterClearanceDistance(Shape::SolidSphere, depth);
  for (unsigned int depth = 6; depth <= 10; ++depth)
    RegisterPath(Shape::SphereShell, depth);
  for (unsigned int depth = 6; depth <= 8; ++depth)
    RegisterPath(Shape::SolidBox, depth);
  for (unsigned int depth : {6u, 8u})
    RegisterPath(Shape::SolidSphere, depth);
  RegisterTruncation(Shape::SphereShell, 10);
  RegisterExpansion(Shape::SphereShell, 10);
  RegisterExpansion(Shape::SphereShell, 11);
  RegisterExpansion(Shape::SolidSphere, 8);
  RegisterThreads(Shape::SphereShell, 8, PoseClass::Touching);
  RegisterStorage(Shape::SphereShell, 8);
  RegisterStorage(Shape::SphereShell, 10);
  RegisterStorage(Shape::SolidSphere, 7);
  RegisterPlane(Shape::SphereShell, 8);
  RegisterPlane(Shape::SphereShell, 10);
#if KORVIZ_BENCH_HAS_RENDER
  // A smoke run draws a box of 2 million cells, the full run one of a billion.
  RegisterRender(smokeRun ? 7 : 10);
#endif

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
