/* KORVizOctreeIterator: one node of a KORVizOctree as a cube in space, with
 * lazily built children and the interference queries.
 *
 * Ownership: an iterator owns its cursor array, its children list and every
 * iterator below it; destroying a root releases the whole tree of iterators.
 * It borrows its octree and its placement matrix: both must outlive the root,
 * and the octree must not change while iterators over it exist. The matrix is
 * read afresh at every test, so changing it between queries moves the tree.
 *
 * Threading: queries expand the iterators they visit, so one tree of iterators
 * (for the tree query, both trees) is used by one thread at a time. The octree
 * and the matrix are only read.
 *
 * Placement matrix: 16 floats m, or null for none. A center (x, y, z) is
 * placed as x' = ((x*m[0] + y*m[4]) + z*m[8]) + m[12], and likewise y' with
 * m[1], m[5], m[9], m[13] and z' with m[2], m[6], m[10], m[14], in single
 * precision. m[3], m[7], m[11], m[15] are never read. Half sizes are never
 * transformed.
 *
 * Every test is made on the sphere around a cube (radius sqrt(3) * halfSize),
 * so answers are conservative: a 1 may come for cells that do not quite touch;
 * under a placement that does not scale and tolerance 0, a 0 never comes for
 * cells whose interiors overlap. */
#ifndef KORVIZ_OCTREE_ITERATOR_H
#define KORVIZ_OCTREE_ITERATOR_H

#include "KORVizExport.h"
#include "KORVizOctree.h"
#include "KORVizPtrList.h"

class KORVIZ_API KORVizOctreeIterator {
public:
  /* The root iterator of octree, placed by matrix (null for none). */
  KORVizOctreeIterator(KORVizOctree& octree, const float* matrix);

  /* The iterator of octant `octant` of parent's cube, with a copy of the first
   * nbLevels entries of cursors. parent must not be a leaf. */
  KORVizOctreeIterator(KORVizOctreeIterator& parent, unsigned int octant, unsigned int* cursors);

  virtual ~KORVizOctreeIterator();

  KORVizOctreeIterator(const KORVizOctreeIterator&) = delete;
  KORVizOctreeIterator& operator=(const KORVizOctreeIterator&) = delete;

  /* Null at a leaf; otherwise the child iterators in increasing octant order,
   * built on the first call and the same list on every later call (empty for a
   * mask of 0). The list and its iterators belong to this iterator. */
  KORVizPtrList<KORVizOctreeIterator>* GetChildIterators();

  int IsLeaf(); /* 1 when depth equals nbLevels, else 0 */

  /* Does nothing: children stay until their parent is destroyed. */
  void ReleaseChildren(KORVizPtrList<KORVizOctreeIterator>* list);

  /* Tree query: 1 when a pair of leaf cells of the two trees is reached
   * through pairs of cubes that all pass SphereIntersect. */
  int Intersect(KORVizOctreeIterator* other, float tolerance);

  /* 1 when 3 * (tolerance^2 + (h1 + h2)^2) exceeds the squared distance of the
   * two placed centers. No recursion. */
  int SphereIntersect(KORVizOctreeIterator* other, float tolerance);

  /* Box query against the axis-aligned box [boxMin, boxMax] (three floats
   * each): 1 when a leaf cell, or a node with no children, is reached through
   * cubes whose enclosing cube, widened by tolerance, overlaps the box. */
  int Intersect(float* const boxMin, float* const boxMax, float tolerance);

  /* Plane query against a*x + b*y + c*z + d = 0, plane = (a, b, c, d). */
  int Intersect(float* const plane, float tolerance);

  /* 1 when the squared distance of the placed center to the plane is below
   * 3 * halfSize^2 + tolerance^2. No recursion. */
  int PlaneIntersect(float* const plane, float tolerance);

  /* Grows the cube (minX, minY, minZ, edge) over the bounding spheres of the
   * leaf cells, visited depth first in octant order. */
  void ComputeExtents(float& minX, float& minY, float& minZ, float& edge);

protected:
  /* Advances cursors past the subtree whose mask is entry cursors[level] of
   * level `level`: cursors[j] moves past that subtree's masks at every level j
   * from `level` to nbLevels - 1. Does nothing for a level outside that range. */
  void ComputeNextCursors(int level, unsigned int* cursors);
  void ComputeNextCursors(unsigned int* cursors); /* at this iterator's depth */

  KORVizPtrList<KORVizOctreeIterator>* children; /* null until first expanded */
  KORVizOctree* octree;                          /* borrowed */
  float center[3];                               /* in the octree's own frame */
  const float* matrix;                           /* borrowed; null for none */
  float halfSize;
  unsigned int* cursors;   /* nbLevels entries: the subtree's first mask per level */
  unsigned short nbLevels; /* low 16 bits of the octree's declared level count */
  unsigned short depth;    /* 0 at the root */
};

/* The cube of octant `octant` of the cube (center, halfSize): half the half
 * size, and each coordinate moved by it as the octant says:
 *
 *   octant   0  1  2  3  4  5  6  7
 *   x        -  +  +  -  -  +  +  -     (+ when bits 0 and 1 differ)
 *   y        -  -  +  +  -  -  +  +     (+ when bit 1 is set)
 *   z        -  -  -  -  +  +  +  +     (+ when bit 2 is set)
 *
 * An octant outside 0..7 leaves the center where it is. */
KORVIZ_API void GetChildPosition(const float* center, float halfSize, int octant,
                                 float* childCenter, float& childHalfSize);

#endif
