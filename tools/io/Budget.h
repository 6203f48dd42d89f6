// What an import will cost, known before it runs: the number of leaf cells
// it can occupy, from the data and the grid alone, and a budget that refuses
// an import whose estimate exceeds it (before any of its memory is taken).
//
// The estimates are upper bounds on the cells the voxeliser occupies on the
// ideal grid (the rounding margins of its float cubes add cells only on
// grids finer than float spacing, which Import warns about), capped by the
// cells of the whole grid:
//  - a closed triangle T touches the cells whose centers lie in T grown by a
//    cube of edge e (the cell edge); each such cell lies in T grown by a cube
//    of edge 2e, so their number is at most that body's volume over e^3:
//    (|Nx| + |Ny| + |Nz|) / e^2 + 2 (sum over the edges of |dx| + |dy| + |dz|) / e + 8,
//    with N the cross product of two edges (twice the area along the normal):
//    the volume of a flat polygon P grown by a cube of edge s is
//    A s (|nx| + |ny| + |nz|) + s^2 (half the sum over the edges) + s^3;
//  - a solid fill occupies cells within the mesh's box (at most
//    floor(span / e) + 2 a side); a forced fill of an open mesh, by parity
//    up the z axis, within the columns under that box down to the root's
//    floor;
//  - a point occupies the cell holding it and, on a face or a corner, up to
//    seven more: at most 8 per distinct point;
//  - a box (an OctoMap leaf on another grid) the cells its extent overlaps.
//
// Plain functions; no shared state.
#ifndef KORVIZ_IO_BUDGET_H
#define KORVIZ_IO_BUDGET_H

#include "Errors.h"
#include "Voxelize.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korviz::io {

// The default budget of `korviz import` and the Python import functions:
// about a gigabyte of stream at worst.
constexpr std::uint64_t kDefaultMaxCells = std::uint64_t{1} << 30;

// Upper bounds (see above) as doubles: they may exceed 2^64.
double MeshCellBound(const MeshView& mesh, const Grid& grid, bool solid, bool closed);
double PointCellBound(std::size_t distinctPoints, const Grid& grid);
double BoxCellBound(const double* boxes, std::size_t count, const Grid& grid);
double NodeCellBound(const std::vector<GridNode>& nodes, const Grid& grid);

// Throws Error(BadArgument, subject MaxCells) when `cells` exceeds
// `maxCells`: "WHAT: this import may occupy up to about N cells (a stream of
// up to about B bytes), beyond the budget of M cells; raise it with
// <max cells>".
void CheckCellBudget(double cells, std::uint64_t maxCells, const std::string& what);

} // namespace korviz::io

#endif
