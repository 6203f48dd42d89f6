/*
 * Prepares a placement once and then applies it to points and cube corners. The constructor copies
 * the 12 numbers and derives from the axis images whether they are rigid, whether they mirror, and
 * a unit frame for drawing; the other methods only read these results.
 */
#include "Placement.h"

#include <cmath>

namespace korviz::io {

namespace {

double Dot(const double* a, const double* b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void Cross(const double* a, const double* b, double* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

} // namespace

// Derives everything in double. A null pointer leaves the members' defaults, the identity. The
// early returns further down keep the default frame, but the rigid and mirror answers are already
// set by then.
Placement::Placement(const float* p) {
  if (!p)
    return;
  none_ = false;
  for (int i = 0; i < 12; ++i)
    m_[i] = p[i];
  double axis[3][3];
  for (int a = 0; a < 3; ++a)
    for (int i = 0; i < 3; ++i)
      axis[a][i] = p[3 * a + i];
  double cross[3];
  Cross(axis[0], axis[1], cross);
  const double det = Dot(cross, axis[2]);
  mirrors_ = det < 0.0;
  const double tolerance = 1e-4;
  rigid_ = true;
  for (int a = 0; a < 3; ++a)
    for (int b = a; b < 3; ++b)
      if (std::fabs(Dot(axis[a], axis[b]) - (a == b ? 1.0 : 0.0)) > tolerance)
        rigid_ = false;
  // The drawn frame: the x image, the y image made orthogonal to it, and their
  // cross product on the side the z image lies. A degenerate placement (an
  // axis image of zero length, or two parallel) keeps the unplaced frame.
  double u[3], v[3], w[3];
  const double lu = std::sqrt(Dot(axis[0], axis[0]));
  if (!(lu > 0.0) || !(std::fabs(det) > 0.0))
    return;
  for (int i = 0; i < 3; ++i)
    u[i] = axis[0][i] / lu;
  const double along = Dot(axis[1], u);
  for (int i = 0; i < 3; ++i)
    v[i] = axis[1][i] - along * u[i];
  const double lv = std::sqrt(Dot(v, v));
  if (!(lv > 0.0))
    return;
  for (int i = 0; i < 3; ++i)
    v[i] /= lv;
  Cross(u, v, w);
  if (mirrors_)
    for (double& x : w)
      x = -x;
  for (int i = 0; i < 3; ++i) {
    frame_[0][i] = static_cast<float>(u[i]);
    frame_[1][i] = static_cast<float>(v[i]);
    frame_[2][i] = static_cast<float>(w[i]);
  }
}

// With a placement, `out` must not be the same array as `c`: out[0] is written before c[0] is read
// again for the other two sums.
void Placement::Point(const float c[3], float out[3]) const {
  if (none_) {
    out[0] = c[0], out[1] = c[1], out[2] = c[2];
    return;
  }
  const float* m = m_;
  out[0] = ((c[0] * m[0] + c[1] * m[3]) + c[2] * m[6]) + m[9];
  out[1] = ((c[0] * m[1] + c[1] * m[4]) + c[2] * m[7]) + m[10];
  out[2] = ((c[0] * m[2] + c[1] * m[5]) + c[2] * m[8]) + m[11];
}

// Only the center goes through the placement. The offset runs along unit axes, so the cube's edge
// stays 2h even where the placement doubles distances.
void Placement::Corner(const float c[3], float h, const int s[3], float out[3]) const {
  float p[3];
  Point(c, p);
  for (int i = 0; i < 3; ++i) {
    const float offset = (static_cast<float>(s[0]) * h * frame_[0][i] +
                          static_cast<float>(s[1]) * h * frame_[1][i]) +
                         static_cast<float>(s[2]) * h * frame_[2][i];
    out[i] = p[i] + offset;
  }
}

} // namespace korviz::io
