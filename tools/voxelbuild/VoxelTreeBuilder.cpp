// Building voxel tree streams level by level, and reading their cells back.
//
// A depth-first walk in increasing octant order meets the nodes of every
// level in exactly the order that level stores its masks (parent by parent,
// octants increasing). So a node's mask can be appended to its level once its
// children are known, and sorted cell paths give the levels directly.
#include "VoxelTreeBuilder.h"

#include <KORVizOctree.h>
#include <KORVizPreparedTree.h>
#include <TreeWalk.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace korviz::build {
namespace {

constexpr double kSqrt3 = 1.7320508075688772;

// Bounding-sphere reach with a margin for rounding in the distance functions.
double Reach(double halfSize) {
  // sqrt(3) * halfSize is the distance from a cube's center to its corners. The relative margin
  // covers large cubes and the absolute one tiny ones. Erring upward just costs extra visits,
  // while a reach that is too short would prune cubes that hold occupied cells.
  return kSqrt3 * halfSize * (1.0 + 1e-9) + 1e-12;
}

// Callers run this before they shift by the depth or pack a path into 64 bits, since both rely on
// the limit.
void CheckDepth(unsigned int depth) {
  if (depth > kMaxDepth)
    throw std::invalid_argument("voxel tree depth " + std::to_string(depth) + " exceeds " +
                                std::to_string(kMaxDepth));
}

// Header, one block per level, and the trailing byte (written as 0).
std::vector<unsigned char> WriteStream(const Cube& cube,
                                       const std::vector<std::vector<unsigned char>>& levels) {
  return StreamFromLevels(cube.center, cube.halfSize, levels);
}

Region ChildRegion(const Region& parent, unsigned int octant) {
  // Inverse of OctantAt: y and z are read directly, and x is bit 0 xor bit 1. Octant 3 (binary
  // 011) gives x = 0, y = 1, z = 0, and OctantAt turns those back into 2 | (0 ^ 1) = 3.
  const std::uint32_t bitX = (octant ^ (octant >> 1)) & 1u;
  const std::uint32_t bitY = (octant >> 1) & 1u;
  const std::uint32_t bitZ = (octant >> 2) & 1u;
  Region child;
  child.level = parent.level + 1;
  child.x = 2 * parent.x + bitX;
  child.y = 2 * parent.y + bitY;
  child.z = 2 * parent.z + bitZ;
  child.halfSize = parent.halfSize * 0.5;
  // The child's center lies one child half size from the parent's along each axis, on the side its
  // bit selects.
  child.center[0] = parent.center[0] + (bitX ? child.halfSize : -child.halfSize);
  child.center[1] = parent.center[1] + (bitY ? child.halfSize : -child.halfSize);
  child.center[2] = parent.center[2] + (bitZ ? child.halfSize : -child.halfSize);
  return child;
}

Region RootRegion(const Cube& cube) {
  // Value initialization sets level and x, y, z to 0, which ChildRegion then doubles and extends.
  Region root{};
  for (int i = 0; i < 3; ++i)
    root.center[i] = cube.center[i];
  root.halfSize = cube.halfSize;
  return root;
}

// Depth-first descent; calls leaf(region) for each occupied leaf cell and
// appends each non-empty node's mask to levels (when given).
class Descent {
public:
  // Keeps a reference and raw pointers, so the occupancy and both outputs must outlive the
  // descent. A null output is skipped, which lets one recursion serve both stream building and
  // cell listing.
  Descent(unsigned int depth, const Occupancy& occupancy,
          std::vector<std::vector<unsigned char>>* levels, std::vector<Cell>* cells)
      : depth(depth),
        occupancy(occupancy),
        levels(levels),
        cells(cells) {}

  // Recurses through Visit, which calls back here for each inner child. The node's own mask is
  // returned but not stored, and mayHold is not asked about the node itself, so the caller handles
  // both for the root.
  unsigned int MaskOf(const Region& node) {
    unsigned int mask = 0;
    for (unsigned int octant = 0; octant < 8; ++octant)
      if (Visit(ChildRegion(node, octant)))
        mask |= 1u << octant;
    return mask;
  }

private:
  bool Visit(const Region& region) {
    // Tested before mayHold, so leaf cells are decided by occupied alone.
    if (region.level == depth) {
      if (!occupancy.occupied(region))
        return false;
      if (cells)
        cells->push_back(Cell{region.x, region.y, region.z});
      return true;
    }
    if (occupancy.mayHold && !occupancy.mayHold(region))
      return false;
    // The children are finished before this node's mask is appended. Their masks go to deeper
    // levels, so this level still receives its nodes in visiting order.
    const unsigned int mask = MaskOf(region);
    // A zero mask is not stored, and returning false also clears the bit in the parent. The masks
    // at one level therefore match the set bits of the level above, one for one.
    if (mask != 0 && levels)
      (*levels)[region.level].push_back(static_cast<unsigned char>(mask));
    return mask != 0;
  }

