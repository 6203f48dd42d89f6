/* KORVisOctreeTools: the C entry points, for callers that hold voxel trees as
 * byte buffers (the voxel tree stream, see KORVizOctree.h).
 *
 * Ownership: the library keeps no reference to any argument once a call
 * returns and never writes to the caller's buffers. The one buffer that leaves
 * the library is the stream returned by KORVizTruncateVoxelTreeBySize: it comes
 * from C++ ::operator new and the caller releases it with ::operator delete, so
 * caller and library must share one C++ runtime.
 *
 * Threading: the library starts no threads and takes no locks. Calls share no
 * objects and may run on several threads at once, also over the same input
 * buffers, as long as nobody writes to those buffers meanwhile.
 *
 * Inputs are trusted: each stream must hold a complete, well-formed voxel tree
 * stream. Check bytes from outside the process with KORVizValidateStream first.
 * Truth values are ints: exactly 1 or 0. */
#ifndef KORVIS_OCTREE_TOOLS_H
#define KORVIS_OCTREE_TOOLS_H

#include "KORVizExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the two placed voxel trees come within `clearance` of each other
 * (the tree query of KORVizOctreeIterator, answered bit for bit alike), else
 * 0. Both streams are read in place; a call makes one allocation whatever
 * the query visits, and releases it before it returns.
 *   stream1, stream2: the two voxel tree streams; may be the same buffer.
 *   placement1, placement2: 12 floats each, the images of the tree's x, y and z
 *     axes and then of its origin in the common frame; null for none.
 *   The second and fifth arguments are accepted and never read. */
KORVIZ_API int KORVizCheckClearance(const unsigned char* stream1, unsigned int unused1,
                                    const float* placement1, const unsigned char* stream2,
                                    unsigned int unused2, const float* placement2, float clearance);

/* A new stream of the same tree within maxSize bytes, made by dropping its
 * finest levels one at a time; at least the 25 bytes of the bare root cube.
 *   stream: the voxel tree stream to truncate; only read.
 *   The second argument is accepted and never read.
 *   newSize: receives the size in bytes of the returned stream.
 *   Result: never null; the caller releases it with C++ ::operator delete. */
KORVIZ_API unsigned char* KORVizTruncateVoxelTreeBySize(const unsigned char* stream,
                                                        unsigned int unused, unsigned int* newSize,
                                                        unsigned int maxSize);

/* The module's identification: returns 1. */
KORVIZ_API int VELDRAN_ORQ2_INTERNAL_KORVisOctreeTools(void);

#ifdef __cplusplus
}
#endif

#endif
