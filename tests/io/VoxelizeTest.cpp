// The voxeliser against a brute-force model: every cell of a small grid, its
// float cube built through the library's own GetChildPosition (and its ideal
// cube), tested against each triangle by clipping the triangle to the cube in
// exact rational arithmetic (GMP). The voxeliser must mark every cell whose
// float or ideal cube the model finds touched, and
// nothing beyond the cells the model marks for the cube joined with the ideal
// grid cube and widened by 2^-40 of the coordinates (its stated margin).
#include "Voxelize.h"
#include "VoxelTreeBuilder.h"

#include <KORVizOctreeIterator.h>
#include <KORVizStreamCheck.h>

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <utility>
#include <set>
#include <string>
#include <vector>

namespace korviz::io {
namespace {

using build::Cell;
using Q = mpq_class;

struct Point3 {
  Q v[3];
};

struct CellBox {
  Q low[3], high[3];
};

// The float cube of every cell, its ideal cube (the root's low corner plus
// whole cell edges, exact), and the two joined and widened.
struct CellCubes {
  Cell cell;
  CellBox exact, ideal, wide;
};

// The cells of `grid`, or those with every coordinate in [from, to).
std::vector<CellCubes> AllCells(const Grid& grid, std::uint32_t from = 0,
                                std::uint32_t to = 0xFFFFFFFFu) {
  std::vector<CellCubes> out;
  const std::uint32_t side = 1u << grid.depth;
  const double edge = 2.0 * grid.halfSize / side;
  to = std::min(to, side);
  for (std::uint32_t z = from; z < to; ++z)
    for (std::uint32_t y = from; y < to; ++y)
      for (std::uint32_t x = from; x < to; ++x) {
        float center[3] = {grid.center[0], grid.center[1], grid.center[2]};
        float half = grid.halfSize;
        const Cell cell{x, y, z};
        for (unsigned int level = 0; level < grid.depth; ++level) {
          float child[3], childHalf;
          GetChildPosition(center, half, static_cast<int>(build::OctantAt(cell, grid.depth, level)),
                           child, childHalf);
          std::copy(child, child + 3, center);
          half = childHalf;
        }
        CellCubes c;
        c.cell = cell;
        const std::uint32_t index[3] = {x, y, z};
        for (int i = 0; i < 3; ++i) {
          c.exact.low[i] = Q(center[i]) - Q(half);
          c.exact.high[i] = Q(center[i]) + Q(half);
          const double idealLow = (double(grid.center[i]) - grid.halfSize) + index[i] * edge;
          const Q qEdge = Q(2) * Q(grid.halfSize) / Q(side);
          c.ideal.low[i] = Q(grid.center[i]) - Q(grid.halfSize) + Q(index[i]) * qEdge;
          c.ideal.high[i] = c.ideal.low[i] + qEdge;
          const double m = 0x1p-40 * (std::abs(double(center[i])) + 2.0 * grid.halfSize);
          c.wide.low[i] = std::min(c.exact.low[i], Q(idealLow)) - Q(m);
          c.wide.high[i] = std::max(c.exact.high[i], Q(idealLow + edge)) + Q(m);
        }
        out.push_back(c);
      }
  return out;
}

// The closed convex polygon `poly` (any number of points, repeated ones
// allowed) clipped to the closed box: Sutherland-Hodgman against its six
// faces; empty when they do not meet.
std::vector<Point3> ClipToBox(std::vector<Point3> poly, const CellBox& box) {
  for (int axis = 0; axis < 3; ++axis)
    for (int side = 0; side < 2; ++side) {
      const Q& bound = side ? box.high[axis] : box.low[axis];
      auto inside = [&](const Point3& p) { return side ? p.v[axis] <= bound : p.v[axis] >= bound; };
      std::vector<Point3> out;
      for (std::size_t i = 0; i < poly.size(); ++i) {
        const Point3& a = poly[i];
        const Point3& b = poly[(i + 1) % poly.size()];
        if (inside(a))
          out.push_back(a);
        if (inside(a) != inside(b)) {
          const Q t = (bound - a.v[axis]) / (b.v[axis] - a.v[axis]);
          Point3 p;
          for (int k = 0; k < 3; ++k)
            p.v[k] = a.v[k] + t * (b.v[k] - a.v[k]);
          out.push_back(p);
        }
      }
      poly.swap(out);
      if (poly.empty())
        return poly;
    }
  return poly;
}

// Does the closed convex polygon meet the closed box?
bool PolygonMeetsBox(std::vector<Point3> poly, const CellBox& box) {
  return !ClipToBox(std::move(poly), box).empty();
}

struct Mesh {
  std::vector<double> vertices;
  std::vector<std::uint32_t> triangles;
  MeshView View() const {
    return {vertices.data(), vertices.size() / 3, triangles.data(), triangles.size() / 3};
  }
};

std::vector<Point3> TrianglePoints(const Mesh& mesh, std::size_t t) {
  std::vector<Point3> tri(3);
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i)
      tri[k].v[i] = Q(mesh.vertices[3 * mesh.triangles[3 * t + k] + i]);
  return tri;
}

// The leaf cells of a stream by their paths of octants, read level by level
// (not through float centers, which drift by whole cells on coarse floats).
std::set<Cell> CellsOfStream(const std::vector<unsigned char>& stream) {
  KORVizStreamReport report{};
  EXPECT_TRUE(KORVizValidateStream(stream.data(), stream.size(), &report))
      << KORVizStreamFaultName(report.fault) << " at " << report.offset;
  std::vector<Cell> nodes{{0, 0, 0}};
  std::size_t at = 24;
  for (unsigned int level = 0; level < stream[23]; ++level) {
    const std::uint32_t size = stream[at] | (stream[at + 1] << 8) | (stream[at + 2] << 16) |
                               (std::uint32_t(stream[at + 3]) << 24);
    std::vector<Cell> children;
    for (std::uint32_t i = 0; i < size && i < nodes.size(); ++i)
      for (unsigned int octant = 0; octant < 8; ++octant)
        if (stream[at + 4 + i] & (1u << octant))
          children.push_back({2 * nodes[i].x + ((octant ^ (octant >> 1)) & 1u),
                              2 * nodes[i].y + ((octant >> 1) & 1u),
                              2 * nodes[i].z + ((octant >> 2) & 1u)});
    nodes.swap(children);
    at += 4 + size;
  }
  return {nodes.begin(), nodes.end()};
}

std::string Name(const Cell& c) {
  return "(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ", " + std::to_string(c.z) + ")";
}

