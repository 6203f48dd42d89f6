// Frames of the proximity queries: the placement's checks and the bounds
// derived from it.
//
// Placed coordinates. A cell center c (floats) goes to
// ((m0 c0 + m1 c1) + m2 c2) + t in double precision: the products of two
// floats are exact, and the three sums each round by at most u = 2^-53 of
// their magnitude, so a placed coordinate is off by at most 3 u W, with W
// (Frame::scale) bounding |t| + sum |m_k c_k| over every cell of the tree.
//
// Drift. The cells are the float cubes of the iterator's recursion, not the
// exact subdivision of the root: each level rounds the child's center once,
// so a cell stands out of the exact cube of an ancestor j levels up by at
// most j Frame::drift (see MakeFrame). The search takes that off the lower
// bounds of nodes, never from a threshold.
#include "ProximityFrames.h"

#include <KORVizProximity.h>

#include <algorithm>
#include <cmath>

namespace korviz::proximity {

// The largest |m^T m - I| entry of a placement's axes, after refusing one
// that is not finite or not rigid.
double Departure(const float* placement) {
  if (!placement)
    return 0.0;
  for (int i = 0; i < 12; ++i)
    if (!std::isfinite(placement[i]))
      throw KORVizProximityError(KORVizProximityError::NonFinitePlacement,
                                 "placement: a value is not finite");
  double departure = 0.0;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      const double dot = (double(placement[3 * a]) * placement[3 * b] +
                          double(placement[3 * a + 1]) * placement[3 * b + 1]) +
                         double(placement[3 * a + 2]) * placement[3 * b + 2];
      departure = std::max(departure, std::fabs(dot - (a == b ? 1.0 : 0.0)));
    }
  if (!(departure <= KORVizRigidTolerance))
    throw KORVizProximityError(
        KORVizProximityError::NonRigidPlacement,
        "placement: axes not orthonormal within 1e-5 (not a rigid placement)");
  return departure;
}

void CheckRoot(const KORVizPreparedTree& tree) {
  const float* c = tree.GetCenter();
  const float h = tree.GetHalfSize();
  if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2]) || !std::isfinite(h) ||
      !(h >= 0.0f))
    throw KORVizProximityError(KORVizProximityError::BadTree,
                               "tree: root cube not finite or half size negative");
}

Frame MakeFrame(const KORVizPreparedTree& tree, const float* placement) {
  CheckRoot(tree);
  const float* c = tree.GetCenter();
  const float h = tree.GetHalfSize();
  Frame f{};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i)
      f.m[k][i] = placement ? placement[3 * k + i] : (k == i ? 1.0 : 0.0);
  for (int i = 0; i < 3; ++i)
    f.t[i] = placement ? placement[9 + i] : 0.0;
  const double departure = Departure(placement);
  f.departure = departure;
  for (int k = 0; k < 3; ++k) {
    double v[3] = {f.m[k][0], f.m[k][1], f.m[k][2]};
    for (int j = 0; j < k; ++j) {
      const double d = (v[0] * f.q[j][0] + v[1] * f.q[j][1]) + v[2] * f.q[j][2];
      for (int i = 0; i < 3; ++i)
        v[i] -= d * f.q[j][i];
    }
    const double n = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    for (int i = 0; i < 3; ++i)
      f.q[k][i] = v[i] / n;
  }
  // |m s| <= |s| sqrt(1 + 3 e) <= |s| (1 + 1.5 e).
  f.radiusScale = kSqrt3Up * (1.0 + 2.0 * departure);
  double maxM = 0.0, maxT = 0.0;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i)
      maxM = std::max(maxM, std::fabs(f.m[k][i]));
  for (int i = 0; i < 3; ++i)
    maxT = std::max(maxT, std::fabs(f.t[i]));
  // Bounds every |coordinate| of a cell center: below |c| + h in exact
  // arithmetic, and the float roundings of L levels add at most L 2^-24 of
  // it (1 / (1 - L 2^-24) <= 1 + L 2^-23 for any L the format allows).
  const double extent =
      (std::max({std::fabs(double(c[0])), std::fabs(double(c[1])), std::fabs(double(c[2]))}) +
       2.0 * h) *
      (1.0 + (double(tree.GetNbLevels()) + 1.0) * 0x1p-23);
  f.scale = maxT + 3.0 * maxM * extent + kSqrt3Up * h;
  // A child's center is its parent's plus or minus the child's half size,
  // rounded to float: off by at most 2^-24 of a coordinate below `extent` (or
  // 2^-150 among subnormals, where the halved size may round too). Per
  // level, sqrt(3) times that in length, times at most 1 + 1.5 e under the
  // placement: below twice it.
  f.drift = 2.0 * (0x1p-24 * extent + 0x1p-149);
  return f;
}

} // namespace korviz::proximity
