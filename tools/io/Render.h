// Pictures of placed voxel trees: an orthographic view along an axis or from
// a corner, the nearest leaf cell at each pixel, shaded by its face's
// direction to the light and by its depth (nearer is brighter), on a white
// ground; each tree in its own color (the viewer's), the cells listed as
// contacts in the contact color.
//
// The ray caster: each pixel's ray goes through each tree's root cube, moved
// into the tree's frame (the placement is rigid), and descends the
// breadth-first stream with a stack of nodes, the children of a node in the
// order the ray meets them, so that empty space and cells behind the first
// one cost nothing; the first leaf cell met is the tree's hit, the nearest hit
// over the trees the pixel's. Trees under a placement that scales or shears,
// which pulls their cells apart, are rasterised instead: every cell's front
// faces into the same depth buffer. Cells smaller than a pixel show where
// they cover a pixel's center.
//
// The framing (the placed cubes of every tree with a margin) is the extremes
// a walk over every cell finds, from a branch and bound over the hierarchy
// that drops only nodes whose cells cannot reach past them (Render.cpp).
//
// Memory: per pixel a depth, a shade and an owner; per thread a stack of at
// most eight nodes a level.
//
// Threading: one call per picture, which runs its rows on `threads` threads;
// calls may run at once.
#ifndef KORVIZ_IO_RENDER_H
#define KORVIZ_IO_RENDER_H

#include "StreamFiles.h"
#include "TreeWalk.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korviz::io {

enum class View { X, Y, Z, Iso };

// "x", "y", "z" or "iso".
std::optional<View> ViewOf(const std::string& name);

// Picture::owner of a pixel showing a contact cell; a tree t shows as t + 1,
// the ground as 0.
constexpr unsigned char kContactOwner = 255;
// Trees a picture tells apart.
constexpr std::size_t kMaxPictureTrees = 254;

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;   // rows from the top, 3 bytes a pixel
  std::vector<unsigned char> owner; // rows from the top, one byte a pixel
  std::uint64_t pixelsDrawn = 0;    // pixels showing a cell
  std::uint64_t contactPixels = 0;  // of which in the contact color
  std::uint64_t facesDrawn = 0;     // RasterCells: faces that reached at least one pixel
};

// One tree of a picture, borrowed: the tree must outlive the call.
struct PictureTree {
  const KORVizPreparedTree* tree = nullptr;
  const float* placement = nullptr; // 12 floats or null
  // Leaf cells drawn in the contact color, as parentIndex * 8 + octant of
  // their KORVizCell, sorted.
  std::vector<std::uint64_t> contacts;
};

struct PictureOptions {
  View view = View::Iso;
  int size = 512;           // width and height in pixels (16 to 8192)
  unsigned int threads = 0; // 0: one per core, at most 16
};

Picture RenderPicture(const std::vector<PictureTree>& trees, const PictureOptions& options);

// One tree alone.
Picture RenderCells(const TreeWalk& tree, const float* placement, View view, int size);

// The rasteriser the ray caster replaced, kept as its reference: the
// boundary faces (Boundary.h), or under a placement that scales or shears or
// for trees deeper than the plane sweep allows every cell's front faces,
// into a depth buffer, framed by a walk over every cell; faces smaller than
// a pixel show at the pixel holding their middle.
Picture RasterCells(const TreeWalk& tree, const float* placement, View view, int size);

// What MarkContacts found between the first tree and each other one.
struct PictureContacts {
  std::vector<std::size_t> pairs; // per other tree: pairs of cells listed
  std::vector<bool> complete;     // false: more pairs than maxContacts
};

// Fills each tree's contacts with its cells that come within `clearance` of
// the other tree of a pair (KORVizPreparedTree::SoundClearance with exact
// cells, at most maxContacts pairs a pair), the first tree against each other
// one. A placement that is not rigid or not finite is an Error naming the
// tree by its position (1 for the first).
PictureContacts MarkContacts(std::vector<PictureTree>& trees, float clearance,
                             std::size_t maxContacts);

// PNG, 8-bit RGB, through libpng; Error(IoFailure) when korviz_io was built without
// it (KORVIZ_IO_HAS_PNG 0). Not committed: the caller commits.
void WritePng(const Picture& picture, OutputFile& out);

} // namespace korviz::io

#endif
