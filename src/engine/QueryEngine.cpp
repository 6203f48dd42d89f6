// The query engine's traversals (QueryEngine.h): the iterator's recursions,
// in their order, unrolled onto explicit stacks. The box, plane and extents
// loops take the next set octant of their top frame, test that child and push
// a frame for it when it passes and has children. The tree query tests all
// children of a split against the receiver when it pushes the frame (the
// tests do not depend on one another, so making them early changes no
// answer) and then descends into those that passed, in octant order.
#include "QueryEngine.h"

#include "CubeArithmetic.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KORVIZ_ENGINE_SSE2 1
#endif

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
  return side.ranks.FirstChild(depth, index);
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

// The eight octant cubes of `node`, placed, with its mask and first child.
// Each lane computes what ChildCube and PlaceCenter compute for its octant,
// with the same single-precision operations in the same order (packed SSE2
// operations round each lane as their scalar forms do): c - h is c + (-h)
// exactly, so the signs come from a table.
alignas(16) constexpr float kSign[3][8] = {{-1, +1, +1, -1, -1, +1, +1, -1},
                                           {-1, -1, +1, +1, -1, -1, +1, +1},
                                           {-1, -1, -1, -1, +1, +1, +1, +1}};

void FillChildCubes(const float* center, float halfSize, std::uint32_t depth, std::uint32_t index,
                    const PlacedView* sidePointer, ChildCubes& out) {
  const PlacedView& side = *sidePointer;
  out.mask = MaskOf(*side.tree, depth, index);
  out.first = FirstChildOf(side, depth, index, out.mask);
  out.depth = depth + 1;
  out.leaves = out.depth == side.tree->nbLevels;
  out.side = sidePointer;
  const float h = halfSize * 0.5f;
  out.halfSize = h;
  const float* m = side.matrix;
#if defined(KORVIZ_ENGINE_SSE2)
  const __m128 vh = _mm_set1_ps(h);
  for (int half = 0; half < 8; half += 4) {
    const __m128 x =
        _mm_add_ps(_mm_set1_ps(center[0]), _mm_mul_ps(_mm_load_ps(&kSign[0][half]), vh));
    const __m128 y =
        _mm_add_ps(_mm_set1_ps(center[1]), _mm_mul_ps(_mm_load_ps(&kSign[1][half]), vh));
    const __m128 z =
        _mm_add_ps(_mm_set1_ps(center[2]), _mm_mul_ps(_mm_load_ps(&kSign[2][half]), vh));
    _mm_store_ps(out.x + half, x);
    _mm_store_ps(out.y + half, y);
    _mm_store_ps(out.z + half, z);
    if (!m) {
      _mm_store_ps(out.px + half, x);
      _mm_store_ps(out.py + half, y);
      _mm_store_ps(out.pz + half, z);
      continue;
    }
    float* placed[3] = {out.px + half, out.py + half, out.pz + half};
    for (int axis = 0; axis < 3; ++axis) {
      __m128 sum =
          _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(m[axis])), _mm_mul_ps(y, _mm_set1_ps(m[4 + axis])));
      sum = _mm_add_ps(sum, _mm_mul_ps(z, _mm_set1_ps(m[8 + axis])));
      _mm_store_ps(placed[axis], _mm_add_ps(sum, _mm_set1_ps(m[12 + axis])));
    }
  }
#else
  for (int o = 0; o < 8; ++o) {
    out.x[o] = center[0] + kSign[0][o] * h;
    out.y[o] = center[1] + kSign[1][o] * h;
    out.z[o] = center[2] + kSign[2][o] * h;
  }
  if (!m) {
    std::memcpy(out.px, out.x, sizeof out.px);
    std::memcpy(out.py, out.y, sizeof out.py);
    std::memcpy(out.pz, out.z, sizeof out.pz);
    return;
  }
  for (int o = 0; o < 8; ++o) {
    out.px[o] = ((out.x[o] * m[0] + out.y[o] * m[4]) + out.z[o] * m[8]) + m[12];
    out.py[o] = ((out.x[o] * m[1] + out.y[o] * m[5]) + out.z[o] * m[9]) + m[13];
    out.pz[o] = ((out.x[o] * m[2] + out.y[o] * m[6]) + out.z[o] * m[10]) + m[14];
  }
#endif
}

