#include "TreeWalk.h"

#include "BitCount.h"

#include <bit>
#include <cmath>
#include <limits>

namespace korviz::io {

std::uint64_t TreeWalk::SetBits(unsigned int level) const {
  std::uint64_t bits = 0;
  const unsigned int count = tree_.GetLevelSize(level);
  for (unsigned int i = 0; i < count; ++i)
    bits += korviz::kBitsInByte[tree_.GetMask(level, i)];
  return bits;
}

std::uint64_t TreeWalk::LeafCount() const {
  // LeafCells' rule (the root cube when there are no levels), through the
  // prepared tree's masks.
  return Levels() == 0 ? 1 : SetBits(Levels() - 1);
}

float TreeWalk::LeafHalfSize() const {
  float h = HalfSize();
  for (unsigned int d = 0; d < Levels(); ++d)
    h = h * 0.5f;
  return h;
}

void TreeWalk::Plane(std::uint32_t z, std::uint64_t* bits, std::size_t stride,
                     unsigned char* rows) const {
  if (Levels() == 0) {
    if (z == 0) {
      bits[0] |= 1u;
      if (rows)
        rows[0] = 1;
    }
    return;
  }
  PlaneBelow(0, 0, 0, 0, z, bits, stride, rows);
}

void TreeWalk::PlaneBelow(unsigned int level, unsigned int mask, std::uint32_t x, std::uint32_t y,
                          std::uint32_t z, std::uint64_t* bits, std::size_t stride,
                          unsigned char* rows) const {
  const unsigned int last = Levels() - 1;
  const unsigned int m = tree_.GetMask(level, mask);
  // The half of this node that plane z lies in.
  const unsigned int side = (z >> (last - level)) & 1u;
  unsigned int child = level < last ? tree_.GetFirstChild(level, mask) : 0;
  for (unsigned int o = 0; o < 8; ++o) {
    if (!((m >> o) & 1u))
      continue;
    const unsigned int index = child++;
    // Octant o's offsets as GetChildPosition numbers them (TreeWalk.h).
    if (((o >> 2) & 1u) != side)
      continue;
    const std::uint32_t cx = x << 1 | ((o ^ (o >> 1)) & 1u), cy = y << 1 | ((o >> 1) & 1u);
    if (level == last) {
      bits[static_cast<std::size_t>(cy) * stride + cx / 64] |= std::uint64_t{1} << (cx % 64);
      if (rows)
        rows[cy] = 1;
    } else {
      PlaneBelow(level + 1, index, cx, cy, z, bits, stride, rows);
    }
  }
}

float TreeWalk::LeafCenter(int axis, std::uint64_t i) const {
  float c = Center()[axis], h = HalfSize();
  const unsigned int depth = Levels();
  for (unsigned int d = 0; d < depth; ++d) {
    h = h * 0.5f;
    c = ((i >> (depth - 1 - d)) & 1u) ? c + h : c - h;
  }
  return c;
}

Extents ComputeExtents(const TreeWalk& tree) {
  Extents e;
  const float inf = std::numeric_limits<float>::infinity();
  for (int a = 0; a < 3; ++a) {
    e.corner[a] = inf;
    e.low[a] = inf;
    e.high[a] = -inf;
  }
  // The library's single-precision square root of 3.
  const float root3 = std::sqrt(3.0f);
  tree.ForEachLeaf([&](const float* c, float h) {
    e.any = true;
    const float r = root3 * h;
    // In the library's order: the minima first, then the edge from the corner
    // as it now stands, axis after axis.
    for (int a = 0; a < 3; ++a)
      if (e.corner[a] > c[a] - r)
        e.corner[a] = c[a] - r;
    for (int a = 0; a < 3; ++a)
      if (c[a] + r > e.corner[a] + e.edge)
        e.edge = (c[a] + r) - e.corner[a];
    for (int a = 0; a < 3; ++a) {
      e.low[a] = std::min(e.low[a], c[a] - h);
      e.high[a] = std::max(e.high[a], c[a] + h);
    }
  });
  return e;
}

} // namespace korviz::io
