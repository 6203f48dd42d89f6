// Frames and placement arithmetic of the proximity queries: a placement in
// double precision with the bounds the search needs of it (departure from
// orthonormal axes, coordinate scale, the float drift of the cells), and the
// nodes of one placed tree as the iterator's recursion makes their cubes.
#ifndef KORVIZ_PROXIMITY_FRAMES_H
#define KORVIZ_PROXIMITY_FRAMES_H

#include <KORVizProximity.h>

#include "ProximityBoxes.h"

#include <bit>
#include <limits>

namespace korviz {
struct SubtreeBoxes;
}

namespace korviz::proximity {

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

// The largest |m^T m - I| entry of a placement's axes (0 for none), after
// refusing one that is not finite or not rigid (KORVizProximityError).
double Departure(const float* placement);

// Refuses (KORVizProximityError BadTree) a root cube that is not finite or
// has a negative half size.
void CheckRoot(const KORVizPreparedTree& tree);

// The frame of a tree under a placement, after CheckRoot.
Frame MakeFrame(const KORVizPreparedTree& tree, const float* placement);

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
  // The box's half widths along the other tree's axes (Side::across).
  double across[3];
};

// Octants on the positive and on the negative side of each axis, as masks.
constexpr unsigned int kPositive[3] = {0x66, 0xCC, 0xF0};
constexpr unsigned int kNegative[3] = {0x99, 0x33, 0x0F};

// The box of a node's occupied octants per child mask, per axis, in units
// of the node's half size: its half extent (1 with octants on both sides,
// else 0.5) and how far its center moves along the axis (0, 0.5 or -0.5).
// Every factor is a power of two or 0, so the products with a half size are
// exact, as they were when chosen octant by octant.
struct OctantBox {
  double extent[3];
  double shift[3];
};

struct OctantBoxes {
  OctantBox box[256];
  constexpr OctantBoxes() : box() {
    for (unsigned int mask = 0; mask < 256; ++mask)
      for (int k = 0; k < 3; ++k) {
        const bool pos = (mask & kPositive[k]) != 0;
        const bool neg = (mask & kNegative[k]) != 0;
        box[mask].extent[k] = pos && neg ? 1.0 : 0.5;
        box[mask].shift[k] = pos == neg ? 0.0 : (pos ? 0.5 : -0.5);
      }
  }
};

inline constexpr OctantBoxes kOctantBoxes{};

inline void Place(Node& n, const Frame& f) {
  for (int i = 0; i < 3; ++i)
    n.p[i] = ((f.m[0][i] * n.c[0] + f.m[1][i] * n.c[1]) + f.m[2][i] * n.c[2]) + f.t[i];
}

struct Side {
  const KORVizPreparedTree* tree;
  Frame frame;
  unsigned int levels;
  bool boxes; // bound nodes by their occupied octants (reads each mask on creation)
  // |this tree's axis k . the other's axis i| as across[i][k]: a box's half
  // width along the other tree's axis i is sum_k extent_k across[i][k]
  // (set with the search's axes, before any node is made).
  double across[3][3] = {};
  // The tree's boxes of the leaf cells below each node (SubtreeBoxes.h).
  const SubtreeBoxes* leafBoxes = nullptr;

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
  // A leaf's box is its cube, as a node's with every octant occupied. Then
  // the box's half widths along the other tree's axes.
  void Bound(Node& n) const {
    const bool leaf = IsLeaf(n);
    n.mask = leaf ? 0u : tree->GetMask(n.depth, n.index);
    const OctantBox& box = kOctantBoxes.box[leaf ? 0xFFu : n.mask];
    const double h = n.h;
    for (int k = 0; k < 3; ++k)
      n.extent[k] = box.extent[k] * h;
    const double s0 = box.shift[0] * h, s1 = box.shift[1] * h, s2 = box.shift[2] * h;
    for (int i = 0; i < 3; ++i)
      n.boxCenter[i] = ((n.p[i] + s0 * frame.m[0][i]) + s1 * frame.m[1][i]) + s2 * frame.m[2][i];
    for (int i = 0; i < 3; ++i)
      n.across[i] =
          (n.extent[0] * across[i][0] + n.extent[1] * across[i][1]) + n.extent[2] * across[i][2];
  }
  bool IsLeaf(const Node& n) const { return n.depth == levels; }

  // The children in octant order, cubes as GetChildPosition makes them;
  // with boxes, each child's box too unless `bound` is false (the caller
  // then bounds the children it needs before reading their boxes or masks).
  int Children(const Node& n, Node* out, bool bound = true) const {
    const unsigned int mask = boxes ? n.mask : tree->GetMask(n.depth, n.index);
    if (!mask)
      return 0;
    const unsigned int first = n.depth + 1 < levels ? tree->GetFirstChild(n.depth, n.index) : 0u;
    const float h = n.h * 0.5f;
    int count = 0;
    for (unsigned int rest = mask; rest; rest &= rest - 1) {
      const unsigned int octant = static_cast<unsigned int>(std::countr_zero(rest));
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
      if (boxes && bound)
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

} // namespace korviz::proximity

#endif
