// The leaf cells of a voxel tree and their export as a mesh of cubes.
#ifndef KORVIZ_TOOL_LEAF_CELLS_H
#define KORVIZ_TOOL_LEAF_CELLS_H

#include <string>
#include <vector>

class KORVizOctree;

namespace korviz::tool {

struct CellCube {
  float center[3];
  float halfSize;
};

// The leaf cells of `octree` (every declared level present), level by level
// through GetChildPosition, in the order of the last level's set bits. With
// no levels the root cube is the one leaf.
std::vector<CellCube> LeafCells(KORVizOctree& octree);

enum class MeshFormat { BinaryPly, Obj };

// A mesh with one cube per cell (8 vertices, 6 quads). A placement (12
// floats: the images of the x, y and z axes, then of the origin; null for
// none) moves every corner as the library moves a center, so a rigid
// placement shows exactly where the cells are; a scaling one also scales the
// drawn cubes, which the library's tests do not.
std::vector<unsigned char> CubeMesh(const std::vector<CellCube>& cells, const float* placement,
                                    MeshFormat format);

} // namespace korviz::tool

#endif
