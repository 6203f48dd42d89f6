// Sound clearance, contacts and distance between two placed prepared trees:
// one depth-first branch and bound over pairs of nodes serves all four
// queries; they differ in the threshold below which a pair is kept and in
// what they do at a pair of leaf cells.
//
// Rounding. Every quantity is computed in double precision from single
// precision inputs (products of two floats are exact in double). A placed
// coordinate sum((m * c)) + t carries an error below 4 u W, u = 2^-53, where
// W bounds |t| + sum|m c| over the tree (Frame::scale); differences, squares,
// square roots and the radii add a few u of the values compared, all below
// 2 (W1 + W2 + c). The margin 2^-40 * 4 (W1 + W2 + c) is 2^15 times that.
// Besides, children centers come from GetChildPosition in single precision,
// so a subtree's cells may stand out of its node's cube by up to one float
// rounding per level (Frame::drift); and the placements' axes are only
// nearly orthonormal (Frame::departure), covered by the radius factor for
// nodes and by 6 e h per cell at leaf pairs (the exact routine works on the
// nearest orthonormal frame, within 4.5 e h of the cell). Every separating
// axis, the line of two boxes' centers included, gives a gap made of the
// same kind of sums, products and one quotient by the centers' distance
// (relative error a few u), so the same margin covers it.
#include <KORVizProximity.h>

#include "ProximityBoxes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

KORVizProximityError::KORVizProximityError(Kind kind, const char* message)
    : std::invalid_argument(message),
      kind(kind) {}

namespace {

using korviz::proximity::Box;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Above the real square root of 3 (1.7320508075688772935...).
constexpr double kSqrt3Up = 1.7320508075688775;
constexpr double kMarginScale = 0x1p-40 * 4.0;

// A rigid placement in double precision, with what the bounds need of it.
struct Frame {
  double m[3][3]; // m[k]: the image of axis k, as given
  double t[3];
  double q[3][3];     // m made orthonormal (Gram-Schmidt): the cells' axes
  double departure;   // max |m^T m - I|, entry by entry
  double radiusScale; // bounds |m s| / |s|, times sqrt(3)
  double scale;       // W: bounds every placed coordinate's summands
  double drift;       // how far a cell may stand out of the cube of its ancestor one level up
};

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

Frame MakeFrame(const KORVizPreparedTree& tree, const float* placement) {
  const float* c = tree.GetCenter();
  const float h = tree.GetHalfSize();
  if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2]) || !std::isfinite(h) ||
      !(h >= 0.0f))
    throw KORVizProximityError(KORVizProximityError::BadTree,
                               "tree: root cube not finite or half size negative");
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

// A node of one tree: its cube as the iterator computes it, its address and
// its placed center.
struct Node {
  float c[3];
  float h;
  unsigned int depth, index, parent, octant;
  unsigned int mask; // the child mask (0 at a leaf)
  double p[3];
  // The box around the occupied octants (the cube at a leaf): its placed
  // center and its half extents along the tree's axes.
  double boxCenter[3];
  double extent[3];
};

// Octants on the positive and on the negative side of each axis, as masks.
constexpr unsigned int kPositive[3] = {0x66, 0xCC, 0xF0};
constexpr unsigned int kNegative[3] = {0x99, 0x33, 0x0F};

void Place(Node& n, const Frame& f) {
  for (int i = 0; i < 3; ++i)
    n.p[i] = ((f.m[0][i] * n.c[0] + f.m[1][i] * n.c[1]) + f.m[2][i] * n.c[2]) + f.t[i];
}

struct Side {
  const KORVizPreparedTree* tree;
  Frame frame;
  unsigned int levels;
  bool boxes; // bound nodes by their occupied octants (reads each mask on creation)

  Node Root() const {
    Node n{};
    const float* c = tree->GetCenter();
    n.c[0] = c[0];
    n.c[1] = c[1];
    n.c[2] = c[2];
    n.h = tree->GetHalfSize();
    n.octant = 8;
    Place(n, frame);
    if (boxes)
      Bound(n);
    return n;
  }

  // Reads the node's mask and shrinks its box to the occupied octants: a
  // side with no occupied octant drops out, halving the box on that axis.
  void Bound(Node& n) const {
    n.mask = IsLeaf(n) ? 0u : tree->GetMask(n.depth, n.index);
    for (int i = 0; i < 3; ++i)
      n.boxCenter[i] = n.p[i];
    for (int k = 0; k < 3; ++k) {
      const bool pos = IsLeaf(n) || (n.mask & kPositive[k]);
      const bool neg = IsLeaf(n) || (n.mask & kNegative[k]);
      n.extent[k] = pos && neg ? n.h : 0.5 * n.h;
      const double shift = pos == neg ? 0.0 : (pos ? 0.5 : -0.5) * n.h;
      for (int i = 0; i < 3; ++i)
        n.boxCenter[i] += shift * frame.m[k][i];
    }
  }
  bool IsLeaf(const Node& n) const { return n.depth == levels; }

