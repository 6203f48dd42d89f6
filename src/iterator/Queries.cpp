// The interference queries of the iterator: tree, box and plane, and the
// enclosing cube. The arithmetic of each test is CubeArithmetic.h's, shared
// with the query engine.
#include <KORVizOctreeIterator.h>

#include "CubeArithmetic.h"

using korviz::PlaceCenter;
using korviz::SpheresMeet;
using korviz::SquareRootOfThree;

int KORVizOctreeIterator::SphereIntersect(KORVizOctreeIterator* other, float tolerance) {
  if (!other)
    return 0;
  float p1[3], p2[3];
  PlaceCenter(matrix, center, p1);
  PlaceCenter(other->matrix, other->center, p2);
  return SpheresMeet(p1, halfSize, p2, other->halfSize, tolerance) ? 1 : 0;
}

int KORVizOctreeIterator::Intersect(KORVizOctreeIterator* other, float tolerance) {
  // The recursion of the tree query with each cube's placed center computed
  // once per visit: a receiver keeps its center while its partner's children
  // are tried in turn. Every test is SphereIntersect's (SpheresMeet), and the
  // pairs are tested and expanded in the same order.
  struct Pair {
    // a and b have passed; tries the children of the side that is split.
    static int Descend(KORVizOctreeIterator* a, const float* pa, KORVizOctreeIterator* b,
                       const float* pb, float tolerance) {
      const bool aIsLeaf = a->depth == a->nbLevels;
      const bool bIsLeaf = b->depth == b->nbLevels;
      if (aIsLeaf && bIsLeaf)
        return 1;
      // Split the side that still has levels; while both do, the roles swap
      // at every step (the child goes in as the argument), so the trees are
      // split in turn.
      KORVizOctreeIterator* receiver = aIsLeaf ? a : b;
      const float* placed = aIsLeaf ? pa : pb;
      KORVizPtrList<KORVizOctreeIterator>* list =
          aIsLeaf ? b->GetChildIterators() : a->GetChildIterators();
      for (int i = 0; i < list->Size(); ++i) {
        KORVizOctreeIterator* child = list->Get(i);
        float pc[3];
        PlaceCenter(child->matrix, child->center, pc);
        if (SpheresMeet(placed, receiver->halfSize, pc, child->halfSize, tolerance) &&
            Descend(receiver, placed, child, pc, tolerance))
          return 1;
      }
      return 0;
    }
  };

  if (!other)
    return 0;
  float p1[3], p2[3];
  PlaceCenter(matrix, center, p1);
  PlaceCenter(other->matrix, other->center, p2);
  if (!SpheresMeet(p1, halfSize, p2, other->halfSize, tolerance))
    return 0;
  return Pair::Descend(this, p1, other, p2, tolerance);
}

int KORVizOctreeIterator::Intersect(float* const boxMin, float* const boxMax, float tolerance) {
  const float r = SquareRootOfThree() * halfSize;
  float p[3];
  PlaceCenter(matrix, center, p);
  if (!korviz::BoxMeets(p, r, boxMin, boxMax, tolerance))
    return 0;
  KORVizPtrList<KORVizOctreeIterator>* list = GetChildIterators();
  if (!list || list->Size() == 0)
    return 1;
  for (int i = 0; i < list->Size(); ++i)
    if (list->Get(i)->Intersect(boxMin, boxMax, tolerance))
      return 1;
  return 0;
}

int KORVizOctreeIterator::PlaneIntersect(float* const plane, float tolerance) {
  float p[3];
  PlaceCenter(matrix, center, p);
  return korviz::PlaneMeets(p, halfSize, plane, tolerance) ? 1 : 0;
}

int KORVizOctreeIterator::Intersect(float* const plane, float tolerance) {
  if (!PlaneIntersect(plane, tolerance))
    return 0;
  if (depth == nbLevels)
    return 1;
  KORVizPtrList<KORVizOctreeIterator>* list = GetChildIterators();
  for (int i = 0; i < list->Size(); ++i)
    if (list->Get(i)->Intersect(plane, tolerance))
      return 1;
  return 0;
}

void KORVizOctreeIterator::ComputeExtents(float& minX, float& minY, float& minZ, float& edge) {
  if (depth != nbLevels) {
    KORVizPtrList<KORVizOctreeIterator>* list = GetChildIterators();
    for (int i = 0; i < list->Size(); ++i)
      list->Get(i)->ComputeExtents(minX, minY, minZ, edge);
    return;
  }
  const float r = SquareRootOfThree() * halfSize;
  float p[3];
  PlaceCenter(matrix, center, p);
  korviz::GrowExtents(p, r, minX, minY, minZ, edge);
}
