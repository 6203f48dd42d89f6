/* KORVizPreparedTree: a voxel tree made ready for many queries.
 *
 * A prepared tree reads a voxel tree stream (or a KORVizOctree) once and keeps
 * a rank directory beside the borrowed mask bytes: for the node at index p of
 * level j, the first child mask sits at index rank_j(p) of level j + 1, the
 * number of set bits in level j's masks before p. Queries then walk the tree
 * without building an object per node, and any number of poses can be checked
 * against one directory.
 *
 * Answers are bit for bit those of KORVizCheckClearance and of the iterator
 * members (KORVizOctreeIterator.h) under the matrix that a 12-float placement
 * gives: the same pairs of cubes tested in the same order, with the same
 * single-precision arithmetic. Masks that are not there (an octree declaring
 * more levels than it holds, or a level with fewer masks than its parent's
 * set bits) count as 0, as they do for the iterator.
 *
 * Placements are 12 floats as KORVizCheckClearance takes them: the images of
 * the tree's x, y and z axes, then of its origin; null for none.
 *
 * Ownership: a prepared tree borrows the stream's bytes, or the octree's
 * level records and mask bytes: they must outlive it, unchanged. It owns its
 * directory and, for every node of every level but the last, the box of the
 * leaf cells below it (8 bytes a node, with which the clearance check skips
 * pairs of nodes too far apart), released by its destructor. It may be moved, not copied; a
 * tree moved from may only be destroyed or assigned to.
 *
 * Threading: immutable once built; any number of threads may query one
 * prepared tree (also as both trees of one query) at once. No query allocates
 * more than a small constant number of blocks, whatever it visits.
 *
 * Link with KORVisOctreeTools::Prepared, a static library installed with the
 * package; it adds nothing to the shared library's exports. */
#ifndef KORVIZ_PREPARED_TREE_H
#define KORVIZ_PREPARED_TREE_H

#include "KORVizOctree.h"

#include <cstddef>

struct KORVizPathRequest;
struct KORVizPathResult;
struct KORVizClearanceRequest;
struct KORVizClearanceResult;
struct KORVizDistanceRequest;
struct KORVizDistanceResult;

class KORVizPreparedTree {
public:
  /* Reads the voxel tree stream at stream without copying a mask; trusts it
   * as KORVizOctree's reader does (check outside bytes with
   * KORVizValidateStream first). */
  explicit KORVizPreparedTree(const unsigned char* stream);

  /* Borrows octree's levels; octree must outlive the prepared tree unchanged. */
  explicit KORVizPreparedTree(KORVizOctree& octree);

  ~KORVizPreparedTree();
  KORVizPreparedTree(KORVizPreparedTree&& other) noexcept;
  KORVizPreparedTree& operator=(KORVizPreparedTree&& other) noexcept;
  KORVizPreparedTree(const KORVizPreparedTree&) = delete;
  KORVizPreparedTree& operator=(const KORVizPreparedTree&) = delete;

  /* The root cube. */
  const float* GetCenter() const; /* x, y, z */
  float GetHalfSize() const;

  /* Depth of the leaf cells: the low 16 bits of the declared level count, as
   * the iterator takes it. 0: the root cube is the one leaf. */
  unsigned int GetNbLevels() const;

  /* Masks at `depth` (0 for a level that is not there). */
  unsigned int GetLevelSize(unsigned int depth) const;

  /* The child mask of node `index` at `depth` (< GetNbLevels()); 0 for a mask
   * that is not there. Bit i set means octant i is occupied. */
  unsigned int GetMask(unsigned int depth, unsigned int index) const;

  /* Index at depth + 1 of the first child of node `index` at `depth`
   * (depth + 1 < GetNbLevels()): the set bits of the masks before `index` at
   * `depth`. Later children follow, one per set bit, in octant order. */
  unsigned int GetFirstChild(unsigned int depth, unsigned int index) const;

  /* The tree query of KORVizCheckClearance with this tree as the first tree:
   * 1 when the two placed trees come within `clearance` (sphere test of every
   * pair of cubes on the way to a pair of leaf cells), else 0. */
  int CheckClearance(const float* placement, const KORVizPreparedTree& other,
                     const float* otherPlacement, float clearance) const;

  /* count queries at once: answers[i] = CheckClearance(placements + 12 i,
   * other, otherPlacements + 12 i, clearance). Either array may be null: no
   * placement for that tree in every query. */
  void CheckClearanceMany(const float* placements, const KORVizPreparedTree& other,
                          const float* otherPlacements, std::size_t count, float clearance,
                          unsigned char* answers) const;

  /* The box, plane and extents queries of the iterator, on the tree placed by
   * `placement`. */
  int IntersectBox(const float* placement, const float* boxMin, const float* boxMax,
                   float tolerance) const;
  int IntersectPlane(const float* placement, const float* plane, float tolerance) const;
  void ComputeExtents(const float* placement, float& minX, float& minY, float& minZ,
                      float& edge) const;

  /* Sound clearance and contacts between the leaf cells of this tree placed
   * by `placement` and those of `other` at otherPlacement, taking each cell
   * as the closed cube it is (KORVizProximity.h, which defines the request
   * and the result, and says what may be thrown). */
  KORVizClearanceResult SoundClearance(const float* placement, const KORVizPreparedTree& other,
                                       const float* otherPlacement,
                                       const KORVizClearanceRequest& request) const;

  /* count sound tests at once: within[i] = SoundClearance(placements + 12 i,
   * other, otherPlacements + 12 i, request).within, bit for bit. Either
   * array may be null: no placement for that tree in every test. Every
   * placement and the request are checked before any answer is written (a
   * refused one throws as SoundClearance does, leaving `within` untouched);
   * a request that lists contacts throws BadRequest. One thread, one test
   * after the other, sharing the search's stack and the frames of a null
   * placement array: callers that want threads give each a slice. */
  void SoundClearanceMany(const float* placements, const KORVizPreparedTree& other,
                          const float* otherPlacements, std::size_t count,
                          const KORVizClearanceRequest& request, unsigned char* within) const;

  /* The least distance between the leaf cells of the two placed trees
   * (KORVizProximity.h). */
  KORVizDistanceResult Distance(const float* placement, const KORVizPreparedTree& other,
                                const float* otherPlacement,
                                const KORVizDistanceRequest& request) const;

  /* This tree moving along `keyframeCount` keyframe placements (12 floats
   * each, consecutive) past `other` at otherPlacement: whether it keeps the
   * request's clearance, and if not when it first comes within
   * (KORVizPath.h, which defines the request and the result). */
  KORVizPathResult CheckPath(const float* keyframes, std::size_t keyframeCount,
                             const KORVizPreparedTree& other, const float* otherPlacement,
                             const KORVizPathRequest& request) const;

private:
  struct Directory;
  Directory* directory;
  // The library's own queries read the directory's per-node data through it.
  friend struct KORVizPreparedTreeInternals;
};

#endif
