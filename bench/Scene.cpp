// Building and cross-checking the shared benchmark inputs.
#include "Scene.h"

#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/distance.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <map>
#include <mutex>
#include <random>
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

// An OctoMap tree whose occupied leaves are placed directly at any depth, so
// that a solid tree too large to list cell by cell is built already pruned.
class DirectOcTree : public octomap::OcTree {
public:
  explicit DirectOcTree(double resolution) : octomap::OcTree(resolution) {}

  // The node at OctoMap depth `depth` holding `key`, created on the way down.
  octomap::OcTreeNode* NodeAt(const octomap::OcTreeKey& key, unsigned int depth) {
    if (!root) {
      root = new octomap::OcTreeNode();
      ++tree_size;
    }
    octomap::OcTreeNode* node = root;
    for (unsigned int d = 0; d < depth; ++d) {
      const unsigned int octant =
          octomap::computeChildIdx(key, static_cast<int>(tree_depth - 1 - d));
      node = nodeChildExists(node, octant) ? getNodeChild(node, octant)
                                           : createNodeChild(node, octant);
    }
    return node;
  }
};

std::uint32_t ReadU32(const unsigned char* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, 4); // little-endian host
  return value;
}

// The stream's levels as (mask bytes, count) pairs.
std::vector<std::pair<const unsigned char*, std::uint32_t>> Levels(const unsigned char* stream) {
  std::vector<std::pair<const unsigned char*, std::uint32_t>> levels;
  std::size_t at = 24;
  for (unsigned int level = 0; level < stream[23]; ++level) {
    const std::uint32_t size = ReadU32(stream + at);
    levels.emplace_back(stream + at + 4, size);
    at += 4 + size;
  }
  return levels;
}

// Fills `tree` from the stream of a tree of `depth` levels (depth >= 1): one
// OctoMap leaf per largest full node (every cell below it occupied), which is
// what OctoMap's prune() leaves of the same cells. Returns the leaves placed.
std::uint64_t FillPruned(DirectOcTree& tree, const unsigned char* stream, unsigned int depth) {
  const auto levels = Levels(stream);
  // first[l][i]: index at level l + 1 of node i's first child.
  std::vector<std::vector<std::uint32_t>> first(depth);
  for (unsigned int l = 0; l + 1 < depth; ++l) {
    first[l].resize(levels[l].second);
    std::uint32_t rank = 0;
    for (std::uint32_t i = 0; i < levels[l].second; ++i) {
      first[l][i] = rank;
      rank += static_cast<std::uint32_t>(std::popcount(levels[l].first[i]));
    }
  }
  std::vector<std::vector<bool>> full(depth);
  for (unsigned int l = depth; l-- > 0;) {
    full[l].resize(levels[l].second);
    for (std::uint32_t i = 0; i < levels[l].second; ++i) {
      bool all = levels[l].first[i] == 0xFF;
      if (all && l + 1 < depth)
        for (std::uint32_t c = 0; c < 8 && all; ++c)
          all = full[l + 1][first[l][i] + c];
      full[l][i] = all;
    }
  }
  const std::int64_t offset = 32768 - (std::int64_t{1} << (depth - 1));
  const float occupied = tree.getProbHitLog();
  std::uint64_t leaves = 0;
  // (level, index, x, y, z): cell coordinates of the node at its own level.
  auto visit = [&](auto&& self, unsigned int l, std::uint32_t index, std::uint32_t x,
                   std::uint32_t y, std::uint32_t z) -> void {
    const unsigned int mask = levels[l].first[index];
    std::uint32_t child = l + 1 < depth ? first[l][index] : 0;
    for (unsigned int octant = 0; octant < 8; ++octant) {
      if (!(mask & (1u << octant)))
        continue;
      const std::uint32_t cx = 2 * x + ((octant ^ (octant >> 1)) & 1u);
      const std::uint32_t cy = 2 * y + ((octant >> 1) & 1u);
      const std::uint32_t cz = 2 * z + ((octant >> 2) & 1u);
      const unsigned int shift = depth - (l + 1);
      if (l + 1 == depth || full[l + 1][child]) {
        const octomap::OcTreeKey key(static_cast<octomap::key_type>((cx << shift) + offset),
                                     static_cast<octomap::key_type>((cy << shift) + offset),
                                     static_cast<octomap::key_type>((cz << shift) + offset));
        tree.NodeAt(key, 16 - shift)->setLogOdds(occupied);
        ++leaves;
      } else {
        self(self, l + 1, child, cx, cy, cz);
      }
      ++child;
    }
  };
  visit(visit, 0, 0, 0, 0, 0);
  tree.updateInnerOccupancy();
  return leaves;
}

