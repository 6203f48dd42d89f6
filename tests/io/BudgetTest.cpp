// The import budget's cell bounds against what the voxeliser occupies: on
// random triangles (some on the grid's planes, some degenerate), random
// points (some on cell faces and corners), random boxes and closed solids,
// each bound must be at least the cells of the stream the voxeliser builds,
// and not far above them where the shapes are large against the cells.
// Also the voxeliser's progress reports: in order, within [0, 1], ending at
// 1, and as often as its contract says.
#include "Budget.h"
#include "Voxelize.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace korviz::io {
namespace {

struct Mesh {
  std::vector<double> vertices;
  std::vector<std::uint32_t> triangles;
  MeshView View() const {
    return {vertices.data(), vertices.size() / 3, triangles.data(), triangles.size() / 3};
  }
};

const Grid kGrids[] = {
    {{0.0f, 0.0f, 0.0f}, 1.0f, 1},
    {{0.0f, 0.0f, 0.0f}, 1.0f, 4},
    {{0.3f, -1.7f, 2.25f}, 0.75f, 6},
    {{-5.0f, 2.0f, 1.0f}, 3.0f, 8},
};

// A coordinate in the root (a little beyond at times), or on a cell plane.
double Coordinate(std::mt19937_64& random, const Grid& grid, int axis, bool onGrid) {
  const double low = double(grid.center[axis]) - grid.halfSize;
  const double side = std::ldexp(1.0, int(grid.depth));
  if (onGrid)
    return low +
           2.0 * grid.halfSize * std::uniform_int_distribution<int>(0, int(side))(random) / side;
  return low + 2.0 * grid.halfSize * std::uniform_real_distribution<double>(-0.05, 1.05)(random);
}

std::string Where(const Grid& g, int round) {
  return "depth " + std::to_string(g.depth) + ", half size " + std::to_string(g.halfSize) +
         ", round " + std::to_string(round);
}

TEST(Budget, MeshBoundHoldsTheCellsTheSurfaceTouches) {
  std::mt19937_64 random(20261226);
  for (const Grid& grid : kGrids)
    for (int round = 0; round < 40; ++round) {
      Mesh mesh;
      const int triangles = 1 + round % 5;
      for (int t = 0; t < triangles; ++t) {
        for (int k = 0; k < 3; ++k)
          for (int i = 0; i < 3; ++i)
            mesh.vertices.push_back(Coordinate(random, grid, i, round % 3 == 1));
        // Every fourth triangle a segment or a point (repeated corners).
        const std::uint32_t base = static_cast<std::uint32_t>(3 * t);
        const bool degenerate = (round + t) % 4 == 0;
        mesh.triangles.insert(mesh.triangles.end(), {base, degenerate ? base : base + 1,
                                                     base + 2 - 2 * (t % 2 && degenerate)});
      }
      const double bound = MeshCellBound(mesh.View(), grid, false, false);
      const std::uint64_t cells = CountLeafCells(VoxelizeMesh(mesh.View(), grid, false));
      EXPECT_GE(bound, double(cells)) << Where(grid, round);
    }
}

TEST(Budget, MeshBoundIsWithinAFewTimesTheCellsOfLargeTriangles) {
  // One triangle across the root: the bound's area term dominates, at most
  // twice the area's cells, and the cells touched are at least the area's.
  const Grid grid{{0.0f, 0.0f, 0.0f}, 1.0f, 8};
  Mesh mesh{{-0.9, -0.8, -0.7, 0.85, -0.6, 0.1, -0.2, 0.9, 0.8}, {0, 1, 2}};
  const double bound = MeshCellBound(mesh.View(), grid, false, false);
  const std::uint64_t cells = CountLeafCells(VoxelizeMesh(mesh.View(), grid, false));
  EXPECT_GE(bound, double(cells));
  EXPECT_LE(bound, 3.0 * double(cells));
}

Mesh Box(const double low[3], const double high[3]) {
  Mesh mesh;
  for (int k = 0; k < 8; ++k)
    for (int i = 0; i < 3; ++i)
      mesh.vertices.push_back((k >> i) & 1 ? high[i] : low[i]);
  const std::uint32_t faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& f : faces)
    mesh.triangles.insert(mesh.triangles.end(), {f[0], f[1], f[2], f[0], f[2], f[3]});
  return mesh;
}

TEST(Budget, SolidBoundHoldsTheCellsInsideClosedMeshes) {
  std::mt19937_64 random(7);
  for (const Grid& grid : kGrids)
    for (int round = 0; round < 10; ++round) {
      double low[3], high[3];
      for (int i = 0; i < 3; ++i) {
        const double a = Coordinate(random, grid, i, round % 2 == 0);
        const double b = Coordinate(random, grid, i, round % 2 == 0);
        low[i] = std::min(a, b);
        high[i] = std::max(a, b) + 1e-3;
      }
      const Mesh mesh = Box(low, high);
      ASSERT_TRUE(CheckEdges(mesh.View()).Closed());
      const std::uint64_t cells = CountLeafCells(VoxelizeMesh(mesh.View(), grid, true));
      EXPECT_GE(MeshCellBound(mesh.View(), grid, true, true), double(cells)) << Where(grid, round);
      // Open (the last triangle left out), filled anyway: the box's cells bound it.
      Mesh open = mesh;
      open.triangles.resize(open.triangles.size() - 3);
      const std::uint64_t forced = CountLeafCells(VoxelizeMesh(open.View(), grid, true));
      EXPECT_GE(MeshCellBound(open.View(), grid, true, false), double(forced))
          << Where(grid, round);
    }
}

