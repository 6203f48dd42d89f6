// Shared inputs of the benchmarks: one voxel content at one depth, held three
// ways (this library's stream, an OctoMap tree and an FCL octree over it,
// checked to hold the same cells), and the rigid placements of a second copy
// of it for each pose class.
#ifndef KORVIZ_BENCH_SCENE_H
#define KORVIZ_BENCH_SCENE_H

#include <VoxelTreeBuilder.h>

#include <fcl/geometry/octree/octree.h>
#include <fcl/narrowphase/collision_object.h>
#include <octomap/OcTree.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korviz::bench {

enum class Shape { SphereShell, SolidSphere, SolidBox };
enum class PoseClass { Far, NearMiss, Touching, Overlapping };

const char* ShapeName(Shape shape);
const char* PoseName(PoseClass pose);

// Root cube [-1, 1]^3 at `depth`, cells of edge 2^(1 - depth): the low corner
// lies on OctoMap's grid of multiples of the resolution.
struct Content {
  Shape shape;
  unsigned int depth;
  double leafEdge;
  korviz::build::Cube cube;
  std::uint64_t cellCount;
  std::vector<unsigned char> streamA; // the first tree
  std::vector<unsigned char> streamB; // the same bytes in a buffer of its own
  std::shared_ptr<octomap::OcTree> octomapTree;
  std::shared_ptr<fcl::OcTree<double>> fclTree;
};

// Built on first use and kept; safe to call from several threads. Aborts
// with a message when the three forms disagree on a cell.
const Content& GetContent(Shape shape, unsigned int depth);

// The content's stream alone, without the peers' trees: for trees too large
// to mirror in OctoMap within the run. Built on first use and kept.
const std::vector<unsigned char>& GetStream(Shape shape, unsigned int depth);

// A rigid placement of the second tree, as this library's 12 floats (x, y, z
// axis images, then the origin image) and as the FCL transform holding the
// same numbers.
struct Placement {
  float floats[12];
  fcl::Transform3d transform;
};

Placement MakePlacement(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation);

// The second tree rotated by a fixed rotation and moved along a fixed
// direction: Far (root spheres apart), NearMiss (about 1.5 cell edges beyond
// FCL's first contact), Touching (a quarter cell edge inside it) and
// Overlapping (half way in: for the spheres, centers about one radius apart).
struct PosedPair {
  Placement placement;
  double offset; // distance moved along the direction
  std::unique_ptr<fcl::CollisionObjectd> a, b;
};
const PosedPair& GetPose(Shape shape, unsigned int depth, PoseClass pose);

// Offset along `direction` at which the rotated copy first touches, by
// bisection on fcl::collide.
double ContactOffset(const Content& content, const Eigen::Matrix3d& rotation,
                     const Eigen::Vector3d& direction);

bool FclCollide(const fcl::CollisionObjectd& a, const fcl::CollisionObjectd& b);
double FclDistance(const fcl::CollisionObjectd& a, const fcl::CollisionObjectd& b);

// Set bits over every mask byte of a stream: one pass, 8 bytes at a time.
std::uint64_t PopcountPass(const unsigned char* stream);

// The same over the levels that have a next level (all but the last): what a
// rank directory over the stream has to count.
std::uint64_t PopcountInnerPass(const unsigned char* stream);

} // namespace korviz::bench

#endif
