/*
 * Turns a geometry file into a voxel stream and a report of what was read. ImportFile splits by
 * extension: an OctoMap tree keeps its own grid or is voxelised again as boxes, while meshes and
 * points are read, placed, bounded, given a grid and voxelised, in that order. Both ways check the
 * cell budget before building the stream and count its cells afterwards. GridFor settles the cube
 * and depth of a chosen or fitted grid, and ToolGridFor adds the file's name to complaints about
 * the bounds or cell size.
 */
#include "Import.h"
#include "Numbers.h"

#include "GeometryFiles.h"
#include "StreamFiles.h"
#include "VoxelCubes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace korviz::io {
namespace {

// Applies the placement in place, each point as a row vector: p[0..2] is the image of the x axis,
// p[3..5] of y, p[6..8] of z, and p[9..11] is added last. With unit axes and an offset of (10, 0,
// 0), the point (1, 2, 3) becomes (11, 2, 3).
void Place(std::vector<double>& xyz, const std::array<float, 12>& p) {
  for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) {
    // Copied first, because the loop below overwrites the coordinates it still needs.
    const double x = xyz[i], y = xyz[i + 1], z = xyz[i + 2];
    for (int k = 0; k < 3; ++k)
      xyz[i + k] = x * p[k] + y * p[3 + k] + z * p[6 + k] + double(p[9 + k]);
  }
}

// The grid of the options around `bounds` (data after placement); option
// errors as they are, the data's prefixed with the file's name.
Grid ToolGridFor(const GridOptions& options, const Bounds& bounds, const std::string& name) {
  try {
    return GridFor(options, [&] { return bounds; });
  } catch (const std::invalid_argument& e) {
    throw Error(ErrorKind::BadArgument, name + ": " + e.what());
  }
}

// Adds warnings that do not stop the import, so the grid must be final, depth included, when this
// is called.
void Warn(ImportResult& result, const Bounds& bounds) {
  const Grid& g = result.grid;
  const std::string spacing = FloatSpacingWarning(g);
  if (!spacing.empty())
    result.warnings.push_back(spacing);
  // The outermost cells' float cubes, their corners rounded to float as an
  // export writes them, may reach past the root cube by rounding: data
  // there still lies in a cell.
  const std::uint32_t last = (std::uint32_t{1} << g.depth) - 1;
  const double h = std::ldexp(double(g.halfSize), -int(g.depth));
  for (int i = 0; i < 3; ++i)
    if (bounds.low[i] < std::min(double(g.center[i]) - g.halfSize,
                                 double(float(voxel::LeafFloatCenter(g, i, 0) - h))) ||
        bounds.high[i] > std::max(double(g.center[i]) + g.halfSize,
                                  double(float(voxel::LeafFloatCenter(g, i, last) + h)))) {
      result.warnings.push_back("the data reaches outside the root cube; what lies outside is "
                                "left out");
      // One axis outside is enough; the message is not repeated for the others.
      break;
    }
}

} // namespace

Grid GridFor(const GridOptions& options, const std::function<Bounds()>& bounds) {
  using P = Parameter;
  if (options.depth && options.cellSize)
    throw Error(ErrorKind::BadArgument,
                Message("give ") << P::Depth << " or " << P::CellSize << ", not both", P::Depth);
  // The two are useful only as a pair. The error is tied to the one left out, so giving only a
  // center points at the half size.
  if (options.center.has_value() != options.halfSize.has_value())
    throw Error(ErrorKind::BadArgument,
                Message("give ") << P::Center << " and " << P::HalfSize
                                 << " together (or neither, to fit)",
                options.center ? P::HalfSize : P::Center);
  Grid grid;
  if (options.center) {
    grid.center = *options.center;
    grid.halfSize = *options.halfSize;
    // Written as a negation so that NaN is refused too.
    if (!(grid.halfSize > 0.0f))
      throw Error(ErrorKind::BadArgument, Message() << P::HalfSize << ": must be positive",
                  P::HalfSize);
  } else {
    // The depth of 0 is a placeholder; the real one is set below, since a cell size can be turned
    // into a depth only once the cube's half size is known.
    grid = FitGrid(bounds(), 0);
  }
  grid.depth = options.cellSize ? DepthForCellSize(grid.halfSize, *options.cellSize)
                                : options.depth.value_or(kDefaultImportDepth);
  if (grid.depth > kMaxVoxelDepth)
    throw Error(ErrorKind::BadArgument,
                Message() << P::Depth << ": at most " + std::to_string(kMaxVoxelDepth), P::Depth);
  return grid;
}

