// Reads a voxel tree stream into an octree, then truncates it through the C
// entry point, checking what comes back. Exits nonzero on any mismatch.
#include "TwoLevelStream.h"

#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>

#include <cstdio>
#include <new>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "consumer: %s\n", what);
  return 1;
}

} // namespace

int main() {
  if (VELDRAN_ORQ2_INTERNAL_KORVisOctreeTools() != 1)
    return Fail("identification export did not return 1");

  KORVizOctree octree(kStream, 0);
  if (octree.GetNbLevels() != 2 || octree.GetCurrentNbLevels() != 2)
    return Fail("stream did not read as two levels");
  if (octree.ComputeStreamSize() != 36 || octree.GetHalfSize() != 1.0f)
    return Fail("stream size or half size wrong");
  if (octree.GetLevels().Get(1)->data != kStream + 33)
    return Fail("level 1 does not borrow the stream's masks");

  unsigned int newSize = 0;
  unsigned char* truncated = KORVizTruncateVoxelTreeBySize(kStream, 0, &newSize, 35);
  const bool ok = truncated != 0 && newSize == 30 && truncated[23] == 1 && truncated[28] == 0x03;
  ::operator delete(truncated);
  if (!ok)
    return Fail("truncation to 35 bytes did not keep exactly level 0");

  std::printf("consumer: read 2 levels, truncated 36 to %u bytes\n", newSize);
  return 0;
}
