// Prepares a two-level voxel tree stream and reads its directory back through
// the installed static library. Exits nonzero on any mismatch.
#include "TwoLevelStream.h"

#include <KORVizPreparedTree.h>

#include <cstdio>

int main() {
  const KORVizPreparedTree tree(kStream);
  if (tree.GetNbLevels() != 2 || tree.GetLevelSize(1) != 2 || tree.GetMask(1, 0) != 0x80 ||
      tree.GetFirstChild(0, 0) != 0 || tree.GetHalfSize() != 1.0f) {
    std::fprintf(stderr, "prepared_consumer: unexpected directory\n");
    return 1;
  }
  std::printf("prepared_consumer: two levels, first mask of level 1 is 0x%02x\n",
              tree.GetMask(1, 0));
  return 0;
}
