// A voxel tree seen as flat arrays of child masks, whatever holds them (a
// stream's bytes or an octree's level records): what the query engine walks.
#ifndef KORVIZ_TREE_VIEW_H
#define KORVIZ_TREE_VIEW_H

#include <cstdint>

namespace korviz {

// One depth's child masks; data is null when the level is not there.
struct LevelView {
  const unsigned char* data;
  std::uint32_t size;
};

struct TreeView {
  float center[3];
  float halfSize;
  unsigned int nbLevels;   // leaf depth: the low 16 bits of the declared level count
  unsigned int nbStored;   // levels held, at most nbLevels; deeper masks count as 0
  const LevelView* levels; // nbStored entries, level 0 first
};

// The mask of node `index` at `depth`; 0 when it is not there.
inline unsigned int MaskOf(const TreeView& tree, unsigned int depth, unsigned int index) {
  if (depth >= tree.nbStored)
    return 0;
  const LevelView& level = tree.levels[depth];
  return index < level.size ? level.data[index] : 0u;
}

// Streams declare at most 255 levels.
constexpr unsigned int kMaxStreamLevels = 255;

// Views the stream's levels in place, no mask copied; `levels` receives up to
// kMaxStreamLevels entries. A buffer without the magic is a leaf of half size
// 0 at the origin, as the octree reader makes it.
void ViewStream(const unsigned char* stream, LevelView* levels, TreeView& tree);

} // namespace korviz

#endif
