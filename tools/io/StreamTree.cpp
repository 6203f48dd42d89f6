/*
 * Parses a voxel tree stream into one record per level, each pointing at that level's mask bytes
 * inside the caller's buffer, so nothing is copied. A mask byte has a bit per octant, and the set
 * bits of one level, taken in order, number the masks of the next. Plane queries descend from the
 * root by that numbering, which needs the rank tables built first. Leaf centers and extents need
 * no ranks.
 */
#include "StreamTree.h"

#include "StreamLayout.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace korviz::io {

namespace {

// Octant o's offsets along x, y and z (GetChildPosition's numbering: x is +
// when bits 0 and 1 differ, y when bit 1 is set, z when bit 2 is).
constexpr unsigned int OffsetX(int o) {
  // For octants 0 to 3 this gives 0, 1, 1, 0 while y gives 0, 0, 1, 1; octants 4 to 7 repeat both.
  return ((o ^ (o >> 1)) & 1);
}
constexpr unsigned int OffsetY(int o) {
  return (o >> 1) & 1;
}
constexpr unsigned int OffsetZ(int o) {
  return (o >> 2) & 1;
}

} // namespace

// The length is ignored: the stream's own counts steer the parse, so only a validated stream may
// come here.
StreamTree::StreamTree(const unsigned char* stream, std::size_t) {
  for (int i = 0; i < 3; ++i)
    center_[i] = ReadFloatLE(stream + kStreamCenterOffset + 4 * i);
  halfSize_ = ReadFloatLE(stream + kStreamHalfSizeOffset);
  const unsigned int nbLevels = stream[kStreamLevelCountOffset];
  const unsigned char* p = stream + kStreamHeaderSize;
  for (unsigned int d = 0; d < nbLevels; ++d) {
    const std::uint64_t count = ReadUint32LE(p);
    levels_.push_back({p + 4, count, {}});
    // A level is a 32-bit count and then that many mask bytes: 9 masks advance by 13 bytes.
    p += 4 + count;
  }
}

std::uint64_t StreamTree::LeafCount() const {
  const Level* last = levels_.empty() ? nullptr : &levels_.back();
  return LeafCells(static_cast<unsigned int>(levels_.size()), last ? last->masks : nullptr,
                   last ? last->count : 0);
}

float StreamTree::LeafHalfSize() const {
  float h = halfSize_;
  for (std::size_t d = 0; d < levels_.size(); ++d)
    h = h * 0.5f;
  return h;
}

void StreamTree::BuildRanks() {
  // The last level's bits are leaves: nothing below them to find.
  for (std::size_t d = 0; d + 1 < levels_.size(); ++d) {
    Level& level = levels_[d];
    // 20 masks give three entries: 0, the bits in masks 0 to 7, and the bits in masks 0 to 15.
    level.ranks.assign(static_cast<std::size_t>(level.count / 8 + 1), 0);
    std::uint64_t bits = 0;
    for (std::uint64_t group = 0; group * 8 < level.count; ++group) {
      level.ranks[static_cast<std::size_t>(group)] = static_cast<std::uint32_t>(bits);
      const std::uint64_t end = std::min(level.count, group * 8 + 8);
      bits += CountBitsInBytes(level.masks + group * 8, end - group * 8);
    }
  }
}

// Counts the set bits before `mask`: for mask 10, ranks[1] plus the bits of masks 8 and 9. Not for
// the last level, whose ranks stay empty.
std::uint64_t StreamTree::FirstChild(unsigned int level, std::uint64_t mask) const {
  const Level& l = levels_[level];
  const std::uint64_t group = mask / 8;
  return l.ranks[static_cast<std::size_t>(group)] +
         CountBitsInBytes(l.masks + group * 8, mask - group * 8);
}

void StreamTree::Plane(std::uint32_t z, std::uint64_t* bits, std::size_t stride,
                       unsigned char* rows) const {
  if (levels_.empty()) {
    // With no levels the root cube is the only cell, so only plane 0 has a bit to set.
    if (z == 0) {
      bits[0] |= 1u;
      if (rows)
        rows[0] = 1;
    }
    return;
  }
  PlaneBelow(0, 0, 0, 0, z, bits, stride, rows);
}

// Each level consumes one bit of z, top bit first: with three levels, z = 5 takes the high, low,
// then high half.
void StreamTree::PlaneBelow(unsigned int level, std::uint64_t mask, std::uint32_t x,
                            std::uint32_t y, std::uint32_t z, std::uint64_t* bits,
                            std::size_t stride, unsigned char* rows) const {
  const unsigned int last = Levels() - 1;
  const unsigned int m = levels_[level].masks[mask];
  // The half of this node that plane z lies in.
  const unsigned int side = (z >> (last - level)) & 1u;
  const std::uint64_t first = level < last ? FirstChild(level, mask) : 0;
  std::uint64_t child = first;
  for (int o = 0; o < 8; ++o) {
    if (!((m >> o) & 1u))
      continue;
    // Advance before the side test: an octant off the plane still owns a mask in the next level,
    // and skipping it would shift its later siblings.
    const std::uint64_t index = child++;
    if (OffsetZ(o) != side)
      continue;
    const std::uint32_t cx = x << 1 | OffsetX(o), cy = y << 1 | OffsetY(o);
    if (level == last) {
      bits[static_cast<std::size_t>(cy) * stride + cx / 64] |= std::uint64_t{1} << (cx % 64);
      if (rows)
        rows[cy] = 1;
    } else {
      PlaneBelow(level + 1, index, cx, cy, z, bits, stride, rows);
    }
  }
}

float StreamTree::LeafCenter(int axis, std::uint64_t i) const {
  float c = center_[axis], h = halfSize_;
  const unsigned int depth = Levels();
  for (unsigned int d = 0; d < depth; ++d) {
    h = h * 0.5f;
    // With center 0, half size 1 and two levels, i = 2 goes to 0.5, then back to 0.25.
    c = ((i >> (depth - 1 - d)) & 1u) ? c + h : c - h;
  }
  return c;
}

Extents ComputeExtents(const StreamTree& tree) {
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
    // The corner and edge enclose spheres, the box cubes: one leaf at 0 with half size 1 gives
    // corner -1.732 and edge 3.464, but a box from -1 to 1.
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
