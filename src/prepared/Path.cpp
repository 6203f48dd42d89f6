// Path check: conservative advancement of one tree along keyframe placements
// past another, on the certified distance query (KORVizPath.h says why each
// step is safe).
#include <KORVizPath.h>

#include "ProximityFrames.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A keyframe made rigid: rotation as a unit quaternion (w, x, y, z) and a
// handedness, the origin in double.
struct Key {
  double q[4];
  double sign; // +1 proper, -1 mirrored: the axes are sign * R(q)
  double t[3];
};

double Dot3(const double* u, const double* v) {
  return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2];
}

// The images of the axes (m[k]: axis k) made orthonormal in order, then the
// rotation they make (times the handedness) as a quaternion.
Key MakeKey(const float* p) {
  KORVizCheckPlacement(p);
  double m[3][3];
  for (int k = 0; k < 3; ++k) {
    double v[3] = {p[3 * k], p[3 * k + 1], p[3 * k + 2]};
    for (int j = 0; j < k; ++j) {
      const double d = Dot3(v, m[j]);
      for (int i = 0; i < 3; ++i)
        v[i] -= d * m[j][i];
    }
    const double n = std::sqrt(Dot3(v, v));
    for (int i = 0; i < 3; ++i)
      m[k][i] = v[i] / n;
  }
  Key key;
  const double c[3] = {m[0][1] * m[1][2] - m[0][2] * m[1][1], m[0][2] * m[1][0] - m[0][0] * m[1][2],
                       m[0][0] * m[1][1] - m[0][1] * m[1][0]};
  key.sign = Dot3(c, m[2]) < 0.0 ? -1.0 : 1.0;
  // r[i][j]: row i, column j of the rotation whose column j is axis j's image.
  double r[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r[i][j] = key.sign * m[j][i];
  const double trace = (r[0][0] + r[1][1]) + r[2][2];
  double* q = key.q;
  if (trace > 0.0) {
    const double s = 2.0 * std::sqrt(1.0 + trace);
    q[0] = 0.25 * s;
    q[1] = (r[2][1] - r[1][2]) / s;
    q[2] = (r[0][2] - r[2][0]) / s;
    q[3] = (r[1][0] - r[0][1]) / s;
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]);
    q[0] = (r[2][1] - r[1][2]) / s;
    q[1] = 0.25 * s;
    q[2] = (r[0][1] + r[1][0]) / s;
    q[3] = (r[0][2] + r[2][0]) / s;
  } else if (r[1][1] > r[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]);
    q[0] = (r[0][2] - r[2][0]) / s;
    q[1] = (r[0][1] + r[1][0]) / s;
    q[2] = 0.25 * s;
    q[3] = (r[1][2] + r[2][1]) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]);
    q[0] = (r[1][0] - r[0][1]) / s;
    q[1] = (r[0][2] + r[2][0]) / s;
    q[2] = (r[1][2] + r[2][1]) / s;
    q[3] = 0.25 * s;
  }
  const double n = std::sqrt((q[0] * q[0] + q[1] * q[1]) + (q[2] * q[2] + q[3] * q[3]));
  for (int i = 0; i < 4; ++i)
    q[i] /= n;
  for (int i = 0; i < 3; ++i)
    key.t[i] = p[9 + i];
  return key;
}

// One segment of the motion: from keyframe a to keyframe b.
struct Segment {
  Key a, b;     // b's quaternion on a's side (q and -q are one rotation)
  double omega; // half the rotation angle: the angle between the quaternions
  double sinOmega;
  double speed;    // bounds |d x / d f| for every point x of the moving cells
  double rounding; // bounds the displacement of the queried floats from the motion
  double reach;    // bounds |origin| along the segment

