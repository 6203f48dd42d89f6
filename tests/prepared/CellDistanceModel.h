// A plain model of the distance between placed cells, to check the proximity
// queries against: every leaf cell is the image of its cube under the
// placement's own axes, taken as given (a parallelepiped, not made
// orthonormal), in double precision, and every pair of cells is measured.
// Written apart from the library's routine: overlap by vertex inclusion and
// edge-face crossings in affine coordinates, distance by vertex-face
// projections and edge-edge stationary points.
#ifndef KORVIZ_TEST_CELL_DISTANCE_MODEL_H
#define KORVIZ_TEST_CELL_DISTANCE_MODEL_H

#include "ExplicitTree.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace korviz::test::cells {

using V = std::array<double, 3>;

inline V Add(V a, V b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
inline V Sub(V a, V b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
inline V Mul(double s, V a) {
  return {s * a[0], s * a[1], s * a[2]};
}
inline double Dot(V a, V b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline V Cross(V a, V b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double Norm(V a) {
  return std::sqrt(Dot(a, a));
}

// A placed cell: center c and half edge vectors e[0..2].
struct Cell {
  V c;
  std::array<V, 3> e;
  float center[3]; // in the tree's frame
  float halfSize;
};

// The 12 floats of a placement (null: none) applied in double.
inline Cell PlaceCell(const float* center, float halfSize, const float* p) {
  Cell cell;
  for (int i = 0; i < 3; ++i)
    cell.center[i] = center[i];
  cell.halfSize = halfSize;
  std::array<V, 3> axes = {V{1, 0, 0}, V{0, 1, 0}, V{0, 0, 1}};
  V origin = {0, 0, 0};
  if (p) {
    for (int k = 0; k < 3; ++k)
      axes[k] = {p[3 * k], p[3 * k + 1], p[3 * k + 2]};
    origin = {p[9], p[10], p[11]};
  }
  cell.c = origin;
  for (int k = 0; k < 3; ++k) {
    cell.c = Add(cell.c, Mul(center[k], axes[k]));
    cell.e[k] = Mul(halfSize, axes[k]);
  }
  return cell;
}

inline void Leaves(const model::Node& n, const float* p, std::vector<Cell>& out) {
  if (n.leaf) {
    out.push_back(PlaceCell(n.center, n.halfSize, p));
    return;
  }
  for (const model::Node& c : n.children)
    Leaves(c, p, out);
}

inline std::array<V, 8> Vertices(const Cell& b) {
  std::array<V, 8> v;
  for (int i = 0; i < 8; ++i) {
    v[i] = b.c;
    for (int k = 0; k < 3; ++k)
      v[i] = Add(v[i], Mul((i >> k) & 1 ? 1.0 : -1.0, b.e[k]));
  }
  return v;
}

// Coordinates of x in the basis e (Cramer's rule).
inline V Solve(const std::array<V, 3>& e, V x) {
  const double det = Dot(e[0], Cross(e[1], e[2]));
  return {Dot(x, Cross(e[1], e[2])) / det, Dot(e[0], Cross(x, e[2])) / det,
          Dot(e[0], Cross(e[1], x)) / det};
}

inline bool Inside(const Cell& b, V p, double slack) {
  const V s = Solve(b.e, Sub(p, b.c));
  return std::fabs(s[0]) <= 1 + slack && std::fabs(s[1]) <= 1 + slack &&
         std::fabs(s[2]) <= 1 + slack;
}

struct Face {
  V f, u, v; // center and half edge vectors
};

inline std::array<Face, 6> Faces(const Cell& b) {
  std::array<Face, 6> out;
  for (int k = 0; k < 3; ++k)
    for (int s = 0; s < 2; ++s)
      out[2 * k + s] = {Add(b.c, Mul(s ? 1.0 : -1.0, b.e[k])), b.e[(k + 1) % 3], b.e[(k + 2) % 3]};
  return out;
}

// Coordinates (alpha, beta) of the projection of x - f on the face's plane.
inline std::array<double, 2> FaceCoordinates(const Face& q, V x) {
  const V d = Sub(x, q.f);
  const double uu = Dot(q.u, q.u), uv = Dot(q.u, q.v), vv = Dot(q.v, q.v);
  const double du = Dot(d, q.u), dv = Dot(d, q.v);
  const double det = uu * vv - uv * uv;
  return {(du * vv - dv * uv) / det, (dv * uu - du * uv) / det};
}

inline bool SegmentCrossesFace(V p, V q, const Face& face) {
  const V n = Cross(face.u, face.v);
  const double denom = Dot(n, Sub(q, p));
  if (denom == 0.0)
    return false;
  const double t = Dot(n, Sub(face.f, p)) / denom;
  if (t < 0.0 || t > 1.0)
    return false;
  const std::array<double, 2> ab = FaceCoordinates(face, Add(p, Mul(t, Sub(q, p))));
  return std::fabs(ab[0]) <= 1.0 && std::fabs(ab[1]) <= 1.0;
}

inline double PointSegment(V x, V a, V b) {
  const V d = Sub(b, a);
  const double t = std::clamp(Dot(Sub(x, a), d) / Dot(d, d), 0.0, 1.0);
  return Norm(Sub(x, Add(a, Mul(t, d))));
}

inline double SegmentSegment(V a0, V a1, V b0, V b1) {
  double best = std::min({PointSegment(a0, b0, b1), PointSegment(a1, b0, b1),
                          PointSegment(b0, a0, a1), PointSegment(b1, a0, a1)});
  // Stationary point of |a0 + s da - b0 - t db|^2 inside the unit square.
  const V da = Sub(a1, a0), db = Sub(b1, b0), r = Sub(a0, b0);
  const double A = Dot(da, da), B = Dot(da, db), C = Dot(db, db);
  const double D = Dot(da, r), E = Dot(db, r);
  const double det = A * C - B * B;
  if (det > 1e-14 * A * C) {
    const double s = (B * E - C * D) / det, t = (A * E - B * D) / det;
    if (s >= 0 && s <= 1 && t >= 0 && t <= 1)
      best = std::min(best, Norm(Sub(Add(a0, Mul(s, da)), Add(b0, Mul(t, db)))));
  }
  return best;
}

inline bool Overlap(const Cell& a, const Cell& b) {
  const std::array<V, 8> va = Vertices(a), vb = Vertices(b);
  for (int i = 0; i < 8; ++i)
    if (Inside(b, va[i], 1e-12) || Inside(a, vb[i], 1e-12))
      return true;
  const std::array<Face, 6> fa = Faces(a), fb = Faces(b);
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 3; ++k) {
      if ((i >> k) & 1)
        continue;
      const int j = i | (1 << k);
      for (const Face& f : fb)
        if (SegmentCrossesFace(va[i], va[j], f))
          return true;
      for (const Face& f : fa)
        if (SegmentCrossesFace(vb[i], vb[j], f))
          return true;
    }
  return false;
}

inline double Distance(const Cell& a, const Cell& b) {
  if (Overlap(a, b))
    return 0.0;
  const std::array<V, 8> va = Vertices(a), vb = Vertices(b);
  double best = std::numeric_limits<double>::infinity();
  auto vertexFaces = [&](const std::array<V, 8>& vs, const Cell& other) {
    for (const Face& f : Faces(other)) {
      const V n = Cross(f.u, f.v);
      for (const V& x : vs) {
        const std::array<double, 2> ab = FaceCoordinates(f, x);
        if (std::fabs(ab[0]) <= 1.0 && std::fabs(ab[1]) <= 1.0)
          best = std::min(best, std::fabs(Dot(Sub(x, f.f), n)) / Norm(n));
      }
    }
  };
  vertexFaces(va, b);
  vertexFaces(vb, a);
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 3; ++k) {
      if ((i >> k) & 1)
        continue;
      for (int m = 0; m < 8; ++m)
        for (int l = 0; l < 3; ++l) {
          if ((m >> l) & 1)
            continue;
          best = std::min(best, SegmentSegment(va[i], va[i | (1 << k)], vb[m], vb[m | (1 << l)]));
        }
    }
  return best;
}

// The least distance over all pairs, with the pair.
struct Nearest {
  double distance = std::numeric_limits<double>::infinity();
  std::size_t first = 0, second = 0;
};

inline Nearest BruteForce(const std::vector<Cell>& a, const std::vector<Cell>& b) {
  Nearest n;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) {
      const double d = Distance(a[i], b[j]);
      if (d < n.distance)
        n = {d, i, j};
    }
  return n;
}

} // namespace korviz::test::cells

#endif
