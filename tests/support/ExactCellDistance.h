// An exact model of the distance between placed cells, over rationals (GMP),
// to check the proximity queries' promises against.
//
// A cell is the image of its float cube (center c, half size h, as the tree's
// own recursion makes them) under the 12 floats of a placement (m, t), every
// value taken as the exact number it holds: the points t + sum_k m_k (c_k + y_k)
// with |y_k| <= h, a parallelepiped when m is not exactly orthonormal. The
// squared distance of two cells is the least of |r + A y|^2 over the box of
// the six cube parameters y (three of each cell): a convex quadratic
// programme. It is solved by active sets: at a vertex of its set of
// solutions the free parameters' columns of A are independent (so at most
// three are free), and a point meets the optimality conditions (gradient 0
// along free parameters, pointing out of the box along fixed ones) exactly
// when it is a solution. Candidates are ordered by a double-precision pass,
// and the first whose conditions hold in rationals is the answer: the
// certificate is checked exactly, so no rounding can make it wrong.
//
// Shares nothing with the library's routine: no vertices, edges, separating
// axes or orthonormal frames.
#ifndef KORVIZ_TEST_EXACT_CELL_DISTANCE_H
#define KORVIZ_TEST_EXACT_CELL_DISTANCE_H

#include <gmpxx.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korviz::test::exact {

// A placed cell: the points origin + sum_k axis[k] y_k, |y_k| <= h.
struct PlacedCell {
  mpq_class origin[3];
  mpq_class axis[3][3];
  mpq_class h;
  // The same in double, for ordering candidates only.
  double originD[3], axisD[3][3], hD;
};

// The 12 floats of a placement (null: none), applied in rationals.
inline PlacedCell Place(const float* center, float halfSize, const float* placement) {
  PlacedCell cell;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i)
      cell.axis[k][i] = placement ? mpq_class(placement[3 * k + i]) : mpq_class(k == i ? 1 : 0);
  for (int i = 0; i < 3; ++i) {
    cell.origin[i] = placement ? mpq_class(placement[9 + i]) : mpq_class(0);
    for (int k = 0; k < 3; ++k)
      cell.origin[i] += cell.axis[k][i] * mpq_class(center[k]);
  }
  cell.h = mpq_class(halfSize);
  for (int i = 0; i < 3; ++i) {
    cell.originD[i] = cell.origin[i].get_d();
    for (int k = 0; k < 3; ++k)
      cell.axisD[k][i] = cell.axis[k][i].get_d();
  }
  cell.hD = halfSize;
  return cell;
}

