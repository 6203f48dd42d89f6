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

// The pairs of edge directions of two cubes: n = qa x qb made as
// qa x (qb - sigma qa), sigma the sign of qa . qb. The difference of two
// nearly equal components is exact (Sterbenz) and of two others rounds by u of
// a value no smaller than half the larger, so the small vector qb - sigma qa
// carries a relative error of u per component, and n one of a few u, however
// nearly parallel the edges: qa x qb taken directly would carry an error of
// u in a vector of the size of the angle.
struct EdgePairs {
  double m[3][3][3]; // qb_l x n_kl: the numerator of s is w . m_kl
  double nn[3][3];   // |n_kl|^2, 0 for exactly parallel directions
};

void MakeEdgePairs(const Box& a, const Box& b, EdgePairs& out) {
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l) {
      const double* qa = a.axis[k];
      const double* qb = b.axis[l];
      const double sigma = Dot(qa, qb) < 0.0 ? -1.0 : 1.0;
      const double d[3] = {qb[0] - sigma * qa[0], qb[1] - sigma * qa[1], qb[2] - sigma * qa[2]};
      const double n[3] = {qa[1] * d[2] - qa[2] * d[1], qa[2] * d[0] - qa[0] * d[2],
                           qa[0] * d[1] - qa[1] * d[0]};
      out.nn[k][l] = Dot(n, n);
      out.m[k][l][0] = qb[1] * n[2] - qb[2] * n[1];
      out.m[k][l][1] = qb[2] * n[0] - qb[0] * n[2];
      out.m[k][l][2] = qb[0] * n[1] - qb[1] * n[0];
    }
}

// Squared distance of the edge p1 + s La qa (s in [0, 1]) of one cube to the
// edge p2 + t Lb qb of the other near the stationary point of the two lines,
// or +infinity for parallel edges. The least over a pair of segments lies at
// that point or on the border of the (s, t) square, and every point of the
// border is an end of one edge against the other edge, never nearer than
// that end's distance to the other cube (PointBox2), which BoxDistance takes
// for every vertex. So only the stationary point is measured here.
//
// s* = ((p2 - p1) x qb) . n / (La |n|^2), with n from MakeEdgePairs: the
// error of the numerator is a few u |w| |n| (w = p2 - p1), so s* is off by
// ds = a few u |w| / (La |n|); t is the best for the s taken. Along t = t*(s),
// the floor of the quadratic's valley, the squared distance grows by
// ds^2 La^2 |n|^2, so the distance by at most a few u |w|, whatever the angle.
// Where the clamping of s or t moves the point off the valley's floor, the
// least lies within that same error of the border, which the vertices cover.
// Every candidate is a pair of points of the two edges (to rounding), so none
// is below the true distance.
double EdgeEdge2(const double* p1, const double* qa, double la, const double* p2, const double* qb,
                 double lb, const double* m, double nn) {
  if (!(nn > 0.0) || !(la > 0.0) || !(lb > 0.0))
    return std::numeric_limits<double>::infinity();
  const double w[3] = {p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
  const double s = Clamp01(Dot(w, m) / (la * nn));
  const double x[3] = {(p1[0] + s * la * qa[0]) - p2[0], (p1[1] + s * la * qa[1]) - p2[1],
                       (p1[2] + s * la * qa[2]) - p2[2]};
  const double t = Clamp01(Dot(x, qb) / lb);
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double g = x[i] - t * lb * qb[i];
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
  // Edges: kEdges holds four along each axis in turn, each from its vertex
  // with the axis' bit clear.
  EdgePairs pairs;
  MakeEdgePairs(a, b, pairs);
  const double la = 2.0 * a.h, lb = 2.0 * b.h;
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) {
      const int k = i / 4, l = j / 4;
      best = std::min(best, EdgeEdge2(va[kEdges[i][0]], a.axis[k], la, vb[kEdges[j][0]], b.axis[l],
                                      lb, pairs.m[k][l], pairs.nn[k][l]));
    }
  return std::sqrt(best);
}

} // namespace korviz::proximity
