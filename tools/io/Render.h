// Pictures of the occupied leaf cells: an orthographic view along an axis or
// from a corner, visible faces only, each face shaded by its direction to the
// light and by its depth (nearer is brighter), on a white ground.
//
// The faces drawn are the boundary faces of the cells (Boundary.h), so that
// inner faces cost nothing; under a placement that scales or shears, which
// pulls the cells apart, or for trees deeper than the plane sweep allows,
// every cell's front faces are drawn instead. A depth buffer keeps the
// nearest. Memory: the picture, its depth buffer and the sweep's planes.
//
// Threading: one call per picture; calls may run at once.
#ifndef KORVIZ_IO_RENDER_H
#define KORVIZ_IO_RENDER_H

#include "StreamFiles.h"
#include "TreeWalk.h"

#include <optional>
#include <string>
#include <vector>

namespace korviz::io {

enum class View { X, Y, Z, Iso };

// "x", "y", "z" or "iso".
std::optional<View> ViewOf(const std::string& name);

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb; // rows from the top, 3 bytes a pixel
  std::uint64_t facesDrawn = 0;   // faces that reached at least one pixel
};

// `size`: the picture's width and height in pixels (16 to 8192).
// `placement`: 12 floats or null.
Picture RenderCells(const TreeWalk& tree, const float* placement, View view, int size);

// PNG, 8-bit RGB, through libpng; Error(IoFailure) when korviz_io was built without
// it (KORVIZ_IO_HAS_PNG 0). Not committed: the caller commits.
void WritePng(const Picture& picture, OutputFile& out);

} // namespace korviz::io

#endif
