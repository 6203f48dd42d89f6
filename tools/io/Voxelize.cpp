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

namespace korviz::io {
namespace {

constexpr double kWiden = 0x1p-42;

void CheckDepth(unsigned int depth) {
  if (depth > kMaxVoxelDepth)
    throw std::invalid_argument("depth " + std::to_string(depth) + " exceeds " +
                                std::to_string(kMaxVoxelDepth));
}

void CheckGrid(const Grid& grid) {
  CheckDepth(grid.depth);
  for (float c : grid.center)
    if (!std::isfinite(c))
      throw std::invalid_argument("grid center is not finite");
  if (!(grid.halfSize > 0.0f) || !std::isfinite(grid.halfSize))
    throw std::invalid_argument("grid half size is not positive and finite");
}

// Spacing of floats at magnitude `m` (the unit in the last place).
double FloatSpacing(double m) {
  if (!(m > 0.0))
    return std::numeric_limits<float>::denorm_min();
  int exponent = 0;
  std::frexp(m, &exponent); // m in [2^(exponent-1), 2^exponent)
  return std::max(std::ldexp(1.0, exponent - 1 - 23),
                  static_cast<double>(std::numeric_limits<float>::denorm_min()));
}

struct Box {
  double low[3], high[3];
};

// A node of the walk: its float center as GetChildPosition computes it, the
// ideal center, and its half size (exact in both).
struct Node {
  float center[3];
  double ideal[3];
  float halfSize;
};

Node ChildOf(const Node& parent, unsigned int octant) {
  Node child;
  child.halfSize = parent.halfSize * 0.5f;
  const bool plus[3] = {((octant ^ (octant >> 1)) & 1u) != 0, (octant & 2u) != 0,
                        (octant & 4u) != 0};
  for (int i = 0; i < 3; ++i) {
    child.center[i] =
        plus[i] ? parent.center[i] + child.halfSize : parent.center[i] - child.halfSize;
    child.ideal[i] = plus[i] ? parent.ideal[i] + child.halfSize : parent.ideal[i] - child.halfSize;
  }
  return child;
}

// The float and ideal cubes of `node` joined, widened by `drift` and (with
// `margin`) by the rounding margin.
Box BoxOf(const Node& node, double drift, bool margin) {
  Box box;
  const double h = static_cast<double>(node.halfSize) + drift;
  for (int i = 0; i < 3; ++i) {
    const double c = node.center[i];
    box.low[i] = std::min(c, node.ideal[i]) - h;
    box.high[i] = std::max(c, node.ideal[i]) + h;
    if (margin) {
      const double m = kWiden * (std::abs(c) + h);
      box.low[i] -= m;
      box.high[i] += m;
    }
  }
  return box;
}

// The ideal cube alone, for volumes given on the grid they came from.
Box IdealBox(const Node& node) {
  Box box;
  for (int i = 0; i < 3; ++i) {
    box.low[i] = node.ideal[i] - node.halfSize;
    box.high[i] = node.ideal[i] + node.halfSize;
  }
  return box;
}

template <class T> bool BoxesOverlapClosed(const T* lowA, const T* highA, const Box& b) {
  for (int i = 0; i < 3; ++i)
    if (highA[i] < b.low[i] || b.high[i] < lowA[i])
      return false;
  return true;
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

  bool AnyTouches(const std::vector<std::uint32_t>& list, const Box& box) const {
    for (std::uint32_t i : list)
      if (BoxesOverlapClosed(shapes.Low(i), shapes.High(i), box) && shapes.Touches(i, box))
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
        if (AnyTouches(lists[level], box) || (shapes.Solid() && shapes.Inside(child)))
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

// Triangles of the caller's mesh (not copied: the walk runs within the
// call), with a bounding box per triangle in floats rounded outward.
class Triangles {
public:
  Triangles(const MeshView& mesh, const Grid& grid, bool solid) : mesh(mesh), solid(solid) {
    if (mesh.nbVertices && !mesh.vertices)
      throw std::invalid_argument("mesh without a vertex array");
    if (mesh.nbTriangles && !mesh.triangles)
      throw std::invalid_argument("mesh without a triangle array");
    for (std::size_t i = 0; i < 3 * mesh.nbVertices; ++i)
      if (!std::isfinite(mesh.vertices[i]))
        throw std::invalid_argument("vertex " + std::to_string(i / 3) + " is not finite");
    if (mesh.nbTriangles > 0xFFFFFFFFu)
      throw std::invalid_argument("more than 2^32 - 1 triangles");
    bounds.resize(6 * mesh.nbTriangles);
    for (std::size_t t = 0; t < mesh.nbTriangles; ++t) {
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t v = mesh.triangles[3 * t + k];
        if (v >= mesh.nbVertices)
          throw std::invalid_argument("triangle " + std::to_string(t) + " uses vertex " +
                                      std::to_string(v) + " of " + std::to_string(mesh.nbVertices));
      }
      Tri tri = Get(static_cast<std::uint32_t>(t));
      for (int i = 0; i < 3; ++i) {
        const double low = std::min({tri.p[0][i], tri.p[1][i], tri.p[2][i]});
        const double high = std::max({tri.p[0][i], tri.p[1][i], tri.p[2][i]});
        float fl = static_cast<float>(low), fh = static_cast<float>(high);
        if (static_cast<double>(fl) > low)
          fl = std::nextafter(fl, -std::numeric_limits<float>::infinity());
        if (static_cast<double>(fh) < high)
          fh = std::nextafter(fh, std::numeric_limits<float>::infinity());
        bounds[6 * t + i] = fl;
        bounds[6 * t + 3 + i] = fh;
      }
    }
    if (solid)
      BuildColumns(grid);
  }

  bool Margin() const { return true; }
  std::size_t Size() const { return mesh.nbTriangles; }
  const float* Low(std::uint32_t i) const { return &bounds[6 * std::size_t{i}]; }
  const float* High(std::uint32_t i) const { return &bounds[6 * std::size_t{i} + 3]; }
  bool Solid() const { return solid; }

  // Closed triangle against closed box, separating axes: the box's three
  // normals, the triangle's normal and the nine edge-by-axis products. With
  // repeated or collinear vertices the normal and some products vanish; the
  // remaining axes are those of a segment (or a point) against a box, so the
  // same test covers degenerate triangles.
  bool Touches(std::uint32_t index, const Box& box) const {
    const Tri t = Get(index);
    double c[3], h[3], v[3][3];
    double magnitude = 0.0, reach = 0.0;
    for (int i = 0; i < 3; ++i) {
      c[i] = 0.5 * (box.low[i] + box.high[i]);
      h[i] = 0.5 * (box.high[i] - box.low[i]);
      reach = std::max(reach, h[i]);
      for (int k = 0; k < 3; ++k) {
        v[k][i] = t.p[k][i] - c[i];
        magnitude = std::max(magnitude, std::abs(v[k][i]));
      }
    }
    // The box's own normals: the bounding boxes overlapped (the walk tests
    // that first), but those are rounded outward; test the vertices.
    for (int i = 0; i < 3; ++i) {
      const double hi = h[i] * (1.0 + kWiden) + kWiden * magnitude;
      if (std::min({v[0][i], v[1][i], v[2][i]}) > hi || std::max({v[0][i], v[1][i], v[2][i]}) < -hi)
        return false;
    }
    const double slack = kWiden * (magnitude + reach);
    auto separated = [&](double a0, double a1, double a2) {
      const double p0 = a0 * v[0][0] + a1 * v[0][1] + a2 * v[0][2];
      const double p1 = a0 * v[1][0] + a1 * v[1][1] + a2 * v[1][2];
      const double p2 = a0 * v[2][0] + a1 * v[2][1] + a2 * v[2][2];
      const double r = h[0] * std::abs(a0) + h[1] * std::abs(a1) + h[2] * std::abs(a2) +
                       slack * (std::abs(a0) + std::abs(a1) + std::abs(a2));
      return std::min({p0, p1, p2}) > r || std::max({p0, p1, p2}) < -r;
    };
    if (separated(t.n[0], t.n[1], t.n[2]))
      return false;
    for (int k = 0; k < 3; ++k) {
      const double* e = t.e[k];
      if (separated(0.0, -e[2], e[1]) || separated(e[2], 0.0, -e[0]) || separated(-e[1], e[0], 0.0))
        return false;
    }
    return true;
  }

  // Whether the center of `node`, which no triangle touches, is inside the
  // mesh: the parity of the triangles a ray up the z axis crosses. Each
  // projected edge is tested in one canonical direction, the same from both
  // triangles that share it, with half-open ends, so a ray through an edge
  // or a vertex counts once.
  bool Inside(const Node& node) const {
    const double q[3] = {node.center[0], node.center[1], node.center[2]};
    const std::vector<std::uint32_t>& column = columns[ColumnOf(q[0], q[1])];
    bool inside = false;
    for (std::uint32_t index : column) {
      const float* low = Low(index);
      const float* high = High(index);
      if (high[2] < q[2] || q[0] < low[0] || high[0] < q[0] || q[1] < low[1] || high[1] < q[1])
        continue;
      const Tri t = Get(index);
      bool odd = false;
      for (int k = 0; k < 3; ++k) {
        const double* a = t.p[k];
        const double* b = t.p[(k + 1) % 3];
        if (b[1] < a[1] || (b[1] == a[1] && b[0] < a[0]))
          std::swap(a, b);
        if (!(a[1] <= q[1] && q[1] < b[1]))
          continue;
        const double side = (b[0] - a[0]) * (q[1] - a[1]) - (b[1] - a[1]) * (q[0] - a[0]);
        if (side > 0.0)
          odd = !odd;
      }
      if (!odd)
        continue;
      const double lowZ = std::min({t.p[0][2], t.p[1][2], t.p[2][2]});
      double z;
      if (lowZ > q[2])
        z = lowZ;
      else if (t.n[2] != 0.0)
        z = t.p[0][2] - (t.n[0] * (q[0] - t.p[0][0]) + t.n[1] * (q[1] - t.p[0][1])) / t.n[2];
      else
        z = (t.p[0][2] + t.p[1][2] + t.p[2][2]) / 3.0;
      if (z > q[2])
        inside = !inside;
    }
    return inside;
  }

private:
  struct Tri {
    double p[3][3];
    double e[3][3];
    double n[3];
  };

  Tri Get(std::uint32_t index) const {
    Tri tri;
    for (int k = 0; k < 3; ++k) {
      const double* v =
          mesh.vertices + 3 * static_cast<std::size_t>(mesh.triangles[3 * std::size_t{index} + k]);
      for (int i = 0; i < 3; ++i)
        tri.p[k][i] = v[i];
    }
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i)
        tri.e[k][i] = tri.p[(k + 1) % 3][i] - tri.p[k][i];
    tri.n[0] = tri.e[0][1] * tri.e[1][2] - tri.e[0][2] * tri.e[1][1];
    tri.n[1] = tri.e[0][2] * tri.e[1][0] - tri.e[0][0] * tri.e[1][2];
    tri.n[2] = tri.e[0][0] * tri.e[1][1] - tri.e[0][1] * tri.e[1][0];
    return tri;
  }

  std::size_t ColumnOf(double x, double y) const {
    auto index = [this](double value, int axis) {
      const double cell = std::floor((value - columnLow[axis]) / columnEdge);
      return static_cast<std::size_t>(std::clamp(cell, 0.0, static_cast<double>(side - 1)));
    };
    return index(x, 0) + side * index(y, 1);
  }

  // Triangles by the columns over the root (in x and y) that their bounding
  // boxes reach; those outside the root go to the border columns.
  void BuildColumns(const Grid& grid) {
    side = std::size_t{1} << std::min(grid.depth, 8u);
    columnEdge = 2.0 * grid.halfSize / static_cast<double>(side);
    for (int i = 0; i < 2; ++i)
      columnLow[i] = static_cast<double>(grid.center[i]) - grid.halfSize;
    columns.assign(side * side, {});
    for (std::size_t t = 0; t < mesh.nbTriangles; ++t) {
      const float* low = Low(static_cast<std::uint32_t>(t));
      const float* high = High(static_cast<std::uint32_t>(t));
      const std::size_t x0 = ColumnOf(low[0], low[1]) % side, y0 = ColumnOf(low[0], low[1]) / side;
      const std::size_t x1 = ColumnOf(high[0], high[1]) % side,
                        y1 = ColumnOf(high[0], high[1]) / side;
      // Widen by one column: the query's column is found with rounding.
      for (std::size_t y = y0 ? y0 - 1 : 0; y <= std::min(y1 + 1, side - 1); ++y)
        for (std::size_t x = x0 ? x0 - 1 : 0; x <= std::min(x1 + 1, side - 1); ++x)
          columns[x + side * y].push_back(static_cast<std::uint32_t>(t));
    }
  }

  const MeshView& mesh;
  std::vector<float> bounds; // low x, y, z, high x, y, z per triangle
  bool solid;
  std::vector<std::vector<std::uint32_t>> columns;
  std::size_t side = 1;
  double columnEdge = 1.0;
  double columnLow[2] = {0.0, 0.0};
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

Bounds BoundsOf(const double* xyz, std::size_t count) {
  if (count == 0)
    throw std::invalid_argument("no points");
  Bounds b;
  for (int i = 0; i < 3; ++i) {
    b.low[i] = std::numeric_limits<double>::infinity();
    b.high[i] = -std::numeric_limits<double>::infinity();
  }
  for (std::size_t p = 0; p < count; ++p)
    for (int i = 0; i < 3; ++i) {
      const double v = xyz[3 * p + i];
      if (!std::isfinite(v))
        throw std::invalid_argument("point " + std::to_string(p) + " is not finite");
      b.low[i] = std::min(b.low[i], v);
      b.high[i] = std::max(b.high[i], v);
    }
  return b;
}

Grid FitGrid(const Bounds& bounds, unsigned int depth) {
  CheckDepth(depth);
  Grid grid;
  grid.depth = depth;
  double extent = 0.0, magnitude = 0.0;
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(bounds.low[i]) || !std::isfinite(bounds.high[i]) ||
        bounds.high[i] < bounds.low[i])
      throw std::invalid_argument("bounds are not a finite box");
    extent = std::max(extent, bounds.high[i] - bounds.low[i]);
    magnitude = std::max({magnitude, std::abs(bounds.low[i]), std::abs(bounds.high[i])});
    grid.center[i] = static_cast<float>(0.5 * bounds.low[i] + 0.5 * bounds.high[i]);
  }
  // A margin of 2^-10 of the size, and at least a few float spacings.
  double half = 0.5 * extent * (1.0 + 0x1p-10) + 4.0 * FloatSpacing(magnitude);
  if (extent == 0.0)
    half = std::max(half, std::max(magnitude, 1.0) * 0x1p-10);
  for (;;) {
    if (!(half < std::numeric_limits<float>::max()))
      throw std::invalid_argument("bounds too large for a float cube");
    float h = static_cast<float>(half);
    if (static_cast<double>(h) < half)
      h = std::nextafter(h, std::numeric_limits<float>::infinity());
    bool inside = true;
    for (int i = 0; i < 3; ++i)
      if (!(static_cast<double>(grid.center[i]) - h < bounds.low[i] &&
            bounds.high[i] < static_cast<double>(grid.center[i]) + h))
        inside = false;
    if (inside) {
      grid.halfSize = h;
      return grid;
    }
    half = static_cast<double>(h) * (1.0 + 0x1p-20) + FloatSpacing(magnitude);
  }
}

unsigned int DepthForCellSize(float halfSize, double cellSize) {
  if (!(cellSize > 0.0) || !std::isfinite(cellSize))
    throw std::invalid_argument("cell size is not positive and finite");
  for (unsigned int depth = 0; depth <= kMaxVoxelDepth; ++depth)
    if (std::ldexp(2.0 * halfSize, -static_cast<int>(depth)) <= cellSize)
      return depth;
  char text[32];
  std::snprintf(text, sizeof text, "%g", cellSize);
  throw std::invalid_argument("cells no larger than " + std::string(text) + " need a depth above " +
                              std::to_string(kMaxVoxelDepth));
}

bool CellsBelowFloatSpacing(const Grid& grid) {
  double magnitude = 0.0;
  for (float c : grid.center)
    magnitude = std::max(magnitude, std::abs(static_cast<double>(c)));
  magnitude += grid.halfSize;
  const double leafHalf = std::ldexp(static_cast<double>(grid.halfSize), -int(grid.depth));
  return leafHalf < FloatSpacing(magnitude);
}

std::string FloatSpacingWarning(const Grid& grid) {
  if (!CellsBelowFloatSpacing(grid))
    return {};
  char halfSize[32];
  std::snprintf(halfSize, sizeof halfSize, "%g",
                std::ldexp(static_cast<double>(grid.halfSize), -int(grid.depth)));
  return "cells of half size " + std::string(halfSize) +
         " are below the spacing of floats at the root's coordinates: cell centers round by a "
         "large part of a cell or collapse (use a smaller depth or a root nearer the origin)";
}

EdgeReport CheckEdges(const MeshView& mesh) {
  // Weld: vertices with equal coordinates get the smallest such index.
  std::vector<std::uint32_t> order(mesh.nbVertices);
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = static_cast<std::uint32_t>(i);
  auto less = [&mesh](std::uint32_t a, std::uint32_t b) {
    const double* pa = mesh.vertices + 3 * static_cast<std::size_t>(a);
    const double* pb = mesh.vertices + 3 * static_cast<std::size_t>(b);
    if (pa[0] != pb[0])
      return pa[0] < pb[0];
    if (pa[1] != pb[1])
      return pa[1] < pb[1];
    if (pa[2] != pb[2])
      return pa[2] < pb[2];
    return a < b;
  };
  std::sort(order.begin(), order.end(), less);
  std::vector<std::uint32_t> weld(mesh.nbVertices);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const bool same = i > 0 && std::equal(mesh.vertices + 3 * std::size_t{order[i - 1]},
                                          mesh.vertices + 3 * std::size_t{order[i - 1]} + 3,
                                          mesh.vertices + 3 * std::size_t{order[i]});
    weld[order[i]] = same ? weld[order[i - 1]] : order[i];
  }
  std::vector<std::uint64_t> edges;
  edges.reserve(3 * mesh.nbTriangles);
  for (std::size_t t = 0; t < mesh.nbTriangles; ++t) {
    std::uint64_t w[3];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t v = mesh.triangles[3 * t + k];
      if (v >= mesh.nbVertices)
        throw std::invalid_argument("triangle " + std::to_string(t) + " uses vertex " +
                                    std::to_string(v) + " of " + std::to_string(mesh.nbVertices));
      w[k] = weld[v];
    }
    // A triangle with a repeated corner has no inside to bound: it neither
    // opens nor closes the surface.
    if (w[0] == w[1] || w[1] == w[2] || w[2] == w[0])
      continue;
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t a = std::min(w[k], w[(k + 1) % 3]), b = std::max(w[k], w[(k + 1) % 3]);
      edges.push_back((a << 32) | b);
    }
  }
  std::sort(edges.begin(), edges.end());
  EdgeReport report;
  for (std::size_t i = 0; i < edges.size();) {
    std::size_t j = i;
    while (j < edges.size() && edges[j] == edges[i])
      ++j;
    ++report.edges;
    if (j - i == 1)
      ++report.openEdges;
    else if (j - i > 2)
      ++report.overShared;
    i = j;
  }
  return report;
}

std::vector<unsigned char> VoxelizeMesh(const MeshView& mesh, const Grid& grid, bool solid,
                                        const Progress& progress) {
  CheckGrid(grid);
  const Triangles triangles(mesh, grid, solid);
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
