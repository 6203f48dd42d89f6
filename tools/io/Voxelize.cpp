// Top-down voxelisation. A depth-first walk in increasing octant order meets
// the nodes of every level in the order that level stores its masks, so each
// node's mask is appended to its level once its children are known.
//
// Rounding. Tests run in double precision on boxes widened outward: the
// float cell cube (centers from the same float recursion the library uses)
// joined with the ideal cube, widened by 2^-42 of the coordinates' magnitude.
// A separating-axis test is valid for any axis, exact or not, so the axes may
// be rounded; only the projections on them must not claim a separation that
// is not there, and their rounding (a few units of 2^-53 of the magnitudes)
// is far inside the widening. Inner cubes are further widened by the drift
// that the float recursion can add below them (half a float spacing a level),
// so no descendant's float cube is pruned with its parent. Exact predicates
// would buy nothing here: the widening is below float spacing, the grid's
// own resolution.
#include "Voxelize.h"

#include "StreamLayout.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "TriangleBoxes.h"
#include "VoxelCubes.h"

namespace korviz::io {
namespace {

using namespace voxel;

void CheckGrid(const Grid& grid) {
  CheckDepth(grid.depth);
  for (float c : grid.center)
    if (!std::isfinite(c))
      throw std::invalid_argument("grid center is not finite");
  if (!(grid.halfSize > 0.0f) || !std::isfinite(grid.halfSize))
    throw std::invalid_argument("grid half size is not positive and finite");
}

// Appends masks level by level; a full subtree appends 8^k masks of 0xFF at
// each level k below its node.
class Levels {
public:
  explicit Levels(unsigned int depth) : levels(depth) {}

  void Add(unsigned int level, unsigned int mask) {
    levels[level].push_back(static_cast<unsigned char>(mask));
  }
  // The node at `level` (< depth) is occupied everywhere.
  void AddFull(unsigned int level) {
    std::size_t count = 1;
    for (unsigned int l = level; l < levels.size(); ++l, count *= 8) {
      if (count > (std::size_t{1} << 32))
        throw std::invalid_argument("a full subtree larger than a stream level can hold");
      levels[l].insert(levels[l].end(), count, static_cast<unsigned char>(0xFF));
    }
  }

  std::vector<unsigned char> Stream(const Grid& grid) const {
    for (const auto& level : levels)
      if (level.size() > 0xFFFFFFFFu)
        throw std::invalid_argument("a level with more than 2^32 - 1 masks");
    return StreamFromLevels(grid.center.data(), grid.halfSize, levels);
  }

private:
  std::vector<std::vector<unsigned char>> levels;
};

// Reports progress as the walk finishes the nodes of one level.
class ProgressCounter {
public:
  // Counts the inner nodes of one level: the sixth (or the last above the
  // leaves in shallower trees), fine enough that a deep walk passes one
  // every few milliseconds. Reported when the fraction has grown by
  // kReportStep, or a quarter second after the last report: a few hundred
  // calls, and a live bar from the start of a long walk.
  ProgressCounter(const Progress& progress, unsigned int depth)
      : progress(progress),
        level(depth == 0 ? 0 : std::min(depth - 1, 6u)),
        step(1.0 / static_cast<double>(1u << (3 * level))),
        last(std::chrono::steady_clock::now()) {}

  // The node at `nodeLevel` was walked through.
  void Finished(unsigned int nodeLevel) {
    if (nodeLevel == level)
      Add(1.0);
  }
  // The node at `nodeLevel` was decided whole, without a walk below it.
  void Skipped(unsigned int nodeLevel) {
    if (nodeLevel <= level)
      Add(static_cast<double>(1u << (3 * (level - nodeLevel))));
  }

private:
  static constexpr double kReportStep = 1.0 / 256;

  void Add(double nodes) {
    if (!progress)
      return;
    done += step * nodes;
    const auto now = std::chrono::steady_clock::now();
    if (done - reported < kReportStep && now - last < std::chrono::milliseconds(250))
      return;
    reported = done;
    last = now;
    progress(std::min(done, 1.0));
  }

