// Voxel tree streams built from occupied leaf cells or from an occupancy
// function: the builders behind `korviz make` and the Python module's
// Tree.from_cells, and the shapes of the tests and the benchmarks. Internal:
// not installed, not exported.
//
// Cells. A root cube (center, half size) at depth D is split into 2^D cells
// per axis; cell (x, y, z), each in [0, 2^D), is the cube whose low corner is
// the root's low corner plus (x, y, z) cell edges. Going down one level takes
// one bit of each coordinate, most significant first, and the octant is
// (z << 2) | (y << 1) | (x ^ y): the library's numbering, in which x is
// positive when bits 0 and 1 of the octant differ.
//
// Every builder writes the stream itself (header, one block per level, the
// trailing byte); ListCells reads a stream back through the library's
// prepared tree and the tools' walk (tools/io/TreeWalk.h), so building and
// reading back is a self-check.
#ifndef KORVIZ_VOXEL_TREE_BUILDER_H
#define KORVIZ_VOXEL_TREE_BUILDER_H

#include "StreamLayout.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace korviz::build {

// Deepest tree the builders make: a cell's path of 3-bit octants fits 64 bits.
constexpr unsigned int kMaxDepth = kMaxBuildDepth;

struct Cube {
  float center[3];
  float halfSize;
};

struct Cell {
  std::uint32_t x, y, z;
  friend bool operator==(const Cell&, const Cell&) = default;
  friend auto operator<=>(const Cell&, const Cell&) = default;
};

// One cube of the recursion, at `level` (0 is the root, the tree's depth is
// the leaves): its integer coordinates at that level, in [0, 2^level), and its
// center and half size in space (double precision).
struct Region {
  unsigned int level;
  std::uint32_t x, y, z;
  double center[3];
  double halfSize;
};

// An occupancy function. `occupied` decides each leaf cell; `mayHold`, asked
// of every coarser cube before the recursion enters it, may answer false only
// when no leaf cell inside is occupied (a missing `mayHold` prunes nothing).
struct Occupancy {
  std::function<bool(const Region&)> mayHold;
  std::function<bool(const Region&)> occupied;
};

enum class Fill {
  Surface, // cells whose centers lie within half a cell edge of the surface
  Solid,   // cells whose centers lie inside or on the surface
};

// The octant of `cell`'s ancestor at `level` + 1 within its ancestor at `level`.
unsigned int OctantAt(const Cell& cell, unsigned int depth, unsigned int level);

// Center of `cell` in space, double precision.
void CellCenter(const Cube& cube, unsigned int depth, const Cell& cell, double center[3]);

// The cube whose low corner is (lowX, lowY, lowZ) * resolution and whose
// edge is 2^depth * resolution: cells then sit on the grid of multiples of
// the resolution from the origin.
Cube GridCube(double resolution, unsigned int depth, std::int64_t lowX, std::int64_t lowY,
              std::int64_t lowZ);

// A complete stream (trailing byte included) of depth `depth` whose leaf
// cells are `cells`; duplicates count once. Depth 0 gives the bare root cube
// (one leaf, whatever the cells). Throws std::invalid_argument for a depth
// above kMaxDepth or a coordinate outside [0, 2^depth).
std::vector<unsigned char> BuildFromCells(const Cube& cube, unsigned int depth,
                                          std::vector<Cell> cells);

// The same for the cells that `occupancy` marks, found by descending from the
// root and skipping cubes that `mayHold` rules out.
std::vector<unsigned char> BuildFromOccupancy(const Cube& cube, unsigned int depth,
                                              const Occupancy& occupancy);

// The cells `occupancy` marks, in the order of the stream's last level (depth
// first, octants increasing).
std::vector<Cell> CellsOf(const Cube& cube, unsigned int depth, const Occupancy& occupancy);

// Leaf cells of a stream, their indices from their octant paths (depths up
// to kMaxDepth); in walk order (octants increasing). The stream must be
// complete and well formed.
std::vector<Cell> ListCells(const unsigned char* stream);

// Number of child-mask bytes over all levels of a stream.
std::uint64_t CountMasks(const unsigned char* stream);

// Shapes, as signed distances (negative inside) that change by at most the
// distance moved, so a cube whose center lies farther from the surface than
// its bounding sphere's radius is skipped whole.
Occupancy Sphere(const double center[3], double radius, Fill fill);
Occupancy AxisBox(const double boxMin[3], const double boxMax[3], Fill fill);
// Ring around the z axis through `center`: `majorRadius` to the tube's
// center line, `minorRadius` the tube's.
Occupancy Torus(const double center[3], double majorRadius, double minorRadius, Fill fill);
// Random terrain over the whole cube at `depth`: a column height per (x, y),
// smooth, from `seed`. Surface: in each column the cells from the lowest
// neighbouring height up to its own, so that steep slopes leave no holes.
Occupancy HeightField(unsigned int depth, std::uint64_t seed, Fill fill);

} // namespace korviz::build

#endif