// Surface cells of `mesh`: lower and upper model bounds.
struct Expected {
  std::set<Cell> must, may;
};

Expected SurfaceModel(const Mesh& mesh, const std::vector<CellCubes>& cubes) {
  Expected e;
  for (std::size_t t = 0; t < mesh.triangles.size() / 3; ++t) {
    const std::vector<Point3> tri = TrianglePoints(mesh, t);
    for (const CellCubes& c : cubes) {
      // The wide cube holds the other two: most cells stop at the first test.
      if (!PolygonMeetsBox(tri, c.wide))
        continue;
      e.may.insert(c.cell);
      if (PolygonMeetsBox(tri, c.exact) || PolygonMeetsBox(tri, c.ideal))
        e.must.insert(c.cell);
    }
  }
  return e;
}

void ExpectBetween(const std::set<Cell>& got, const Expected& e, const std::string& what) {
  int missing = 0, extra = 0;
  for (const Cell& c : e.must)
    if (!got.count(c) && ++missing <= 5)
      ADD_FAILURE() << what << ": touched cell " << Name(c) << " not occupied";
  for (const Cell& c : got)
    if (!e.may.count(c) && ++extra <= 5)
      ADD_FAILURE() << what << ": cell " << Name(c) << " occupied but not touched";
  EXPECT_EQ(missing, 0) << what;
  EXPECT_EQ(extra, 0) << what;
}

std::uint64_t SeedFromEnvironment() {
  const char* text = std::getenv("KORVIZ_TEST_SEED");
  return text ? std::strtoull(text, nullptr, 10) : 20261224;
}

// A triangle's vertex: either random in the root (widened a little so some
// triangles leave it) or on the ideal grid's planes, where touching is exact.
double Coordinate(std::mt19937_64& random, const Grid& grid, int axis, bool onGrid) {
  const double low = double(grid.center[axis]) - grid.halfSize;
  const double side = double(1u << grid.depth);
  if (onGrid) {
    const auto k = std::uniform_int_distribution<int>(0, int(side))(random);
    return low + 2.0 * grid.halfSize * k / side;
  }
  return low + 2.0 * grid.halfSize * std::uniform_real_distribution<double>(-0.1, 1.1)(random);
}

struct GridCase {
  const char* name;
  Grid grid;
};

const GridCase kGrids[] = {
    {"unit cube, depth 3", {{0.0f, 0.0f, 0.0f}, 1.0f, 3}},
    {"off-center, depth 4", {{0.3f, -1.7f, 2.25f}, 0.75f, 4}},
    // Float spacing at 1234 is 2^-13, a cell's half size 2^-14: centers
    // round, cubes overlap or leave gaps, and only the float cubes count.
    {"far from the origin, cells below float spacing", {{1234.5678f, 0.0f, -3.0f}, 0.01f, 7}},
};

