// The search of the proximity queries: one depth-first branch and bound over
// pairs of nodes of two placed trees, pairs dropped when a lower bound on
// their cells' distance exceeds a threshold, nearest first.
#ifndef KORVIZ_PROXIMITY_SEARCH_H
#define KORVIZ_PROXIMITY_SEARCH_H

#include "ProximityFrames.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace korviz::proximity {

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
    sides[0].leafBoxes = &LeafBoxesOf(first);
    sides[1].leafBoxes = &LeafBoxesOf(second);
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
  // separating axes, less what rounding, drift and the orthonormal frames
  // may lose.
  double NodeLower(const Node& a, const Node& b, double threshold) const;

  // NodeLower of a child just made without its box (Side::Children with
  // bound false) against a node, first of the pair when childFirst: the
  // child's box is made only for a pair that the spheres keep, the one kind
  // of pair whose bound reads it. The bound is NodeLower's, bit for bit.
  double ChildLower(Node& child, const Node& other, bool childFirst, double threshold) const;

  // NodeLower's two steps: the spheres' bound where it answers (true, and
  // the bound in `bound`), else the boxes'.
  bool SpheresAnswer(const Node& a, const Node& b, double threshold, double& bound) const;
  double BoxLower(const Node& a, const Node& b, double threshold) const;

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

  //
  // `reuse`, when given, holds the stack: a batch of searches shares one
  // block. It is emptied first; only its capacity carries over.
  //
  // `order` says which of a pair's children are tried first: ByBound, the
  // child of least bound (nearest first, and the deepest overlap first
  // among overlapping boxes); ByCenters, the child whose box center lies
  // nearest the other node's, as the dive follows them. `budget` bounds the
  // pairs split: Run returns false when it stops for it, with pairs left
  // unvisited, and true when it has ended (at the leaf that stopped it, or
  // with every pair visited).
  enum Order { ByBound, ByCenters };

  template <class Leaf>
  bool Run(double& threshold, Leaf&& leaf, bool dive = false,
           std::vector<PairEntry>* reuse = nullptr, Order order = ByBound,
           std::size_t budget = std::size_t(-1)) {
    if (dive && Dive(threshold, leaf))
      return true;
    const unsigned int depthSum = sides[0].levels + sides[1].levels;
    std::vector<PairEntry> own;
    std::vector<PairEntry>& stack = reuse ? *reuse : own;
    stack.clear();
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
          return true;
        continue;
      }
      if (budget == 0)
        return false;
      --budget;
      ++expanded;
      const bool splitA = !aLeaf && (bLeaf || e.a.h >= e.b.h);
      const int count = splitA ? sides[0].Children(e.a, children, false)
                               : sides[1].Children(e.b, children, false);
      // Children are bounded in place and only their numbers sorted: a pair
      // is copied once, onto the stack. A child's box is made where its
      // bound needs it; every child kept has one.
      double lower[8];
      int kept[8];
      int nKept = 0;
      for (int i = 0; i < count; ++i) {
        lower[i] = ChildLower(children[i], splitA ? e.b : e.a, splitA, threshold);
        if (lower[i] > threshold)
          Drop(lower[i]);
        else
          kept[nKept++] = i;
      }
      // The key of each child kept: its bound, or its box center's squared
      // distance to the other node's.
      double key[8];
      const Node& other = splitA ? e.b : e.a;
      for (int i = 0; i < nKept; ++i) {
        const int k = kept[i];
        if (order == ByBound) {
          key[k] = lower[k];
          continue;
        }
        // Without boxes (the spheres' test) nodes have their centers only.
        const double* u = boxes ? children[k].boxCenter : children[k].p;
        const double* v = boxes ? other.boxCenter : other.p;
        const double dx = u[0] - v[0], dy = u[1] - v[1], dz = u[2] - v[2];
        key[k] = (dx * dx + dy * dy) + dz * dz;
      }
      // Nearest first: pushed farthest first (insertion sort of at most 8).
      for (int i = 1; i < nKept; ++i)
        for (int j = i; j > 0 && key[kept[j - 1]] < key[kept[j]]; --j)
          std::swap(kept[j - 1], kept[j]);
      for (int i = 0; i < nKept; ++i) {
        const int k = kept[i];
        if (splitA)
          stack.push_back(PairEntry{children[k], e.b, lower[k]});
        else
          stack.push_back(PairEntry{e.a, children[k], lower[k]});
      }
    }
    return true;
  }

  void Drop(double lower) { dropped = std::min(dropped, lower); }

  // Whether a dropped pair's bound is wanted (the least one is `dropped`,
  // which the distance reports as its lower bound). Without it, NodeLower
  // stops at the first face axis that puts a pair beyond the threshold and
  // may return a smaller bound for a pair it drops; whether a pair is
  // dropped, and the bound of a pair kept, are the same.
  bool keepDropped = true;

  // The separating axes of the two frames (made once: every node of a tree
  // shares its frame).
  void MakeAxes();

  static const SubtreeBoxes& LeafBoxesOf(const KORVizPreparedTree& tree);

  // The box of the leaf cells below n (of side k): its placed center and its
  // half extents along the tree's axes, from the tree's per-node boxes where
  // it keeps them, else the box of the occupied octants (exact one level
  // above the leaves, the cube at a leaf). False when no cell lies below.
  bool LeafBox(int k, const Node& n, double center[3], double extent[3]) const;

  // Whether the boxes of the leaf cells below a and b lie apart along a face
  // axis or the line of their centers by more than threshold + 3 slack.
  bool LeafBoxesApart(const Node& a, const Node& b, double threshold, double slack) const;

  struct Axis {
    double l[3];
    double fa, fb;       // sum_k pa[k], sum_k pb[k]
    double pa[3], pb[3]; // |l . qa_k|, |l . qb_k|: a box's half width along l per extent
  };

  Side sides[2];
  bool boxes;
  Axis axes[15];
  int nAxes = 0;
  double cross[3][3]; // |a_i . b_k|: how wide B's box is along A's axis i, per extent
  double margin = 0.0;
  double dropped = kInfinity; // least lower bound of a dropped pair
  std::size_t expanded = 0;   // pairs of nodes split by Run (for tests and profiles)
};

} // namespace korviz::proximity

#endif
