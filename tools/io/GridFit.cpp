// Grids around data: the bounds of points, the smallest root cube around
// bounds, the depth for a cell size, and whether cells fall below the
// spacing of floats at the root.
#include "VoxelCubes.h"
#include "Voxelize.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace korviz::io {

using voxel::CheckDepth;
using voxel::FloatSpacing;

// Works out the cubes that data is voxelised in, and carries them through exported files as text.
// BoundsOf gives a box, FitGrid a cube around a box, and DepthForCellSize the depth once the half
// size is known; FloatSpacingWarning then judges the finished grid. GridMark and FindGridMark are
// a pair: the second parses what the first prints, so wording and number order must change
// together. Unusable numbers raise std::invalid_argument, which ImportFile turns into errors
// naming the file.
Bounds BoundsOf(const double* xyz, std::size_t count) {
  if (count == 0)
    throw std::invalid_argument("no points");
  Bounds b;
  for (int i = 0; i < 3; ++i) {
    // An inside-out box, so that the first point replaces both sides whatever its sign.
    b.low[i] = std::numeric_limits<double>::infinity();
    b.high[i] = -std::numeric_limits<double>::infinity();
  }
  for (std::size_t p = 0; p < count; ++p)
    for (int i = 0; i < 3; ++i) {
      const double v = xyz[3 * p + i];
      if (!std::isfinite(v))
        throw std::invalid_argument("point " + std::to_string(p) + " is not finite");
      b.low[i] = std::min(b.low[i], v);
      b.high[i] = std::max(b.high[i], v);
    }
  return b;
}

Grid FitGrid(const Bounds& bounds, unsigned int depth) {
  CheckDepth(depth);
  Grid grid;
  grid.depth = depth;
  double extent = 0.0, magnitude = 0.0;
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(bounds.low[i]) || !std::isfinite(bounds.high[i]) ||
        bounds.high[i] < bounds.low[i])
      throw std::invalid_argument("bounds are not a finite box");
    extent = std::max(extent, bounds.high[i] - bounds.low[i]);
    magnitude = std::max({magnitude, std::abs(bounds.low[i]), std::abs(bounds.high[i])});
    // Halving before adding keeps two huge coordinates from overflowing in their sum.
    grid.center[i] = static_cast<float>(0.5 * bounds.low[i] + 0.5 * bounds.high[i]);
  }
  // A margin of 2^-10 of the size, and at least a few float spacings.
  double half = 0.5 * extent * (1.0 + 0x1p-10) + 4.0 * FloatSpacing(magnitude);
  // Without an extent there is nothing to take a margin of, so the half size becomes at least
  // 1/1024 of the magnitude, or of 1 near the origin: a point at 2048 gets at least 2.
  if (extent == 0.0)
    half = std::max(half, std::max(magnitude, 1.0) * 0x1p-10);
  // The center was rounded to float, so the cube may miss a side of the box. Each round tests that
  // the box lies strictly inside and otherwise widens the cube slightly, until it fits or leaves
  // the range of float.
  for (;;) {
    if (!(half < std::numeric_limits<float>::max()))
      throw std::invalid_argument("bounds too large for a float cube");
    // The conversion may round down, which would eat into the margin, so the next float up is
    // taken then.
    float h = static_cast<float>(half);
    if (static_cast<double>(h) < half)
      h = std::nextafter(h, std::numeric_limits<float>::infinity());
    bool inside = true;
    for (int i = 0; i < 3; ++i)
      if (!(static_cast<double>(grid.center[i]) - h < bounds.low[i] &&
            bounds.high[i] < static_cast<double>(grid.center[i]) + h))
        inside = false;
    if (inside) {
      grid.halfSize = h;
      return grid;
    }
    half = static_cast<double>(h) * (1.0 + 0x1p-20) + FloatSpacing(magnitude);
  }
}

