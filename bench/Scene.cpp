// Building and cross-checking the shared benchmark inputs.
#include "Scene.h"

#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/distance.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace korviz::bench {
namespace {

std::mutex cacheMutex;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "bench: %s\n", message.c_str());
  std::abort();
}

korviz::build::Occupancy ShapeOccupancy(Shape shape) {
  const double origin[3] = {0.0, 0.0, 0.0};
  const double boxMin[3] = {-0.6, -0.5, -0.4};
  const double boxMax[3] = {0.6, 0.5, 0.4};
  switch (shape) {
  case Shape::SphereShell:
    return korviz::build::Sphere(origin, 0.8, korviz::build::Fill::Surface);
  case Shape::SolidSphere:
    return korviz::build::Sphere(origin, 0.8, korviz::build::Fill::Solid);
  case Shape::SolidBox:
    break;
  }
  return korviz::build::AxisBox(boxMin, boxMax, korviz::build::Fill::Solid);
}

// OctoMap's key of each cell: the cube's low corner is -2^(depth-1) cells
// from the origin, and OctoMap's keys are offset by 2^15.
octomap::OcTreeKey KeyOf(const korviz::build::Cell& cell, unsigned int depth) {
  const std::int64_t low = -(std::int64_t{1} << (depth - 1)) + 32768;
  return octomap::OcTreeKey(static_cast<octomap::key_type>(cell.x + low),
                            static_cast<octomap::key_type>(cell.y + low),
                            static_cast<octomap::key_type>(cell.z + low));
}

std::unique_ptr<Content> BuildContent(Shape shape, unsigned int depth) {
  auto content = std::make_unique<Content>();
  content->shape = shape;
  content->depth = depth;
  content->leafEdge = std::ldexp(1.0, 1 - static_cast<int>(depth));
  const std::int64_t low = -(std::int64_t{1} << (depth - 1));
  content->cube = korviz::build::GridCube(content->leafEdge, depth, low, low, low);
  const korviz::build::Occupancy occupancy = ShapeOccupancy(shape);
  std::vector<korviz::build::Cell> cells = korviz::build::CellsOf(content->cube, depth, occupancy);
  content->cellCount = cells.size();
  content->streamA = korviz::build::BuildFromOccupancy(content->cube, depth, occupancy);
  content->streamB = content->streamA;

  auto tree = std::make_shared<octomap::OcTree>(content->leafEdge);
  for (const korviz::build::Cell& cell : cells)
    tree->updateNode(KeyOf(cell, depth), true, true);
  tree->updateInnerOccupancy();
  // Solid content: merge full blocks, as OctoMap users do; the occupied
  // space is unchanged.
  if (shape != Shape::SphereShell)
    tree->prune();

  // Same cells: every occupied OctoMap leaf, expanded to cells, is one of ours.
  std::vector<octomap::OcTreeKey> expected;
  expected.reserve(cells.size());
  for (const korviz::build::Cell& cell : cells)
    expected.push_back(KeyOf(cell, depth));
  auto less = [](const octomap::OcTreeKey& p, const octomap::OcTreeKey& q) {
    return std::tie(p[0], p[1], p[2]) < std::tie(q[0], q[1], q[2]);
  };
  std::sort(expected.begin(), expected.end(), less);
  std::vector<octomap::OcTreeKey> found;
  found.reserve(cells.size());
  for (auto it = tree->begin_leafs(), end = tree->end_leafs(); it != end; ++it) {
    if (!tree->isNodeOccupied(*it))
      Fail("OctoMap holds a free leaf");
    const unsigned int span = 1u << (16 - it.getDepth());
    const octomap::OcTreeKey base = it.getIndexKey();
    for (unsigned int z = 0; z < span; ++z)
      for (unsigned int y = 0; y < span; ++y)
        for (unsigned int x = 0; x < span; ++x)
          found.push_back(octomap::OcTreeKey(static_cast<octomap::key_type>(base[0] + x),
                                             static_cast<octomap::key_type>(base[1] + y),
                                             static_cast<octomap::key_type>(base[2] + z)));
  }
  std::sort(found.begin(), found.end(), less);
  if (found != expected)
    Fail(std::string("OctoMap and the stream disagree on the cells of ") + ShapeName(shape));

  content->octomapTree = tree;
  content->fclTree = std::make_shared<fcl::OcTree<double>>(
      std::shared_ptr<const octomap::OcTree>(content->octomapTree));
  // FCL sees the same occupied boxes: count them, and check their volume.
  const std::vector<std::array<double, 6>> boxes = content->fclTree->toBoxes();
  if (boxes.size() != tree->getNumLeafNodes())
    Fail("FCL's octree does not see every OctoMap leaf as occupied");
  double volume = 0.0;
  for (const auto& box : boxes)
    volume += box[3] * box[3] * box[3];
  const double cellVolume = content->leafEdge * content->leafEdge * content->leafEdge;
  if (std::abs(volume / cellVolume - static_cast<double>(cells.size())) > 0.5)
    Fail("FCL's boxes do not cover the cells");

  // The stream reads back through the library to the same cells.
  if (depth <= 8) {
    std::vector<korviz::build::Cell> back = korviz::build::ListCells(content->streamA.data());
    if (back != cells)
      Fail("the stream does not read back to its cells");
  }
  return content;
}

