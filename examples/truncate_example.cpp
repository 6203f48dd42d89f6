// Builds a small voxel tree level by level, writes its stream, reads it back
// and truncates it to a few budgets, printing the sizes.
#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// A level record owning a copy of `masks`.
_KORVizOctreeLevel* NewLevel(const unsigned char* masks, unsigned int size) {
  _KORVizOctreeLevel* level = new _KORVizOctreeLevel();
  level->size = size;
  level->ownsData = 1;
  level->data = static_cast<unsigned char*>(::operator new(size));
  std::memcpy(level->data, masks, size);
  return level;
}

} // namespace

int main() {
  // A cube of edge 2 at the origin; the root keeps octants 0 and 6, octant 0
  // keeps its octants 6 and 7, octant 6 keeps all eight.
  KORVizOctree octree(0.0f, 0.0f, 0.0f, 1.0f, 2);
  const unsigned char level0[] = {0x41};
  const unsigned char level1[] = {0xC0, 0xFF};
  octree.AddLevel(NewLevel(level0, sizeof level0));
  octree.AddLevel(NewLevel(level1, sizeof level1));

  unsigned char* stream = octree.BuildBuffer();
  const unsigned int size = octree.ComputeStreamSize();
  std::printf("stream: %u bytes, %u levels\n", size, octree.GetNbLevels());

  KORVizOctree reread(stream, 0);
  std::printf("read back: %u levels, half size %g\n", reread.GetNbLevels(),
              static_cast<double>(reread.GetHalfSize()));

  for (unsigned int budget : {size, size - 1u, 25u}) {
    unsigned int newSize = 0;
    unsigned char* truncated = KORVizTruncateVoxelTreeBySize(stream, 0, &newSize, budget);
    std::printf("budget %u: %u bytes, %u levels kept\n", budget, newSize, truncated[23]);
    ::operator delete(truncated);
  }
  ::operator delete(stream);
  return 0;
}