namespace detail {

// One active set: parameters in `freeSet` (a bit each) are free, the others sit
// at +h (bit set in `upper`) or -h.
struct ActiveSet {
  unsigned int freeSet, upper;
  double badness; // how far the double-precision pass found it from optimal
};

template <class T> struct Problem {
  T col[6][3]; // the columns of A: cell a's axes, then minus cell b's
  T r[3];      // origin a - origin b
  T h[6];
};

inline double abs(double v) {
  return std::fabs(v);
}

// The ordering pass's solve, in double: least squares by Gram-Schmidt on the
// free columns (twice, for orthogonality), not by the normal equations,
// whose condition number (up to 2^80 for nearly parallel edges) would leave
// no correct digit and the right set last.
inline bool SolveActiveApprox(const Problem<double>& p, unsigned int freeSet, unsigned int upper,
                              double y[6]) {
  int free[3], nFree = 0;
  double base[3] = {p.r[0], p.r[1], p.r[2]};
  for (int j = 0; j < 6; ++j) {
    if (freeSet & (1u << j)) {
      free[nFree++] = j;
      continue;
    }
    y[j] = (upper & (1u << j)) ? p.h[j] : -p.h[j];
    for (int i = 0; i < 3; ++i)
      base[i] += p.col[j][i] * y[j];
  }
  double q[3][3], r[3][3] = {};
  for (int a = 0; a < nFree; ++a) {
    for (int i = 0; i < 3; ++i)
      q[a][i] = p.col[free[a]][i];
    for (int pass = 0; pass < 2; ++pass)
      for (int b = 0; b < a; ++b) {
        const double d = q[b][0] * q[a][0] + q[b][1] * q[a][1] + q[b][2] * q[a][2];
        r[b][a] += d;
        for (int i = 0; i < 3; ++i)
          q[a][i] -= d * q[b][i];
      }
    const double n = std::sqrt(q[a][0] * q[a][0] + q[a][1] * q[a][1] + q[a][2] * q[a][2]);
    if (!(n > 0.0))
      return false;
    r[a][a] = n;
    for (int i = 0; i < 3; ++i)
      q[a][i] /= n;
  }
  // R z = -Q^T base.
  for (int a = nFree - 1; a >= 0; --a) {
    double v = -(q[a][0] * base[0] + q[a][1] * base[1] + q[a][2] * base[2]);
    for (int b = a + 1; b < nFree; ++b)
      v -= r[a][b] * y[free[b]];
    y[free[a]] = v / r[a][a];
  }
  return true;
}

// Solves the active set's equations for the free parameters; false when their
// columns are dependent. y receives all six parameters.
template <class T>
bool SolveActive(const Problem<T>& p, unsigned int freeSet, unsigned int upper, T y[6]) {
  int free[3], nFree = 0;
  T base[3] = {p.r[0], p.r[1], p.r[2]};
  for (int j = 0; j < 6; ++j) {
    if (freeSet & (1u << j)) {
      free[nFree++] = j;
      continue;
    }
    y[j] = (upper & (1u << j)) ? p.h[j] : T(-p.h[j]);
    for (int i = 0; i < 3; ++i)
      base[i] += p.col[j][i] * y[j];
  }
  if (!nFree)
    return true;
  // Normal equations G z = -F^T base, G = F^T F, by Gaussian elimination.
  T g[3][4];
  for (int a = 0; a < nFree; ++a) {
    for (int b = 0; b < nFree; ++b)
      g[a][b] = (p.col[free[a]][0] * p.col[free[b]][0] + p.col[free[a]][1] * p.col[free[b]][1]) +
                p.col[free[a]][2] * p.col[free[b]][2];
    g[a][nFree] = -((p.col[free[a]][0] * base[0] + p.col[free[a]][1] * base[1]) +
                    p.col[free[a]][2] * base[2]);
  }
  for (int k = 0; k < nFree; ++k) {
    int pivot = k;
    for (int a = k + 1; a < nFree; ++a)
      if (abs(g[a][k]) > abs(g[pivot][k]))
        pivot = a;
    if (g[pivot][k] == 0)
      return false;
    for (int b = 0; b <= nFree; ++b)
      std::swap(g[k][b], g[pivot][b]);
    for (int a = k + 1; a < nFree; ++a) {
      const T f = g[a][k] / g[k][k];
      for (int b = k; b <= nFree; ++b)
        g[a][b] -= f * g[k][b];
    }
  }
  for (int k = nFree - 1; k >= 0; --k) {
    T v = g[k][nFree];
    for (int b = k + 1; b < nFree; ++b)
      v -= g[k][b] * y[free[b]];
    y[free[k]] = v / g[k][k];
  }
  return true;
}

// The residual r + A y and the half gradient A^T (r + A y).
template <class T> void Gradient(const Problem<T>& p, const T y[6], T res[3], T grad[6]) {
  for (int i = 0; i < 3; ++i) {
    res[i] = p.r[i];
    for (int j = 0; j < 6; ++j)
      res[i] += p.col[j][i] * y[j];
  }
  for (int j = 0; j < 6; ++j)
    grad[j] = (p.col[j][0] * res[0] + p.col[j][1] * res[1]) + p.col[j][2] * res[2];
}

// The active sets worth trying: at most three free parameters, none of a
// cell of no size (its parameters are 0 and fixed).
inline std::vector<std::pair<unsigned int, unsigned int>> Sets(bool zeroA, bool zeroB) {
  std::vector<std::pair<unsigned int, unsigned int>> out;
  const unsigned int usable = (zeroA ? 0u : 7u) | (zeroB ? 0u : 56u);
  for (unsigned int freeSet = 0; freeSet < 64; ++freeSet) {
    if ((freeSet & ~usable) || __builtin_popcount(freeSet) > 3)
      continue;
    const unsigned int fixedUsable = usable & ~freeSet;
    for (unsigned int upper = 0; upper < 64; ++upper)
      if (!(upper & ~fixedUsable))
        out.emplace_back(freeSet, upper);
  }
  return out;
}

} // namespace detail