// Tries depths from 0 up, halving the root's edge each time, and returns the first whose cells are
// small enough. With half size 1 and cell size 0.3 the edges are 2, 1, 0.5 and 0.25, so the depth
// is 3.
unsigned int DepthForCellSize(float halfSize, double cellSize) {
  if (!(cellSize > 0.0) || !std::isfinite(cellSize))
    throw std::invalid_argument("cell size is not positive and finite");
  for (unsigned int depth = 0; depth <= kMaxVoxelDepth; ++depth)
    if (std::ldexp(2.0 * halfSize, -static_cast<int>(depth)) <= cellSize)
      return depth;
  char text[32];
  std::snprintf(text, sizeof text, "%g", cellSize);
  throw std::invalid_argument("cells no larger than " + std::string(text) + " need a depth above " +
                              std::to_string(kMaxVoxelDepth));
}

// Compares half a leaf's edge with the float spacing at the farthest coordinate of the root. Near
// 2^20 floats lie 0.125 apart: a root of half size 1 passes at depth 3 (0.125) and is reported at
// depth 4 (0.0625).
bool CellsBelowFloatSpacing(const Grid& grid) {
  double magnitude = 0.0;
  for (float c : grid.center)
    magnitude = std::max(magnitude, std::abs(static_cast<double>(c)));
  magnitude += grid.halfSize;
  const double leafHalf = std::ldexp(static_cast<double>(grid.halfSize), -int(grid.depth));
  return leafHalf < FloatSpacing(magnitude);
}

std::string GridMark(const float center[3], float halfSize, unsigned int depth) {
  char text[128];
  // Nine significant digits bring each float back exactly when the mark is read.
  std::snprintf(text, sizeof text, "korviz grid %.9g %.9g %.9g %.9g %u",
                static_cast<double>(center[0]), static_cast<double>(center[1]),
                static_cast<double>(center[2]), static_cast<double>(halfSize), depth);
  return text;
}

std::optional<Grid> FindGridMark(const unsigned char* data, std::size_t size) {
  static const char kMark[] = "korviz grid ";
  const std::size_t length = sizeof kMark - 1;
  const std::size_t limit = std::min<std::size_t>(size, 4096);
  // Only the first 4096 bytes are searched, and the first mark found decides: if its numbers are
  // bad, no later one is tried.
  for (std::size_t at = 0; at + length <= limit; ++at) {
    if (std::memcmp(data + at, kMark, length) != 0)
      continue;
    // The five numbers, from a bounded copy up to the end of the line.
    char text[160] = {};
    std::size_t n = 0;
    for (std::size_t i = at + length; i < limit && n + 1 < sizeof text; ++i) {
      const char c = static_cast<char>(data[i]);
      if (c == '\n' || c == '\r' || c == ',' || c == '\0')
        break;
      text[n++] = c;
    }
    float values[4];
    char* cursor = text;
    bool good = true;
    for (float& v : values) {
      char* end = nullptr;
      v = std::strtof(cursor, &end);
      good = good && end != cursor && std::isfinite(v);
      // After a failed number the end equals the cursor, so the later ones fail too and the cursor
      // stays inside the text.
      cursor = end;
    }
    char* end = nullptr;
    const long depth = std::strtol(cursor, &end, 10);
    good = good && end != cursor && depth >= 0 && depth <= long(kMaxVoxelDepth) && values[3] > 0;
    // Nothing but blanks after the depth.
    for (; good && end && *end; ++end)
      good = *end == ' ' || *end == '\t';
    if (!good)
      return std::nullopt;
    Grid grid;
    grid.center = {values[0], values[1], values[2]};
    grid.halfSize = values[3];
    grid.depth = static_cast<unsigned int>(depth);
    return grid;
  }
  return std::nullopt;
}

std::string FloatSpacingWarning(const Grid& grid) {
  if (!CellsBelowFloatSpacing(grid))
    return {};
  char halfSize[32];
  std::snprintf(halfSize, sizeof halfSize, "%g",
                std::ldexp(static_cast<double>(grid.halfSize), -int(grid.depth)));
  return "cells of half size " + std::string(halfSize) +
         " are below the spacing of floats at the root's coordinates: cell centers round by a "
         "large part of a cell or collapse (use a smaller depth or a root nearer the origin)";
}

} // namespace korviz::io