TEST(Voxelize, RandomTrianglesMatchTheExactModel) {
  const std::uint64_t seed = SeedFromEnvironment();
  std::printf("seed %llu (KORVIZ_TEST_SEED)\n", static_cast<unsigned long long>(seed));
  for (const GridCase& g : kGrids) {
    // Depth 7 has 2 million cells: there the triangles stay in the middle
    // 7 cells of each axis and the model covers the 12 around them.
    const Grid grid = g.grid;
    std::mt19937_64 random(seed);
    const std::vector<CellCubes> cubes = grid.depth <= 4 ? AllCells(grid) : AllCells(grid, 58, 70);
    for (int round = 0; round < 12; ++round) {
      Mesh mesh;
      for (int t = 0; t < 3; ++t) {
        for (int k = 0; k < 3; ++k)
          for (int i = 0; i < 3; ++i) {
            double v;
            if (grid.depth > 4) {
              // Inside the band of cells 58 to 69: around the grid's middle.
              const double edge = 2.0 * grid.halfSize / (1u << grid.depth);
              const double mid = double(grid.center[i]);
              v = mid + edge * std::uniform_real_distribution<double>(-3.5, 3.5)(random);
              if (round % 2)
                v = mid + edge * std::uniform_int_distribution<int>(-3, 3)(random);
            } else {
              v = Coordinate(random, grid, i, round % 2 == 1);
            }
            mesh.vertices.push_back(v);
          }
        for (int k = 0; k < 3; ++k)
          mesh.triangles.push_back(static_cast<std::uint32_t>(3 * t + k));
      }
      const std::vector<unsigned char> stream = VoxelizeMesh(mesh.View(), grid, false);
      std::set<Cell> got = CellsOfStream(stream);
      if (grid.depth > 4) {
        // Keep only the cells the band covers; the rest is not modelled.
        std::set<Cell> band;
        for (const CellCubes& c : cubes)
          if (got.count(c.cell))
            band.insert(c.cell);
        got.swap(band);
      }
      ExpectBetween(got, SurfaceModel(mesh, cubes),
                    std::string(g.name) + ", round " + std::to_string(round));
    }
  }
}

// Triangles that touch cells at one corner only: a vertex on a grid corner,
// the others off into one octant, so the cells on the other side meet the
// triangle in that single point. With a root half size of 0.75 the
// projections on the edge axes are not exact in double precision; the
// test's margin must keep those cells.
TEST(Voxelize, TrianglesTouchingAtACornerKeepTheCellsBeyondIt) {
  const Grid grid{{0.3f, -1.7f, 2.25f}, 0.75f, 4};
  const std::vector<CellCubes> cubes = AllCells(grid);
  std::mt19937_64 random(SeedFromEnvironment());
  std::uniform_int_distribution<int> plane(2, 14);
  std::uniform_real_distribution<double> away(0.01, 0.4);
  for (int round = 0; round < 40; ++round) {
    Mesh mesh;
    double corner[3];
    for (int i = 0; i < 3; ++i)
      corner[i] =
          (double(grid.center[i]) - grid.halfSize) + 2.0 * grid.halfSize * plane(random) / 16;
    const double sign[3] = {round & 1 ? 1.0 : -1.0, round & 2 ? 1.0 : -1.0, round & 4 ? 1.0 : -1.0};
    mesh.vertices.assign(corner, corner + 3);
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < 3; ++i)
        mesh.vertices.push_back(corner[i] + sign[i] * away(random));
    mesh.triangles = {0, 1, 2};
    const std::set<Cell> got = CellsOfStream(VoxelizeMesh(mesh.View(), grid, false));
    ExpectBetween(got, SurfaceModel(mesh, cubes), "corner round " + std::to_string(round));
  }
}

// Degenerate triangles: points and segments, including ones lying in cell
// faces, along cell edges and on cell corners.
TEST(Voxelize, DegenerateTrianglesAreSegmentsAndPoints) {
  const Grid grid{{0.0f, 0.0f, 0.0f}, 1.0f, 3};
  const std::vector<CellCubes> cubes = AllCells(grid);
  struct Case {
    const char* name;
    double a[3], b[3], c[3];
  };
  const Case cases[] = {
      {"point inside a cell", {0.1, 0.1, 0.1}, {0.1, 0.1, 0.1}, {0.1, 0.1, 0.1}},
      {"point on a cell corner", {0.25, 0.5, -0.25}, {0.25, 0.5, -0.25}, {0.25, 0.5, -0.25}},
      {"point on a face", {0.1, 0.5, 0.1}, {0.1, 0.5, 0.1}, {0.1, 0.5, 0.1}},
      {"segment, repeated end", {-0.9, -0.8, -0.1}, {0.7, 0.3, 0.6}, {0.7, 0.3, 0.6}},
      {"segment, collinear middle", {-0.9, -0.8, -0.1}, {-0.1, -0.25, 0.25}, {0.7, 0.3, 0.6}},
      {"segment along a cell edge", {-0.75, 0.25, 0.5}, {0.75, 0.25, 0.5}, {0.0, 0.25, 0.5}},
      {"segment along a diagonal through corners", {-1, -1, -1}, {1, 1, 1}, {0, 0, 0}},
      {"segment in a face plane", {0.5, -0.9, -0.7}, {0.5, 0.8, 0.3}, {0.5, 0.8, 0.3}},
      {"point outside the root", {3, 3, 3}, {3, 3, 3}, {3, 3, 3}},
  };
  for (const Case& c : cases) {
    Mesh mesh;
    for (const double* p : {c.a, c.b, c.c})
      mesh.vertices.insert(mesh.vertices.end(), p, p + 3);
    mesh.triangles = {0, 1, 2};
    const std::set<Cell> got = CellsOfStream(VoxelizeMesh(mesh.View(), grid, false));
    ExpectBetween(got, SurfaceModel(mesh, cubes), c.name);
    if (std::string(c.name) != "point outside the root") {
      EXPECT_FALSE(got.empty()) << c.name;
    }
  }
}

