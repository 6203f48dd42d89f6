// Walks of a prepared voxel tree for the tools and the Python module, on the
// tree's accessors (GetMask, GetFirstChild) and never the library's
// iterators: every leaf cell depth first (the library's order), one plane of
// leaf cells at a time, or the extents.
//
// Cells. A tree of depth D splits its root cube into 2^D cells per axis,
// counted from the root's low corner. A leaf's indices come from its path of
// octants (each level appends one bit per axis, the top level most
// significant), never from its float center: far from the origin a center no
// longer tells neighbouring cells apart. Cubes come from the library's
// GetChildPosition, level after level from the root, so every center and half
// size is the one the library's queries use, bit for bit.
//
// Memory: one frame per level, whatever the number of nodes; the planes use
// the prepared tree's own directory.
//
// Ownership and threading: a TreeWalk borrows its prepared tree, which must
// outlive it; both are immutable, so any number of walks may run at once.
#ifndef KORVIZ_IO_TREE_WALK_H
#define KORVIZ_IO_TREE_WALK_H

#include <KORVizOctreeIterator.h>
#include <KORVizPreparedTree.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korviz::io {

// A leaf cell as the walk meets it.
struct LeafCell {
  // Cells from the root cube's low corner along x, y and z: the low 32 bits
  // of the octant path, exact up to kMaxIndexLevels levels.
  std::uint32_t index[3];
  float center[3];
  float halfSize;
};

class TreeWalk {
public:
  explicit TreeWalk(const KORVizPreparedTree& tree) : tree_(tree) {}

  const KORVizPreparedTree& Tree() const { return tree_; }
  unsigned int Levels() const { return tree_.GetNbLevels(); }
  const float* Center() const { return tree_.GetCenter(); }
  float HalfSize() const { return tree_.GetHalfSize(); }
  std::uint64_t MaskCount(unsigned int level) const { return tree_.GetLevelSize(level); }
  // Set bits over the masks of `level`.
  std::uint64_t SetBits(unsigned int level) const;
  // The set bits of the last level; 1 with no levels (the root cube).
  std::uint64_t LeafCount() const;
  // Half size of a leaf cell, halved once per level as GetChildPosition does.
  float LeafHalfSize() const;

  // Indices of cells are exact up to this many levels.
  static constexpr unsigned int kMaxIndexLevels = 32;
  // Calls visit(const LeafCell&) for every leaf cell, depth first in
  // ascending octant order (the order of the last level's bits).
  template <class Visit> void ForEachCell(Visit&& visit) const;
  // The same as visit(const float center[3], float halfSize).
  template <class Visit> void ForEachLeaf(Visit&& visit) const {
    ForEachCell([&](const LeafCell& cell) {
      visit(static_cast<const float*>(cell.center), cell.halfSize);
    });
  }

  // Planes of leaf cells are bit arrays of 2^L by 2^L: at most this many levels.
  static constexpr unsigned int kMaxPlaneLevels = 13;
  // Sets in `bits` (2^L rows of `stride` 64-bit words, already zeroed) bit x
  // of row y for every leaf cell (x, y, z) of plane z, and rows[y] to 1 (when
  // rows is not null). Coordinates are the cells' indices.
  void Plane(std::uint32_t z, std::uint64_t* bits, std::size_t stride,
             unsigned char* rows = nullptr) const;

  // Center coordinate on `axis` of the leaf cells whose index there is `i`,
  // by the additions GetChildPosition makes for them.
  float LeafCenter(int axis, std::uint64_t i) const;

private:
  void PlaneBelow(unsigned int level, unsigned int mask, std::uint32_t x, std::uint32_t y,
                  std::uint32_t z, std::uint64_t* bits, std::size_t stride,
                  unsigned char* rows) const;

  const KORVizPreparedTree& tree_;
};

// What a walk over the leaf cells finds about their extent.
struct Extents {
  bool any = false;
  // The library's ComputeExtents from minima of +infinity and an edge of 0,
  // over the cells' bounding spheres, in its order.
  float corner[3];
  float edge = 0.0f;
  // The tight axis-aligned box of the cells' cubes.
  float low[3], high[3];
};
Extents ComputeExtents(const TreeWalk& tree);

template <class Visit> void TreeWalk::ForEachCell(Visit&& visit) const {
  const float* root = tree_.GetCenter();
  const unsigned int depth = Levels();
  if (depth == 0) {
    visit(LeafCell{{0, 0, 0}, {root[0], root[1], root[2]}, tree_.GetHalfSize()});
    return;
  }
  struct Frame {
    float center[3];
    float halfSize;
    std::uint32_t index[3];
    unsigned int mask;
    int octant;
  };
  std::vector<Frame> frames(depth);
  // A depth-first walk in octant order meets the masks of every level in
  // their stored order: one cursor per level is all it needs.
  std::vector<unsigned int> next(depth, 0);
  frames[0] = {{root[0], root[1], root[2]}, tree_.GetHalfSize(), {0, 0, 0}, tree_.GetMask(0, 0), 0};
  next[0] = 1;
  unsigned int d = 0;
  for (;;) {
    Frame& f = frames[d];
    while (f.octant < 8 && !((f.mask >> f.octant) & 1u))
      ++f.octant;
    if (f.octant == 8) {
      if (d == 0)
        return;
      --d;
      continue;
    }
    // GetChildPosition's numbering: x is + when bits 0 and 1 differ, y when
    // bit 1 is set, z when bit 2 is.
    const unsigned int o = static_cast<unsigned int>(f.octant);
    LeafCell cell{{f.index[0] << 1 | ((o ^ (o >> 1)) & 1u), f.index[1] << 1 | ((o >> 1) & 1u),
                   f.index[2] << 1 | ((o >> 2) & 1u)},
                  {},
                  0.0f};
    GetChildPosition(f.center, f.halfSize, f.octant++, cell.center, cell.halfSize);
    if (d + 1 == depth) {
      visit(static_cast<const LeafCell&>(cell));
      continue;
    }
    ++d;
    frames[d] = {{cell.center[0], cell.center[1], cell.center[2]},
                 cell.halfSize,
                 {cell.index[0], cell.index[1], cell.index[2]},
                 tree_.GetMask(d, next[d]++),
                 0};
  }
}

} // namespace korviz::io

#endif