// The exact squared distance of two placed cells (0 when they meet).
inline mpq_class Distance2(const PlacedCell& a, const PlacedCell& b) {
  detail::Problem<mpq_class> q;
  detail::Problem<double> d;
  for (int i = 0; i < 3; ++i) {
    q.r[i] = a.origin[i] - b.origin[i];
    d.r[i] = a.originD[i] - b.originD[i];
    for (int k = 0; k < 3; ++k) {
      q.col[k][i] = a.axis[k][i];
      q.col[3 + k][i] = -b.axis[k][i];
      d.col[k][i] = a.axisD[k][i];
      d.col[3 + k][i] = -b.axisD[k][i];
    }
  }
  for (int k = 0; k < 3; ++k) {
    q.h[k] = a.h;
    q.h[3 + k] = b.h;
    d.h[k] = a.hD;
    d.h[3 + k] = b.hD;
  }
  const bool zeroA = a.h == 0, zeroB = b.h == 0;
  // Approximately: how far each set's point is from meeting the conditions,
  // relative to the scene.
  using Quad = double;
  Quad scale = 1e-300;
  for (int i = 0; i < 3; ++i)
    scale = std::max(scale, detail::abs(d.r[i]));
  scale += 2 * (a.hD + b.hD);
  std::vector<detail::ActiveSet> sets;
  for (const auto& s : detail::Sets(zeroA, zeroB)) {
    Quad y[6], res[3], grad[6];
    Quad badness = 0;
    if (!detail::SolveActiveApprox(d, s.first, s.second, y))
      badness = 1e300;
    else {
      detail::Gradient(d, y, res, grad);
      const Quad norm =
          Quad(std::sqrt(double(res[0] * res[0] + res[1] * res[1] + res[2] * res[2])));
      for (int j = 0; j < 6; ++j) {
        if (s.first & (1u << j))
          badness = std::max(badness, (detail::abs(y[j]) - d.h[j]) / scale);
        else if (d.h[j] > 0)
          badness = std::max(badness, ((s.second >> j) & 1 ? grad[j] : -grad[j]) / (norm + 1e-300));
      }
    }
    sets.push_back({s.first, s.second, double(badness)});
  }
  std::stable_sort(
      sets.begin(), sets.end(),
      [](const detail::ActiveSet& x, const detail::ActiveSet& y) { return x.badness < y.badness; });
  // Exactly: the first set whose point meets the conditions.
  for (const detail::ActiveSet& s : sets) {
    mpq_class y[6], res[3], grad[6];
    if (!detail::SolveActive(q, s.freeSet, s.upper, y))
      continue;
    bool optimal = true;
    for (int j = 0; j < 6 && optimal; ++j) {
      if (s.freeSet & (1u << j))
        optimal = abs(y[j]) <= q.h[j];
    }
    if (!optimal)
      continue;
    detail::Gradient(q, y, res, grad);
    for (int j = 0; j < 6 && optimal; ++j) {
      if ((s.freeSet & (1u << j)) || q.h[j] == 0)
        continue;
      // At +h the gradient must not point further up (it is <= 0), at -h not
      // further down.
      optimal = (s.upper >> j) & 1 ? grad[j] <= 0 : grad[j] >= 0;
    }
    if (optimal)
      return (res[0] * res[0] + res[1] * res[1]) + res[2] * res[2];
  }
  throw std::logic_error("exact cell distance: no active set meets the conditions");
}

// The largest |m^T m - I| entry of a placement's axes (0 for none), exactly,
// plus a little for the double rounding of the library's own measure.
inline double Departure(const float* p) {
  if (!p)
    return 0.0;
  mpq_class worst = 0;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      mpq_class dot = -mpq_class(a == b ? 1 : 0);
      for (int i = 0; i < 3; ++i)
        dot += mpq_class(p[3 * a + i]) * mpq_class(p[3 * b + i]);
      worst = std::max(worst, mpq_class(abs(dot)));
    }
  return worst.get_d() * (1 + 1e-12) + 1e-300;
}

// One placed tree as the allowance sees it.
struct SceneTree {
  const float* rootCenter;
  float rootHalf, leafHalf;
  const float* placement; // null: none
};

// The rounding allowance that KORVizProximity.h states:
// a = 2^-37 S + 12 (e1 h1 + e2 h2), S the scene's size (each placed tree's
// largest |translation coordinate| plus 4 times its root's largest |center
// coordinate| plus 2 root half sizes; plus c), e the departures, h the leaf
// half sizes.
inline double Allowance(const SceneTree& a, const SceneTree& b, double c) {
  auto size = [](const SceneTree& t) {
    double tmax = 0.0, cmax = 0.0;
    for (int i = 0; i < 3; ++i) {
      if (t.placement)
        tmax = std::max(tmax, std::fabs(double(t.placement[9 + i])));
      cmax = std::max(cmax, std::fabs(double(t.rootCenter[i])));
    }
    return tmax + 4.0 * (cmax + 2.0 * double(t.rootHalf));
  };
  return 0x1p-37 * (size(a) + size(b) + c) +
         12.0 * (Departure(a.placement) * a.leafHalf + Departure(b.placement) * b.leafHalf);
}

// Comparisons of a double with the square root of an exact square.
// x <= sqrt(d2)
inline bool AtMostRoot(double x, const mpq_class& d2) {
  return x <= 0.0 || mpq_class(x) * mpq_class(x) <= d2;
}
// x >= sqrt(d2)
inline bool AtLeastRoot(double x, const mpq_class& d2) {
  return x >= 0.0 && mpq_class(x) * mpq_class(x) >= d2;
}
// x <= sqrt(d2) + y: x - y <= sqrt(d2), in rationals.
inline bool WithinOf(double x, const mpq_class& d2, double y) {
  const mpq_class diff = mpq_class(x) - mpq_class(y);
  return diff <= 0 || diff * diff <= d2;
}
// sqrt(p2) <= sqrt(d2) + y, by an upper bound of sqrt(p2) (sufficient: it may
// refuse a case within a double's rounding of the bound, never accept a
// wrong one).
inline bool RootWithinOf(const mpq_class& p2, const mpq_class& d2, double y) {
  double u = std::sqrt(p2.get_d());
  while (mpq_class(u) * mpq_class(u) < p2)
    u = std::nextafter(u, HUGE_VAL);
  return WithinOf(u, d2, y);
}

} // namespace korviz::test::exact

#endif
