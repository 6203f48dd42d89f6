// Leaf cells of a voxel tree as a mesh file: binary PLY, OBJ or binary STL.
//
// Boundary (the default): only the faces between an occupied and an empty
// leaf cell, as quads (written as two triangles each unless asked for as
// quads) with shared vertices, so the result is the closed
// surface of the occupied cells. It is a 2-manifold: where cells meet only
// along an edge or at a corner, the lattice point gets one vertex per fan of
// faces around it (Boundary.h), so two cells touching along an edge give two
// cubes' surfaces, every vertex's faces form one fan and every edge has two
// faces. Split vertices keep the lattice point's exact position, so the
// surface has coincident vertices there (STL, which lists positions only,
// cannot tell them apart: a reader that welds equal positions sees the
// edges shared by four triangles again, two each way). Where two occupied
// cells meet along an edge (the other two cells round it empty) and are also
// joined by faces within the 2x2x2 block of cells round each of its ends (a
// ring of cells closing on itself along the edge), one fan at each end holds
// both cells' faces at the edge: one cell's two faces there then go through
// a vertex at the edge's midpoint instead (faces of five to eight corners,
// written as a fan of triangles from that midpoint), so that no two vertices
// are joined by two edges. The boundary is found by a sweep through the planes
// of leaf cells, holding three planes of cells and two planes of vertices as
// bitmaps (2^L x 2^L bits each): memory grows with a plane, not with the mesh,
// which goes to the file as it is found (PLY and STL need their counts first:
// the sweep then runs once to count and again to write).
// All cubes: every cell's six faces and eight corners, as before.
//
// Cells are placed as the library places them (Placement.h): a rigid
// placement moves the whole surface, whose vertices stay shared; a placement
// that scales or shears spreads the centers while each cell keeps its size,
// so cells no longer touch and every face gets its own four corners. Faces
// are wound counter-clockwise seen from outside under every placement,
// mirroring ones included.
//
// Threading: one call writes one file; calls on different files may run at once.
#ifndef KORVIZ_IO_MESH_EXPORT_H
#define KORVIZ_IO_MESH_EXPORT_H

#include "StreamFiles.h"
#include "TreeWalk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korviz::io {

enum class MeshFormat { BinaryPly, Obj, BinaryStl };
enum class MeshContent { Boundary, AllCubes };
// Faces as triangles (each quad split into two, as binary STL always has
// them; what most readers take) or, for PLY and OBJ, as quads.
enum class MeshFaces { Triangles, Quads };

// By the file name's ending (.ply, .obj, .stl, any case); none otherwise.
std::optional<MeshFormat> MeshFormatOf(const std::string& path);
const char* MeshFormatName(MeshFormat format);

struct MeshSummary {
  std::uint64_t cells = 0;
  std::uint64_t vertices =
      0;                   // written (STL repeats them per triangle: counted once per quad corner)
  std::uint64_t quads = 0; // boundary faces, or six a cube
  std::uint64_t splitSides = 0; // face sides split by a midpoint vertex (see above)
  bool touching = true;         // false: a placement that scales or shears pulled the cells apart
  // Triangles the file holds when faces are triangles: n - 2 a polygon of n corners.
  std::uint64_t Triangles() const { return 2 * quads + splitSides; }
};

// Writes the mesh of `tree`'s leaf cells to `out` (not committed: the caller
// commits). `placement`: 12 floats or null. Boundary needs at most
// TreeWalk::kMaxPlaneLevels levels; Error (Errors.h) otherwise.
MeshSummary WriteMesh(const TreeWalk& tree, const float* placement, MeshFormat format,
                      MeshContent content, OutputFile& out, MeshFaces faces = MeshFaces::Triangles);

// The boundary surface as arrays, for drawing: the vertices of the
// lattice points (split as above) in the tree's own frame (x, y, z each), and four vertex
// indices a quad, counter-clockwise seen from outside, found by the same
// sweep as WriteMesh's. Needs at most TreeWalk::kMaxPlaneLevels levels;
// Error when the arrays would hold more than maxQuads quads (counted by a
// first sweep that writes nothing).
struct BoundaryArrays {
  std::vector<float> positions;
  std::vector<std::uint32_t> quads;
  // The sides split by a midpoint (see above), as triples: quad, side k
  // (from its corner k to corner k + 1) and the midpoint's vertex. What a
  // picture draws is the quads; the midpoints matter to the surface's
  // connections only.
  std::vector<std::uint32_t> splitSides;
};
// The number of boundary quads, by one sweep.
std::uint64_t CountBoundaryQuads(const TreeWalk& tree);
BoundaryArrays BoundaryOf(const TreeWalk& tree, std::uint64_t maxQuads);

// Cubes to draw one by one, each under its own tree's placement: the cells
// in contact of two placed trees, for instance.
struct PlacedCube {
  float center[3]; // in its tree's frame
  float halfSize;
  const float* placement; // 12 floats or null
};

// The cubes as a binary PLY (8 vertices and 6 faces each, drawn as WriteMesh
// draws all cubes); `comment` goes to the header. Returns the cube count.
std::uint64_t WriteCubesPly(const std::vector<PlacedCube>& cubes, const std::string& comment,
                            OutputFile& out);

} // namespace korviz::io

#endif
