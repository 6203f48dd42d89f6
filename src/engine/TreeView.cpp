// Reading a voxel tree stream's header and level blocks in place.
#include "TreeView.h"

#include "StreamLayout.h"

namespace korviz {

// The view borrows: tree.levels is the caller's array and the masks stay in the stream, so both
// must outlive it.
void ViewStream(const unsigned char* stream, LevelView* levels, TreeView& tree) {
  tree.center[0] = tree.center[1] = tree.center[2] = 0.0f;
  tree.halfSize = 0.0f;
  tree.nbLevels = 0;
  tree.nbStored = 0;
  tree.levels = levels;
  if (!HasStreamMagic(stream))
    return;
  for (int i = 0; i < 3; ++i)
    tree.center[i] = ReadFloatLE(stream + kStreamCenterOffset + 4 * i);
  tree.halfSize = ReadFloatLE(stream + kStreamHalfSizeOffset);
  const unsigned int declared = stream[kStreamLevelCountOffset];
  const unsigned char* p = stream + kStreamHeaderSize;
  for (unsigned int i = 0; i < declared; ++i) {
    levels[i].size = ReadUint32LE(p);
    levels[i].data = p + 4;
    // A block is a 4-byte size, then one byte per mask: after a size of 1, the next block starts 5
    // bytes on.
    p += 4 + levels[i].size;
  }
  // A block was read for each declared level, so both counts agree.
  tree.nbLevels = declared;
  tree.nbStored = declared;
}

} // namespace korviz
