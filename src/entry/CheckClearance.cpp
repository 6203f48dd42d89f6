// KORVizCheckClearance: the tree query on two voxel tree streams.
#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>

#include <cstring>
#include <memory>
#include <new>

namespace {

struct MatrixDeleter {
  void operator()(float* matrix) const { ::operator delete(matrix); }
};
using PlacementMatrix = std::unique_ptr<float, MatrixDeleter>;

// The 4x4 column-major matrix whose columns are the placement's x, y and z
// axis images (w = 0) and its origin image (w = 1); the twelve floats are
// copied bit for bit.
float* BuildPlacementMatrix(const float* placement) {
  if (!placement)
    return nullptr;
  float* m = static_cast<float*>(::operator new(16 * sizeof(float)));
  for (int column = 0; column < 4; ++column) {
    std::memcpy(m + 4 * column, placement + 3 * column, 3 * sizeof(float));
    m[4 * column + 3] = column == 3 ? 1.0f : 0.0f;
  }
  return m;
}

} // namespace

extern "C" int KORVizCheckClearance(const unsigned char* stream1, unsigned int,
                                    const float* placement1, const unsigned char* stream2,
                                    unsigned int, const float* placement2, float clearance) {
  // Declared so that unwinding releases in the documented order: iterator B,
  // iterator A, octree A, octree B, matrix 1, matrix 2.
  PlacementMatrix matrix2, matrix1;
  std::unique_ptr<KORVizOctree> octreeB, octreeA;
  octreeA.reset(new KORVizOctree(stream1, 0));
  octreeB.reset(new KORVizOctree(stream2, 0));
  matrix1.reset(BuildPlacementMatrix(placement1));
  matrix2.reset(BuildPlacementMatrix(placement2));
  KORVizOctreeIterator rootA(*octreeA, matrix1.get());
  KORVizOctreeIterator rootB(*octreeB, matrix2.get());
  return rootA.Intersect(&rootB, clearance);
}
