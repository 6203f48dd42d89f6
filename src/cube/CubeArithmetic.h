// The per-cube arithmetic of every query, written once for the iterator
// members (Queries.cpp) and the query engine (QueryEngine.cpp): placed
// centers, child cubes, the sphere pair test, the plane and box tests and the
// extents update.
//
// Every sum is written in the order it must be evaluated and the build keeps
// -ffp-contract=off, so each product and sum rounds to single precision on
// its own. Comparisons keep their strictness: a pair or a cube that only
// touches the threshold counts as apart.
#ifndef KORVIZ_CUBE_ARITHMETIC_H
#define KORVIZ_CUBE_ARITHMETIC_H

#include <cmath>

#if defined(KORVIZ_COUNT_PAIR_TESTS)
// Test builds only: the sphere pair tests made on this thread, and the pairs
// the tree query's prune skipped.
namespace korviz::test_hooks {
extern thread_local unsigned long long pairTests;
extern thread_local unsigned long long prunedPairs;
} // namespace korviz::test_hooks
#endif

namespace korviz {

// The single-precision square root of 3; a function-local static is
// initialised once, safely under concurrent first calls.
inline float SquareRootOfThree() {
  static const float value = std::sqrt(3.0f);
  return value;
}

// A cube center placed by the 16-float matrix m (see KORVizOctreeIterator.h);
// as stored when m is null.
inline void PlaceCenter(const float* m, const float* c, float* placed) {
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

// The cube of octant `octant` (unsigned; 8 or more leaves the center) of the
// cube (center, halfSize); numbering in KORVizOctreeIterator.h.
inline void ChildCube(const float* center, float halfSize, unsigned int octant, float* childCenter,
                      float& childHalfSize) {
  childCenter[0] = center[0];
  childCenter[1] = center[1];
  childCenter[2] = center[2];
  childHalfSize = halfSize * 0.5f;
  if (octant >= 8)
    return;
  const bool plusX = ((octant ^ (octant >> 1)) & 1) != 0;
  const bool plusY = (octant & 2) != 0;
  const bool plusZ = (octant & 4) != 0;
  childCenter[0] = plusX ? childCenter[0] + childHalfSize : childCenter[0] - childHalfSize;
  childCenter[1] = plusY ? childCenter[1] + childHalfSize : childCenter[1] - childHalfSize;
  childCenter[2] = plusZ ? childCenter[2] + childHalfSize : childCenter[2] - childHalfSize;
}

// The sphere test of one pair of placed cubes, receiver first: 1 when
// 3 * (tolerance^2 + H^2), H the sum of the half sizes, exceeds the squared
// distance of the two centers.
inline bool SpheresMeet(const float* p1, float halfSize1, const float* p2, float halfSize2,
                        float tolerance) {
#if defined(KORVIZ_COUNT_PAIR_TESTS)
  ++test_hooks::pairTests;
#endif
  const float h = halfSize2 + halfSize1;
  const float dx = p1[0] - p2[0];
  const float dy = p1[1] - p2[1];
  const float dz = p1[2] - p2[2];
  const float s = (dx * dx + dy * dy) + dz * dz;
  const float l = (tolerance * tolerance + h * h) * 3.0f;
  return l > s;
}

// The plane test of one placed cube: the squared distance of its center to
// the plane (a, b, c, d) below 3 * halfSize^2 + tolerance^2. A plane with
// (a, b, c) = 0 gives infinity or NaN, hence false.
inline bool PlaneMeets(const float* p, float halfSize, const float* plane, float tolerance) {
  const float a = plane[0], b = plane[1], c = plane[2], d = plane[3];
  const float n = (a * a + b * b) + c * c;
  const float s = ((a * p[0] + b * p[1]) + c * p[2]) + d;
  const float l = (halfSize * halfSize) * 3.0f + tolerance * tolerance;
  const float r = (s * s) / n;
  return l > r;
}

// The box test of one placed cube of bounding radius r: false when the box
// [boxMin, boxMax] lies at or beyond the cube's enclosing cube widened by
// tolerance, on some axis (x, then y, then z). NaN rejects nothing.
inline bool BoxMeets(const float* p, float r, const float* boxMin, const float* boxMax,
                     float tolerance) {
  for (int axis = 0; axis < 3; ++axis) {
    if (boxMin[axis] >= (p[axis] + r) + tolerance)
      return false;
    if ((p[axis] - r) - tolerance >= boxMax[axis])
      return false;
  }
  return true;
}

// Grows the cube (minX, minY, minZ, edge) over one leaf's bounding sphere
// (placed center p, radius r). The minima move first; the edge is then
// measured from the corner as it now stands, axis after axis.
inline void GrowExtents(const float* p, float r, float& minX, float& minY, float& minZ,
                        float& edge) {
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

} // namespace korviz

#endif