  const Progress& progress;
  unsigned int level;
  double step;
  double done = 0.0, reported = 0.0;
  std::chrono::steady_clock::time_point last;
};

// The walk over any kind of primitive. `Shapes` provides
//   bool Touches(std::uint32_t index, const Box& box) const
//   const double* Low(index), High(index): its bounding box
//   bool Occupies(index, const Node& leaf): whether, touching the leaf's
//   box, it occupies the leaf
//   and, for solid filling, int Inside(const Node&) (1 inside, 0 outside)
//   with bool Solid() const.
template <class Shapes> class Walk {
public:
  Walk(const Shapes& shapes, const Grid& grid, const Progress& progress)
      : shapes(shapes),
        grid(grid),
        levels(grid.depth),
        lists(grid.depth + 1),
        counter(progress, grid.depth) {
    double magnitude = 0.0;
    for (float c : grid.center)
      magnitude = std::max(magnitude, std::abs(static_cast<double>(c)));
    magnitude += 2.0 * grid.halfSize;
    spacing = FloatSpacing(magnitude);
  }

  std::vector<unsigned char> Run(std::vector<std::uint32_t> all) {
    Node root;
    for (int i = 0; i < 3; ++i) {
      root.center[i] = grid.center[i];
      root.ideal[i] = grid.center[i];
    }
    root.halfSize = grid.halfSize;
    if (grid.depth == 0)
      return levels.Stream(grid);
    lists[0] = std::move(all);
    // The root keeps its mask even when nothing is occupied.
    levels.Add(0, MaskOf(root, 0));
    return levels.Stream(grid);
  }

private:
  // Descendants' float cubes stay within the node's cube widened by this.
  double Drift(unsigned int level) const {
    return static_cast<double>(grid.depth - level) * spacing;
  }

  // Whether a primitive of `list` touches `box`, the box of `leaf`, and
  // occupies that leaf.
  bool AnyTouches(const std::vector<std::uint32_t>& list, const Box& box, const Node& leaf) const {
    for (std::uint32_t i : list)
      if (BoxesOverlapClosed(shapes.Low(i), shapes.High(i), box) && shapes.Touches(i, box) &&
          shapes.Occupies(i, leaf))
        return true;
    return false;
  }

  // The mask of `node` at `level` (< depth) whose touching primitives are
  // lists[level]; appends the masks of its occupied descendants.
  unsigned int MaskOf(const Node& node, unsigned int level) {
    const unsigned int childLevel = level + 1;
    unsigned int mask = 0;
    for (unsigned int octant = 0; octant < 8; ++octant) {
      const Node child = ChildOf(node, octant);
      if (childLevel == grid.depth) {
        const Box box = shapes.Margin() ? BoxOf(child, 0.0, true) : IdealBox(child);
        if (AnyTouches(lists[level], box, child) || (shapes.Solid() && shapes.Inside(child)))
          mask |= 1u << octant;
        continue;
      }
      const Box box = BoxOf(child, Drift(childLevel), true);
      std::vector<std::uint32_t>& list = lists[childLevel];
      list.clear();
      for (std::uint32_t i : lists[level])
        if (BoxesOverlapClosed(shapes.Low(i), shapes.High(i), box) && shapes.Touches(i, box))
          list.push_back(i);
      if (list.empty()) {
        // Untouched: wholly inside or wholly outside.
        if (shapes.Solid() && shapes.Inside(child)) {
          levels.AddFull(childLevel);
          mask |= 1u << octant;
        }
        counter.Skipped(childLevel);
        continue;
      }
      const unsigned int childMask = MaskOf(child, childLevel);
      if (childMask != 0) {
        levels.Add(childLevel, childMask);
        mask |= 1u << octant;
      }
      counter.Finished(childLevel);
    }
    return mask;
  }

  const Shapes& shapes;
  const Grid& grid;
  Levels levels;
  std::vector<std::vector<std::uint32_t>> lists; // per level, reused
  ProgressCounter counter;
  double spacing = 0.0;
};

// Points (closed boxes of no size) or boxes (open overlap).
class Boxes {
public:
  Boxes(const double* values, std::size_t count, bool points) : points(points) {
    // Points are tested against the widened float and ideal cubes (closed,
    // against rounding of the faces); boxes, volumes on some other grid,
    // against the ideal cube alone (open overlap: a box sharing a face with
    // a cell does not claim it, and the same grid gives back the same cells).
    const std::size_t stride = points ? 3 : 6;
    if (count && !values)
      throw std::invalid_argument("no coordinate array");
    if (count > 0xFFFFFFFFu)
      throw std::invalid_argument("more than 2^32 - 1 primitives");
    for (std::size_t i = 0; i < stride * count; ++i)
      if (!std::isfinite(values[i]))
        throw std::invalid_argument("coordinate " + std::to_string(i % stride) + " of item " +
                                    std::to_string(i / stride) + " is not finite");
    data.assign(values, values + stride * count);
    this->stride = stride;
    this->count = count;
  }

  bool Margin() const { return points; }
  std::size_t Size() const { return count; }
  const double* Low(std::uint32_t i) const { return &data[stride * i]; }
  const double* High(std::uint32_t i) const { return &data[stride * i + (points ? 0 : 3)]; }
  bool Solid() const { return false; }
  bool Inside(const Node&) const { return false; }
  bool Occupies(std::uint32_t, const Node&) const { return true; }