TEST(Budget, PointAndBoxBoundsHoldTheirCells) {
  std::mt19937_64 random(11);
  for (const Grid& grid : kGrids)
    for (int round = 0; round < 20; ++round) {
      std::vector<double> points;
      const int n = 1 + round * 3;
      for (int p = 0; p < n; ++p)
        for (int i = 0; i < 3; ++i)
          points.push_back(Coordinate(random, grid, i, round % 2 == 0));
      const std::uint64_t cells = CountLeafCells(VoxelizePoints(points.data(), n, grid));
      EXPECT_GE(PointCellBound(n, grid), double(cells)) << Where(grid, round);

      std::vector<double> boxes;
      for (int b = 0; b < 1 + round % 4; ++b) {
        double corner[2][3];
        for (auto& c : corner)
          for (int i = 0; i < 3; ++i)
            c[i] = Coordinate(random, grid, i, round % 2 == 0);
        for (int i = 0; i < 3; ++i)
          boxes.push_back(std::min(corner[0][i], corner[1][i]));
        for (int i = 0; i < 3; ++i)
          boxes.push_back(std::max(corner[0][i], corner[1][i]));
      }
      const std::uint64_t boxCells =
          CountLeafCells(VoxelizeBoxes(boxes.data(), boxes.size() / 6, grid));
      EXPECT_GE(BoxCellBound(boxes.data(), boxes.size() / 6, grid), double(boxCells))
          << Where(grid, round);
    }
}

TEST(Budget, NodeBoundCountsEveryCellOfEachNode) {
  const Grid grid{{0.0f, 0.0f, 0.0f}, 1.0f, 5};
  const std::vector<GridNode> nodes = {{5, 20, 2, 3}, {3, 0, 0, 0}, {1, 1, 1, 1}};
  const std::uint64_t cells = CountLeafCells(StreamFromNodes(grid, nodes));
  EXPECT_EQ(NodeCellBound(nodes, grid), double(cells));
  EXPECT_EQ(NodeCellBound({{0, 0, 0, 0}}, grid), 32768.0);
}

TEST(Budget, RefusalNamesTheEstimateTheBudgetAndTheParameter) {
  EXPECT_NO_THROW(CheckCellBudget(1000.0, 1000, "f.stl"));
  try {
    CheckCellBudget(2.5e12, 1000, "f.stl");
    FAIL() << "not refused";
  } catch (const Error& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::BadArgument);
    EXPECT_EQ(e.Subject(), Parameter::MaxCells);
    EXPECT_EQ(e.Text([](Parameter p) { return p == Parameter::MaxCells ? "--max-cells" : ""; }),
              "f.stl: this import may occupy up to about 2.5e+12 cells (a stream of up to about "
              "2.5e+12 bytes), beyond the budget of 1e+03 cells; a coarser grid costs less, or "
              "raise the budget with --max-cells");
  }
}

TEST(Budget, ProgressIsReportedInOrderAndAsOftenAsPromised) {
  // A sphere-like surface of many triangles deep enough to take a while.
  Mesh mesh;
  const int rings = 24;
  for (int a = 0; a <= rings; ++a)
    for (int b = 0; b < 2 * rings; ++b) {
      const double th = M_PI * a / rings, ph = M_PI * b / rings;
      mesh.vertices.insert(mesh.vertices.end(),
                           {0.9 * std::sin(th) * std::cos(ph), 0.9 * std::sin(th) * std::sin(ph),
                            0.9 * std::cos(th)});
    }
  for (int a = 0; a < rings; ++a)
    for (int b = 0; b < 2 * rings; ++b) {
      const std::uint32_t p = a * 2 * rings + b, q = a * 2 * rings + (b + 1) % (2 * rings);
      mesh.triangles.insert(mesh.triangles.end(),
                            {p, q, p + 2 * rings, q, q + 2 * rings, p + 2 * rings});
    }
  for (unsigned int depth : {0u, 2u, 5u, 9u}) {
    const Grid grid{{0.0f, 0.0f, 0.0f}, 1.0f, depth};
    std::vector<double> seen;
    const auto start = std::chrono::steady_clock::now();
    VoxelizeMesh(mesh.View(), grid, false, [&](double f) { seen.push_back(f); });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(seen.empty()) << "depth " << depth;
    EXPECT_EQ(seen.back(), 1.0) << "depth " << depth;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_GE(seen[i], 0.0);
      EXPECT_LE(seen[i], 1.0);
      if (i > 0) {
        EXPECT_GE(seen[i], seen[i - 1]) << "depth " << depth << ", call " << i;
      }
    }
    // At most one call each 1/256 of the work, four a second, and the last.
    EXPECT_LE(double(seen.size()), 256.0 + 4.0 * seconds + 2.0) << "depth " << depth;
    if (depth == 9) { // fine steps on a deep walk: a live bar, not a few jumps
      EXPECT_GE(seen.size(), 100u);
    }
  }
}

} // namespace
} // namespace korviz::io
