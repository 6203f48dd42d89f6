// Voxel tree streams from geometry: the cells that triangles, points or
// boxes occupy on a grid, written level by level as the stream stores them.
//
// Cells are the library's own: cell (x, y, z) at depth D is the cube that the
// GetChildPosition recursion gives from the root in single precision (see
// VoxelTreeBuilder.h for the indexing). Every test is conservative against
// both that float cube and the ideal grid cube (the root's low corner plus
// whole cell edges, exact): a cell either of them touches is occupied, so a
// mesh that touches another is never reported clear because of rounding.
//
// The trees are built top down: a cube is split only when some primitive
// touches it, so the cost grows with the occupied cells, not the volume, and
// the output is written directly (no list of cells is kept).
//
// Plain functions on caller-owned arrays; no state is shared, so separate
// calls may run on several threads at once. Bad input (an index out of
// range, a non-finite coordinate, a depth above kMaxDepth) throws
// std::invalid_argument.
#ifndef KORVIZ_IO_VOXELIZE_H
#define KORVIZ_IO_VOXELIZE_H

#include "StreamLayout.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korviz::io {

// Deepest grid: a cell's path of octants must fit 64 bits.
constexpr unsigned int kMaxVoxelDepth = kMaxBuildDepth;

// The root cube and depth of the stream to build.
struct Grid {
  std::array<float, 3> center{0.0f, 0.0f, 0.0f};
  float halfSize = 1.0f;
  unsigned int depth = 0;
};

// An axis-aligned box in double precision (closed).
struct Bounds {
  std::array<double, 3> low{0.0, 0.0, 0.0};
  std::array<double, 3> high{0.0, 0.0, 0.0};
};

// The bounding box of `count` points stored x, y, z one after another.
// Throws std::invalid_argument when there are none or one is not finite.
Bounds BoundsOf(const double* xyz, std::size_t count);

// The smallest cube around `bounds`, centered on it, with a margin so that
// nothing lies on the root's boundary (the float cube strictly contains the
// box). A flat or single-point box gets a cube of a small positive size.
Grid FitGrid(const Bounds& bounds, unsigned int depth);

// The grid a mesh was exported on, as korviz writes it into the file's
// header or first comment ("korviz grid X Y Z H D": the root's center, half
// size and depth, %.9g, exact for floats), so that importing the mesh can
// choose the same grid.
std::string GridMark(const float center[3], float halfSize, unsigned int depth);
// The mark in the first 4096 bytes of a file, if one is there and names a
// usable grid (finite center, positive finite half size, depth up to
// kMaxVoxelDepth); none otherwise.
std::optional<Grid> FindGridMark(const unsigned char* data, std::size_t size);

// The smallest depth whose cells have an edge no larger than `cellSize`
// (2 * halfSize / 2^depth <= cellSize); throws std::invalid_argument when
// that exceeds kMaxVoxelDepth or cellSize is not positive.
unsigned int DepthForCellSize(float halfSize, double cellSize);

// True when the leaf cells' half size is below the spacing of floats at the
// root's coordinates: the float recursion then rounds cell centers by a
// large part of a cell, or leaves them in place (cells collapse).
bool CellsBelowFloatSpacing(const Grid& grid);

// The warning to give for such a grid (what happens, what to do), empty when
// its cells are above the spacing.
std::string FloatSpacingWarning(const Grid& grid);

// A triangle mesh: vertices x, y, z one after another, triangles as three
// vertex indices each. Triangles may be degenerate (repeated or collinear
// vertices): they occupy the cells their segment or point touches.
struct MeshView {
  const double* vertices = nullptr;
  std::size_t nbVertices = 0;
  const std::uint32_t* triangles = nullptr;
  std::size_t nbTriangles = 0;
};

// Edges of a mesh after welding vertices with equal coordinates; triangles
// with a repeated corner after welding (no area, nothing to bound) are left
// out. Throws std::invalid_argument for an index out of range. An edge used
// by four, six, ... triangles, half of them running along it each way, is
// where closed surfaces wound alike touch (two cubes meeting along an edge,
// or a 2-manifold with coincident vertices such as korviz's boundary export
// once welded): every ray still crosses the solid's surface an even number of
// times, so it counts as closed.
struct EdgeReport {
  std::uint64_t edges = 0;      // distinct edges
  std::uint64_t openEdges = 0;  // used by one triangle
  std::uint64_t overShared = 0; // used by three or more, other than as `pinched`
  std::uint64_t pinched = 0;    // used by 2k > 2, k each way
  bool Closed() const { return openEdges == 0 && overShared == 0; }
};
EdgeReport CheckEdges(const MeshView& mesh);

// Called with the fraction done, in [0, 1]: as it grows by 1/256, or a
// quarter second after the last call, so a few hundred times plus four a
// second at most, from the first quarter second of the walk.
using Progress = std::function<void(double)>;

// Which cells the surface itself occupies.
enum class SurfaceCells {
  // Every cell whose closed cube a triangle touches (closed triangle against
  // closed cube, conservative under rounding).
  TouchedCubes,
  // The same, but a triangle lying in the plane of one of a cell's faces
  // (all three corners' coordinates on that axis equal to the face's, exact
  // comparisons) does not occupy that cell: it does not meet the cell's open
  // inside. With solid filling the cells on the solid's side of such a face
  // are occupied by being inside, so a surface made of cell faces, such as
  // korviz's boundary export, comes back as exactly the cells it bounds. A
  // cell's face planes are those of its float cube and of its ideal cube,
  // and their coordinates rounded to float (files hold floats).
  CellInsides,
};

// Every leaf cell whose closed cube a triangle touches (closed triangle
// against closed cube), or as `surface` says. With `solid`, also the cells
// inside the mesh (by ray parity at their centers, meaningful for closed
// meshes: check CheckEdges first).
std::vector<unsigned char> VoxelizeMesh(const MeshView& mesh, const Grid& grid, bool solid,
                                        const Progress& progress = {},
                                        SurfaceCells surface = SurfaceCells::TouchedCubes);

// Every leaf cell whose closed cube contains one of `count` points (x, y, z
// one after another): a point on a face between cells occupies both.
std::vector<unsigned char> VoxelizePoints(const double* xyz, std::size_t count, const Grid& grid,
                                          const Progress& progress = {});

// Every leaf cell whose ideal cube overlaps the inside of one of `count`
// boxes (low x, y, z, high x, y, z one after another): the volume they cover,
// on the ideal grid (volumes come from grids of their own, such as an
// OctoMap tree's, and the same grid must give back the same cells).
std::vector<unsigned char> VoxelizeBoxes(const double* boxes, std::size_t count, const Grid& grid,
                                         const Progress& progress = {});

// A node of the grid: the cube at `level` (0 the root, grid.depth a leaf
// cell) with integer coordinates in [0, 2^level); all of it is occupied.
struct GridNode {
  unsigned int level;
  std::uint32_t x, y, z;
};

// The stream whose occupied cells are those of `nodes` (overlaps count once).
std::vector<unsigned char> StreamFromNodes(const Grid& grid, std::vector<GridNode> nodes);

// Leaf cells of a complete stream: the set bits of its last level, or 1.
std::uint64_t CountLeafCells(const std::vector<unsigned char>& stream);

} // namespace korviz::io

#endif
