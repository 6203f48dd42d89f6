// The query engine: the tree, box and plane queries and the enclosing cube of
// the iterator members (Queries.cpp), answered bit for bit alike but without
// an object per node.
//
// A node is its cube, its depth and its index in its level; its first child's
// index comes from the rank directory (RankDirectory.h). An explicit stack of
// small frames stands for the recursion: the same pairs (or cubes) are tested
// with CubeArithmetic.h's tests, the side that is split alternates as in the
// iterator's tree query, the first hit ends the search, and masks that are
// not there count as 0. The plane and extents queries visit in the
// iterator's order; the box query tries the child toward the box first, the
// tree query the nearest child of a split; the tree, box and plane queries
// skip nodes (pairs) below which nothing can pass, by the boxes of the leaf
// cells below that child masks or a prepared tree's stored boxes give
// (QueryEngine.cpp says why none of this changes an answer).
#ifndef KORVIZ_QUERY_ENGINE_H
#define KORVIZ_QUERY_ENGINE_H

#include "RankDirectory.h"
#include "SubtreeBoxes.h"
#include "TreeView.h"

#include <cstddef>
#include <cstdint>

namespace korviz {

// One tree as a query sees it: its levels, their directory, its placement
// matrix (16 floats, or null for none) and, on a prepared tree, the boxes of
// the leaf cells below its nodes (null for none).
struct PlacedView {
  const TreeView* tree;
  RankSource ranks;
  const float* matrix;
  const SubtreeBoxes* boxes = nullptr;
};

// A node of one tree: its cube (center in the tree's own frame, and placed
// by the tree's matrix), depth and index in its level.
struct EngineNode {
  float center[3];
  float placed[3];
  float halfSize;
  std::uint32_t depth;
  std::uint32_t index;
  const PlacedView* side;
};

// The eight octant cubes of one node, set in its mask or not, placed: each
// computed once however many partners are tried against it, in lanes that
// keep the scalar order of every sum.
struct alignas(16) ChildCubes {
  float x[8], y[8], z[8];    // centers, by octant
  float px[8], py[8], pz[8]; // placed centers
  float halfSize;            // the children's
  std::uint32_t depth;       // the children's
  std::uint32_t mask;        // the node's child mask
  std::uint32_t first;       // index of the first child at depth
  bool leaves;               // the children are leaf cells
  const PlacedView* side;
};

// One pending split of the tree query: the children of a node (`split`)
// against `receiver`. Their sphere tests are made when the frame is pushed;
// `order` keeps the set octants that passed and are not yet descended, one
// per 4 bits, the next in the low bits, `left` of them. `own` holds the
// receiver's children once a frame above splits the receiver, or, when the
// receiver is a leaf, the split's children.
struct PairFrame {
  EngineNode receiver;
  const ChildCubes* split;
  std::uint32_t order;
  std::uint32_t left;
  std::uint32_t outer; // octants whose pair passed in the outer part of its range: worth a prune
  bool receiverIsLeaf;
  bool ownFilled;
  ChildCubes own;
};

// One pending node of a single-tree query. An ordered walk (the box query)
// also keeps the node's mask and the octant it visits first.
struct NodeFrame {
  float center[3];
  float halfSize;
  std::uint32_t depth;
  std::uint32_t remaining;
  std::uint32_t next;
  std::uint32_t mask;
  std::uint32_t first;
};

// Depth of the deepest node a tree can have: a node at depth d needs a set
// bit at depth d - 1.
inline std::uint32_t DeepestNode(const TreeView& tree) {
  return tree.nbStored < tree.nbLevels ? tree.nbStored : tree.nbLevels;
}

// Frames the tree query of a and b may stack at once, with the one that
// holds the first root's children.
inline std::size_t PairFramesNeeded(const TreeView& a, const TreeView& b) {
  return static_cast<std::size_t>(DeepestNode(a)) + DeepestNode(b) + 2;
}

// Frames a single-tree query of `tree` may stack at once.
inline std::size_t NodeFramesNeeded(const TreeView& tree) {
  return static_cast<std::size_t>(DeepestNode(tree)) + 1;
}

// The tree query with a as the receiver: 1 when a pair of leaf cells is
// reached through pairs of cubes that all pass the sphere test. `frames`
// holds PairFramesNeeded(*a.tree, *b.tree) frames.
int TreeQuery(const PlacedView& a, const PlacedView& b, float tolerance, PairFrame* frames);

// What the tree query's prune (QueryEngine.cpp) holds for one pose, for walks
// that evaluate it for several poses at once (BatchQuery.cpp): `on` false
// where it is left off; per tree (a, b as given): its matrix columns, its
// share of the rounding slack per axis (lane 3 unused), the chain bound and
// the leaf half size; the leaf pair threshold.
struct PosePruneTerms {
  bool on;
  float threshold;
  float columns[2][3][4];
  float slack[2][4];
  float chain[2];
  float leafHalf[2];
};
void SetUpPosePrune(const PlacedView& a, const PlacedView& b, float tolerance,
                    PosePruneTerms& terms);

// The box of the octants of a child mask as the prune takes it: per own axis
// the side they lie on (+1, -1, 0 for both) and the half extent in halves of
// the node's half size; 4 floats each, lane 3 zero.
const float* MaskBoxSide(unsigned int mask);
const float* MaskBoxHalves(unsigned int mask);

// The box, plane and extents queries of the iterator; `frames` holds
// NodeFramesNeeded(*view.tree) frames.
int BoxQuery(const PlacedView& view, const float* boxMin, const float* boxMax, float tolerance,
             NodeFrame* frames);
int PlaneQuery(const PlacedView& view, const float* plane, float tolerance, NodeFrame* frames);
void ExtentsQuery(const PlacedView& view, float& minX, float& minY, float& minZ, float& edge,
                  NodeFrame* frames);

// The 16-float placement matrix of a 12-float placement: the x, y and z axis
// images (w = 0) and the origin image (w = 1) as columns, the twelve floats
// copied bit for bit.
void MatrixFromPlacement(const float* placement, float* matrix);

} // namespace korviz

#endif
