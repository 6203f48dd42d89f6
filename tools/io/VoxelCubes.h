// The cubes the voxeliser tests primitives against (internal to tools/io):
// a node of the walk with its float center (the library's GetChildPosition
// recursion) and its ideal center, and the boxes that join the two, widened
// against rounding. Why the widening suffices: the note at the top of
// Voxelize.cpp.
#ifndef KORVIZ_IO_VOXEL_CUBES_H
#define KORVIZ_IO_VOXEL_CUBES_H

#include "Voxelize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace korviz::io::voxel {

// Widening of every tested box, relative to the coordinates' magnitude.
inline constexpr double kWiden = 0x1p-42;

inline void CheckDepth(unsigned int depth) {
  if (depth > kMaxVoxelDepth)
    throw std::invalid_argument("depth " + std::to_string(depth) + " exceeds " +
                                std::to_string(kMaxVoxelDepth));
}

// Spacing of floats at magnitude `m` (the unit in the last place).
inline double FloatSpacing(double m) {
  if (!(m > 0.0))
    return std::numeric_limits<float>::denorm_min();
  int exponent = 0;
  std::frexp(m, &exponent); // m in [2^(exponent-1), 2^exponent)
  return std::max(std::ldexp(1.0, exponent - 1 - 23),
                  static_cast<double>(std::numeric_limits<float>::denorm_min()));
}

struct Box {
  double low[3], high[3];
};

// A node of the walk: its float center as GetChildPosition computes it, the
// ideal center, and its half size (exact in both).
struct Node {
  float center[3];
  double ideal[3];
  float halfSize;
  std::uint32_t index[3] = {0, 0, 0}; // along each axis, at its level
};

inline Node ChildOf(const Node& parent, unsigned int octant) {
  Node child;
  child.halfSize = parent.halfSize * 0.5f;
  const bool plus[3] = {((octant ^ (octant >> 1)) & 1u) != 0, (octant & 2u) != 0,
                        (octant & 4u) != 0};
  for (int i = 0; i < 3; ++i) {
    child.center[i] =
        plus[i] ? parent.center[i] + child.halfSize : parent.center[i] - child.halfSize;
    child.ideal[i] = plus[i] ? parent.ideal[i] + child.halfSize : parent.ideal[i] - child.halfSize;
    child.index[i] = 2 * parent.index[i] + (plus[i] ? 1u : 0u);
  }
  return child;
}

// The float center along `axis` of leaf cell k of the grid, by the
// recursion ChildOf runs.
inline float LeafFloatCenter(const Grid& grid, int axis, std::uint32_t k) {
  float c = grid.center[axis], h = grid.halfSize;
  for (unsigned int level = 1; level <= grid.depth; ++level) {
    h = h * 0.5f;
    c = (k >> (grid.depth - level) & 1u) ? c + h : c - h;
  }
  return c;
}

// The float and ideal cubes of `node` joined, widened by `drift` and (with
// `margin`) by the rounding margin.
inline Box BoxOf(const Node& node, double drift, bool margin) {
  Box box;
  const double h = static_cast<double>(node.halfSize) + drift;
  for (int i = 0; i < 3; ++i) {
    const double c = node.center[i];
    box.low[i] = std::min(c, node.ideal[i]) - h;
    box.high[i] = std::max(c, node.ideal[i]) + h;
    if (margin) {
      const double m = kWiden * (std::abs(c) + h);
      box.low[i] -= m;
      box.high[i] += m;
    }
  }
  return box;
}

// The ideal cube alone, for volumes given on the grid they came from.
inline Box IdealBox(const Node& node) {
  Box box;
  for (int i = 0; i < 3; ++i) {
    box.low[i] = node.ideal[i] - node.halfSize;
    box.high[i] = node.ideal[i] + node.halfSize;
  }
  return box;
}

template <class T> bool BoxesOverlapClosed(const T* lowA, const T* highA, const Box& b) {
  for (int i = 0; i < 3; ++i)
    if (highA[i] < b.low[i] || b.high[i] < lowA[i])
      return false;
  return true;
}

} // namespace korviz::io::voxel

#endif