// SpheresMeet of `receiver` against each set octant of `children`, receiver
// first: bit o set when octant o passes.
std::uint32_t TestChildCubes(const EngineNode& receiver, const ChildCubes& children,
                             float tolerance) {
  const float h = children.halfSize + receiver.halfSize;
  const float l = (tolerance * tolerance + h * h) * 3.0f;
  std::uint32_t pass = 0;
#if defined(KORVIZ_ENGINE_SSE2)
  const __m128 vl = _mm_set1_ps(l);
  const __m128 rx = _mm_set1_ps(receiver.placed[0]);
  const __m128 ry = _mm_set1_ps(receiver.placed[1]);
  const __m128 rz = _mm_set1_ps(receiver.placed[2]);
  for (int half = 0; half < 8; half += 4) {
    const __m128 dx = _mm_sub_ps(rx, _mm_load_ps(children.px + half));
    const __m128 dy = _mm_sub_ps(ry, _mm_load_ps(children.py + half));
    const __m128 dz = _mm_sub_ps(rz, _mm_load_ps(children.pz + half));
    const __m128 s =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
    pass |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpgt_ps(vl, s))) << half;
  }
#else
  for (int o = 0; o < 8; ++o) {
    const float dx = receiver.placed[0] - children.px[o];
    const float dy = receiver.placed[1] - children.py[o];
    const float dz = receiver.placed[2] - children.pz[o];
    const float s = (dx * dx + dy * dy) + dz * dz;
    pass |= static_cast<std::uint32_t>(l > s) << o;
  }
#endif
  return pass & children.mask;
}

// The pair tests the iterator makes for the octants in `octants`; test
// builds count them, so both paths can be compared test for test.
inline void CountPairTests([[maybe_unused]] std::uint32_t octants) {
#if defined(KORVIZ_COUNT_PAIR_TESTS)
  test_hooks::pairTests += static_cast<unsigned int>(std::popcount(octants));
#endif
}

// The child of octant `octant` of `children`' node.
void TakeChild(const ChildCubes& children, unsigned int octant, EngineNode& child) {
  child.center[0] = children.x[octant];
  child.center[1] = children.y[octant];
  child.center[2] = children.z[octant];
  child.placed[0] = children.px[octant];
  child.placed[1] = children.py[octant];
  child.placed[2] = children.pz[octant];
  child.halfSize = children.halfSize;
  child.depth = children.depth;
  child.index = children.first + kBitsInByte[children.mask & ((1u << octant) - 1u)];
  child.side = children.side;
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
  // The root pair: the iterator splits the first tree unless it is a leaf,
  // and then the second, trying the children against the other root.
  const bool leafA = IsLeaf(rootA);
  if (leafA && IsLeaf(rootB))
    return 1;
  // frames[0] only holds the first root's children; the splits start above.
  ChildCubes& rootSplit = frames[0].own;
  PairFrame& first = frames[1];
  if (!leafA) {
    FillChildCubes(rootA.center, rootA.halfSize, 0, 0, rootA.side, rootSplit);
    first.receiver = rootB;
    first.split = &rootSplit;
  } else {
    FillChildCubes(rootB.center, rootB.halfSize, 0, 0, rootB.side, first.own);
    first.receiver = rootA;
    first.split = &first.own;
  }
  if (first.split->mask == 0)
    return 0;
  first.receiverIsLeaf = IsLeaf(first.receiver);
  first.pending = TestChildCubes(first.receiver, *first.split, tolerance);
  first.untested = first.split->mask;
  first.ownFilled = false;
  std::size_t top = 2;
  while (top != 1) {
    PairFrame& frame = frames[top - 1];
    if (frame.pending == 0) {
      CountPairTests(frame.untested);
      --top;
      continue;
    }
    const unsigned int octant = static_cast<unsigned int>(std::countr_zero(frame.pending));
    frame.pending &= frame.pending - 1;
    const std::uint32_t upTo = (2u << octant) - 1u;
    CountPairTests(frame.untested & upTo);
    frame.untested &= ~upTo;
    // The pair (receiver, child) has passed. The child goes in as the
    // argument of the receiver's next step: the receiver is split next
    // unless it is a leaf, its children computed once, in this frame, for
    // every child that passes; otherwise the child is split.
    const ChildCubes& split = *frame.split;
    if (frame.receiverIsLeaf && split.leaves)
      return 1;
    PairFrame& next = frames[top];
    if (!frame.receiverIsLeaf) {
      if (!frame.ownFilled) {
        FillChildCubes(frame.receiver.center, frame.receiver.halfSize, frame.receiver.depth,
                       frame.receiver.index, frame.receiver.side, frame.own);
        frame.ownFilled = true;
      }
      if (frame.own.mask == 0)
        continue;
      TakeChild(split, octant, next.receiver);
      next.receiverIsLeaf = split.leaves;
      next.split = &frame.own;
    } else {
      const float center[3] = {split.x[octant], split.y[octant], split.z[octant]};
      FillChildCubes(center, split.halfSize, split.depth,
                     split.first + kBitsInByte[split.mask & ((1u << octant) - 1u)], split.side,
                     next.own);
      if (next.own.mask == 0)
        continue;
      next.receiver = frame.receiver;
      next.receiverIsLeaf = true;
      next.split = &next.own;
    }
    next.pending = TestChildCubes(next.receiver, *next.split, tolerance);
    next.untested = next.split->mask;
    next.ownFilled = false;
    ++top;
  }
  return 0;
}

