// Reading geometry to voxelise: meshes through Assimp, point clouds as PLY
// (through Assimp) or plain XYZ text, OctoMap trees through liboctomap, and
// writing voxel trees back as OctoMap files.
//
// Each reader returns the file's contents in double precision and throws
// Error (Errors.h): IoFailure for a file that cannot be read, BadInput for
// one whose contents are not usable (a format the reader does not know, a
// non-finite coordinate, no geometry). The parts that need Assimp or
// liboctomap are built only where those are found (KORVIZ_IO_HAS_ASSIMP,
// KORVIZ_IO_HAS_OCTOMAP); elsewhere their functions throw IoFailure saying so.
//
// Threading: meshes and points may be read on several threads at once. The
// OctoMap functions hold back liboctomap's messages by swapping std::cerr's
// buffer while they run: call them from one thread at a time.
#ifndef KORVIZ_IO_GEOMETRY_FILES_H
#define KORVIZ_IO_GEOMETRY_FILES_H

#include "Voxelize.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korviz::io {

// Triangles (segments and points of a mesh become degenerate triangles), or
// points alone when the file has no faces.
struct Geometry {
  std::vector<double> vertices; // x, y, z
  std::vector<std::uint32_t> triangles;
  bool pointsOnly = false;
  std::string format;             // as the reader names it, for messages
  std::optional<Grid> exportedOn; // the grid korviz exported the mesh on (FindGridMark)
  MeshView View() const {
    return {vertices.data(), vertices.size() / 3, triangles.data(), triangles.size() / 3};
  }
};

bool HaveAssimp();
bool HaveOctoMap();

// A mesh or point cloud in any format Assimp reads (STL, OBJ, PLY, OFF,
// glTF, ...), found from the file's contents or extension, with the scene's
// node transforms applied.
Geometry ReadMeshFile(const std::string& path);
// The same from the file's bytes, read already: `path` names it in messages
// (and to Assimp, which finds the files it refers to beside it), `extension`
// (such as ".ply", or empty) helps find its format.
Geometry ReadMeshBytes(const std::vector<unsigned char>& bytes, const std::string& path,
                       const std::string& extension);

// Plain text, one point a line: three numbers separated by spaces, tabs or
// commas (further columns, such as colors, are ignored); blank lines and
// lines starting with '#' are skipped.
Geometry ReadXyzFile(const std::string& path);
Geometry ParseXyz(const std::vector<unsigned char>& bytes, const std::string& name);

// The occupied leaves of an OctoMap tree (.bt or .ot), as nodes of the grid
// of its keys: depth 16, cell edge the map's resolution, the root cube
// centered at the origin. A tree written by WriteOctoMapFile also names the
// voxel tree it came from (a comment line OctoMap ignores); then `origin`
// gives that tree's grid and the key of its low corner cell.
struct OctoMapContents {
  double resolution = 0.0;
  std::uint64_t leaves = 0;    // occupied leaves read, pruned ones counted once
  std::vector<GridNode> nodes; // at levels 0 to 16 of the key grid
  struct Origin {
    Grid grid;
    std::uint32_t key[3];
  };
  std::optional<Origin> origin;
};
OctoMapContents ReadOctoMapFile(const std::string& path);
OctoMapContents ReadOctoMapBytes(const std::vector<unsigned char>& bytes, const std::string& name);

// The key grid as a Grid, and the nodes of `contents` on the grid of its
// origin (when it has one).
Grid KeyGrid(double resolution);
std::vector<GridNode> NodesOnOrigin(const OctoMapContents& contents);

// The leaf cells of `stream` as occupied OctoMap leaves of resolution equal
// to the cell edge, placed where the cells are (the root's low corner
// rounded to the nearest multiple of the edge), pruned; .bt (binary) or .ot
// (full) by the name's extension. Written atomically. Returns the cells
// written and the occupied leaves the file holds once pruned, counted as
// ReadOctoMapFile counts them. Throws Error(IoFailure) when the tree does not
// fit OctoMap's key range (depth above 16 or too far from the origin for its
// cell size).
struct OctoMapWritten {
  std::uint64_t cells = 0;
  std::uint64_t leaves = 0;
};
OctoMapWritten WriteOctoMapFile(const std::vector<unsigned char>& stream, const std::string& path);

} // namespace korviz::io

#endif
