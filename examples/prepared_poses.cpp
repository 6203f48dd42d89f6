// Prepares two voxel trees once and checks them at many poses: a sweep of the
// second tree past the first, answered in one call, then a plane, a box and
// the enclosing cube of the first tree under one pose. Every answer equals
// KORVizCheckClearance's and the iterator queries' for the same pose.
#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>
#include <KORVizPreparedTree.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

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
  unsigned char* stream = octree.BuildBuffer(); // released below

  // Prepared once: the stream is borrowed (it must outlive the trees), the
  // rank directory is built here. One tree may serve as both sides.
  const KORVizPreparedTree fixed(stream);
  const KORVizPreparedTree moving(octree);

  // The moving tree turned a quarter about z and swept along x, 64 poses.
  const int count = 64;
  std::vector<float> poses(12 * count);
  for (int i = 0; i < count; ++i) {
    const float pose[12] = {0, 1, 0, -1, 0, 0, 0, 0, 1, -4.0f + 0.125f * i, 0.25f, 0};
    std::memcpy(&poses[12 * i], pose, sizeof pose);
  }
  std::vector<unsigned char> answers(count);
  fixed.CheckClearanceMany(nullptr, moving, poses.data(), count, 0.1f, answers.data());
  int first = -1, last = -1, mismatches = 0;
  for (int i = 0; i < count; ++i) {
    if (answers[i] && first < 0)
      first = i;
    if (answers[i])
      last = i;
    // The same answer, from bytes, one call at a time.
    if (answers[i] != KORVizCheckClearance(stream, 0, nullptr, stream, 0, &poses[12 * i], 0.1f))
      ++mismatches;
  }
  std::printf("sweep: within clearance 0.1 from x = %.3f to x = %.3f (%d mismatches)\n",
              poses[12 * first + 9], poses[12 * last + 9], mismatches);

  // The first tree under one pose: a plane, a box and its enclosing cube.
  const float* pose = &poses[12 * 40];
  const float plane[4] = {0, 0, 1, -0.75f}; // z = 0.75
  const float boxMin[3] = {-1, -1, -1}, boxMax[3] = {-0.6f, -0.6f, -0.6f};
  float minX = 1e30f, minY = 1e30f, minZ = 1e30f, edge = 0;
  moving.ComputeExtents(pose, minX, minY, minZ, edge);
  std::printf("plane z = 0.75: %d, box near the low corner: %d\n",
              moving.IntersectPlane(pose, plane, 0.0f),
              moving.IntersectBox(pose, boxMin, boxMax, 0.0f));
  std::printf("enclosing cube: corner (%.3f, %.3f, %.3f), edge %.3f\n", minX, minY, minZ, edge);
  ::operator delete(stream);
  return mismatches == 0 ? 0 : 1;
}