namespace {

// What a walk's visit returns for a node: the mask of the children to visit
// next (0 for none), or kEndWalk to end the walk there. Masks are 8 bits.
constexpr unsigned int kEndWalk = 0x100;

// Visits the root and then, depth first in ascending octant order, the
// children of every node whose visit returned a nonzero mask. True when a
// visit ended the walk.
template <class Visit> bool WalkDepthFirst(const PlacedView& view, NodeFrame* frames, Visit visit) {
  const TreeView& tree = *view.tree;
  std::size_t top = 0;
  auto step = [&](const float* center, float halfSize, std::uint32_t depth,
                  std::uint32_t index) -> bool {
    const unsigned int mask = visit(center, halfSize, depth, index);
    if (mask == kEndWalk)
      return true;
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
  if (step(tree.center, tree.halfSize, 0, 0))
    return true;
  while (top != 0) {
    NodeFrame& frame = frames[top - 1];
    if (frame.remaining == 0) {
      --top;
      continue;
    }
    float center[3], halfSize;
    const std::uint32_t index = NextChild(frame, frame.center, frame.halfSize, center, halfSize);
    if (step(center, halfSize, frame.depth + 1, index))
      return true;
  }
  return false;
}

} // namespace

int BoxQuery(const PlacedView& view, const float* boxMin, const float* boxMax, float tolerance,
             NodeFrame* frames) {
  const TreeView& tree = *view.tree;
  const float sqrt3 = SquareRootOfThree();
  // The search ends with 1 at a passing leaf or a passing node with no
  // children; a passing node with children is split.
  return WalkDepthFirst(view, frames,
                        [&](const float* center, float halfSize, std::uint32_t depth,
                            std::uint32_t index) -> unsigned int {
                          float p[3];
                          PlaceCenter(view.matrix, center, p);
                          if (!BoxMeets(p, sqrt3 * halfSize, boxMin, boxMax, tolerance))
                            return 0;
                          if (depth == tree.nbLevels)
                            return kEndWalk;
                          const unsigned int mask = MaskOf(tree, depth, index);
                          return mask == 0 ? kEndWalk : mask;
                        })
             ? 1
             : 0;
}

int PlaneQuery(const PlacedView& view, const float* plane, float tolerance, NodeFrame* frames) {
  const TreeView& tree = *view.tree;
  // The search ends with 1 at a passing leaf. A passing node with children is
  // split; one without ends nothing.
  return WalkDepthFirst(view, frames,
                        [&](const float* center, float halfSize, std::uint32_t depth,
                            std::uint32_t index) -> unsigned int {
                          float p[3];
                          PlaceCenter(view.matrix, center, p);
                          if (!PlaneMeets(p, halfSize, plane, tolerance))
                            return 0;
                          if (depth == tree.nbLevels)
                            return kEndWalk;
                          return MaskOf(tree, depth, index);
                        })
             ? 1
             : 0;
}

void ExtentsQuery(const PlacedView& view, float& minX, float& minY, float& minZ, float& edge,
                  NodeFrame* frames) {
  const TreeView& tree = *view.tree;
  const float sqrt3 = SquareRootOfThree();
  // Leaves grow the cube, in depth-first ascending octant order; other nodes
  // are split.
  WalkDepthFirst(view, frames,
                 [&](const float* center, float halfSize, std::uint32_t depth,
                     std::uint32_t index) -> unsigned int {
                   if (depth == tree.nbLevels) {
                     float p[3];
                     PlaceCenter(view.matrix, center, p);
                     GrowExtents(p, sqrt3 * halfSize, minX, minY, minZ, edge);
                     return 0;
                   }
                   return MaskOf(tree, depth, index);
                 });
}

void MatrixFromPlacement(const float* placement, float* matrix) {
  for (int column = 0; column < 4; ++column) {
    std::memcpy(matrix + 4 * column, placement + 3 * column, 3 * sizeof(float));
    matrix[4 * column + 3] = column == 3 ? 1.0f : 0.0f;
  }
}

} // namespace korviz
