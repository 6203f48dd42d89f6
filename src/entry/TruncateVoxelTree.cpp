// KORVizTruncateVoxelTreeBySize and the module's identification export.
#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>

#include <memory>

extern "C" unsigned char* KORVizTruncateVoxelTreeBySize(const unsigned char* stream, unsigned int,
                                                        unsigned int* newSize,
                                                        unsigned int maxSize) {
  // The working octree borrows the caller's masks: dropping levels copies
  // nothing, and BuildBuffer copies each kept level once.
  std::unique_ptr<KORVizOctree> octree(new KORVizOctree(stream, 0));
  unsigned int size = octree->ComputeStreamSize();
  while (size > maxSize && octree->GetNbLevels() != 0) {
    octree->ClearLastLevel();
    size = octree->ComputeStreamSize();
  }
  *newSize = octree->ComputeStreamSize();
  unsigned char* result = octree->BuildBuffer();
  octree.reset();
  return result;
}

extern "C" int VELDRAN_ORQ2_INTERNAL_KORVisOctreeTools(void) {
  return 1;
}