  Segment(const Key& from, const Key& to, double radius) : a(from), b(to) {
    double d = 0.0;
    for (int i = 0; i < 4; ++i)
      d += a.q[i] * b.q[i];
    if (d < 0.0)
      for (double& v : b.q)
        v = -v;
    // The angle between unit quaternions from the chord and its complement,
    // well conditioned at 0 and at pi where an arc cosine is not.
    double minus = 0.0, plus = 0.0;
    for (int i = 0; i < 4; ++i) {
      minus += (b.q[i] - a.q[i]) * (b.q[i] - a.q[i]);
      plus += (b.q[i] + a.q[i]) * (b.q[i] + a.q[i]);
    }
    omega = 2.0 * std::atan2(std::sqrt(minus), std::sqrt(plus));
    sinOmega = std::sin(omega);
    double move = 0.0, farthest = 0.0;
    for (int i = 0; i < 3; ++i) {
      move += (b.t[i] - a.t[i]) * (b.t[i] - a.t[i]);
      farthest = std::max({farthest, std::fabs(a.t[i]), std::fabs(b.t[i])});
    }
    // The rotation angle is 2 omega; its point speeds are at most that times
    // the distance from the rotation center.
    speed = (std::sqrt(move) + 2.0 * omega * radius) * (1.0 + 0x1p-30);
    rounding = 0x1p-20 * (radius + std::sqrt(3.0) * farthest);
    reach = std::sqrt(3.0) * farthest;
  }

  // The 12 floats of the motion at f in [0, 1].
  void At(double f, float* out) const {
    double q[4] = {}; // every branch sets it; GCC 12 cannot tell
    if (f <= 0.0 || omega == 0.0) {
      std::copy(a.q, a.q + 4, q);
    } else if (f >= 1.0) {
      std::copy(b.q, b.q + 4, q);
    } else {
      const double wa = std::sin((1.0 - f) * omega) / sinOmega, wb = std::sin(f * omega) / sinOmega;
      for (int i = 0; i < 4; ++i)
        q[i] = wa * a.q[i] + wb * b.q[i];
    }
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    // Columns of R(q): the images of the x, y and z axes.
    const double r[3][3] = {
        {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y)},
        {2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x)},
        {2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y)}};
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i)
        out[3 * k + i] = static_cast<float>(a.sign * r[k][i]);
    for (int i = 0; i < 3; ++i)
      out[9 + i] = static_cast<float>(f >= 1.0 ? b.t[i] : (1.0 - f) * a.t[i] + f * b.t[i]);
  }
};

// The largest distance of a point of the tree's root cube from its origin,
// rounded up, and widened by how far cells may stand out of the root cube
// (children centers are rounded to float once per level).
double Radius(const KORVizPreparedTree& tree) {
  const float* c = tree.GetCenter();
  const double h = tree.GetHalfSize();
  double sum = 0.0, extent = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double side = std::fabs(double(c[i])) + h;
    sum += side * side;
    extent = std::max(extent, std::fabs(double(c[i])));
  }
  extent += 2.0 * h;
  const double drift = 2.0 * (double(tree.GetNbLevels()) + 1.0) * 0x1p-24 * extent;
  return std::sqrt(sum) * (1.0 + 0x1p-40) + 2.0 * drift;
}

double LeafHalf(const KORVizPreparedTree& tree) {
  return std::ldexp(double(tree.GetHalfSize()), -int(tree.GetNbLevels()));
}

// The largest |m^T m - I| entry of a (checked) placement's axes.
double Departure(const float* p) {
  if (!p)
    return 0.0;
  double departure = 0.0;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      const double dot = (double(p[3 * a]) * p[3 * b] + double(p[3 * a + 1]) * p[3 * b + 1]) +
                         double(p[3 * a + 2]) * p[3 * b + 2];
      departure = std::max(departure, std::fabs(dot - (a == b ? 1.0 : 0.0)));
    }
  return departure;
}

// Bounds the summands of every placed coordinate of the tree (its origin's
// share left out when placement is null, for the caller to add).
double Scene(const KORVizPreparedTree& tree, const float* placement) {
  const float* c = tree.GetCenter();
  const double h = tree.GetHalfSize();
  const double extent =
      std::max({std::fabs(double(c[0])), std::fabs(double(c[1])), std::fabs(double(c[2]))}) +
      2.0 * h;
  double maxM = 1.0, maxT = 0.0;
  if (placement) {
    for (int i = 0; i < 9; ++i)
      maxM = std::max(maxM, std::fabs(double(placement[i])));
    for (int i = 9; i < 12; ++i)
      maxT = std::max(maxT, std::fabs(double(placement[i])));
  }
  return maxT + 3.0 * maxM * extent + 2.0 * h;
}

void Refuse(KORVizProximityError::Kind kind, const char* message) {
  throw KORVizProximityError(kind, message);
}

KORVizPathTime Time(std::size_t keyframe, double f) {
  KORVizPathTime t;
  t.keyframe = keyframe;
  t.fraction = f;
  return t;
}