ImportResult ImportFile(const std::string& path, const ImportOptions& options,
                        const Progress& progress) {
  const std::string name = DisplayName(path, false);
  ImportResult result;
  // The extension alone decides this, before the file is opened.
  const bool octomap = EndsWith(path, ".bt") || EndsWith(path, ".ot");
  if (octomap) {
    if (!HaveOctoMap())
      throw Error(ErrorKind::IoFailure, name + ": this build has no OctoMap support (liboctomap)");
    if (options.placement)
      throw Error(ErrorKind::BadArgument,
                  Message() << Parameter::Placement
                            << " applies to meshes and point clouds, not OctoMap trees",
                  Parameter::Placement);
    if (options.solid)
      throw Error(ErrorKind::BadArgument, Message() << Parameter::Solid << " applies to meshes",
                  Parameter::Solid);
    OctoMapContents contents = ReadOctoMapFile(path);
    result.kind = "OctoMap tree";
    result.format = contents.origin ? "OctoMap (written by korviz)" : "OctoMap";
    result.octomapLeaves = contents.leaves;
    const bool regrid = options.depth || options.cellSize || options.center;
    if (!regrid) {
      result.grid = contents.origin ? contents.origin->grid : KeyGrid(contents.resolution);
      // Each key cell is one cell of the tree's grid (at most all of them):
      // checked before the nodes are split onto that grid.
      CheckCellBudget(std::min(NodeCellBound(contents.nodes, KeyGrid(contents.resolution)),
                               NodeCellBound({GridNode{0, 0, 0, 0}}, result.grid)),
                      options.maxCells, name);
      std::vector<GridNode> nodes = NodesOnOrigin(contents);
      // The key grid's nodes are no longer needed, and giving them up here avoids holding both
      // lists while the stream is built.
      contents.nodes.clear();
      contents.nodes.shrink_to_fit();
      result.stream = StreamFromNodes(result.grid, std::move(nodes));
    } else {
      // Each occupied leaf is a box of the map's key grid; the new grid's
      // cells take what overlaps their inside.
      const Grid keys = KeyGrid(contents.resolution);
      std::vector<double> boxes;
      boxes.reserve(6 * contents.nodes.size());
      for (const GridNode& n : contents.nodes) {
        // A node at level 16 is one key cell and each level up doubles the edge, so level 14 gives
        // 4 cells. The key grid starts 32768 cells below the origin: at resolution 0.1, a level 16
        // node with x = 32768 spans 0 to 0.1.
        const double size = std::ldexp(1.0, 16 - int(n.level)) * contents.resolution;
        const double low = -double(1u << 15) * contents.resolution;
        boxes.insert(boxes.end(),
                     {low + n.x * size, low + n.y * size, low + n.z * size, low + (n.x + 1) * size,
                      low + (n.y + 1) * size, low + (n.z + 1) * size});
      }
      (void)keys;
      // Must come before the bounds, which are seeded from the first box.
      if (boxes.empty())
        throw Error(ErrorKind::BadInput, name + ": no occupied cells to fit a grid around");
      Bounds bounds;
      for (int i = 0; i < 3; ++i) {
        bounds.low[i] = boxes[i];
        bounds.high[i] = boxes[3 + i];
      }
      for (std::size_t b = 0; b < boxes.size(); b += 6)
        for (int i = 0; i < 3; ++i) {
          bounds.low[i] = std::min(bounds.low[i], boxes[b + i]);
          bounds.high[i] = std::max(bounds.high[i], boxes[b + 3 + i]);
        }
      result.grid = ToolGridFor(options, bounds, name);
      CheckCellBudget(BoxCellBound(boxes.data(), boxes.size() / 6, result.grid), options.maxCells,
                      name);
      result.stream = VoxelizeBoxes(boxes.data(), boxes.size() / 6, result.grid, progress);
      Warn(result, bounds);
    }
    result.cells = CountLeafCells(result.stream);
    return result;
  }

  if (!HaveAssimp() && !EndsWith(path, ".xyz"))
    throw Error(ErrorKind::IoFailure, name + ": this build reads only .xyz, .bt and .ot files "
                                             "(no Assimp)");
  Geometry geometry = EndsWith(path, ".xyz") ? ReadXyzFile(path) : ReadMeshFile(path);
  result.format = geometry.format;
  // Placed before the bounds are taken, so that a fitted cube surrounds the data where it ends up.
  if (options.placement)
    Place(geometry.vertices, *options.placement);
  Bounds bounds;
  try {
    if (geometry.pointsOnly) {
      bounds = BoundsOf(geometry.vertices.data(), geometry.vertices.size() / 3);
    } else {
      // Only the vertices the triangles use.
      std::vector<double> used;
      // Seeds the box with the first vertex in use, which takes it that a mesh has at least one
      // triangle. A stray vertex no triangle refers to then cannot enlarge the fitted cube.
      bounds = BoundsOf(geometry.vertices.data() + 3 * std::size_t{geometry.triangles[0]}, 1);
      for (std::uint32_t v : geometry.triangles)
        for (int i = 0; i < 3; ++i) {
          const double c = geometry.vertices[3 * std::size_t{v} + i];
          bounds.low[i] = std::min(bounds.low[i], c);
          bounds.high[i] = std::max(bounds.high[i], c);
        }
    }
  } catch (const std::invalid_argument& e) {
    throw Error(ErrorKind::BadInput, name + ": " + e.what());
  }
  // A mesh korviz exported names the grid it came from: without a cube or a
  // placement of the user's, that cube, and its depth unless one is given.
  GridOptions gridOptions = options;
  // A placement moves the mesh off the cells it was exported from, so the recorded cube would no
  // longer line up. A depth or cell size of the user's still applies, but within the recorded
  // cube.
  if (geometry.exportedOn && !geometry.pointsOnly && !options.center && !options.placement) {
    const Grid& on = *geometry.exportedOn;
    gridOptions.center = on.center;
    gridOptions.halfSize = on.halfSize;
    if (!options.depth && !options.cellSize)
      gridOptions.depth = on.depth;
    result.exportedGrid = true;
  }
  result.grid = ToolGridFor(gridOptions, bounds, name);
  try {
    if (geometry.pointsOnly) {
      if (options.solid)
        throw Error(ErrorKind::BadArgument,
                    Message(name + ": ")
                        << Parameter::Solid << " needs a mesh; this file has points only",
                    Parameter::Solid);
      result.kind = "point cloud";
      result.points = geometry.vertices.size() / 3;
      CheckCellBudget(PointCellBound(result.points, result.grid), options.maxCells, name);
      result.stream =
          VoxelizePoints(geometry.vertices.data(), result.points, result.grid, progress);
    } else {
      result.kind = "mesh";
      result.triangles = geometry.triangles.size() / 3;
      if (options.solid) {
        result.edges = CheckEdges(geometry.View());
        // Ray parity tells inside from outside reliably only when the surface is closed, so an
        // open mesh needs the user's explicit force.
        if (!result.edges->Closed() && !options.force)
          throw Error(ErrorKind::BadInput,
                      (Message(name + ": ")
                       << Parameter::Solid
                       << " needs a closed mesh, and this one has " +
                              Counted(result.edges->openEdges, "open edge", "open edges") +
                              " and " + Counted(result.edges->overShared, "edge", "edges") +
                              " shared by more than two triangles (after welding equal vertices)")
                          .Hint("; ", Parameter::Force, " fills it anyway, by ray parity"),
                      Parameter::Solid);
      }
      // The last argument is true only when the edges were checked and found closed; without solid
      // there is no edge report and it is false.
      CheckCellBudget(MeshCellBound(geometry.View(), result.grid, options.solid,
                                    result.edges && result.edges->Closed()),
                      options.maxCells, name);
      // The choice of surface cells counts only when filling; a plain surface import takes
      // TouchedCubes whatever solidSurface says.
      result.stream =
          VoxelizeMesh(geometry.View(), result.grid, options.solid, progress,
                       options.solid ? options.solidSurface : SurfaceCells::TouchedCubes);
    }
  } catch (const std::invalid_argument& e) {
    // By now the grid has been accepted, so what the voxeliser rejects is put down to the file's
    // contents.
    throw Error(ErrorKind::BadInput, name + ": " + e.what());
  }
  Warn(result, bounds);
  result.cells = CountLeafCells(result.stream);
  return result;
}

} // namespace korviz::io
