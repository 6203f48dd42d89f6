// Prepares a two-level voxel tree stream and reads its directory back through
// the installed static library. Exits nonzero on any mismatch.
#include <KORVizPreparedTree.h>

#include <cstdio>

namespace {

// Two levels: the root keeps octants 0 and 1, which keep octants 7 and 0.
const unsigned char kStream[36] = {
    0x56, 0x4F, 0x58, 0x00, 0x00, 0x00, 0x00, // "VOX", reserved
    0x00, 0x00, 0x00, 0x00,                   // center x 0
    0x00, 0x00, 0x00, 0x00,                   // center y 0
    0x00, 0x00, 0x00, 0x00,                   // center z 0
    0x00, 0x00, 0x80, 0x3F,                   // half size 1
    0x02,                                     // two levels
    0x01, 0x00, 0x00, 0x00, 0x03,             // level 0
    0x02, 0x00, 0x00, 0x00, 0x80, 0x01,       // level 1
    0x00,                                     // trailing byte
};

} // namespace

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