// The FCL tree over `tree`, with its occupied boxes checked against the
// number and volume of the cells.
std::shared_ptr<fcl::OcTree<double>> FclOver(const std::shared_ptr<octomap::OcTree>& tree,
                                             double leafEdge, std::uint64_t cellCount) {
  auto fclTree =
      std::make_shared<fcl::OcTree<double>>(std::shared_ptr<const octomap::OcTree>(tree));
  const std::vector<std::array<double, 6>> boxes = fclTree->toBoxes();
  if (boxes.size() != tree->getNumLeafNodes())
    Fail("FCL's octree does not see every OctoMap leaf as occupied");
  double volume = 0.0;
  for (const auto& box : boxes)
    volume += box[3] * box[3] * box[3];
  const double cellVolume = leafEdge * leafEdge * leafEdge;
  if (std::abs(volume / cellVolume - static_cast<double>(cellCount)) > 0.5)
    Fail("FCL's boxes do not cover the cells");
  return fclTree;
}

// Content of `shape` at `depth` with its grid set and nothing built yet: the
// root cube [-1, 1]^3, its low corner on OctoMap's grid of the leaf edge.
std::unique_ptr<Content> NewContent(Shape shape, unsigned int depth) {
  auto content = std::make_unique<Content>();
  content->shape = shape;
  content->depth = depth;
  content->leafEdge = std::ldexp(1.0, 1 - static_cast<int>(depth));
  const std::int64_t low = -(std::int64_t{1} << (depth - 1));
  content->cube = korviz::build::GridCube(content->leafEdge, depth, low, low, low);
  return content;
}

// Solid content too large to list cell by cell (hundreds of millions of
// cells): OctoMap's tree is built pruned from the stream, and checked against
// the occupancy function on random cells and on the cells' count.
std::unique_ptr<Content> BuildLargeSolid(Shape shape, unsigned int depth) {
  std::unique_ptr<Content> content = NewContent(shape, depth);
  const korviz::build::Occupancy occupancy = ShapeOccupancy(shape);
  content->streamA = korviz::build::BuildFromOccupancy(content->cube, depth, occupancy);
  content->streamB = content->streamA;
  const auto levels = Levels(content->streamA.data());
  content->cellCount = 0;
  for (std::uint32_t i = 0; i < levels.back().second; ++i)
    content->cellCount += static_cast<std::uint64_t>(std::popcount(levels.back().first[i]));

  auto tree = std::make_shared<DirectOcTree>(content->leafEdge);
  const std::uint64_t leaves = FillPruned(*tree, content->streamA.data(), depth);
  if (leaves != tree->getNumLeafNodes())
    Fail("OctoMap's leaves are not the stream's largest full nodes");
  // Independent of the stream: random cells, occupied exactly where the
  // occupancy function says.
  std::mt19937_64 random(depth);
  std::uniform_int_distribution<std::uint32_t> coordinate(0, (1u << depth) - 1);
  for (int i = 0; i < 20000; ++i) {
    const korviz::build::Cell cell{coordinate(random), coordinate(random), coordinate(random)};
    korviz::build::Region region{};
    region.level = depth;
    region.x = cell.x;
    region.y = cell.y;
    region.z = cell.z;
    korviz::build::CellCenter(content->cube, depth, cell, region.center);
    region.halfSize = 0.5 * content->leafEdge;
    const octomap::OcTreeNode* node = tree->search(KeyOf(cell, depth));
    const bool inTree = node && tree->isNodeOccupied(node);
    if (inTree != occupancy.occupied(region))
      Fail(std::string("OctoMap and the occupancy disagree on a cell of ") + ShapeName(shape));
  }
  content->octomapTree = tree;
  content->fclTree = FclOver(content->octomapTree, content->leafEdge, content->cellCount);
  return content;
}

std::unique_ptr<Content> BuildContent(Shape shape, unsigned int depth) {
  if (shape != Shape::SphereShell && depth > 8)
    return BuildLargeSolid(shape, depth);
  std::unique_ptr<Content> content = NewContent(shape, depth);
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
  // FCL sees the same occupied boxes: count them, and check their volume.
  content->fclTree = FclOver(content->octomapTree, content->leafEdge, cells.size());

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
  if (!slot) {
    slot = BuildContent(shape, depth);
#ifdef __GLIBC__
    // Building frees millions of small blocks; without this the first large
    // allocation of a timed call pays for consolidating them (hundreds of
    // milliseconds at depth 8).
    malloc_trim(0);
#endif
  }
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

std::uint64_t PopcountInnerPass(const unsigned char* stream) {
  const unsigned int levels = stream[23];
  std::uint64_t bits = 0;
  std::size_t at = 24;
  for (unsigned int level = 0; level + 1 < levels; ++level) {
    std::uint32_t size;
    std::memcpy(&size, stream + at, 4); // little-endian host
    bits += PopcountBytes(stream + at + 4, size);
    at += 4 + size;
  }
  return bits;
}

} // namespace korviz::bench
