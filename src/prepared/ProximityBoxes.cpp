// Box geometry for the proximity queries, in double precision.
#include "ProximityBoxes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korviz::proximity {
namespace {

double Dot(const double* u, const double* v) {
  return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2];
}

void Vertices(const Box& b, double out[8][3]) {
  for (int v = 0; v < 8; ++v)
    for (int i = 0; i < 3; ++i) {
      double p = b.center[i];
      for (int k = 0; k < 3; ++k)
        p += ((v >> k) & 1 ? b.h : -b.h) * b.axis[k][i];
      out[v][i] = p;
    }
}

// The 12 edges as pairs of vertex numbers: vertices differing in one bit.
constexpr int kEdges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                               {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

double PointBox2(const double* p, const Box& b) {
  double d[3] = {p[0] - b.center[0], p[1] - b.center[1], p[2] - b.center[2]};
  double sum = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double excess = std::fabs(Dot(d, b.axis[k])) - b.h;
    if (excess > 0.0)
      sum += excess * excess;
  }
  return sum;
}

double Clamp01(double v) {
  return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

// |x - (p + t d)|^2 at the t in [0, 1] that minimises it (dd = |d|^2).
double PointSegment2(const double* x, const double* p, const double* d, double dd) {
  const double w[3] = {x[0] - p[0], x[1] - p[1], x[2] - p[2]};
  const double t = dd > 0.0 ? Clamp01(Dot(w, d) / dd) : 0.0;
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double g = w[i] - t * d[i];
    sum += g * g;
  }
  return sum;
}

// Squared distance of the segments [p1, q1] and [p2, q2]. The least of a
// convex quadratic over the unit square of (s, t) lies at its stationary
// point or on the square's boundary, so it is the least of the four
// endpoint-to-segment distances and of the value at the stationary point.
//
// The stationary s comes from cross products, s = ((p2 - p1) x d2) . n / |n|^2
// with n = d1 x d2, not from a e - b^2, which cancels for nearly parallel edges
// (a e - b^2 = |n|^2 exactly, but its rounded value carries errors of u a e).
// Then t is the best for that s. Every candidate is a pair of points of the two
// segments, so the least candidate is never below the true distance (up to the
// rounding of its own sum). It is not above it either beyond rounding: along
// t = t*(s), the valley floor of the quadratic, the squared distance grows as
// (s - s*)^2 |n|^2 / |d2|^2, and the relative error of the computed s* is a few
// u |d1| |d2| / |n|, so the growth stays below (few u |d1|)^2 however small the
// angle between the edges. Endpoint-only (or a e - b^2 compared with 0) would
// miss by up to the edge's length times that angle.
double SegmentSegment2(const double* p1, const double* q1, const double* p2, const double* q2) {
  double d1[3], d2[3];
  for (int i = 0; i < 3; ++i) {
    d1[i] = q1[i] - p1[i];
    d2[i] = q2[i] - p2[i];
  }
  const double a = Dot(d1, d1), e = Dot(d2, d2);
  double best = std::min(std::min(PointSegment2(p1, p2, d2, e), PointSegment2(q1, p2, d2, e)),
                         std::min(PointSegment2(p2, p1, d1, a), PointSegment2(q2, p1, d1, a)));
  const double n[3] = {d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2],
                       d1[0] * d2[1] - d1[1] * d2[0]};
  const double nn = Dot(n, n);
  if (nn > 0.0 && e > 0.0) {
    const double w[3] = {p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
    const double wd2[3] = {w[1] * d2[2] - w[2] * d2[1], w[2] * d2[0] - w[0] * d2[2],
                           w[0] * d2[1] - w[1] * d2[0]};
    const double s = Clamp01(Dot(wd2, n) / nn);
    const double x[3] = {p1[0] + s * d1[0], p1[1] + s * d1[1], p1[2] + s * d1[2]};
    best = std::min(best, PointSegment2(x, p2, d2, e));
  }
  return best;
}

// Does the segment [p, q] meet the cube widened by slack? Clips the segment
// against the three slabs of the cube's frame.
bool SegmentMeetsBox(const double* p, const double* q, const Box& b, double slack) {
  double lo = 0.0, hi = 1.0;
  const double h = b.h + slack;
  for (int k = 0; k < 3; ++k) {
    const double s0 = (p[0] - b.center[0]) * b.axis[k][0] + (p[1] - b.center[1]) * b.axis[k][1] +
                      (p[2] - b.center[2]) * b.axis[k][2];
    const double dk =
        (q[0] - p[0]) * b.axis[k][0] + (q[1] - p[1]) * b.axis[k][1] + (q[2] - p[2]) * b.axis[k][2];
    if (dk == 0.0) {
      if (std::fabs(s0) > h)
        return false;
      continue;
    }
    double t0 = (-h - s0) / dk, t1 = (h - s0) / dk;
    if (t0 > t1)
      std::swap(t0, t1);
    lo = std::max(lo, t0);
    hi = std::min(hi, t1);
    if (lo > hi)
      return false;
  }
  return true;
}

} // namespace

double BoxDistance(const Box& a, const Box& b, double slack) {
  double va[8][3], vb[8][3];
  Vertices(a, va);
  Vertices(b, vb);
  // Two convex solids meet exactly when an edge of one meets the other: a
  // vertex of their intersection lies on two faces of one of them.
  for (const auto& e : kEdges) {
    if (SegmentMeetsBox(va[e[0]], va[e[1]], b, slack) ||
        SegmentMeetsBox(vb[e[0]], vb[e[1]], a, slack))
      return 0.0;
  }
  double best = std::numeric_limits<double>::infinity();
  for (int v = 0; v < 8; ++v) {
    best = std::min(best, PointBox2(va[v], b));
    best = std::min(best, PointBox2(vb[v], a));
  }
  for (const auto& ea : kEdges)
    for (const auto& eb : kEdges)
      best = std::min(best, SegmentSegment2(va[ea[0]], va[ea[1]], vb[eb[0]], vb[eb[1]]));
  return std::sqrt(best);
}

} // namespace korviz::proximity
