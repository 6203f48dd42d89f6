// A voxel tree stream read in place, walked without the library's iterators:
// every leaf cell depth first (the library's order), one plane of leaf cells
// at a time, or the extents. Memory: the borrowed stream, plus for the plane
// walks a rank table of one 32-bit count per 8 mask bytes.
//
// Cubes come from the library's GetChildPosition, so every center and half
// size is the one the library's queries use, bit for bit.
//
// Threading: a StreamTree does not change after construction (BuildRanks
// aside, which must come first); const members may run on several threads.
#ifndef KORVIZ_IO_STREAM_TREE_H
#define KORVIZ_IO_STREAM_TREE_H

#include <KORVizOctreeIterator.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korviz::io {

class StreamTree {
public:
  // `stream`: a stream that KORVizValidateStream accepted, of `length` bytes;
  // borrowed, it must outlive the tree unchanged.
  StreamTree(const unsigned char* stream, std::size_t length);

  unsigned int Levels() const { return static_cast<unsigned int>(levels_.size()); }
  const float* Center() const { return center_; }
  float HalfSize() const { return halfSize_; }
  const unsigned char* Masks(unsigned int level) const { return levels_[level].masks; }
  std::uint64_t MaskCount(unsigned int level) const { return levels_[level].count; }
  // The set bits of the last level; 1 with no levels (the root cube).
  std::uint64_t LeafCount() const;
  // Half size of a leaf cell, halved once per level as GetChildPosition does.
  float LeafHalfSize() const;

  // Calls visit(const float center[3], float halfSize) for every leaf cell,
  // depth first in ascending octant order. Memory: one frame per level.
  template <class Visit> void ForEachLeaf(Visit&& visit) const;

  // Keeps the first `levels` levels only (no-op when there are fewer): the
  // leaf cells become the occupied cells of the last level kept, each of
  // which holds some finer occupied cell, so the coarser tree covers the
  // finer one. Call before BuildRanks.
  void KeepLevels(unsigned int levels) {
    if (levels < levels_.size())
      levels_.resize(levels);
  }

  // Planes of leaf cells need integer coordinates: at most this many levels.
  static constexpr unsigned int kMaxPlaneLevels = 13;
  // Prepares Plane; call once, before any Plane call.
  void BuildRanks();
  // Sets in `bits` (2^L rows of `stride` 64-bit words, already zeroed) bit x
  // of row y for every leaf cell (x, y, z) of plane z, and rows[y] to 1 (when
  // rows is not null). Coordinates count leaf cells from the root cube's low
  // corner: x's bit d (from the top) set means the + side of the x axis at
  // level d.
  void Plane(std::uint32_t z, std::uint64_t* bits, std::size_t stride,
             unsigned char* rows = nullptr) const;

  // Center coordinate on `axis` of the leaf cells whose coordinate there is
  // `i`, by the additions GetChildPosition makes for them.
  float LeafCenter(int axis, std::uint64_t i) const;

private:
  struct Level {
    const unsigned char* masks;
    std::uint64_t count;
    std::vector<std::uint32_t> ranks; // set bits before each 8-byte group
  };
  std::uint64_t FirstChild(unsigned int level, std::uint64_t mask) const;
  void PlaneBelow(unsigned int level, std::uint64_t mask, std::uint32_t x, std::uint32_t y,
                  std::uint32_t z, std::uint64_t* bits, std::size_t stride,
                  unsigned char* rows) const;

  float center_[3];
  float halfSize_;
  std::vector<Level> levels_;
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
Extents ComputeExtents(const StreamTree& tree);

template <class Visit> void StreamTree::ForEachLeaf(Visit&& visit) const {
  if (levels_.empty()) {
    visit(static_cast<const float*>(center_), halfSize_);
    return;
  }
  struct Frame {
    float center[3];
    float halfSize;
    unsigned int mask;
    int octant;
  };
  const std::size_t depth = levels_.size();
  std::vector<Frame> frames(depth);
  // A depth-first walk in octant order meets the masks of every level in
  // their stored order: one cursor per level is all it needs.
  std::vector<std::uint64_t> next(depth, 0);
  frames[0] = {{center_[0], center_[1], center_[2]}, halfSize_, levels_[0].masks[0], 0};
  next[0] = 1;
  std::size_t d = 0;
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
    float center[3], halfSize;
    GetChildPosition(f.center, f.halfSize, f.octant++, center, halfSize);
    if (d + 1 == depth) {
      visit(static_cast<const float*>(center), halfSize);
      continue;
    }
    Frame& child = frames[++d];
    child = {{center[0], center[1], center[2]}, halfSize, levels_[d].masks[next[d]++], 0};
  }
}

} // namespace korviz::io

#endif
