// Lower bounds on the distance of two nodes' cells, and the separating axes.
//
// Why the answers hold in floating point. u = 2^-53; W1, W2 the frames'
// scales (every placed coordinate's summands); M = Search::margin =
// 2^-38 (W1 + W2 + c), c the clearance or limit; e the frames' departures; d
// the per-level drift (ProximityFrames.cpp); h half sizes.
//  1. Placed centers are within 3 u W of exact (ProximityFrames.cpp).
//  2. Every cell below a node of depth k lies in the node's parallelepiped
//     P = {p + sum m_k y_k : |y_k| <= h} grown by (L - k) d (float drift,
//     0 at the leaves). P lies within 4.5 e h of the cube Q on the
//     orthonormal frame q (Gram-Schmidt moves axis k by (0.5 + k) e and
//     terms in e^2, e <= 1e-5; 6 e h covers both) and in the ball of radius
//     sqrt(3) (1 + 1.5 e) h (|m y| <= |y| sqrt(1 + 3 e)).
//  3. The distance of two sets is at least their gap along any unit
//     direction. Every gap below (the spheres', a face axis', a cross
//     product's, the centers' line) is a few sums of products of terms
//     below W1 + W2 + c, each rounding by u of its magnitude, the directions
//     unit to 2 u: a few tens of u (W1 + W2 + c) of error, 2^-10 of M. Taking
//     off M, 6 e (ha + hb) (P against Q, both nodes) and the two drifts
//     (NodeMargin) gives a lower bound on the true distance of the cells.
//  4. At a pair of leaf cells BoxDistance measures Q against Q within a few
//     tens of u (W1 + W2) (ProximityBoxes.cpp for the nearly parallel
//     edges); with 2, the cells' true distance is within CellSlack =
//     6 e (ha + hb) + M of it.
//  5. A pair is dropped only when its lower bound exceeds the threshold:
//     the clearance, the limit, or the best distance less the tolerance, and
//     nothing is ever taken off these. Hence no pair within c is dropped
//     (sound); a leaf pair counts as within c when its measure less
//     CellSlack is, which every pair within c meets; the nearest pair is
//     either measured (best <= d + CellSlack) or dropped below a bound that
//     shows best - tolerance < d; every lower bound reported is a measure
//     less CellSlack or a dropped pair's bound, so never above the truth.
//  6. Every answer that may err does so by at most 2 CellSlack: the
//     header's allowance 2^-37 S + 12 (e1 h1 + e2 h2) covers it, as W <=
//     |t| + 4 (|c| + 2 h) for entries of m below 1 + 1e-5.
#include "ProximitySearch.h"

#include "PreparedInternals.h"
#include "SubtreeBoxes.h"

#include <cmath>