  // The children in octant order, cubes as GetChildPosition makes them.
  int Children(const Node& n, Node* out) const {
    const unsigned int mask = boxes ? n.mask : tree->GetMask(n.depth, n.index);
    if (!mask)
      return 0;
    const unsigned int first = n.depth + 1 < levels ? tree->GetFirstChild(n.depth, n.index) : 0u;
    const float h = n.h * 0.5f;
    int count = 0;
    for (unsigned int octant = 0; octant < 8; ++octant) {
      if (!(mask & (1u << octant)))
        continue;
      Node& child = out[count];
      const bool px = ((octant ^ (octant >> 1)) & 1u) != 0;
      const bool py = (octant & 2u) != 0;
      const bool pz = (octant & 4u) != 0;
      child.c[0] = px ? n.c[0] + h : n.c[0] - h;
      child.c[1] = py ? n.c[1] + h : n.c[1] - h;
      child.c[2] = pz ? n.c[2] + h : n.c[2] - h;
      child.h = h;
      child.depth = n.depth + 1;
      child.index = first + static_cast<unsigned int>(count);
      child.parent = n.index;
      child.octant = octant;
      Place(child, frame);
      if (boxes)
        Bound(child);
      ++count;
    }
    return count;
  }

  Box CellBox(const Node& n) const {
    Box b;
    for (int i = 0; i < 3; ++i) {
      b.center[i] = n.p[i];
      for (int k = 0; k < 3; ++k)
        b.axis[k][i] = frame.q[k][i];
    }
    b.h = n.h;
    return b;
  }

  KORVizCell Cell(const Node& n) const {
    KORVizCell cell;
    cell.depth = n.depth;
    cell.parentIndex = n.depth ? n.parent : 0u;
    cell.octant = n.octant;
    for (int i = 0; i < 3; ++i) {
      cell.center[i] = n.c[i];
      cell.placedCenter[i] = n.p[i];
    }
    cell.halfSize = n.h;
    return cell;
  }
};

struct PairEntry {
  Node a, b;
  double lower;
};

class Search {
public:
  Search(const KORVizPreparedTree& first, const float* firstPlacement,
         const KORVizPreparedTree& second, const float* secondPlacement, double threshold,
         bool boxes)
      : sides{{&first, MakeFrame(first, firstPlacement), first.GetNbLevels(), boxes},
              {&second, MakeFrame(second, secondPlacement), second.GetNbLevels(), boxes}},
        boxes(boxes) {
    margin = kMarginScale * (sides[0].frame.scale + sides[1].frame.scale + threshold);
    MakeAxes();
  }

  // The margin of a pair of nodes: rounding, plus how far the cells below
  // each may stand out of its cube (one float rounding per level below it).
  double NodeMargin(const Node& a, const Node& b) const {
    return (margin + double(sides[0].levels - a.depth) * sides[0].frame.drift) +
           double(sides[1].levels - b.depth) * sides[1].frame.drift;
  }