  unsigned int depth;
  const Occupancy& occupancy;
  std::vector<std::vector<unsigned char>>* levels;
  std::vector<Cell>* cells;
};

// Occupancy from a signed distance that changes by at most the distance moved.
Occupancy FromDistance(std::function<double(const double*)> distance, Fill fill) {
  Occupancy occupancy;
  if (fill == Fill::Solid) {
    occupancy.mayHold = [distance](const Region& r) {
      // If the center is farther outside than the reach, no point of the cube can have a distance
      // of zero or less.
      return distance(r.center) <= Reach(r.halfSize);
    };
    occupancy.occupied = [distance](const Region& r) { return distance(r.center) <= 0.0; };
  } else {
    // Leaf cells below a cube have at most half its half size, and their
    // centers lie within its bounding sphere.
    occupancy.mayHold = [distance](const Region& r) {
      // For a half size of 1 the limit is about 1.732 + 0.5 = 2.232: the farthest a leaf center
      // can be, plus the widest band a leaf below can have.
      return std::abs(distance(r.center)) <= Reach(r.halfSize) + 0.5 * r.halfSize;
    };
    // Half-open band, so a surface on a cell boundary marks one layer.
    occupancy.occupied = [distance](const Region& r) {
      const double d = distance(r.center);
      // With a half size of 0.5 and a flat surface on the boundary between two cells, the centers
      // are at -0.5 and 0.5, and just the second is marked.
      return -r.halfSize < d && d <= r.halfSize;
    };
  }
  return occupancy;
}

} // namespace

unsigned int OctantAt(const Cell& cell, unsigned int depth, unsigned int level) {
  // Level 0 reads the most significant bit. Level must be below depth, or the unsigned subtraction
  // wraps. At depth 3, cell (5, 3, 0) gives octants 1, 3 and 2 for levels 0, 1 and 2.
  const unsigned int shift = depth - 1 - level;
  const unsigned int x = (cell.x >> shift) & 1u;
  const unsigned int y = (cell.y >> shift) & 1u;
  const unsigned int z = (cell.z >> shift) & 1u;
  return (z << 2) | (y << 1) | (x ^ y);
}

void CellCenter(const Cube& cube, unsigned int depth, const Cell& cell, double center[3]) {
  // A half size of 4 at depth 3 gives an edge of 1. Around a center of 0, index 5 then lands at -4
  // + 5.5 = 1.5.
  const double edge = 2.0 * cube.halfSize / std::ldexp(1.0, static_cast<int>(depth));
  const std::uint32_t index[3] = {cell.x, cell.y, cell.z};
  for (int i = 0; i < 3; ++i)
    center[i] = (static_cast<double>(cube.center[i]) - cube.halfSize) + (index[i] + 0.5) * edge;
}

Cube GridCube(double resolution, unsigned int depth, std::int64_t lowX, std::int64_t lowY,
              std::int64_t lowZ) {
  // Worked out in double and narrowed to float at the end. Resolution 0.5, depth 3 and a low index
  // of -4 give half = 2 and a center of -2 + 2 = 0.
  const double half = 0.5 * resolution * std::ldexp(1.0, static_cast<int>(depth));
  Cube cube;
  cube.center[0] = static_cast<float>(static_cast<double>(lowX) * resolution + half);
  cube.center[1] = static_cast<float>(static_cast<double>(lowY) * resolution + half);
  cube.center[2] = static_cast<float>(static_cast<double>(lowZ) * resolution + half);
  cube.halfSize = static_cast<float>(half);
  return cube;
}

