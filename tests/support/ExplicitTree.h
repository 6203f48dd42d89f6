// A plain model of a voxel tree to check the iterator and its queries
// against: the masks decoded once into explicit nodes that hold their
// children, and each query a direct recursion over them. No cursors, no lazy
// expansion, no shared code with the library.
#ifndef KORVIZ_TEST_EXPLICIT_TREE_H
#define KORVIZ_TEST_EXPLICIT_TREE_H

#include "OctreeTestSupport.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korviz::test::model {

struct Node {
  float center[3];
  float halfSize;
  bool leaf; // at the declared depth
  std::vector<Node> children;
};

// Octant i moves the center by -h or +h on each axis.
inline const int kSigns[8][3] = {{-1, -1, -1}, {+1, -1, -1}, {+1, +1, -1}, {-1, +1, -1},
                                 {-1, -1, +1}, {+1, -1, +1}, {+1, +1, +1}, {-1, +1, +1}};

// Breadth first: the k-th node reached at depth d owns mask k of level d. A
// mask that a level does not hold, or a level that is not there, is 0.
inline Node Decode(const RootCube& root, unsigned int declared, const MaskLevels& levels) {
  Node top{{root.x, root.y, root.z}, root.halfSize, declared == 0, {}};
  std::vector<Node*> frontier = {&top};
  for (unsigned int d = 0; d < declared && !frontier.empty(); ++d) {
    std::vector<Node*> next;
    for (std::size_t k = 0; k < frontier.size(); ++k) {
      Node& node = *frontier[k];
      const unsigned int mask = d < levels.size() && k < levels[d].size() ? levels[d][k] : 0u;
      const float h = node.halfSize * 0.5f;
      for (int octant = 0; octant < 8; ++octant) {
        if (!(mask & (1u << octant)))
          continue;
        Node child{{}, h, d + 1 == declared, {}};
        for (int axis = 0; axis < 3; ++axis)
          child.center[axis] =
              kSigns[octant][axis] > 0 ? node.center[axis] + h : node.center[axis] - h;
        node.children.push_back(child);
      }
      for (Node& child : node.children)
        next.push_back(&child);
    }
    frontier = next;
  }
  return top;
}

// The root cube, level count and levels of a voxel tree stream.
inline Node DecodeStream(const std::vector<unsigned char>& s) {
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(s[at]) | std::uint32_t(s[at + 1]) << 8 | std::uint32_t(s[at + 2]) << 16 |
           std::uint32_t(s[at + 3]) << 24;
  };
  auto f32 = [&](std::size_t at) {
    const std::uint32_t bits = u32(at);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
  };
  const RootCube root{f32(7), f32(11), f32(15), f32(19)};
  const unsigned int count = s[23];
  MaskLevels levels;
  std::size_t at = 24;
  for (unsigned int i = 0; i < count; ++i) {
    const std::uint32_t n = u32(at);
    levels.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(at + 4),
                        s.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
    at += 4 + n;
  }
  return Decode(root, count, levels);
}

// A node under a placement matrix (null for none).
struct Placed {
  const Node* node;
  const float* m;
};

inline void Place(const Placed& p, float* out) {
  const float* c = p.node->center;
  const float* m = p.m;
  if (!m) {
    out[0] = c[0], out[1] = c[1], out[2] = c[2];
    return;
  }
  for (int i = 0; i < 3; ++i) {
    float sum = c[0] * m[i];
    sum = sum + c[1] * m[4 + i];
    sum = sum + c[2] * m[8 + i];
    out[i] = sum + m[12 + i];
  }
}

inline float Sqrt3() {
  return std::sqrt(3.0f);
}

inline bool Spheres(const Placed& a, const Placed& b, float t) {
  float pa[3], pb[3];
  Place(a, pa);
  Place(b, pb);
  const float hsum = b.node->halfSize + a.node->halfSize;
  float s = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float d = pa[i] - pb[i];
    s = i == 0 ? d * d : s + d * d;
  }
  const float l = (t * t + hsum * hsum) * 3.0f;
  return l > s;
}

// Split the receiver while it has levels, passing its children as the
// argument; so the two trees are split in turn.
inline bool Tree(const Placed& a, const Placed& b, float t) {
  if (!Spheres(a, b, t))
    return false;
  if (a.node->leaf && b.node->leaf)
    return true;
  if (a.node->leaf) {
    for (const Node& c : b.node->children)
      if (Tree(a, {&c, b.m}, t))
        return true;
    return false;
  }
  for (const Node& c : a.node->children)
    if (Tree(b, {&c, a.m}, t))
      return true;
  return false;
}

inline bool Box(const Placed& a, const float* lo, const float* hi, float t) {
  float p[3];
  Place(a, p);
  const float r = Sqrt3() * a.node->halfSize;
  for (int i = 0; i < 3; ++i) {
    const float top = (p[i] + r) + t;
    const float bottom = (p[i] - r) - t;
    if (lo[i] >= top || bottom >= hi[i])
      return false;
  }
  if (a.node->leaf || a.node->children.empty())
    return true;
  for (const Node& c : a.node->children)
    if (Box({&c, a.m}, lo, hi, t))
      return true;
  return false;
}

inline bool PlaneTest(const Placed& a, const float* q, float t) {
  float p[3];
  Place(a, p);
  const float n = (q[0] * q[0] + q[1] * q[1]) + q[2] * q[2];
  const float s = ((q[0] * p[0] + q[1] * p[1]) + q[2] * p[2]) + q[3];
  const float h = a.node->halfSize;
  return (h * h) * 3.0f + t * t > (s * s) / n;
}

inline bool Plane(const Placed& a, const float* q, float t) {
  if (!PlaneTest(a, q, t))
    return false;
  if (a.node->leaf)
    return true;
  for (const Node& c : a.node->children)
    if (Plane({&c, a.m}, q, t))
      return true;
  return false;
}

inline void Extents(const Placed& a, float* e /* minX, minY, minZ, edge */) {
  if (!a.node->leaf) {
    for (const Node& c : a.node->children)
      Extents({&c, a.m}, e);
    return;
  }
  float p[3];
  Place(a, p);
  const float r = Sqrt3() * a.node->halfSize;
  for (int i = 0; i < 3; ++i)
    if (e[i] > p[i] - r)
      e[i] = p[i] - r;
  for (int i = 0; i < 3; ++i)
    if (p[i] + r > e[i] + e[3])
      e[3] = (p[i] + r) - e[i];
}

inline std::size_t CountLeaves(const Node& n) {
  if (n.leaf)
    return 1;
  std::size_t total = 0;
  for (const Node& c : n.children)
    total += CountLeaves(c);
  return total;
}

} // namespace korviz::test::model

#endif