  // Lower bound on the distance of any cell below a to any cell below b:
  // the bounding spheres' gap where that is beyond the threshold (or without
  // boxes), else the widest gap of the two boxes' projections on the
  // separating axes, less what the orthonormal frames may lose.
  double NodeLower(const Node& a, const Node& b, double threshold) const {
    const double dx = b.p[0] - a.p[0], dy = b.p[1] - a.p[1], dz = b.p[2] - a.p[2];
    const double d2 = (dx * dx + dy * dy) + dz * dz;
    const double r = sides[0].frame.radiusScale * a.h + sides[1].frame.radiusScale * b.h;
    const double nodeMargin = NodeMargin(a, b);
    // Squares compared first: the spheres' bound, with its square root, is
    // made only for a pair it drops (or without boxes). Either bound is a
    // lower bound, so rounding here only chooses which one answers.
    const double sphereReach = (r + nodeMargin) + threshold;
    if (!boxes || !(sphereReach >= 0.0 && d2 <= sphereReach * sphereReach))
      return (std::sqrt(d2) - r) - nodeMargin;
    // Face axes, on the boxes of the occupied octants.
    const double* qa[3] = {sides[0].frame.q[0], sides[0].frame.q[1], sides[0].frame.q[2]};
    const double* qb[3] = {sides[1].frame.q[0], sides[1].frame.q[1], sides[1].frame.q[2]};
    const double bx = b.boxCenter[0] - a.boxCenter[0], by = b.boxCenter[1] - a.boxCenter[1],
                 bz = b.boxCenter[2] - a.boxCenter[2];
    double gap = -kInfinity;
    // The boxes' half widths along the line of their centers, times its length.
    double reach = 0.0;
    for (int i = 0; i < 3; ++i) {
      const double alongA = std::fabs((qa[i][0] * bx + qa[i][1] * by) + qa[i][2] * bz);
      const double widthA = a.extent[i] + ((b.extent[0] * cross[i][0] + b.extent[1] * cross[i][1]) +
                                           b.extent[2] * cross[i][2]);
      const double alongB = std::fabs((qb[i][0] * bx + qb[i][1] * by) + qb[i][2] * bz);
      const double widthB =
          ((a.extent[0] * cross[0][i] + a.extent[1] * cross[1][i]) + a.extent[2] * cross[2][i]) +
          b.extent[i];
      gap = std::max(gap, std::max(alongA - widthA, alongB - widthB));
      reach += alongA * a.extent[i] + alongB * b.extent[i];
    }
    // The line of the centers is a separating axis too, and the nearly right
    // one for boxes apart along no face axis, where the spheres lose up to
    // sqrt(3) h a side.
    const double centers = std::sqrt((bx * bx + by * by) + bz * bz);
    if (centers > 0.0)
      gap = std::max(gap, centers - reach / centers);
    // Cross-product axes at pairs of leaf cells, whose boxes are the cubes.
    if (sides[0].IsLeaf(a) && sides[1].IsLeaf(b))
      for (int m = 6; m < nAxes; ++m) {
        const Axis& x = axes[m];
        const double along = std::fabs((x.l[0] * dx + x.l[1] * dy) + x.l[2] * dz);
        gap = std::max(gap, (along - a.h * x.fa) - b.h * x.fb);
      }
    const double slack =
        6.0 * (sides[0].frame.departure * a.h + sides[1].frame.departure * b.h) + nodeMargin;
    return gap - slack;
  }

  // What a pair of leaf cells may lose to the orthonormal frames and to
  // rounding: their distance lies within this of the boxes' distance.
  double CellSlack(const Node& a, const Node& b) const {
    return 6.0 * (sides[0].frame.departure * a.h + sides[1].frame.departure * b.h) + margin;
  }

  // Runs the descent: pairs whose lower bound exceeds `threshold` are
  // dropped (it may fall as leaf pairs are measured); at a pair of leaf
  // cells, leaf(a, b) returns true to stop.
  //
  // With `dive`, a first descent follows one child a level, the one whose
  // box lies nearest the other node's, down to a pair of leaf cells: where
  // the trees overlap deeply it meets a contact at a fraction of the cost of
  // bounding every child. It gives up at the first pair beyond the
  // threshold; it is only a shortcut, the search below is complete alone.
  template <class Leaf> bool Dive(double threshold, Leaf& leaf) {
    Node a = sides[0].Root(), b = sides[1].Root();
    Node children[8];
    for (;;) {
      if (NodeLower(a, b, threshold) > threshold)
        return false;
      const bool aLeaf = sides[0].IsLeaf(a), bLeaf = sides[1].IsLeaf(b);
      if (aLeaf && bLeaf)
        return leaf(a, b);
      const bool splitA = !aLeaf && (bLeaf || a.h >= b.h);
      const Node& other = splitA ? b : a;
      const int count = splitA ? sides[0].Children(a, children) : sides[1].Children(b, children);
      if (!count)
        return false;
      int best = 0;
      double bestKey = kInfinity;
      for (int i = 0; i < count; ++i) {
        const double* u = boxes ? children[i].boxCenter : children[i].p;
        const double* v = boxes ? other.boxCenter : other.p;
        const double dx = u[0] - v[0], dy = u[1] - v[1], dz = u[2] - v[2];
        const double key = (dx * dx + dy * dy) + dz * dz;
        if (key < bestKey) {
          bestKey = key;
          best = i;
        }
      }
      (splitA ? a : b) = children[best];
    }
  }

