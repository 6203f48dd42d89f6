// Triangles against the voxeliser's boxes (internal to tools/io): closed
// triangle against closed box by separating axes, and for solid filling
// whether a cell's center lies inside the mesh, by ray parity along columns.
#ifndef KORVIZ_IO_TRIANGLE_BOXES_H
#define KORVIZ_IO_TRIANGLE_BOXES_H

#include "VoxelCubes.h"
#include "Voxelize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace korviz::io::voxel {

// Triangles of the caller's mesh (not copied: the walk runs within the
// call), with a bounding box per triangle in floats rounded outward.
class Triangles {
public:
  Triangles(const MeshView& mesh, const Grid& grid, bool solid, bool insides = false)
      : mesh(mesh),
        solid(solid),
        insides(insides),
        grid(grid) {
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

  // Whether the triangle, touching the leaf's box, occupies the leaf: always
  // for touched cubes; for cell insides (SurfaceCells), not when it lies in
  // the plane of one of the leaf's faces. Where the float recursion rounds,
  // neighbouring float cubes overlap or leave gaps, and a face between two
  // cells has several positions: the leaf's own bound, its neighbour's
  // (whose float center is recomputed here), the ideal grid's, each exact or
  // rounded to float (files hold floats; the export writes a lattice point
  // as the float of the next cell's low corner). A triangle at any of them
  // lies on the face. The test is exact: equal doubles.
  bool Occupies(std::uint32_t index, const Node& leaf) const {
    if (!insides)
      return true;
    const Tri t = Get(index);
    const double h = leaf.halfSize;
    for (int a = 0; a < 3; ++a) {
      const double v = t.p[0][a];
      if (t.p[1][a] != v || t.p[2][a] != v)
        continue;
      const std::uint32_t k = leaf.index[a], last = (std::uint32_t{1} << grid.depth) - 1;
      const double center = leaf.center[a];
      const double below = k > 0 ? LeafFloatCenter(grid, a, k - 1) + h : center - h;
      const double above = k < last ? LeafFloatCenter(grid, a, k + 1) - h : center + h;
      for (double plane :
           {leaf.ideal[a] - h, leaf.ideal[a] + h, center - h, center + h, below, above})
        if (v == plane || v == static_cast<double>(static_cast<float>(plane)))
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
  bool solid, insides;
  Grid grid;
  std::vector<std::vector<std::uint32_t>> columns;
  std::size_t side = 1;
  double columnEdge = 1.0;
  double columnLow[2] = {0.0, 0.0};
};

} // namespace korviz::io::voxel

#endif