std::vector<unsigned char> BuildFromCells(const Cube& cube, unsigned int depth,
                                          std::vector<Cell> cells) {
  CheckDepth(depth);
  if (depth == 0)
    return WriteStream(cube, {});
  const std::uint32_t side = std::uint32_t{1} << depth;
  std::vector<std::uint64_t> paths;
  paths.reserve(cells.size());
  for (const Cell& cell : cells) {
    // Coordinates are unsigned, so the upper bound is the one check needed. A larger value would
    // lose its high bits in OctantAt and land in a different cell.
    if (cell.x >= side || cell.y >= side || cell.z >= side)
      throw std::invalid_argument("cell outside the cube at depth " + std::to_string(depth));
    // The root's octant ends up in the highest bits, so numeric order of the paths is depth-first
    // order. Octants 1, 3, 2 pack to 1 * 64 + 3 * 8 + 2 = 90.
    std::uint64_t path = 0;
    for (unsigned int level = 0; level < depth; ++level)
      path = (path << 3) | OctantAt(cell, depth, level);
    paths.push_back(path);
  }
  // The paths now hold everything needed, so the cell list's memory can be given back before the
  // levels are built.
  cells.clear();
  cells.shrink_to_fit();
  // unique removes adjacent duplicates only, so it depends on this sort, as does the prefix
  // grouping below.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  std::vector<std::vector<unsigned char>> levels(depth);
  // Without paths the loop below appends nothing, yet the root still needs its mask.
  // BuildFromOccupancy likewise writes a single 0 here.
  if (paths.empty())
    levels[0].push_back(0);
  for (unsigned int level = 0; level < depth; ++level) {
    // Nodes at this level are the distinct path prefixes of `level` octants.
    const unsigned int below = 3 * (depth - level);
    std::vector<unsigned char>& masks = levels[level];
    // The inner loop does the advancing. It takes at least one path, because paths[i] matches its
    // own prefix, so each pass ends one node.
    for (std::size_t i = 0; i < paths.size();) {
      const std::uint64_t prefix = paths[i] >> below;
      unsigned int mask = 0;
      for (; i < paths.size() && (paths[i] >> below) == prefix; ++i)
        mask |= 1u << ((paths[i] >> (below - 3)) & 7u);
      masks.push_back(static_cast<unsigned char>(mask));
    }
  }
  return WriteStream(cube, levels);
}

std::vector<unsigned char> BuildFromOccupancy(const Cube& cube, unsigned int depth,
                                              const Occupancy& occupancy) {
  CheckDepth(depth);
  if (depth == 0)
    return WriteStream(cube, {});
  std::vector<std::vector<unsigned char>> levels(depth);
  Descent descent(depth, occupancy, &levels, nullptr);
  // The root keeps its mask even when nothing is occupied.
  levels[0].push_back(static_cast<unsigned char>(descent.MaskOf(RootRegion(cube))));
  return WriteStream(cube, levels);
}

std::vector<Cell> CellsOf(const Cube& cube, unsigned int depth, const Occupancy& occupancy) {
  CheckDepth(depth);
  std::vector<Cell> cells;
  // Descent starts with children at level 1 and would never meet a leaf level of 0, so the root is
  // tested directly. Unlike BuildFromOccupancy, this can give an empty result at depth 0.
  if (depth == 0) {
    if (occupancy.occupied(RootRegion(cube)))
      cells.push_back(Cell{0, 0, 0});
    return cells;
  }
  Descent descent(depth, occupancy, nullptr, &cells);
  // The mask is not needed here; the call is made for the cells it collects.
  descent.MaskOf(RootRegion(cube));
  return cells;
}

std::vector<Cell> ListCells(const unsigned char* stream) {
  const KORVizPreparedTree prepared(stream);
  const io::TreeWalk walk(prepared);
  std::vector<Cell> cells;
  walk.ForEachCell([&](const io::LeafCell& cell) {
    cells.push_back(Cell{cell.index[0], cell.index[1], cell.index[2]});
  });
  return cells;
}

// Hops from block to block by their 4-byte sizes without reading the masks. Sizes 1 and 3 give a
// total of 4 and move the offset by 5, then 7. The stream must be complete, since its length is
// not passed in.
std::uint64_t CountMasks(const unsigned char* stream) {
  const unsigned int levels = stream[kStreamLevelCountOffset];
  std::uint64_t total = 0;
  std::size_t at = kStreamHeaderSize;
  for (unsigned int level = 0; level < levels; ++level) {
    const std::uint32_t size = ReadUint32LE(stream + at);
    total += size;
    at += 4 + size;
  }
  return total;
}

