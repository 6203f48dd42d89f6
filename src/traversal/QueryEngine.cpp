// The query engine's traversals (QueryEngine.h). Each loop takes the next
// set octant of its top frame, tests the child cube and pushes a frame for
// it when it passes and has children: the iterator's recursion, in its order,
// unrolled onto an explicit stack.
#include "QueryEngine.h"

#include "CubeArithmetic.h"

#include <bit>
#include <cstring>

namespace korviz {
namespace {

bool IsLeaf(const EngineNode& node) {
  return node.depth == node.side->tree->nbLevels;
}

// The first child's index of `node`, where its children have masks to read;
// otherwise nothing reads the index.
std::uint32_t FirstChildOf(const PlacedView& side, std::uint32_t depth, std::uint32_t index,
                           unsigned int mask) {
  if (mask == 0 || depth + 1 >= side.tree->nbStored)
    return 0;
  return side.ranks->FirstChild(depth, index);
}

// Pushes the split of the pair (x, y), which has passed: the iterator splits
// x unless it is a leaf, and then y, trying the children against the other
// node. Returns true when both are leaves: a hit.
bool PushSplit(const EngineNode& x, const EngineNode& y, PairFrame* frames, std::size_t& top) {
  const bool xLeaf = IsLeaf(x);
  if (xLeaf && IsLeaf(y))
    return true;
  const EngineNode& receiver = xLeaf ? x : y;
  const EngineNode& split = xLeaf ? y : x;
  const unsigned int mask = MaskOf(*split.side->tree, split.depth, split.index);
  if (mask == 0)
    return false;
  PairFrame& frame = frames[top++];
  frame.receiver = receiver;
  frame.split = split;
  frame.remaining = mask;
  frame.next = FirstChildOf(*split.side, split.depth, split.index, mask);
  return false;
}

void RootNode(const PlacedView& view, EngineNode& node) {
  node.center[0] = view.tree->center[0];
  node.center[1] = view.tree->center[1];
  node.center[2] = view.tree->center[2];
  node.halfSize = view.tree->halfSize;
  node.depth = 0;
  node.index = 0;
  node.side = &view;
  PlaceCenter(view.matrix, node.center, node.placed);
}

// Takes the next child of `frame`'s node: its cube into center/halfSize, its
// index returned.
template <class Frame>
std::uint32_t NextChild(Frame& frame, const float* parentCenter, float parentHalfSize,
                        float* center, float& halfSize) {
  const unsigned int octant = static_cast<unsigned int>(std::countr_zero(frame.remaining));
  frame.remaining &= frame.remaining - 1;
  ChildCube(parentCenter, parentHalfSize, octant, center, halfSize);
  return frame.next++;
}

} // namespace

int TreeQuery(const PlacedView& a, const PlacedView& b, float tolerance, PairFrame* frames) {
  EngineNode rootA, rootB;
  RootNode(a, rootA);
  RootNode(b, rootB);
  if (!SpheresMeet(rootA.placed, rootA.halfSize, rootB.placed, rootB.halfSize, tolerance))
    return 0;
  std::size_t top = 0;
  if (PushSplit(rootA, rootB, frames, top))
    return 1;
  while (top != 0) {
    PairFrame& frame = frames[top - 1];
    if (frame.remaining == 0) {
      --top;
      continue;
    }
    EngineNode child;
    child.index =
        NextChild(frame, frame.split.center, frame.split.halfSize, child.center, child.halfSize);
    child.depth = frame.split.depth + 1;
    child.side = frame.split.side;
    PlaceCenter(child.side->matrix, child.center, child.placed);
    if (!SpheresMeet(frame.receiver.placed, frame.receiver.halfSize, child.placed, child.halfSize,
                     tolerance))
      continue;
    // The child goes in as the argument of the receiver's next step: the
    // receiver is split next unless it is a leaf. Pushing writes the slot
    // above `frame`, which stays where it is.
    if (PushSplit(frame.receiver, child, frames, top))
      return 1;
  }
  return 0;
}

int BoxQuery(const PlacedView& view, const float* boxMin, const float* boxMax, float tolerance,
             NodeFrame* frames) {
  const TreeView& tree = *view.tree;
  const float sqrt3 = SquareRootOfThree();
  // Tests one cube; true when the search ends there with 1: a leaf, or a node
  // with no children. Otherwise pushes the node's split if it passed.
  std::size_t top = 0;
  auto visit = [&](const float* center, float halfSize, std::uint32_t depth,
                   std::uint32_t index) -> bool {
    float p[3];
    PlaceCenter(view.matrix, center, p);
    if (!BoxMeets(p, sqrt3 * halfSize, boxMin, boxMax, tolerance))
      return false;
    if (depth == tree.nbLevels)
      return true;
    const unsigned int mask = MaskOf(tree, depth, index);
    if (mask == 0)
      return true;
    NodeFrame& frame = frames[top++];
    std::memcpy(frame.center, center, sizeof frame.center);
    frame.halfSize = halfSize;
    frame.depth = depth;
    frame.remaining = mask;
    frame.next = FirstChildOf(view, depth, index, mask);
    return false;
  };
  if (visit(tree.center, tree.halfSize, 0, 0))
    return 1;
  while (top != 0) {
    NodeFrame& frame = frames[top - 1];
    if (frame.remaining == 0) {
      --top;
      continue;
    }
    float center[3], halfSize;
    const std::uint32_t index = NextChild(frame, frame.center, frame.halfSize, center, halfSize);
    if (visit(center, halfSize, frame.depth + 1, index))
      return 1;
  }
  return 0;
}

int PlaneQuery(const PlacedView& view, const float* plane, float tolerance, NodeFrame* frames) {
  const TreeView& tree = *view.tree;
  std::size_t top = 0;
  // Tests one cube; true at a leaf that passes. A passing node with children
  // is pushed; one without ends nothing.
  auto visit = [&](const float* center, float halfSize, std::uint32_t depth,
                   std::uint32_t index) -> bool {
    float p[3];
    PlaceCenter(view.matrix, center, p);
    if (!PlaneMeets(p, halfSize, plane, tolerance))
      return false;
    if (depth == tree.nbLevels)
      return true;
    const unsigned int mask = MaskOf(tree, depth, index);
    if (mask == 0)
      return false;
    NodeFrame& frame = frames[top++];
    std::memcpy(frame.center, center, sizeof frame.center);
    frame.halfSize = halfSize;
    frame.depth = depth;
    frame.remaining = mask;
    frame.next = FirstChildOf(view, depth, index, mask);
    return false;
  };
  if (visit(tree.center, tree.halfSize, 0, 0))
    return 1;
  while (top != 0) {
    NodeFrame& frame = frames[top - 1];
    if (frame.remaining == 0) {
      --top;
      continue;
    }
    float center[3], halfSize;
    const std::uint32_t index = NextChild(frame, frame.center, frame.halfSize, center, halfSize);
    if (visit(center, halfSize, frame.depth + 1, index))
      return 1;
  }
  return 0;
}

void ExtentsQuery(const PlacedView& view, float& minX, float& minY, float& minZ, float& edge,
                  NodeFrame* frames) {
  const TreeView& tree = *view.tree;
  const float sqrt3 = SquareRootOfThree();
  std::size_t top = 0;
  // Leaves grow the cube, in depth-first ascending octant order; other nodes
  // are pushed to be split.
  auto visit = [&](const float* center, float halfSize, std::uint32_t depth, std::uint32_t index) {
    if (depth == tree.nbLevels) {
      float p[3];
      PlaceCenter(view.matrix, center, p);
      GrowExtents(p, sqrt3 * halfSize, minX, minY, minZ, edge);
      return;
    }
    const unsigned int mask = MaskOf(tree, depth, index);
    if (mask == 0)
      return;
    NodeFrame& frame = frames[top++];
    std::memcpy(frame.center, center, sizeof frame.center);
    frame.halfSize = halfSize;
    frame.depth = depth;
    frame.remaining = mask;
    frame.next = FirstChildOf(view, depth, index, mask);
  };
  visit(tree.center, tree.halfSize, 0, 0);
  while (top != 0) {
    NodeFrame& frame = frames[top - 1];
    if (frame.remaining == 0) {
      --top;
      continue;
    }
    float center[3], halfSize;
    const std::uint32_t index = NextChild(frame, frame.center, frame.halfSize, center, halfSize);
    visit(center, halfSize, frame.depth + 1, index);
  }
}

void MatrixFromPlacement(const float* placement, float* matrix) {
  for (int column = 0; column < 4; ++column) {
    std::memcpy(matrix + 4 * column, placement + 3 * column, 3 * sizeof(float));
    matrix[4 * column + 3] = column == 3 ? 1.0f : 0.0f;
  }
}

} // namespace korviz
