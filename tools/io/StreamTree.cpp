#include "StreamTree.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace korviz::io {

namespace {

float FloatAt(const unsigned char* p) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i)
    bits = bits << 8 | p[i];
  return std::bit_cast<float>(bits);
}

std::uint64_t CountAt(const unsigned char* p) {
  return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
         std::uint64_t{p[3]} << 24;
}

// Set bits of bytes [from, to).
std::uint64_t SetBits(const unsigned char* from, const unsigned char* to) {
  std::uint64_t bits = 0;
  for (; to - from >= 8; from += 8) {
    std::uint64_t word;
    std::memcpy(&word, from, 8);
    bits += static_cast<std::uint64_t>(std::popcount(word));
  }
  for (; from < to; ++from)
    bits += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned int>(*from)));
  return bits;
}

// Octant o's offsets along x, y and z (GetChildPosition's numbering: x is +
// when bits 0 and 1 differ, y when bit 1 is set, z when bit 2 is).
constexpr unsigned int OffsetX(int o) {
  return ((o ^ (o >> 1)) & 1);
}
constexpr unsigned int OffsetY(int o) {
  return (o >> 1) & 1;
}
constexpr unsigned int OffsetZ(int o) {
  return (o >> 2) & 1;
}

} // namespace

StreamTree::StreamTree(const unsigned char* stream, std::size_t) {
  for (int i = 0; i < 3; ++i)
    center_[i] = FloatAt(stream + 7 + 4 * i);
  halfSize_ = FloatAt(stream + 19);
  const unsigned int nbLevels = stream[23];
  const unsigned char* p = stream + 24;
  for (unsigned int d = 0; d < nbLevels; ++d) {
    const std::uint64_t count = CountAt(p);
    levels_.push_back({p + 4, count, {}});
    p += 4 + count;
  }
}

std::uint64_t StreamTree::LeafCount() const {
  if (levels_.empty())
    return 1;
  const Level& last = levels_.back();
  return SetBits(last.masks, last.masks + last.count);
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
    level.ranks.assign(static_cast<std::size_t>(level.count / 8 + 1), 0);
    std::uint64_t bits = 0;
    for (std::uint64_t group = 0; group * 8 < level.count; ++group) {
      level.ranks[static_cast<std::size_t>(group)] = static_cast<std::uint32_t>(bits);
      const std::uint64_t end = std::min(level.count, group * 8 + 8);
      bits += SetBits(level.masks + group * 8, level.masks + end);
    }
  }
}

std::uint64_t StreamTree::FirstChild(unsigned int level, std::uint64_t mask) const {
  const Level& l = levels_[level];
  const std::uint64_t group = mask / 8;
  return l.ranks[static_cast<std::size_t>(group)] + SetBits(l.masks + group * 8, l.masks + mask);
}

void StreamTree::Plane(std::uint32_t z, std::uint64_t* bits, std::size_t stride,
                       unsigned char* rows) const {
  if (levels_.empty()) {
    if (z == 0) {
      bits[0] |= 1u;
      if (rows)
        rows[0] = 1;
    }
    return;
  }
  PlaneBelow(0, 0, 0, 0, z, bits, stride, rows);
}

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