// A time evaluated on the certified part: the distance there is at least
// `lower` (allowances taken off).
struct Sample {
  double f, lower;
};

// The least distance along the samples' segment between two samples, from
// the distance bounds at both ends and the speed bound: the cones from both
// ends meet at xc. Shrunk by a relative 2^-40 for the rounding of the sums.
double Between(const Sample& a, const Sample& b, double speed) {
  if (!(speed > 0.0) || !(a.lower < kInfinity) || !(b.lower < kInfinity))
    return std::max(a.lower, b.lower); // no cells anywhere near, or no motion
  const double width = b.f - a.f;
  const double xc = std::min(width, std::max(0.0, 0.5 * ((a.lower - b.lower) / speed + width)));
  const double bound = std::max(a.lower - speed * xc, b.lower - speed * (width - xc));
  return bound - 0x1p-40 * ((std::fabs(a.lower) + std::fabs(b.lower)) + speed * width);
}

} // namespace

KORVizPathResult KORVizPreparedTree::CheckPath(const float* keyframes, std::size_t keyframeCount,
                                               const KORVizPreparedTree& other,
                                               const float* otherPlacement,
                                               const KORVizPathRequest& request) const {
  const double c = request.clearance, tol = request.tolerance;
  if (!std::isfinite(c) || !(c >= 0.0))
    Refuse(KORVizProximityError::BadClearance, "clearance: must be finite and at least 0");
  if (!std::isfinite(tol) || !(tol > 0.0))
    Refuse(KORVizProximityError::BadTolerance, "tolerance: must be finite and above 0");
  if (!keyframes || keyframeCount == 0)
    Refuse(KORVizProximityError::BadPath, "path: no keyframe");
  KORVizCheckPlacement(otherPlacement);
  std::vector<Key> keys;
  keys.reserve(keyframeCount);
  for (std::size_t k = 0; k < keyframeCount; ++k) {
    keys.push_back(MakeKey(keyframes + 12 * k));
    if (k && keys[k].sign != keys[k - 1].sign)
      Refuse(KORVizProximityError::BadPath,
             "path: a mirrored keyframe next to a proper one (no rigid motion joins them)");
  }
  // What the distance query refuses of a tree, refused before any step.
  korviz::proximity::CheckRoot(*this);
  korviz::proximity::CheckRoot(other);

  const double radius = Radius(*this);
  const double sceneA = Scene(*this, nullptr), sceneB = Scene(other, otherPlacement);
  // The cells' frames: A's depart from orthonormal by float rounding only
  // (under 1e-6), B's as its placement says.
  const double frameSlack =
      12.0 * (1e-6 * LeafHalf(*this) + Departure(otherPlacement) * LeafHalf(other));
  const double inner = 0.25 * tol; // the distance query's tolerance

  KORVizPathResult result;
  result.status = KORVizPathClear;
  result.time = result.contactTime = result.leastTime = Time(0, 0.0);
  result.contactsComplete = 1;
  result.leastDistance = kInfinity;
  result.leastLowerBound = kInfinity;
  result.leastFirst = result.leastSecond = KORVizCell();
  result.steps = 0;

  const std::size_t segments = keyframeCount > 1 ? keyframeCount - 1 : 1;
  std::vector<Segment> segs;
  segs.reserve(segments);
  for (std::size_t k = 0; k < segments; ++k)
    segs.push_back(Segment(keys[k], keys[keyframeCount > 1 ? k + 1 : k], radius));
  // Taken off every lower bound: the query's allowance and the floats'.
  auto lossOf = [&](const Segment& seg) {
    return 0x1p-36 * ((sceneA + seg.reach) + sceneB + c) + frameSlack + seg.rounding;
  };
  auto budgetLeft = [&] { return !request.maxSteps || result.steps < request.maxSteps; };
  float placement[12];
  // One distance query at (k, f), limited or not; keeps the least distance.
  auto query = [&](std::size_t k, double f, double limit, bool track, double tolerance) {
    segs[k].At(f, placement);
    KORVizDistanceRequest distance;
    distance.tolerance = tolerance;
    distance.limit = limit; // +infinity: none
    const KORVizDistanceResult r = Distance(placement, other, otherPlacement, distance);
    ++result.steps;
    if (track && r.found && r.distance < result.leastDistance) {
      result.leastDistance = r.distance;
      result.leastTime = Time(k, f);
      result.leastFirst = r.first;
      result.leastSecond = r.second;
    }
    return r;
  };

  // The certified part: each segment's samples, in order; a segment's end
  // is the next one's start, the same pose.
  std::vector<std::vector<Sample>> samples(segments);
  bool certified = true;
  // A lower bound on the distance at the next sample: at first the root
  // cubes' bounding spheres'.
  double predicted = 0.0;
  {
    float first[12];
    segs[0].At(0.0, first);
    const float* ca = GetCenter();
    const float* cb = other.GetCenter();
    double d2 = 0.0;
    for (int i = 0; i < 3; ++i) {
      const double pa = ((double(first[i]) * ca[0] + double(first[3 + i]) * ca[1]) +
                         double(first[6 + i]) * ca[2]) +
                        first[9 + i];
      double pb = cb[i];
      if (otherPlacement)
        pb = ((double(otherPlacement[i]) * cb[0] + double(otherPlacement[3 + i]) * cb[1]) +
              double(otherPlacement[6 + i]) * cb[2]) +
             otherPlacement[9 + i];
      d2 += (pa - pb) * (pa - pb);
    }
    // The roots' bounding radii, widened for the placements' departure and
    // for the cells' drift beyond the root cube; the rounding as loss.
    const double hA = GetHalfSize(), hB = other.GetHalfSize();
    const double reach = 1.7320508075688775 * (hA + hB) * 1.001 +
                         1e-6 * (std::sqrt(d2) + Radius(*this) + Radius(other) + hA + hB);
    predicted = std::sqrt(d2) * (1.0 - 1e-12) - reach - lossOf(segs[0]);
  }
  std::size_t endK = 0; // the certified part ends in this segment...
  double endF = 1.0;    // ...at this time (or runs to the segment's end)
  for (std::size_t k = 0; k < segments && certified; ++k) {
    if (request.progress)
      request.progress(request.progressContext, k, segments);
    const Segment& seg = segs[k];
    const double loss = lossOf(seg);
    endK = k;
    endF = 1.0;
    double f = 0.0;
    for (;;) {
      if (!budgetLeft()) {
        result.status = KORVizPathUndecided;
        result.time = Time(k, f);
        endF = f;
        certified = false;
        break;
      }
      // The query may stop once the distance is known to keep above c for
      // the rest of the segment. Far from c it need not be measured finely:
      // its tolerance only shortens the step (the lower bound is certified
      // whatever the tolerance), so a quarter of what is already known to
      // lie above c will do, and near c (where the tolerance of the answer
      // matters) that is below a quarter of the tolerance.
      const double known = std::isfinite(predicted) ? std::max(0.0, predicted - c) : 0.0;
      const KORVizDistanceResult r =
          query(k, f, c + seg.speed * (1.0 - f) + loss, request.leastDistance != 0,
                std::max(inner, 0.25 * known));
      const double lower = r.lowerBound - loss;
      samples[k].push_back(Sample{f, std::max(0.0, lower)});
      if (k && f == 0.0)
        samples[k - 1].push_back(Sample{1.0, samples[k].back().lower});
      // A query that stopped at its limit has certified the rest of the
      // segment, however near its bound comes to c.
      if (!r.exceeded && lower - c <= 0.5 * tol) {
        // Within the tolerance of the clearance: the certified part ends here.
        result.time = Time(k, f);
        endF = f;
        certified = false;
        if (!(r.found && r.distance <= c + tol)) {
          // The allowances exceed what the tolerance leaves: nothing certain.
          result.status = KORVizPathUndecided;
          break;
        }
        KORVizClearanceRequest listing;
        listing.clearance = c + tol;
        listing.listContacts = 1;
        listing.maxContacts = request.maxContacts;
        KORVizClearanceResult listed = SoundClearance(placement, other, otherPlacement, listing);
        result.contactsComplete = listed.complete;
        result.contacts.swap(listed.contacts);
        result.status = r.distance <= c ? KORVizPathContact : KORVizPathNear;
        if (result.status == KORVizPathContact)
          result.contactTime = result.time;
        break;
      }
      // The certified step, shrunk for the quotient's rounding and by 2^-52
      // for the rounding of f + step (f < 1), so that the exact motion moves
      // less than lower - c.
      const double step =
          (r.exceeded ? kInfinity : (lower - c) / seg.speed) * (1.0 - 0x1p-50) - 0x1p-52;
      const bool ends = keyframeCount == 1 || step >= 1.0 - f;
      // What the next sample is known to keep at least: lower less the motion.
      predicted = lower - seg.speed * (ends ? 1.0 - f : step);
      if (ends)
        break; // the rest of the segment is clear (its end is the next one's start)
      const double next = f + step;
      if (!(step > 0.0) || !(next > f)) {
        // No step the arithmetic can take: as far as this goes.
        result.status = KORVizPathUndecided;
        result.time = Time(k, f);
        endF = f;
        certified = false;
        break;
      }
      f = next;
    }
  }

  // Past the certified part, a pair within c proves the motion not clear:
  // steps of at least half the tolerance's worth look for one.
  if (result.status == KORVizPathNear) {
    std::size_t k = endK;
    double f = endF;
    while (budgetLeft()) {
      const Segment& seg = segs[k];
      const double loss = lossOf(seg);
      double step = kInfinity;
      if (f > endF || k > endK) {
        const KORVizDistanceResult r = query(k, f, c + seg.speed * (1.0 - f) + loss, false, inner);
        if (r.found && r.distance <= c) {
          result.status = KORVizPathContact;
          result.contactTime = Time(k, f);
          break;
        }
        if (!r.exceeded)
          step = (r.lowerBound - loss - c) / seg.speed;
      } else {
        step = 0.0;
      }
      step = std::max(step, 0.5 * tol / seg.speed);
      if (keyframeCount == 1 || step >= 1.0 - f || !(f + step > f)) {
        if (++k == segments)
          break;
        f = 0.0;
      } else {
        f += step;
      }
    }
  }

  // The least distance over the certified part, within the tolerance: the
  // interval between two samples is split while the speed bound leaves room
  // below the least distance found less the tolerance.
  if (request.leastDistance) {
    if (result.status == KORVizPathClear && keyframeCount > 1) {
      const std::size_t k = segments - 1;
      const KORVizDistanceResult r = query(k, 1.0, kInfinity, true, inner);
      samples[k].push_back(Sample{1.0, std::max(0.0, r.lowerBound - lossOf(segs[k]))});
    }
    if (!(result.leastDistance < kInfinity) && result.steps && budgetLeft()) {
      // Every query stopped at its limit: measure where the bound is least.
      std::size_t bestK = 0;
      double bestF = 0.0, best = kInfinity;
      for (std::size_t k = 0; k < segments; ++k)
        for (const Sample& x : samples[k])
          if (x.lower < best) {
            best = x.lower;
            bestK = k;
            bestF = x.f;
          }
      if (best < kInfinity)
        query(bestK, bestF, kInfinity, true, inner);
    }
    struct Interval {
      std::size_t k;
      Sample a, b;
    };
    std::vector<Interval> open;
    for (std::size_t k = 0; k < segments; ++k) {
      const std::vector<Sample>& list = samples[k];
      if (list.size() == 1 || keyframeCount == 1)
        result.leastLowerBound =
            std::min(result.leastLowerBound, list.empty() ? kInfinity : list[0].lower);
      for (std::size_t i = 0; i + 1 < list.size(); ++i)
        open.push_back(Interval{k, list[i], list[i + 1]});
    }
    while (!open.empty()) {
      const Interval in = open.back();
      open.pop_back();
      const Segment& seg = segs[in.k];
      const double bound = Between(in.a, in.b, seg.speed);
      const double mid = 0.5 * (in.a.f + in.b.f);
      if (bound >= result.leastDistance - tol || !budgetLeft() || !(mid > in.a.f && mid < in.b.f)) {
        result.leastLowerBound = std::min(result.leastLowerBound, std::max(0.0, bound));
        continue;
      }
      const double loss = lossOf(seg);
      const double limit =
          std::max(0.0, result.leastDistance - tol) + seg.speed * (in.b.f - in.a.f) + loss;
      const KORVizDistanceResult r = query(in.k, mid, limit, true, inner);
      const Sample m{mid, std::max(0.0, r.lowerBound - loss)};
      open.push_back(Interval{in.k, in.a, m});
      open.push_back(Interval{in.k, m, in.b});
    }
    if (result.leastLowerBound > result.leastDistance)
      result.leastLowerBound = result.leastDistance;
  }
  segs[result.time.keyframe].At(result.time.fraction, result.placement);
  return result;
}