Eigen::Matrix3d FixedRotation() {
  return Eigen::AngleAxisd(0.6, Eigen::Vector3d(1.0, 2.0, 3.0).normalized()).toRotationMatrix();
}

Eigen::Vector3d FixedDirection() {
  return Eigen::Vector3d(1.0, 0.3, -0.2).normalized();
}

} // namespace

const char* ShapeName(Shape shape) {
  switch (shape) {
  case Shape::SphereShell:
    return "shell";
  case Shape::SolidSphere:
    return "ball";
  case Shape::SolidBox:
    break;
  }
  return "box";
}

const char* PoseName(PoseClass pose) {
  switch (pose) {
  case PoseClass::Far:
    return "far";
  case PoseClass::NearMiss:
    return "nearmiss";
  case PoseClass::Touching:
    return "touching";
  case PoseClass::Overlapping:
    break;
  }
  return "overlapping";
}

const Content& GetContent(Shape shape, unsigned int depth) {
  static std::map<std::pair<Shape, unsigned int>, std::unique_ptr<Content>> cache;
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::unique_ptr<Content>& slot = cache[{shape, depth}];
  if (!slot)
    slot = BuildContent(shape, depth);
  return *slot;
}

const std::vector<unsigned char>& GetStream(Shape shape, unsigned int depth) {
  static std::map<std::pair<Shape, unsigned int>, std::vector<unsigned char>> cache;
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::vector<unsigned char>& slot = cache[{shape, depth}];
  if (slot.empty()) {
    const double leafEdge = std::ldexp(1.0, 1 - static_cast<int>(depth));
    const std::int64_t low = -(std::int64_t{1} << (depth - 1));
    const korviz::build::Cube cube = korviz::build::GridCube(leafEdge, depth, low, low, low);
    slot = korviz::build::BuildFromOccupancy(cube, depth, ShapeOccupancy(shape));
  }
  return slot;
}

Placement MakePlacement(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
  Placement placement;
  // Both sides use the same numbers: the single-precision ones.
  Eigen::Matrix3d r;
  Eigen::Vector3d t;
  for (int column = 0; column < 3; ++column)
    for (int row = 0; row < 3; ++row) {
      placement.floats[3 * column + row] = static_cast<float>(rotation(row, column));
      r(row, column) = placement.floats[3 * column + row];
    }
  for (int row = 0; row < 3; ++row) {
    placement.floats[9 + row] = static_cast<float>(translation(row));
    t(row) = placement.floats[9 + row];
  }
  placement.transform.setIdentity();
  placement.transform.linear() = r;
  placement.transform.translation() = t;
  return placement;
}