  template <class Leaf> void Run(double& threshold, Leaf&& leaf, bool dive = false) {
    if (dive && Dive(threshold, leaf))
      return;
    const unsigned int depthSum = sides[0].levels + sides[1].levels;
    std::vector<PairEntry> stack;
    stack.reserve(8u * (std::size_t(depthSum) + 2u));
    PairEntry root{sides[0].Root(), sides[1].Root(), 0.0};
    root.lower = NodeLower(root.a, root.b, threshold);
    stack.push_back(root);
    Node children[8];
    while (!stack.empty()) {
      const PairEntry e = stack.back();
      stack.pop_back();
      if (e.lower > threshold) {
        Drop(e.lower);
        continue;
      }
      const bool aLeaf = sides[0].IsLeaf(e.a), bLeaf = sides[1].IsLeaf(e.b);
      if (aLeaf && bLeaf) {
        if (leaf(e.a, e.b))
          return;
        continue;
      }
      const bool splitA = !aLeaf && (bLeaf || e.a.h >= e.b.h);
      const int count =
          splitA ? sides[0].Children(e.a, children) : sides[1].Children(e.b, children);
      // Children are bounded in place and only their numbers sorted: a pair
      // is copied once, onto the stack.
      double lower[8];
      int order[8];
      int nKept = 0;
      for (int i = 0; i < count; ++i) {
        lower[i] = splitA ? NodeLower(children[i], e.b, threshold)
                          : NodeLower(e.a, children[i], threshold);
        if (lower[i] > threshold)
          Drop(lower[i]);
        else
          order[nKept++] = i;
      }
      // Nearest first: pushed farthest first (insertion sort of at most 8).
      for (int i = 1; i < nKept; ++i)
        for (int j = i; j > 0 && lower[order[j - 1]] < lower[order[j]]; --j)
          std::swap(order[j - 1], order[j]);
      for (int i = 0; i < nKept; ++i) {
        const int k = order[i];
        if (splitA)
          stack.push_back(PairEntry{children[k], e.b, lower[k]});
        else
          stack.push_back(PairEntry{e.a, children[k], lower[k]});
      }
    }
  }

  void Drop(double lower) { dropped = std::min(dropped, lower); }

  // The separating axes of two cubes in the two frames: the six faces' and
  // the nine cross products' (nearly parallel ones skipped: their direction
  // would carry more rounding than the margin, and a missing axis only
  // lowers the bound), each with the cubes' projected half widths per unit
  // half size. Every node of a tree shares its frame, so they are made once.
  void MakeAxes() {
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
        x.fa += std::fabs(dot(l, qa[k]));
        x.fb += std::fabs(dot(l, qb[k]));
      }
    };
    for (int k = 0; k < 3; ++k) {
      add(qa[k]);
      add(qb[k]);
    }
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k)
        cross[i][k] = std::fabs(dot(qa[i], qb[k]));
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

  struct Axis {
    double l[3];
    double fa, fb;
  };

  Side sides[2];
  bool boxes;
  Axis axes[15];
  int nAxes = 0;
  double cross[3][3]; // |a_i . b_k|: how wide B's box is along A's axis i, per extent
  double margin = 0.0;
  double dropped = kInfinity; // least lower bound of a dropped pair
};

void CheckAmount(double value, KORVizProximityError::Kind kind, const char* message) {
  if (!std::isfinite(value) || !(value >= 0.0))
    throw KORVizProximityError(kind, message);
}

// The exact test of a leaf pair against `clearance` (the separating axes
// have let it through), with the boxes' distance. Without `measure`, cells
// whose inscribed balls come within the clearance pass at once (distance 0
// then stands for "within"): the ball of radius h (1 - 3 e) lies in a cube
// of half edge h whose axes depart by e from orthonormal.
bool CellsWithin(const Search& s, const Node& a, const Node& b, double clearance, double& distance,
                 bool measure) {
  if (!measure) {
    const double dx = b.p[0] - a.p[0], dy = b.p[1] - a.p[1], dz = b.p[2] - a.p[2];
    const double inscribed = (1.0 - 3.0 * s.sides[0].frame.departure) * a.h +
                             (1.0 - 3.0 * s.sides[1].frame.departure) * b.h;
    const double reach = inscribed + clearance;
    if ((dx * dx + dy * dy) + dz * dz <= reach * reach) {
      distance = 0.0;
      return true;
    }
  }
  distance = korviz::proximity::BoxDistance(s.sides[0].CellBox(a), s.sides[1].CellBox(b), s.margin);
  return distance - s.CellSlack(a, b) <= clearance;
}

