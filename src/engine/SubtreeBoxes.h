// Per-node boxes of the leaf cells below, kept by prepared trees: what a call
// from bytes cannot afford to compute, and what lets the tree query skip a
// pair of nodes whose leaf cells are provably too far apart (QueryEngine.cpp).
//
// For a node at depth d of a tree with leaf depth L (n = L - d levels below
// it), the leaf cells below it have integer coordinates in [0, 2^n) along
// each of its own axes. A box keeps, per axis, the least and the greatest of
// them in units of 2^s leaf cells, s = max(0, n - 8), so that every unit
// index fits a byte: exact for n <= 8, rounded outwards (the lower bound down,
// the upper bound up to the unit's end) above. Depths 0 to L - 2 of the levels
// held are kept, one box per mask; a node at depth L - 1 has its box in its
// mask. Memory: 8 bytes per mask of every level but the last.
#ifndef KORVIZ_SUBTREE_BOXES_H
#define KORVIZ_SUBTREE_BOXES_H

#include "TreeView.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace korviz {

struct alignas(8) NodeBox {
  std::uint8_t low[3];
  std::uint8_t any; // 1 when some leaf cell lies below; otherwise the rest is 0
  std::uint8_t high[3];
  // 1 when every node below, down to depth L - 1, has a nonzero mask: then
  // the leaf cells are the only nodes below without children.
  std::uint8_t complete;
};

// Per depth: the half size of a unit of its boxes, h_d 2^-min(n, 8) (h_d the
// depth's half size as the engine halves it, exact while no half size is
// subnormal), and 2^min(n, 8) - 1, so that a box's center lies at
// (low + high - offset) unitHalf from its node's and its half extent is
// (high - low + 1) unitHalf less a leaf's half size.
struct BoxDepth {
  float unitHalf;
  float offset;
};

// The boxes of one tree; empty (depths == 0) when there is nothing to keep.
struct SubtreeBoxes {
  std::unique_ptr<NodeBox[]> storage;
  std::vector<const NodeBox*> levels; // per depth with boxes, one box per mask
  std::vector<BoxDepth> scale;
  unsigned int depths = 0; // depths 0 .. depths - 1 have boxes
};

// Fills `boxes` for `tree` bottom up: each node's box is the union of its
// children's, the children found as the query engine finds them (so on a
// malformed tree too, masks not there counting as 0). One pass over the
// masks.
void BuildSubtreeBoxes(const TreeView& tree, SubtreeBoxes& boxes);

} // namespace korviz

#endif
