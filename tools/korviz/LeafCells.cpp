/*
 * Walks a tree's occupancy masks down to the cubes of its last level and turns a list of cubes
 * into the bytes of a PLY or OBJ mesh. LeafCells yields the cubes in tree coordinates; CubeMesh
 * applies the placement, corner by corner, while it writes. Both formats rest on one corner
 * numbering, shared by Corner and kFaces, and on eight vertices per cube in cell order, from which
 * the face indices are computed. Nothing is written to disk here: the mesh is returned in memory.
 */
#include "LeafCells.h"

#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace korviz::tool {

std::vector<CellCube> LeafCells(KORVizOctree& octree) {
  const float* rootCenter = octree.GetCenter();
  // The walk starts from the root cube alone, which is also the result when the loop below has no
  // level to visit.
  std::vector<CellCube> nodes{
      {{rootCenter[0], rootCenter[1], rootCenter[2]}, octree.GetHalfSize()}};
  const KORVizPtrList<_KORVizOctreeLevel>& levels = octree.GetLevels();
  for (int d = 0; d < levels.Size(); ++d) {
    // Level d holds one mask per node of this depth, in the same order.
    const _KORVizOctreeLevel* level = levels.Get(d);
    std::vector<CellCube> children;
    // Mask i belongs to node i, so children must be appended in node order and then octant order:
    // that is the order of the next level's masks. The second bound keeps the index inside a level
    // with fewer masks than nodes. A mask of 5 (bits 0 and 2) adds octants 0 and 2.
    for (std::size_t i = 0; i < nodes.size() && i < level->size; ++i)
      for (int octant = 0; octant < 8; ++octant)
        if (level->data[i] & (1u << octant)) {
          CellCube child;
          GetChildPosition(nodes[i].center, nodes[i].halfSize, octant, child.center,
                           child.halfSize);
          children.push_back(child);
        }
    nodes.swap(children);
  }
  return nodes;
}

namespace {

// Corner k of a cube: bit 0 of k picks +x, bit 1 +y, bit 2 +z.
void Corner(const CellCube& cell, int k, const float* p, float out[3]) {
  const float x = (k & 1) ? cell.center[0] + cell.halfSize : cell.center[0] - cell.halfSize;
  const float y = (k & 2) ? cell.center[1] + cell.halfSize : cell.center[1] - cell.halfSize;
  const float z = (k & 4) ? cell.center[2] + cell.halfSize : cell.center[2] - cell.halfSize;
  // Without a placement the corner stays in tree coordinates.
  if (!p) {
    out[0] = x, out[1] = y, out[2] = z;
    return;
  }
  // The placement is stored axis by axis: p[0..2] is the image of x, p[3..5] of y, p[6..8] of z,
  // and p[9..11] the shift. Corner (1, 0, 0) thus lands on (p[0] + p[9], p[1] + p[10], p[2] +
  // p[11]).
  out[0] = x * p[0] + y * p[3] + z * p[6] + p[9];
  out[1] = x * p[1] + y * p[4] + z * p[7] + p[10];
  out[2] = x * p[2] + y * p[5] + z * p[8] + p[11];
}

// The six faces as corner numbers, counter-clockwise seen from outside.
constexpr int kFaces[6][4] = {
    {0, 2, 3, 1}, // -z
    {4, 5, 7, 6}, // +z
    {0, 1, 5, 4}, // -y
    {2, 6, 7, 3}, // +y
    {0, 4, 6, 2}, // -x
    {1, 3, 7, 5}, // +x
};

// Shifting out the lowest byte first gives the same file on any host: 0x01020304 is stored as 04
// 03 02 01.
void PutLittleEndian32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void Append(std::vector<unsigned char>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

} // namespace

std::vector<unsigned char> CubeMesh(const std::vector<CellCube>& cells, const float* placement,
                                    MeshFormat format) {
  std::vector<unsigned char> out;
  const std::size_t nbVertices = cells.size() * 8;
  const std::size_t nbFaces = cells.size() * 6;
  if (format == MeshFormat::BinaryPly) {
    Append(out, "ply\nformat binary_little_endian 1.0\ncomment korviz: one cube per leaf cell\n"
                "element vertex " +
                    std::to_string(nbVertices) +
                    "\nproperty float x\nproperty float y\nproperty float z\n"
                    "element face " +
                    std::to_string(nbFaces) +
                    "\nproperty list uchar uint vertex_indices\nend_header\n");
    // A vertex takes 12 bytes (three floats) and a face 17 (a count byte and four 4-byte indices),
    // so one cell needs 8 * 12 + 6 * 17 = 198 bytes after the header.
    out.reserve(out.size() + nbVertices * 12 + nbFaces * 17);
    for (const CellCube& cell : cells)
      for (int k = 0; k < 8; ++k) {
        float v[3];
        Corner(cell, k, placement, v);
        for (float f : v)
          PutLittleEndian32(out, std::bit_cast<std::uint32_t>(f));
      }
    for (std::size_t c = 0; c < cells.size(); ++c)
      for (const auto& face : kFaces) {
        out.push_back(4);
        for (int k : face)
          PutLittleEndian32(out, static_cast<std::uint32_t>(c * 8 + static_cast<std::size_t>(k)));
      }
    return out;
  }
  Append(out, "# korviz: one cube per leaf cell, " + std::to_string(cells.size()) + " cells\n");
  // Wide enough for both line kinds: four 20-digit indices with their spaces, letter, newline and
  // terminator take 87 characters.
  char line[96];
  for (const CellCube& cell : cells)
    for (int k = 0; k < 8; ++k) {
      float v[3];
      Corner(cell, k, placement, v);
      // %.9g keeps every float exact.
      std::snprintf(line, sizeof line, "v %.9g %.9g %.9g\n", static_cast<double>(v[0]),
                    static_cast<double>(v[1]), static_cast<double>(v[2]));
      Append(out, line);
    }
  for (std::size_t c = 0; c < cells.size(); ++c)
    for (const auto& face : kFaces) {
      // OBJ counts vertices from 1.
      const std::size_t base = c * 8 + 1;
      // For the second cell base is 9, so its -z face {0, 2, 3, 1} is written as "f 9 11 12 10".
      std::snprintf(line, sizeof line, "f %zu %zu %zu %zu\n", base + face[0], base + face[1],
                    base + face[2], base + face[3]);
      Append(out, line);
    }
  return out;
}

} // namespace korviz::tool