bool FclCollide(const fcl::CollisionObjectd& a, const fcl::CollisionObjectd& b) {
  fcl::CollisionRequestd request; // one contact, no contact details: stops at the first
  fcl::CollisionResultd result;
  fcl::collide(&a, &b, request, result);
  return result.isCollision();
}

double FclDistance(const fcl::CollisionObjectd& a, const fcl::CollisionObjectd& b) {
  fcl::DistanceRequestd request;
  fcl::DistanceResultd result;
  fcl::distance(&a, &b, request, result);
  return result.min_distance;
}

double ContactOffset(const Content& content, const Eigen::Matrix3d& rotation,
                     const Eigen::Vector3d& direction) {
  fcl::CollisionObjectd a(content.fclTree, fcl::Transform3d::Identity());
  auto collidesAt = [&](double offset) {
    const Placement placement = MakePlacement(rotation, offset * direction);
    fcl::CollisionObjectd b(content.fclTree, placement.transform);
    return FclCollide(a, b);
  };
  double inside = 0.0, outside = 4.0;
  if (!collidesAt(inside) || collidesAt(outside))
    Fail("contact bisection has no bracket");
  while (outside - inside > content.leafEdge / 64.0) {
    const double middle = 0.5 * (inside + outside);
    (collidesAt(middle) ? inside : outside) = middle;
  }
  return outside;
}

const PosedPair& GetPose(Shape shape, unsigned int depth, PoseClass pose) {
  const Content& content = GetContent(shape, depth);
  static std::map<std::tuple<Shape, unsigned int, PoseClass>, std::unique_ptr<PosedPair>> cache;
  static std::map<std::pair<Shape, unsigned int>, double> contacts;
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::unique_ptr<PosedPair>& slot = cache[{shape, depth, pose}];
  if (slot)
    return *slot;
  auto found = contacts.find({shape, depth});
  if (found == contacts.end())
    found = contacts
                .emplace(std::make_pair(shape, depth),
                         ContactOffset(content, FixedRotation(), FixedDirection()))
                .first;
  const double contact = found->second;
  double offset = contact;
  switch (pose) {
  case PoseClass::Far:
    offset = contact + 4.0;
    break;
  case PoseClass::NearMiss:
    offset = contact + 1.5 * content.leafEdge;
    break;
  case PoseClass::Touching:
    offset = contact - 0.25 * content.leafEdge;
    break;
  case PoseClass::Overlapping:
    offset = 0.5 * contact;
    break;
  }
  slot = std::make_unique<PosedPair>();
  slot->placement = MakePlacement(FixedRotation(), offset * FixedDirection());
  slot->offset = offset;
  slot->a = std::make_unique<fcl::CollisionObjectd>(content.fclTree, fcl::Transform3d::Identity());
  slot->b = std::make_unique<fcl::CollisionObjectd>(content.fclTree, slot->placement.transform);
  return *slot;
}

namespace {

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("popcnt")))
#endif
std::uint64_t
PopcountBytes(const unsigned char* bytes, std::size_t length) {
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    bits += static_cast<std::uint64_t>(__builtin_popcountll(word));
  }
  for (; i < length; ++i)
    bits += static_cast<std::uint64_t>(__builtin_popcount(bytes[i]));
  return bits;
}

} // namespace

std::uint64_t PopcountPass(const unsigned char* stream) {
  const unsigned int levels = stream[23];
  std::uint64_t bits = 0;
  std::size_t at = 24;
  for (unsigned int level = 0; level < levels; ++level) {
    std::uint32_t size;
    std::memcpy(&size, stream + at, 4); // little-endian host
    bits += PopcountBytes(stream + at + 4, size);
    at += 4 + size;
  }
  return bits;
}

} // namespace korviz::bench
