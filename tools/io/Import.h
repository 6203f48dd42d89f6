// Importing geometry files as voxel trees: the code behind `korviz import`
// and the Python module's import functions.
//
// The kind of file comes from its name: .bt and .ot are OctoMap trees, .xyz
// plain point text, anything else goes to Assimp (meshes, and PLY files
// without faces as point clouds). The grid is the user's (center, half size)
// or fitted around the data after the placement; its depth is given or
// follows from a cell size. A mesh korviz exported (without a placement)
// carries its grid (GridMark): without a cube or a placement of the user's,
// it is imported on that cube, and at that depth unless one is given. An OctoMap tree keeps its own
// grid unless a grid is asked for: the key grid, or the voxel tree it was exported from.
//
// Threading: no shared state; separate imports may run at once.
#ifndef KORVIZ_IO_IMPORT_H
#define KORVIZ_IO_IMPORT_H

#include "Budget.h"
#include "Errors.h"
#include "Voxelize.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korviz::io {

struct GridOptions {
  std::optional<unsigned int> depth;
  std::optional<double> cellSize;             // instead of depth
  std::optional<std::array<float, 3>> center; // with halfSize, else fitted
  std::optional<float> halfSize;
};

struct ImportOptions : GridOptions {
  // Images of the x, y and z axes, then of the origin, applied to meshes and
  // points before anything else (in double precision).
  std::optional<std::array<float, 12>> placement;
  bool solid = false; // fill closed meshes
  bool force = false; // fill open meshes too
  // With solid: which cells the surface occupies (Voxelize.h). By default a
  // face lying in a cell's face plane does not occupy the cell outside it, so
  // a mesh exported from a voxel tree comes back, on its grid, as its cells.
  SurfaceCells solidSurface = SurfaceCells::CellInsides;
  // Refuse, before voxelising, an import that may occupy more leaf cells
  // (Budget.h).
  std::uint64_t maxCells = kDefaultMaxCells;
};

// Depth used when neither a depth nor a cell size is given.
constexpr unsigned int kDefaultImportDepth = 8;

// The grid `options` choose: their cube, or the smallest one around
// `bounds()` (FitGrid; called only then, so a given cube needs no data); their
// depth, the one whose cells are no larger than their cell size, or
// kDefaultImportDepth. Throws Error(BadArgument) for options that conflict or
// are out of range, and std::invalid_argument from bounds(), FitGrid and
// DepthForCellSize.
Grid GridFor(const GridOptions& options, const std::function<Bounds()>& bounds);

struct ImportResult {
  std::vector<unsigned char> stream;
  Grid grid;
  std::string kind;   // "mesh", "point cloud", "OctoMap tree"
  std::string format; // the reader's name of the format
  std::uint64_t triangles = 0, points = 0, octomapLeaves = 0;
  std::uint64_t cells = 0;
  std::optional<EdgeReport> edges; // checked for --solid
  bool exportedGrid = false;       // the grid the mesh was exported on (GridMark)
  std::vector<std::string> warnings;
};

// Reads, voxelises and returns the stream; throws Error (Errors.h): IoFailure
// for files this build cannot read, BadInput for unusable contents,
// BadArgument for impossible options.
ImportResult ImportFile(const std::string& path, const ImportOptions& options,
                        const Progress& progress = {});

} // namespace korviz::io

#endif