KORVizDistanceResult Measure(const KORVizPreparedTree& first, const float* firstPlacement,
                             const KORVizPreparedTree& second, const float* secondPlacement,
                             double tolerance, double limit) {
  Search s(first, firstPlacement, second, secondPlacement, std::isfinite(limit) ? limit : 0.0,
           true);
  KORVizDistanceResult r{};
  r.distance = kInfinity;
  double exactLower = kInfinity;
  double threshold = limit;
  // First a search for cells in contact, which drops every pair apart: it
  // ends at the first such pair, where the nearest-first search below may
  // measure many near pairs before it meets one.
  double contactThreshold = 0.0;
  s.Run(
      contactThreshold,
      [&](const Node& a, const Node& b) {
        double d = 0.0;
        if (!CellsWithin(s, a, b, 0.0, d, false))
          return false;
        r.distance = d;
        r.found = 1;
        r.first = s.sides[0].Cell(a);
        r.second = s.sides[1].Cell(b);
        exactLower = std::max(0.0, d - s.CellSlack(a, b));
        return true;
      },
      true);
  s.dropped = kInfinity;
  if (r.found && r.distance == 0.0) {
    r.lowerBound = 0.0;
    return r;
  }
  // A pair is dropped only when its lower bound exceeds the best distance
  // less the tolerance: nothing below it can be nearer than that by more than
  // the tolerance. Nothing more is taken off the threshold; what the bounds
  // may lose to rounding and drift is already taken off the bounds.
  if (r.found)
    threshold = std::min(limit, r.distance - tolerance);
  s.Run(threshold, [&](const Node& a, const Node& b) {
    const double d =
        korviz::proximity::BoxDistance(s.sides[0].CellBox(a), s.sides[1].CellBox(b), s.margin);
    exactLower = std::min(exactLower, d - s.CellSlack(a, b));
    if (d < r.distance) {
      r.distance = d;
      r.found = 1;
      r.first = s.sides[0].Cell(a);
      r.second = s.sides[1].Cell(b);
      threshold = std::min(limit, d - tolerance);
    }
    return d == 0.0;
  });
  r.lowerBound = std::max(0.0, std::min({exactLower, s.dropped, r.distance}));
  if (r.distance > limit) {
    r.exceeded = r.lowerBound > limit ? 1 : 0;
    if (r.exceeded) {
      r.distance = kInfinity;
      r.found = 0;
    }
  }
  return r;
}

} // namespace

void KORVizCheckPlacement(const float* placement) {
  Departure(placement);
}

int KORVizSoundClearance(const KORVizPreparedTree& first, const float* firstPlacement,
                         const KORVizPreparedTree& second, const float* secondPlacement,
                         double clearance, KORVizCellTest test) {
  CheckAmount(clearance, KORVizProximityError::BadClearance,
              "clearance: must be finite and at least 0");
  Search s(first, firstPlacement, second, secondPlacement, clearance, test != KORVizSphereBound);
  int answer = 0;
  double threshold = clearance;
  s.Run(
      threshold,
      [&](const Node& a, const Node& b) {
        double distance = 0.0;
        if (test == KORVizSphereBound || CellsWithin(s, a, b, clearance, distance, false))
          answer = 1;
        return answer == 1;
      },
      true);
  return answer;
}

int KORVizContacts(const KORVizPreparedTree& first, const float* firstPlacement,
                   const KORVizPreparedTree& second, const float* secondPlacement, double clearance,
                   std::size_t maxCount, std::vector<KORVizContact>& contacts) {
  CheckAmount(clearance, KORVizProximityError::BadClearance,
              "clearance: must be finite and at least 0");
  contacts.clear();
  Search s(first, firstPlacement, second, secondPlacement, clearance, true);
  int complete = 1;
  double threshold = clearance;
  s.Run(threshold, [&](const Node& a, const Node& b) {
    double distance = 0.0;
    if (!CellsWithin(s, a, b, clearance, distance, true))
      return false;
    if (contacts.size() == maxCount) {
      complete = 0;
      return true;
    }
    contacts.push_back(KORVizContact{s.sides[0].Cell(a), s.sides[1].Cell(b), distance});
    return false;
  });
  return complete;
}

KORVizDistanceResult KORVizDistance(const KORVizPreparedTree& first, const float* firstPlacement,
                                    const KORVizPreparedTree& second, const float* secondPlacement,
                                    double tolerance) {
  CheckAmount(tolerance, KORVizProximityError::BadTolerance,
              "tolerance: must be finite and at least 0");
  return Measure(first, firstPlacement, second, secondPlacement, tolerance, kInfinity);
}

KORVizDistanceResult KORVizDistanceUpTo(const KORVizPreparedTree& first,
                                        const float* firstPlacement,
                                        const KORVizPreparedTree& second,
                                        const float* secondPlacement, double tolerance,
                                        double limit) {
  CheckAmount(tolerance, KORVizProximityError::BadTolerance,
              "tolerance: must be finite and at least 0");
  CheckAmount(limit, KORVizProximityError::BadLimit, "limit: must be finite and at least 0");
  return Measure(first, firstPlacement, second, secondPlacement, tolerance, limit);
}