TEST(Voxelize, PointsOccupyEveryCellWhoseClosedCubeHoldsThem) {
  const std::uint64_t seed = SeedFromEnvironment();
  std::mt19937_64 random(seed);
  for (const GridCase& g : kGrids) {
    if (g.grid.depth > 4)
      continue;
    const std::vector<CellCubes> cubes = AllCells(g.grid);
    std::vector<double> points;
    for (int p = 0; p < 60; ++p)
      for (int i = 0; i < 3; ++i)
        points.push_back(Coordinate(random, g.grid, i, p % 3 == 0));
    const std::set<Cell> got = CellsOfStream(VoxelizePoints(points.data(), 60, g.grid));
    Expected e;
    for (int p = 0; p < 60; ++p) {
      const std::vector<Point3> point(
          1, Point3{{Q(points[3 * p]), Q(points[3 * p + 1]), Q(points[3 * p + 2])}});
      for (const CellCubes& c : cubes) {
        if (PolygonMeetsBox(point, c.exact) || PolygonMeetsBox(point, c.ideal))
          e.must.insert(c.cell);
        if (PolygonMeetsBox(point, c.wide))
          e.may.insert(c.cell);
      }
    }
    ExpectBetween(got, e, g.name);
  }
}

// Closed meshes: an axis-aligned box with its faces on cell planes (rays
// run along its faces and through its edges), an octahedron (slanted faces),
// and a hollow box (an outer box and an inner one: parity leaves the hole).
Mesh BoxMesh(const double low[3], const double high[3], bool separateCorners) {
  Mesh mesh;
  const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                           {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  auto corner = [&](int k) {
    return std::vector<double>{(k & 1) ? high[0] : low[0], (k & 2) ? high[1] : low[1],
                               (k & 4) ? high[2] : low[2]};
  };
  if (!separateCorners)
    for (int k = 0; k < 8; ++k) {
      const std::vector<double> p = corner(k);
      mesh.vertices.insert(mesh.vertices.end(), p.begin(), p.end());
    }
  for (const auto& f : faces) {
    const int tris[2][3] = {{f[0], f[1], f[2]}, {f[0], f[2], f[3]}};
    for (const auto& tri : tris)
      for (int k = 0; k < 3; ++k) {
        if (separateCorners) {
          // One vertex per corner of every triangle, as STL files store them.
          const std::vector<double> p = corner(tri[k]);
          mesh.vertices.insert(mesh.vertices.end(), p.begin(), p.end());
          mesh.triangles.push_back(static_cast<std::uint32_t>(mesh.vertices.size() / 3 - 1));
        } else {
          mesh.triangles.push_back(static_cast<std::uint32_t>(tri[k]));
        }
      }
  }
  return mesh;
}

Mesh Octahedron(const double center[3], double radius) {
  Mesh mesh;
  for (int axis = 0; axis < 3; ++axis)
    for (double s : {-1.0, 1.0}) {
      double p[3] = {center[0], center[1], center[2]};
      p[axis] += s * radius;
      mesh.vertices.insert(mesh.vertices.end(), p, p + 3);
    }
  // Vertices 0/1: -x/+x, 2/3: -y/+y, 4/5: -z/+z.
  for (std::uint32_t x : {0u, 1u})
    for (std::uint32_t y : {2u, 3u})
      for (std::uint32_t z : {4u, 5u})
        mesh.triangles.insert(mesh.triangles.end(), {x, y, z});
  return mesh;
}

Mesh Joined(const Mesh& a, const Mesh& b) {
  Mesh out = a;
  const std::uint32_t offset = static_cast<std::uint32_t>(a.vertices.size() / 3);
  out.vertices.insert(out.vertices.end(), b.vertices.begin(), b.vertices.end());
  for (std::uint32_t i : b.triangles)
    out.triangles.push_back(i + offset);
  return out;
}

TEST(Voxelize, ClosednessCountsOpenAndOverSharedEdgesAfterWelding) {
  const double low[3] = {-0.5, -0.5, -0.5}, high[3] = {0.5, 0.5, 0.5};
  struct Case {
    const char* name;
    Mesh mesh;
    std::uint64_t open, over, pinched = 0;
  };
  Mesh missing = BoxMesh(low, high, true);
  missing.triangles.resize(missing.triangles.size() - 3);
  Mesh doubled = BoxMesh(low, high, false);
  doubled.triangles.insert(doubled.triangles.end(), {0, 2, 3});
  Mesh thrice = BoxMesh(low, high, false);
  thrice.triangles.insert(thrice.triangles.end(), {0, 2, 3, 0, 2, 3});
  // Two boxes touching along an edge (x = 0.5, y = 0.5), as two cells do.
  const double nextLow[3] = {0.5, 0.5, -0.5}, nextHigh[3] = {1.5, 1.5, 0.5};
  const Mesh alongEdge = Joined(BoxMesh(low, high, false), BoxMesh(nextLow, nextHigh, true));
  const double cornerLow[3] = {0.5, 0.5, 0.5}, cornerHigh[3] = {1.5, 1.5, 1.5};
  const Mesh atCorner = Joined(BoxMesh(low, high, true), BoxMesh(cornerLow, cornerHigh, false));
  Mesh withDegenerate = BoxMesh(low, high, false);
  withDegenerate.triangles.insert(withDegenerate.triangles.end(), {0, 0, 0, 1, 1, 3});
  const double c[3] = {0, 0, 0};
  const Case cases[] = {
      {"box, shared corners", BoxMesh(low, high, false), 0, 0},
      {"box, one vertex per triangle corner (welded)", BoxMesh(low, high, true), 0, 0},
      {"box without one triangle", missing, 3, 0},
      {"box with a triangle twice", doubled, 0, 3},
      // Four uses, three of them one way: no closed surfaces touching.
      {"box with a triangle three times", thrice, 0, 3},
      {"two boxes along an edge", alongEdge, 0, 0, 1},
      {"two boxes at a corner", atCorner, 0, 0, 0},
      // Triangles with a repeated corner bound nothing and count for nothing.
      {"box with degenerate triangles", withDegenerate, 0, 0},
      {"octahedron", Octahedron(c, 0.5), 0, 0},
  };
  for (const Case& k : cases) {
    const EdgeReport r = CheckEdges(k.mesh.View());
    EXPECT_EQ(r.openEdges, k.open) << k.name;
    EXPECT_EQ(r.overShared, k.over) << k.name;
    EXPECT_EQ(r.pinched, k.pinched) << k.name;
    EXPECT_EQ(r.Closed(), k.open == 0 && k.over == 0) << k.name;
  }
}

// Solid: the surface cells (model as above) plus every cell whose center is
// inside, by an exact test on the shape itself.
TEST(Voxelize, SolidFillsTheInsideOfClosedMeshes) {
  const Grid grid{{0.0f, 0.5f, -0.25f}, 1.0f, 4};
  const std::vector<CellCubes> cubes = AllCells(grid);
  const double edge = 2.0 * grid.halfSize / 16;
  auto gridPlane = [&](int axis, int k) { return (double(grid.center[axis]) - 1.0) + k * edge; };
  const double boxLow[3] = {gridPlane(0, 3), gridPlane(1, 5), gridPlane(2, 2)};
  const double boxHigh[3] = {gridPlane(0, 12), gridPlane(1, 11), gridPlane(2, 14)};
  const double holeLow[3] = {gridPlane(0, 6), gridPlane(1, 7), gridPlane(2, 6)};
  const double holeHigh[3] = {gridPlane(0, 9), gridPlane(1, 9), gridPlane(2, 10)};
  // Corners above the centers of coarser cubes: rays from those centers run
  // through the box's corners and along its edges.
  const double slabLow[3] = {gridPlane(0, 3), gridPlane(1, 5), gridPlane(2, 10)};
  const double slabHigh[3] = {gridPlane(0, 11), gridPlane(1, 13), gridPlane(2, 15)};
  const double octaCenter[3] = {0.13, -0.07, -0.21};
  struct Case {
    const char* name;
    Mesh mesh;
    std::function<bool(const Q*)> inside; // strictly inside
  };
  auto inBox = [](const double* low, const double* high) {
    return [low, high](const Q* p) {
      for (int i = 0; i < 3; ++i)
        if (!(Q(low[i]) < p[i] && p[i] < Q(high[i])))
          return false;
      return true;
    };
  };
  const Case cases[] = {
      {"box on cell planes", BoxMesh(boxLow, boxHigh, true), inBox(boxLow, boxHigh)},
      {"slab with corners over cube centers", BoxMesh(slabLow, slabHigh, false),
       inBox(slabLow, slabHigh)},
      {"octahedron", Octahedron(octaCenter, 0.83),
       [&](const Q* p) {
         Q sum = 0;
         for (int i = 0; i < 3; ++i)
           sum += abs(p[i] - Q(octaCenter[i]));
         return sum < Q(0.83);
       }},
      {"hollow box", Joined(BoxMesh(boxLow, boxHigh, false), BoxMesh(holeLow, holeHigh, false)),
       [&](const Q* p) { return inBox(boxLow, boxHigh)(p) && !inBox(holeLow, holeHigh)(p); }},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(CheckEdges(k.mesh.View()).Closed()) << k.name;
    const std::set<Cell> got = CellsOfStream(VoxelizeMesh(k.mesh.View(), grid, true));
    Expected e = SurfaceModel(k.mesh, cubes);
    std::size_t inner = 0;
    for (const CellCubes& c : cubes) {
      Q center[3];
      for (int i = 0; i < 3; ++i)
        center[i] = (c.exact.low[i] + c.exact.high[i]) / 2;
      if (k.inside(center) && !e.must.count(c.cell)) {
        e.must.insert(c.cell);
        e.may.insert(c.cell);
        ++inner;
      }
    }
    EXPECT_GT(inner, 0u) << k.name;
    ExpectBetween(got, e, k.name);
  }
}

// Octahedra with every vertex on cell-center planes: rays up the columns of
// cell centers run exactly through their vertices and along their projected
// edges, from below, from inside and beside them. An edge or a vertex the ray
// meets counts once, so a cell is filled only when its center is strictly
// inside (|p - c|_1 in each axis's own scale below 1, exact).
TEST(Voxelize, SolidRaysThroughVerticesAndEdgesCountOnce) {
  const Grid grid{{0.0f, 0.0f, 0.0f}, 1.0f, 4};
  const std::vector<CellCubes> cubes = AllCells(grid);
  const double edge = 2.0 * grid.halfSize / 16;
  // The center of cell k along an axis (the root's center is 0).
  auto centerPlane = [&](int k) { return -1.0 + (k + 0.5) * edge; };
  struct Case {
    const char* name;
    int center[3]; // cell whose center is the octahedron's
    int radius[3]; // in whole cells
  };
  const Case cases[] = {
      {"regular", {7, 7, 7}, {4, 4, 4}},
      {"flat in z", {8, 6, 9}, {5, 4, 2}},
      {"tall", {6, 9, 7}, {3, 3, 6}},
      {"wide in x", {7, 8, 8}, {6, 2, 4}},
  };
  for (const Case& k : cases) {
    Mesh mesh;
    for (int axis = 0; axis < 3; ++axis)
      for (int s : {-1, 1}) {
        double p[3];
        for (int i = 0; i < 3; ++i)
          p[i] = centerPlane(k.center[i] + (i == axis ? s * k.radius[i] : 0));
        mesh.vertices.insert(mesh.vertices.end(), p, p + 3);
      }
    for (std::uint32_t x : {0u, 1u})
      for (std::uint32_t y : {2u, 3u})
        for (std::uint32_t z : {4u, 5u})
          mesh.triangles.insert(mesh.triangles.end(), {x, y, z});
    ASSERT_TRUE(CheckEdges(mesh.View()).Closed()) << k.name;
    const std::set<Cell> got = CellsOfStream(VoxelizeMesh(mesh.View(), grid, true));
    Expected e = SurfaceModel(mesh, cubes);
    std::size_t inner = 0;
    for (const CellCubes& c : cubes) {
      Q sum = 0;
      for (int i = 0; i < 3; ++i) {
        const Q center = (c.exact.low[i] + c.exact.high[i]) / 2;
        sum += abs(center - Q(centerPlane(k.center[i]))) / (Q(k.radius[i]) * Q(edge));
      }
      if (sum < 1 && !e.must.count(c.cell)) {
        e.must.insert(c.cell);
        e.may.insert(c.cell);
        ++inner;
      }
    }
    EXPECT_GT(inner, 0u) << k.name;
    ExpectBetween(got, e, k.name);
  }
}

// A tree deep enough that untouched inner cubes are filled whole (full
// subtrees) gives the same cells as filling leaf by leaf.
TEST(Voxelize, SolidFillsWholeSubtrees) {
  const double c[3] = {0.01, -0.02, 0.03};
  const Mesh octa = Octahedron(c, 0.9);
  const Grid deep{{0.0f, 0.0f, 0.0f}, 1.0f, 6};
  const std::set<Cell> got = CellsOfStream(VoxelizeMesh(octa.View(), deep, true));
  std::size_t inside = 0, missing = 0;
  const std::uint32_t side = 64;
  for (std::uint32_t z = 0; z < side; ++z)
    for (std::uint32_t y = 0; y < side; ++y)
      for (std::uint32_t x = 0; x < side; ++x) {
        double center[3];
        build::CellCenter({{0, 0, 0}, 1.0f}, 6, {x, y, z}, center);
        // Well inside: the cell's whole cube lies inside the octahedron.
        const double l1 =
            std::abs(center[0] - c[0]) + std::abs(center[1] - c[1]) + std::abs(center[2] - c[2]);
        if (l1 + 3.0 / 64 < 0.9) {
          ++inside;
          missing += !got.count({x, y, z});
        }
        if (l1 > 0.9 + 3.0 / 64) {
          EXPECT_FALSE(got.count({x, y, z})) << "outside cell " << Name({x, y, z});
        }
      }
  EXPECT_GT(inside, 10000u);
  EXPECT_EQ(missing, 0u);
}

TEST(Voxelize, NodesGiveTheSameStreamAsTheirExpandedCells) {
  const Grid grid{{1.0f, 2.0f, 3.0f}, 4.0f, 4};
  std::mt19937_64 random(SeedFromEnvironment());
  for (int round = 0; round < 20; ++round) {
    std::vector<GridNode> nodes;
    std::vector<Cell> cells;
    const int count = std::uniform_int_distribution<int>(0, 6)(random);
    for (int n = 0; n < count; ++n) {
      const unsigned int level = std::uniform_int_distribution<unsigned>(1, 4)(random);
      std::uniform_int_distribution<std::uint32_t> coordinate(0, (1u << level) - 1);
      GridNode node{level, coordinate(random), coordinate(random), coordinate(random)};
      nodes.push_back(node);
      const std::uint32_t span = 1u << (4 - level);
      for (std::uint32_t z = 0; z < span; ++z)
        for (std::uint32_t y = 0; y < span; ++y)
          for (std::uint32_t x = 0; x < span; ++x)
            cells.push_back({node.x * span + x, node.y * span + y, node.z * span + z});
    }
    const build::Cube cube{{1.0f, 2.0f, 3.0f}, 4.0f};
    EXPECT_EQ(StreamFromNodes(grid, nodes), build::BuildFromCells(cube, 4, cells))
        << "round " << round;
  }
  // The root itself: every mask full.
  const std::vector<unsigned char> full = StreamFromNodes(grid, {{0, 0, 0, 0}});
  EXPECT_EQ(CountLeafCells(full), 4096u);
}

TEST(Voxelize, FittedRootHoldsTheDataStrictlyInside) {
  struct Case {
    const char* name;
    Bounds bounds;
  };
  const Case cases[] = {
      {"unit box", {{0, 0, 0}, {1, 1, 1}}},
      {"flat box", {{-2, 5, 1}, {3, 5, 1.5}}},
      {"single point far out", {{1234.5678, 1, 1}, {1234.5678, 1, 1}}},
      {"float-exact bounds", {{-1, -1, -1}, {1, 1, 1}}},
  };
  for (const Case& c : cases) {
    const Grid grid = FitGrid(c.bounds, 5);
    double extent = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_LT(double(grid.center[i]) - grid.halfSize, c.bounds.low[i]) << c.name;
      EXPECT_GT(double(grid.center[i]) + grid.halfSize, c.bounds.high[i]) << c.name;
      extent = std::max(extent, c.bounds.high[i] - c.bounds.low[i]);
    }
    if (extent > 0) {
      EXPECT_LT(grid.halfSize, 0.5 * extent * 1.01) << c.name;
    }
  }
  EXPECT_EQ(DepthForCellSize(1.0f, 0.25), 3u);
  EXPECT_EQ(DepthForCellSize(1.0f, 0.26), 3u);
  EXPECT_EQ(DepthForCellSize(1.0f, 0.24), 4u);
  EXPECT_THROW(DepthForCellSize(1.0f, 1e-9), std::invalid_argument);
  EXPECT_TRUE(CellsBelowFloatSpacing({{1234.5678f, 0, 0}, 0.01f, 7}));
  EXPECT_FALSE(CellsBelowFloatSpacing({{1234.5678f, 0, 0}, 0.01f, 5}));
}