Occupancy Sphere(const double center[3], double radius, Fill fill) {
  // The coordinates are captured by value, because the returned functions can outlive the caller's
  // array.
  const double c[3] = {center[0], center[1], center[2]};
  return FromDistance(
      [c0 = c[0], c1 = c[1], c2 = c[2], radius](const double* p) {
        return std::hypot(p[0] - c0, p[1] - c1, p[2] - c2) - radius;
      },
      fill);
}

Occupancy AxisBox(const double boxMin[3], const double boxMax[3], Fill fill) {
  double mid[3], half[3];
  for (int i = 0; i < 3; ++i) {
    mid[i] = 0.5 * (boxMin[i] + boxMax[i]);
    half[i] = 0.5 * (boxMax[i] - boxMin[i]);
  }
  return FromDistance(
      [m0 = mid[0], m1 = mid[1], m2 = mid[2], h0 = half[0], h1 = half[1],
       h2 = half[2]](const double* p) {
        // Signed distance past the face on each axis, negative between the two faces.
        const double q[3] = {std::abs(p[0] - m0) - h0, std::abs(p[1] - m1) - h1,
                             std::abs(p[2] - m2) - h2};
        // Outside, only the axes that stick out count; inside, the nearest face does. With half
        // sizes (2, 1, 1), the offset (5, 5, 0) gives q = (3, 4, -1) and a distance of 5, while
        // (1, 0, 0) gives -1.
        const double outside =
            std::hypot(std::max(q[0], 0.0), std::max(q[1], 0.0), std::max(q[2], 0.0));
        const double inside = std::min(std::max(q[0], std::max(q[1], q[2])), 0.0);
        return outside + inside;
      },
      fill);
}

Occupancy Torus(const double center[3], double majorRadius, double minorRadius, Fill fill) {
  return FromDistance(
      [c0 = center[0], c1 = center[1], c2 = center[2], majorRadius, minorRadius](const double* p) {
        // Reduces the problem to a circle in the plane of ring and z. With radii 5 and 1, the
        // offset (7, 0, 0) gives ring = 2 and a distance of 1.
        const double ring = std::hypot(p[0] - c0, p[1] - c1) - majorRadius;
        return std::hypot(ring, p[2] - c2) - minorRadius;
      },
      fill);
}

namespace {

// Column heights at the finest level and, for every coarser level, the
// lowest and highest occupied cell under each column block.
struct Terrain {
  unsigned int depth;
  std::vector<std::vector<std::uint32_t>> low, high; // [level][x + y * 2^level]

  // Tests whether the cube's span of finest cells overlaps the block's low to high range, both
  // ends included. For a block of several columns it may say yes over a gap between them, which
  // costs time but loses no cell.
  bool MayHold(const Region& r) const {
    if (r.level > depth)
      throw std::invalid_argument("height field asked below its depth");
    const std::size_t column = r.x + (static_cast<std::size_t>(r.y) << r.level);
    const unsigned int shift = depth - r.level;
    // At depth 4, a level 2 cube with z = 1 has shift 2 and spans cells 4 to 7. At the finest
    // level bottom equals top, so the test becomes exact.
    const std::uint64_t bottom = static_cast<std::uint64_t>(r.z) << shift;
    const std::uint64_t top = bottom + (std::uint64_t{1} << shift) - 1;
    return low[r.level][column] <= top && bottom <= high[r.level][column];
  }
};

} // namespace

