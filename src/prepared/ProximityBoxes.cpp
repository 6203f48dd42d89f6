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

// Squared distance of the segments [p1, q1] and [p2, q2]: the minimum of the
// quadratic over the unit square, clamped edge by edge.
double SegmentSegment2(const double* p1, const double* q1, const double* p2, const double* q2) {
  double d1[3], d2[3], r[3];
  for (int i = 0; i < 3; ++i) {
    d1[i] = q1[i] - p1[i];
    d2[i] = q2[i] - p2[i];
    r[i] = p1[i] - p2[i];
  }
  const double a = Dot(d1, d1), e = Dot(d2, d2), f = Dot(d2, r);
  double s = 0.0, t = 0.0;
  if (a <= 0.0 && e <= 0.0) {
    s = t = 0.0;
  } else if (a <= 0.0) {
    t = Clamp01(f / e);
  } else {
    const double c = Dot(d1, r);
    if (e <= 0.0) {
      s = Clamp01(-c / a);
    } else {
      const double b = Dot(d1, d2);
      const double denom = a * e - b * b;
      s = denom > 0.0 ? Clamp01((b * f - c * e) / denom) : 0.0;
      t = (b * s + f) / e;
      if (t < 0.0) {
        t = 0.0;
        s = Clamp01(-c / a);
      } else if (t > 1.0) {
        t = 1.0;
        s = Clamp01((b - c) / a);
      }
    }
  }
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double g = (p1[i] + d1[i] * s) - (p2[i] + d2[i] * t);
    sum += g * g;
  }
  return sum;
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