// Whether the closed triangle meets the open box: the triangle clipped to
// the closed box (convex) is a point, segment or polygon inside the box, and
// it misses the open inside exactly when it lies in one face of the box.
bool TriangleMeetsOpenBox(const std::vector<Point3>& tri, const CellBox& box) {
  const std::vector<Point3> poly = ClipToBox(tri, box);
  if (poly.empty())
    return false;
  for (int axis = 0; axis < 3; ++axis)
    for (const Q* bound : {&box.low[axis], &box.high[axis]})
      if (std::all_of(poly.begin(), poly.end(),
                      [&](const Point3& p) { return p.v[axis] == *bound; }))
        return false;
  return true;
}

// Solid filling where faces on a cell's face planes do not occupy the cell
// on their outer side. Meshes made of cell faces (boxes, boxes touching
// along an edge or at a corner, a hollow box) give exactly the cells whose
// centers are inside, on grids with and without rounding; other meshes give
// at least every cell whose open float or ideal cube they meet, plus the
// cells inside, and nothing beyond the touched cubes and the cells inside.
TEST(Voxelize, SolidWithCellInsidesLeavesFacesOnCellPlanesOut) {
  struct GridOf {
    const char* name;
    Grid grid;
  };
  const GridOf grids[] = {
      {"exact grid", {{0.0f, 0.5f, -0.25f}, 1.0f, 4}},
      {"grid with rounding", {{0.1f, -0.3f, 0.7f}, 0.73f, 4}},
  };
  for (const GridOf& g : grids) {
    const Grid& grid = g.grid;
    const std::vector<CellCubes> cubes = AllCells(grid);
    const double edge = 2.0 * grid.halfSize / 16;
    // The ideal grid's plane k along an axis, as the voxeliser computes it.
    auto plane = [&](int axis, int k) {
      double v = grid.center[axis];
      for (int level = 1, cell = std::min(k, 15); level <= 4; ++level) {
        const double h = std::ldexp(double(grid.halfSize), -level);
        v += (cell >> (4 - level) & 1) ? h : -h;
      }
      return v - edge / 2 + (k == 16 ? edge : 0.0);
    };
    // Cells by index ranges [low, high) in x, y, z.
    using Range = std::array<int, 6>;
    auto in = [](const Range& r) {
      return [r](const Cell& c) {
        const int at[3] = {int(c.x), int(c.y), int(c.z)};
        for (int i = 0; i < 3; ++i)
          if (!(r[i] <= at[i] && at[i] < r[3 + i]))
            return false;
        return true;
      };
    };
    auto box = [&](const Range& r, bool separate) {
      const double low[3] = {plane(0, r[0]), plane(1, r[1]), plane(2, r[2])};
      const double high[3] = {plane(0, r[3]), plane(1, r[4]), plane(2, r[5])};
      return BoxMesh(low, high, separate);
    };
    const Range outer{3, 5, 2, 12, 11, 14}, hole{6, 7, 6, 9, 9, 10};
    const Range a{2, 2, 2, 6, 6, 9}, b{6, 6, 4, 10, 11, 12}, c{6, 6, 6, 9, 9, 9};
    const double octaCenter[3] = {0.13, -0.07, -0.21};
    struct Case {
      const char* name;
      Mesh mesh;
      bool exact; // made of cell faces: exactly the cells inside
      std::function<bool(const Cell&, const Q*)> inside; // by index, or the ideal center
    };
    const Case cases[] = {
        {"box on cell planes", box(outer, true), true,
         [&](const Cell& cell, const Q*) { return in(outer)(cell); }},
        {"boxes along an edge", Joined(box(a, false), box(b, true)), true,
         [&](const Cell& cell, const Q*) { return in(a)(cell) || in(b)(cell); }},
        {"boxes at a corner", Joined(box({2, 2, 2, 6, 6, 6}, false), box(c, false)), true,
         [&](const Cell& cell, const Q*) {
           return in({2, 2, 2, 6, 6, 6})(cell) || in(c)(cell);
         }},
        {"hollow box", Joined(box(outer, false), box(hole, false)), true,
         [&](const Cell& cell, const Q*) { return in(outer)(cell) && !in(hole)(cell); }},
        {"octahedron", Octahedron(octaCenter, 0.83), false,
         [&](const Cell&, const Q* p) {
           Q sum = 0;
           for (int i = 0; i < 3; ++i)
             sum += abs(p[i] - Q(octaCenter[i]));
           return sum < Q(0.83);
         }},
    };
    for (const Case& k : cases) {
      const std::string what = std::string(g.name) + ", " + k.name;
      ASSERT_TRUE(CheckEdges(k.mesh.View()).Closed()) << what;
      const std::set<Cell> got =
          CellsOfStream(VoxelizeMesh(k.mesh.View(), grid, true, {}, SurfaceCells::CellInsides));
      std::set<Cell> inside;
      for (const CellCubes& cube : cubes) {
        Q p[3];
        for (int i = 0; i < 3; ++i)
          p[i] = (cube.ideal.low[i] + cube.ideal.high[i]) / 2;
        if (k.inside(cube.cell, p))
          inside.insert(cube.cell);
      }
      EXPECT_GT(inside.size(), 0u) << what;
      if (k.exact) {
        EXPECT_EQ(got, inside) << what;
        continue;
      }
      Expected e = SurfaceModel(k.mesh, cubes);
      e.must.clear();
      for (std::size_t t = 0; t < k.mesh.triangles.size() / 3; ++t) {
        const std::vector<Point3> tri = TrianglePoints(k.mesh, t);
        for (const CellCubes& c : cubes)
          if (TriangleMeetsOpenBox(tri, c.exact) || TriangleMeetsOpenBox(tri, c.ideal))
            e.must.insert(c.cell);
      }
      e.must.insert(inside.begin(), inside.end());
      e.may.insert(inside.begin(), inside.end());
      ExpectBetween(got, e, what);
    }
  }
}

TEST(Voxelize, RefusesBadInput) {
  const Grid grid{{0, 0, 0}, 1.0f, 3};
  const double nan = std::nan("");
  const std::vector<double> vertices = {0, 0, 0, 1, 0, 0, 0, nan, 0};
  const std::uint32_t triangle[3] = {0, 1, 2}, outOfRange[3] = {0, 1, 3};
  EXPECT_THROW(VoxelizeMesh({vertices.data(), 3, triangle, 1}, grid, false), std::invalid_argument);
  const std::vector<double> fine = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  EXPECT_THROW(VoxelizeMesh({fine.data(), 3, outOfRange, 1}, grid, false), std::invalid_argument);
  EXPECT_THROW(VoxelizeMesh({fine.data(), 3, triangle, 1}, {{0, 0, 0}, 1.0f, 22}, false),
               std::invalid_argument);
  EXPECT_THROW(VoxelizePoints(vertices.data(), 3, grid), std::invalid_argument);
}

} // namespace
} // namespace korviz::io