Occupancy HeightField(unsigned int depth, std::uint64_t seed, Fill fill) {
  CheckDepth(depth);
  // At depth 14 there are 2^28 columns, so each finest table of 32-bit values already takes 1 GiB.
  if (depth > 14)
    throw std::invalid_argument("height field deeper than 14 levels");
  // Shared by both returned functions and their copies, so the tables live as long as the last of
  // them.
  auto terrain = std::make_shared<Terrain>();
  terrain->depth = depth;
  const std::uint32_t side = std::uint32_t{1} << depth;
  const double n = side;

  // The engine's sequence is fixed by the standard but the distribution's results are not, so one
  // seed can give different terrain with another standard library.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Wave {
    double kx, ky, phase, amplitude;
  };
  std::vector<Wave> waves;
  const double twoPi = 6.283185307179586;
  for (int i = 0; i < 6; ++i) {
    const double angle = twoPi * unit(random);
    const double wavelength = n * (0.15 + 0.85 * unit(random));
    const double k = twoPi / wavelength;
    // Braces evaluate left to right, so the phase is drawn before the amplitude. Reordering the
    // draws changes the terrain of every seed.
    waves.push_back({k * std::cos(angle), k * std::sin(angle), twoPi * unit(random),
                     n * 0.05 * (0.3 + unit(random))});
  }
  std::vector<std::uint32_t> height(static_cast<std::size_t>(side) * side);
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) {
      double h = 0.4 * n;
      for (const Wave& w : waves)
        h += w.amplitude * std::sin(w.kx * x + w.ky * y + w.phase);
      // Six amplitudes below 0.065 n around 0.4 n keep h between about 0.01 n and 0.79 n. The
      // clamp holds the index in range before the unsigned cast even if those constants change.
      h = std::clamp(std::floor(h), 0.0, n - 1.0);
      height[x + static_cast<std::size_t>(y) * side] = static_cast<std::uint32_t>(h);
    }

  terrain->low.resize(depth + 1);
  terrain->high.resize(depth + 1);
  std::vector<std::uint32_t>& lowest = terrain->low[depth];
  // Solid keeps these zeros, so its columns are filled from the bottom up to their height.
  lowest.assign(height.size(), 0);
  if (fill == Fill::Surface) {
    for (std::uint32_t y = 0; y < side; ++y)
      for (std::uint32_t x = 0; x < side; ++x) {
        // The column starts one cell above its lowest side neighbour, or at its own height if none
        // is lower. Height 10 beside 6 fills cells 7 to 10; on flat ground min(h, h + 1) leaves
        // one cell.
        const std::uint32_t h = height[x + static_cast<std::size_t>(y) * side];
        std::uint32_t neighbour = h;
        if (x > 0)
          neighbour = std::min(neighbour, height[x - 1 + static_cast<std::size_t>(y) * side]);
        if (x + 1 < side)
          neighbour = std::min(neighbour, height[x + 1 + static_cast<std::size_t>(y) * side]);
        if (y > 0)
          neighbour = std::min(neighbour, height[x + static_cast<std::size_t>(y - 1) * side]);
        if (y + 1 < side)
          neighbour = std::min(neighbour, height[x + static_cast<std::size_t>(y + 1) * side]);
        lowest[x + static_cast<std::size_t>(y) * side] = std::min(h, neighbour + 1);
      }
  }
  terrain->high[depth] = std::move(height);
  // Works from fine to coarse, as each level is built from the one below it. At depth 0 the loop
  // does not run.
  for (unsigned int level = depth; level-- > 0;) {
    const std::uint32_t s = std::uint32_t{1} << level;
    const auto& fineLow = terrain->low[level + 1];
    const auto& fineHigh = terrain->high[level + 1];
    auto& coarseLow = terrain->low[level];
    auto& coarseHigh = terrain->high[level];
    // The starting values are neutral for min and max, so the first of the four fine columns
    // replaces them.
    coarseLow.assign(static_cast<std::size_t>(s) * s, std::numeric_limits<std::uint32_t>::max());
    coarseHigh.assign(static_cast<std::size_t>(s) * s, 0);
    for (std::uint32_t y = 0; y < 2 * s; ++y)
      for (std::uint32_t x = 0; x < 2 * s; ++x) {
        // Fine rows are 2 * s wide and coarse rows s. With s = 2, fine column (3, 2) is entry 11
        // and feeds coarse entry 1 + 1 * 2 = 3.
        const std::size_t fine = x + static_cast<std::size_t>(y) * 2 * s;
        const std::size_t coarse = x / 2 + static_cast<std::size_t>(y / 2) * s;
        coarseLow[coarse] = std::min(coarseLow[coarse], fineLow[fine]);
        coarseHigh[coarse] = std::max(coarseHigh[coarse], fineHigh[fine]);
      }
  }

  Occupancy occupancy;
  occupancy.mayHold = [terrain](const Region& r) { return terrain->MayHold(r); };
  occupancy.occupied = [terrain](const Region& r) {
    // MayHold is exact only at the terrain's own depth. A tree of another depth would get block
    // ranges instead of cells, so it is refused.
    if (r.level != terrain->depth)
      throw std::invalid_argument("height field used at another depth");
    return terrain->MayHold(r);
  };
  return occupancy;
}

} // namespace korviz::build