namespace korviz::proximity {

// Lower bound on the distance of any cell below a to any cell below b:
// the bounding spheres' gap where that is beyond the threshold (or without
// boxes), else the widest gap of the two boxes' projections on the
// separating axes, less what the orthonormal frames may lose.
double Search::NodeLower(const Node& a, const Node& b, double threshold) const {
  double bound = 0.0;
  if (SpheresAnswer(a, b, threshold, bound))
    return bound;
  return BoxLower(a, b, threshold);
}

double Search::ChildLower(Node& child, const Node& other, bool childFirst, double threshold) const {
  const Node& a = childFirst ? child : other;
  const Node& b = childFirst ? other : child;
  double bound = 0.0;
  if (SpheresAnswer(a, b, threshold, bound))
    return bound;
  sides[childFirst ? 0 : 1].Bound(child);
  return BoxLower(a, b, threshold);
}

bool Search::SpheresAnswer(const Node& a, const Node& b, double threshold, double& bound) const {
  const double dx = b.p[0] - a.p[0], dy = b.p[1] - a.p[1], dz = b.p[2] - a.p[2];
  const double d2 = (dx * dx + dy * dy) + dz * dz;
  const double r = sides[0].frame.radiusScale * a.h + sides[1].frame.radiusScale * b.h;
  const double nodeMargin = NodeMargin(a, b);
  // Squares compared first: the spheres' bound, with its square root, is
  // made only for a pair it drops (or without boxes). Either bound is a
  // lower bound, so rounding here only chooses which one answers.
  const double sphereReach = (r + nodeMargin) + threshold;
  if (!boxes || !(sphereReach >= 0.0 && d2 <= sphereReach * sphereReach)) {
    bound = (std::sqrt(d2) - r) - nodeMargin;
    return true;
  }
  return false;
}

double Search::BoxLower(const Node& a, const Node& b, double threshold) const {
  const double dx = b.p[0] - a.p[0], dy = b.p[1] - a.p[1], dz = b.p[2] - a.p[2];
  const double nodeMargin = NodeMargin(a, b);
  // Face axes, on the boxes of the occupied octants.
  const double* qa[3] = {sides[0].frame.q[0], sides[0].frame.q[1], sides[0].frame.q[2]};
  const double* qb[3] = {sides[1].frame.q[0], sides[1].frame.q[1], sides[1].frame.q[2]};
  const double bx = b.boxCenter[0] - a.boxCenter[0], by = b.boxCenter[1] - a.boxCenter[1],
               bz = b.boxCenter[2] - a.boxCenter[2];
  double gap = -kInfinity;
  const double slack =
      6.0 * (sides[0].frame.departure * a.h + sides[1].frame.departure * b.h) + nodeMargin;
  // The boxes' half widths along the line of their centers, times its length.
  double reach = 0.0;
  for (int i = 0; i < 3; ++i) {
    // The other box's widths along each frame's axes were made with the
    // node (Side::Bound), from the same products in the same order.
    const double alongA = std::fabs((qa[i][0] * bx + qa[i][1] * by) + qa[i][2] * bz);
    const double widthA = a.extent[i] + b.across[i];
    const double alongB = std::fabs((qb[i][0] * bx + qb[i][1] * by) + qb[i][2] * bz);
    const double widthB = a.across[i] + b.extent[i];
    gap = std::max(gap, std::max(alongA - widthA, alongB - widthB));
    // The gap only grows with the axes still to come, and x - slack grows
    // with x in floating point too: once beyond the threshold, the full
    // bound is, so the pair is dropped as it would be (its bound itself is
    // only wanted where a dropped pair's bound is kept).
    if (!keepDropped && gap - slack > threshold)
      return gap - slack;
    reach += alongA * a.extent[i] + alongB * b.extent[i];
  }
  // The line of the centers is a separating axis too, and the nearly right
  // one for boxes apart along no face axis, where the spheres lose up to
  // sqrt(3) h a side.
  const double centers = std::sqrt((bx * bx + by * by) + bz * bz);
  if (centers > 0.0)
    gap = std::max(gap, centers - reach / centers);
  // Cross-product axes at pairs of leaf cells, whose boxes are the cubes.
  const bool leaves = sides[0].IsLeaf(a) && sides[1].IsLeaf(b);
  if (leaves)
    for (int m = 6; m < nAxes; ++m) {
      const Axis& x = axes[m];
      const double along = std::fabs((x.l[0] * dx + x.l[1] * dy) + x.l[2] * dz);
      gap = std::max(gap, (along - a.h * x.fa) - b.h * x.fb);
    }
  const double lower = gap - slack;
  // Tried only where the face axes and the centers' line already come
  // within an eighth of the half sizes of separating the pair: elsewhere
  // the cross products rarely separate it, and they cost more than they
  // save (which pairs are tried changes no answer, see below).
  if (keepDropped || leaves || !(lower <= threshold))
    return lower;
  // Pairs these prunes drop are dropped outright: no bound of theirs is
  // kept here, and one computed back from g might round to the threshold.
  if (LeafBoxesApart(a, b, threshold, slack))
    return kInfinity;
  if (lower < threshold - 0.125 * (a.h + b.h))
    return lower;
  // A pair of nodes kept so far may still lie apart along a cross-product
  // axis of the two boxes; if it does by enough, no pair of leaf cells below
  // it can pass the cell test, and it is dropped. The gap g along such an
  // axis is one more projection of the same kind as the face axes' (step 3
  // above), so g - slack is a lower bound on the distance D of every pair of
  // cells below. A pair of leaf cells passes only with D <= c + 2 CellSlack
  // (its box distance, within CellSlack of D, less CellSlack, within c; or
  // its inscribed balls within c), and slack >= CellSlack (larger half
  // sizes, drift on top). Dropping only when g - 3 slack > c leaves
  // D > c + 2 slack: none below passes, and the M in each slack, 2^10 times
  // the rounding of these few operations, covers it. So the pairs that
  // reach the cell test and pass it are the same with this prune as
  // without: the answer, the contacts and their order, and the first
  // contact are unchanged. Where dropped pairs' bounds are kept (the
  // distance), it is not taken: there a pair's bound is its answer.
  const double drop = threshold + 3.0 * slack;
  for (int m = 6; m < nAxes; ++m) {
    const Axis& x = axes[m];
    const double along = std::fabs((x.l[0] * bx + x.l[1] * by) + x.l[2] * bz);
    const double widthA = (a.extent[0] * x.pa[0] + a.extent[1] * x.pa[1]) + a.extent[2] * x.pa[2];
    const double widthB = (b.extent[0] * x.pb[0] + b.extent[1] * x.pb[1]) + b.extent[2] * x.pb[2];
    const double g = (along - widthA) - widthB;
    if (g > drop)
      return kInfinity;
  }
  return lower;
}

const SubtreeBoxes& Search::LeafBoxesOf(const KORVizPreparedTree& tree) {
  return KORVizPreparedTreeInternals::Boxes(tree);
}

// The per-node box holds the integer coordinates, in units, of the leaf
// cells below along the node's own axes: exact subdivisions of the node's
// cube, so the cells as the recursion makes them lie in it grown by the
// same drift as in the node's cube (NodeMargin). Its center offset and half
// extents are small integers times a power of two, exact in double; the
// placed center is made as Bound makes a box's.
bool Search::LeafBox(int k, const Node& n, double center[3], double extent[3]) const {
  const Side& side = sides[k];
  const SubtreeBoxes* boxes = side.leafBoxes;
  if (side.IsLeaf(n) || !boxes || n.depth >= boxes->depths) {
    for (int i = 0; i < 3; ++i) {
      center[i] = n.boxCenter[i];
      extent[i] = n.extent[i];
    }
    return true;
  }
  // A node without a mask has no cell below (and may lie past its level's
  // masks, where no box is kept).
  if (!n.mask)
    return false;
  const NodeBox& box = boxes->levels[n.depth][n.index];
  if (!box.any)
    return false;
  const BoxDepth& scale = boxes->scale[n.depth];
  const double unit = scale.unitHalf;
  double d[3];
  for (int i = 0; i < 3; ++i) {
    d[i] = ((double(box.low[i]) + double(box.high[i])) - double(scale.offset)) * unit;
    extent[i] = ((double(box.high[i]) - double(box.low[i])) + 1.0) * unit;
  }
  const Frame& f = side.frame;
  for (int i = 0; i < 3; ++i)
    center[i] = ((n.p[i] + d[0] * f.m[0][i]) + d[1] * f.m[1][i]) + d[2] * f.m[2][i];
  return true;
}

// The face axes and the centers' line of BoxLower, on the leaf cells'
// boxes: a lower bound on the distance of the cells below by the same
// argument, taken with the three slacks of the cross-product prune.
bool Search::LeafBoxesApart(const Node& a, const Node& b, double threshold, double slack) const {
  double ca[3], ea[3], cb[3], eb[3];
  if (!LeafBox(0, a, ca, ea) || !LeafBox(1, b, cb, eb))
    return true;
  // Boxes no tighter than the octants' on either side: BoxLower has kept
  // the pair with less taken off, so this bound would too.
  auto same = [](const Node& n, const double* c, const double* e) {
    return e[0] == n.extent[0] && e[1] == n.extent[1] && e[2] == n.extent[2] &&
           c[0] == n.boxCenter[0] && c[1] == n.boxCenter[1] && c[2] == n.boxCenter[2];
  };
  if (same(a, ca, ea) && same(b, cb, eb))
    return false;
  const auto& qa = sides[0].frame.q;
  const auto& qb = sides[1].frame.q;
  const double bx = cb[0] - ca[0], by = cb[1] - ca[1], bz = cb[2] - ca[2];
  const double drop = threshold + 3.0 * slack;
  double gap = -kInfinity, reach = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double alongA = std::fabs((qa[i][0] * bx + qa[i][1] * by) + qa[i][2] * bz);
    const double widthA =
        ea[i] + ((eb[0] * cross[i][0] + eb[1] * cross[i][1]) + eb[2] * cross[i][2]);
    const double alongB = std::fabs((qb[i][0] * bx + qb[i][1] * by) + qb[i][2] * bz);
    const double widthB =
        ((ea[0] * cross[0][i] + ea[1] * cross[1][i]) + ea[2] * cross[2][i]) + eb[i];
    gap = std::max(gap, std::max(alongA - widthA, alongB - widthB));
    if (gap > drop)
      return true;
    reach += alongA * ea[i] + alongB * eb[i];
  }
  const double centers = std::sqrt((bx * bx + by * by) + bz * bz);
  return centers > 0.0 && centers - reach / centers > drop;
}