  bool Touches(std::uint32_t i, const Box& box) const {
    if (points)
      return true; // the closed bounding-box overlap already decided
    const double* low = Low(i);
    const double* high = High(i);
    for (int a = 0; a < 3; ++a)
      if (!(low[a] < box.high[a] && box.low[a] < high[a]))
        return false;
    return true;
  }

private:
  std::vector<double> data;
  std::size_t stride = 3, count = 0;
  bool points;
};

template <class Shapes>
std::vector<unsigned char> RunWalk(const Shapes& shapes, const Grid& grid,
                                   const Progress& progress) {
  std::vector<std::uint32_t> all(shapes.Size());
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<std::uint32_t>(i);
  Walk<Shapes> walk(shapes, grid, progress);
  std::vector<unsigned char> stream = walk.Run(std::move(all));
  if (progress)
    progress(1.0);
  return stream;
}

} // namespace

std::vector<unsigned char> VoxelizeMesh(const MeshView& mesh, const Grid& grid, bool solid,
                                        const Progress& progress, SurfaceCells surface) {
  CheckGrid(grid);
  const Triangles triangles(mesh, grid, solid, surface == SurfaceCells::CellInsides);
  return RunWalk(triangles, grid, progress);
}

std::vector<unsigned char> VoxelizePoints(const double* xyz, std::size_t count, const Grid& grid,
                                          const Progress& progress) {
  CheckGrid(grid);
  // The walk's cost grows with the points under each node it visits: equal
  // points (a scanner's repeats, a cloud of one point) are walked once. A
  // point's cells do not depend on the other points, so the union of cells,
  // and so the stream, is the same for any order and repetition of them.
  // (Sorted only once all are finite: NaN has no place in an order.)
  if (count && !xyz)
    throw std::invalid_argument("no coordinate array");
  for (std::size_t i = 0; i < 3 * count; ++i)
    if (!std::isfinite(xyz[i]))
      throw std::invalid_argument("coordinate " + std::to_string(i % 3) + " of item " +
                                  std::to_string(i / 3) + " is not finite");
  std::vector<std::array<double, 3>> distinct(count);
  for (std::size_t i = 0; i < count; ++i)
    distinct[i] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const Boxes points(distinct.empty() ? nullptr : distinct.front().data(), distinct.size(), true);
  return RunWalk(points, grid, progress);
}

std::vector<unsigned char> VoxelizeBoxes(const double* boxes, std::size_t count, const Grid& grid,
                                         const Progress& progress) {
  CheckGrid(grid);
  const Boxes shapes(boxes, count, false);
  return RunWalk(shapes, grid, progress);
}

std::vector<unsigned char> StreamFromNodes(const Grid& grid, std::vector<GridNode> nodes) {
  CheckGrid(grid);
  const unsigned int depth = grid.depth;
  Levels levels(depth);
  if (depth == 0)
    return levels.Stream(grid);
  // Paths of octants, padded to the full depth; a node covers the paths from
  // its own to its own plus 8^(depth - level) - 1.
  struct Item {
    std::uint64_t path;
    unsigned int level;
  };
  std::vector<Item> items;
  items.reserve(nodes.size());
  for (const GridNode& n : nodes) {
    if (n.level > depth)
      throw std::invalid_argument("node below the grid's depth");
    const std::uint32_t side = std::uint32_t{1} << n.level;
    if (n.x >= side || n.y >= side || n.z >= side)
      throw std::invalid_argument("node outside the grid at level " + std::to_string(n.level));
    std::uint64_t path = 0;
    for (unsigned int l = 0; l < n.level; ++l) {
      const unsigned int shift = n.level - 1 - l;
      const unsigned int x = (n.x >> shift) & 1u, y = (n.y >> shift) & 1u, z = (n.z >> shift) & 1u;
      path = (path << 3) | ((z << 2) | (y << 1) | (x ^ y));
    }
    items.push_back({path << (3 * (depth - n.level)), n.level});
  }
  nodes.clear();
  nodes.shrink_to_fit();
  // Coarser nodes first among equal paths, so they swallow what they cover.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.path != b.path ? a.path < b.path : a.level < b.level;
  });
  // mask of the node at `level` holding items [begin, end); all items lie below it.
  auto mask = [&](auto&& self, unsigned int level, std::size_t begin, std::size_t end) -> unsigned {
    unsigned int m = 0;
    const unsigned int shift = 3 * (depth - level - 1);
    for (std::size_t i = begin; i < end;) {
      const unsigned int octant = static_cast<unsigned int>((items[i].path >> shift) & 7u);
      std::size_t j = i;
      while (j < end && ((items[j].path >> shift) & 7u) == octant)
        ++j;
      m |= 1u << octant;
      if (level + 1 < depth) {
        if (items[i].level <= level + 1)
          levels.AddFull(level + 1);
        else
          levels.Add(level + 1, self(self, level + 1, i, j));
      }
      i = j;
    }
    return m;
  };
  if (!items.empty() && items[0].level == 0) {
    levels.AddFull(0);
    return levels.Stream(grid);
  }
  levels.Add(0, mask(mask, 0, 0, items.size()));
  return levels.Stream(grid);
}

std::uint64_t CountLeafCells(const std::vector<unsigned char>& stream) {
  if (stream.size() < kStreamHeaderSize + 1)
    throw std::invalid_argument("not a stream");
  const unsigned int nbLevels = stream[kStreamLevelCountOffset];
  std::size_t at = kStreamHeaderSize;
  std::uint32_t size = 0;
  for (unsigned int l = 0; l < nbLevels; ++l) {
    size = ReadUint32LE(&stream[at]);
    if (l + 1 < nbLevels)
      at += 4 + size;
  }
  return LeafCells(nbLevels, nbLevels != 0 ? stream.data() + at + 4 : nullptr, size);
}

} // namespace korviz::io
