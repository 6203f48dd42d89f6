// The interference queries of the iterator: tree, box and plane, and the
// enclosing cube.
//
// Every sum is written in the order it must be evaluated and the build keeps
// -ffp-contract=off, so each product and sum rounds to single precision on
// its own. Comparisons keep their strictness: a pair or a cube that only
// touches the threshold counts as apart.
#include <KORVizOctreeIterator.h>

#include <cmath>

namespace {

// The single-precision square root of 3; a function-local static is
// initialised once, safely under concurrent first calls.
float SquareRootOfThree() {
  static const float value = std::sqrt(3.0f);
  return value;
}

// A cube center placed by m (see KORVizOctreeIterator.h); as stored when m is null.
void PlaceCenter(const float* m, const float* c, float* placed) {
  if (!m) {
    placed[0] = c[0];
    placed[1] = c[1];
    placed[2] = c[2];
    return;
  }
  placed[0] = ((c[0] * m[0] + c[1] * m[4]) + c[2] * m[8]) + m[12];
  placed[1] = ((c[0] * m[1] + c[1] * m[5]) + c[2] * m[9]) + m[13];
  placed[2] = ((c[0] * m[2] + c[1] * m[6]) + c[2] * m[10]) + m[14];
}

// The sphere test of one pair of placed cubes, receiver first: 1 when
// 3 * (tolerance^2 + H^2), H the sum of the half sizes, exceeds the squared
// distance of the two centers.
bool SpheresMeet(const float* p1, float halfSize1, const float* p2, float halfSize2,
                 float tolerance) {
  const float h = halfSize2 + halfSize1;
  const float dx = p1[0] - p2[0];
  const float dy = p1[1] - p2[1];
  const float dz = p1[2] - p2[2];
  const float s = (dx * dx + dy * dy) + dz * dz;
  const float l = (tolerance * tolerance + h * h) * 3.0f;
  return l > s;
}

} // namespace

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
  for (int axis = 0; axis < 3; ++axis) {
    if (boxMin[axis] >= (p[axis] + r) + tolerance)
      return 0;
    if ((p[axis] - r) - tolerance >= boxMax[axis])
      return 0;
  }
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
  const float a = plane[0], b = plane[1], c = plane[2], d = plane[3];
  const float n = (a * a + b * b) + c * c;
  const float s = ((a * p[0] + b * p[1]) + c * p[2]) + d;
  const float l = (halfSize * halfSize) * 3.0f + tolerance * tolerance;
  const float r = (s * s) / n;
  return l > r ? 1 : 0;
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
  // The minima move first; the edge is then measured from the corner as it
  // now stands, axis after axis.
  if (minX > p[0] - r)
    minX = p[0] - r;
  if (minY > p[1] - r)
    minY = p[1] - r;
  if (minZ > p[2] - r)
    minZ = p[2] - r;
  if (p[0] + r > minX + edge)
    edge = (p[0] + r) - minX;
  if (p[1] + r > minY + edge)
    edge = (p[1] + r) - minY;
  if (p[2] + r > minZ + edge)
    edge = (p[2] + r) - minZ;
}