// The separating axes of two cubes in the two frames: the six faces' and
// the nine cross products' (nearly parallel ones skipped: their direction
// would carry more rounding than the margin, and a missing axis only
// lowers the bound), each with the cubes' projected half widths per unit
// half size. Every node of a tree shares its frame, so they are made once.
void Search::MakeAxes() {
  const auto& qa = sides[0].frame.q;
  const auto& qb = sides[1].frame.q;
  auto dot = [](const double* u, const double* v) {
    return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2];
  };
  auto add = [&](const double* l) {
    Axis& x = axes[nAxes++];
    x.fa = x.fb = 0.0;
    for (int i = 0; i < 3; ++i)
      x.l[i] = l[i];
    for (int k = 0; k < 3; ++k) {
      x.pa[k] = std::fabs(dot(l, qa[k]));
      x.pb[k] = std::fabs(dot(l, qb[k]));
      x.fa += x.pa[k];
      x.fb += x.pb[k];
    }
  };
  for (int k = 0; k < 3; ++k) {
    add(qa[k]);
    add(qb[k]);
  }
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) {
      cross[i][k] = std::fabs(dot(qa[i], qb[k]));
      sides[0].across[k][i] = cross[i][k];
      sides[1].across[i][k] = cross[i][k];
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double c[3] = {qa[i][1] * qb[j][2] - qa[i][2] * qb[j][1],
                     qa[i][2] * qb[j][0] - qa[i][0] * qb[j][2],
                     qa[i][0] * qb[j][1] - qa[i][1] * qb[j][0]};
      const double n2 = dot(c, c);
      if (n2 < 1e-8)
        continue;
      const double n = std::sqrt(n2);
      for (double& v : c)
        v /= n;
      add(c);
    }
}

} // namespace korviz::proximity
