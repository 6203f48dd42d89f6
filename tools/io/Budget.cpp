#include "Budget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korviz::io {
namespace {

double CellEdge(const Grid& grid) {
  return std::ldexp(2.0 * grid.halfSize, -static_cast<int>(grid.depth));
}

double GridCells(const Grid& grid) {
  return std::ldexp(1.0, 3 * static_cast<int>(grid.depth));
}

// Cells of edge e along [low, high] per axis, clipped to the root: a closed
// box meets at most floor(span / e) + 2 of them.
double CellsOfBox(const double* low, const double* high, const Grid& grid) {
  const double e = CellEdge(grid);
  const double side = std::ldexp(1.0, static_cast<int>(grid.depth));
  double cells = 1.0;
  for (int i = 0; i < 3; ++i) {
    const double a = std::max(low[i], double(grid.center[i]) - grid.halfSize);
    const double b = std::min(high[i], double(grid.center[i]) + grid.halfSize);
    if (b < a)
      return 0.0;
    cells *= std::min(side, std::floor((b - a) / e) + 2.0);
  }
  return cells;
}

std::string Short(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

} // namespace

double MeshCellBound(const MeshView& mesh, const Grid& grid, bool solid, bool closed) {
  const double e = CellEdge(grid);
  double surface = 0.0;
  double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (std::size_t t = 0; t < mesh.nbTriangles; ++t) {
    const double* p[3];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t v = mesh.triangles[3 * t + k];
      if (v >= mesh.nbVertices)
        return GridCells(grid); // refused by the voxeliser, which names the index
      p[k] = mesh.vertices + 3 * std::size_t{v};
      for (int i = 0; i < 3; ++i) {
        low[i] = std::min(low[i], p[k][i]);
        high[i] = std::max(high[i], p[k][i]);
      }
    }
    double d[3][3];
    double edges = 0.0;
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i) {
        d[k][i] = p[(k + 1) % 3][i] - p[k][i];
        edges += std::abs(d[k][i]);
      }
    const double n[3] = {d[0][1] * d[1][2] - d[0][2] * d[1][1],
                         d[0][2] * d[1][0] - d[0][0] * d[1][2],
                         d[0][0] * d[1][1] - d[0][1] * d[1][0]};
    surface += (std::abs(n[0]) + std::abs(n[1]) + std::abs(n[2])) / (e * e) + 2.0 * edges / e + 8.0;
  }
  double cells = surface;
  if (solid && mesh.nbTriangles > 0) {
    // The inside lies within the mesh's box; filled by parity, an open
    // mesh's "inside" may reach down every column under it to the root's
    // floor.
    if (!closed)
      low[2] = double(grid.center[2]) - grid.halfSize;
    cells = std::max(cells, CellsOfBox(low, high, grid));
  }
  return std::min(cells, GridCells(grid));
}

double PointCellBound(std::size_t distinctPoints, const Grid& grid) {
  return std::min(8.0 * static_cast<double>(distinctPoints), GridCells(grid));
}

double BoxCellBound(const double* boxes, std::size_t count, const Grid& grid) {
  double cells = 0.0;
  for (std::size_t b = 0; b < count; ++b)
    cells += CellsOfBox(boxes + 6 * b, boxes + 6 * b + 3, grid);
  return std::min(cells, GridCells(grid));
}

double NodeCellBound(const std::vector<GridNode>& nodes, const Grid& grid) {
  double cells = 0.0;
  for (const GridNode& n : nodes)
    cells += std::ldexp(1.0, 3 * static_cast<int>(grid.depth - std::min(n.level, grid.depth)));
  return std::min(cells, GridCells(grid));
}

void CheckCellBudget(double cells, std::uint64_t maxCells, const std::string& what) {
  if (!(cells > static_cast<double>(maxCells)))
    return;
  // A stream holds a mask byte for each occupied node above the leaves: at
  // most one per cell, fewer where cells share parents.
  throw Error(ErrorKind::BadArgument,
              Message(what + ": this import may occupy up to about " + Short(cells) +
                      " cells (a stream of up to about " + Short(cells) +
                      " bytes), beyond the budget of " + Short(double(maxCells)) +
                      " cells; a coarser grid costs less, or raise the budget with ")
                  << Parameter::MaxCells,
              Parameter::MaxCells);
}

} // namespace korviz::io
