// Files of placements: the keyframes of a path and the poses of a batch of
// queries, read by one reader. A placement is the 12 floats the library takes
// (the images of the x, y and z axes, then of the origin); a row holds one
// placement or, where the caller allows it, two (24 floats: the first tree's,
// then the second's). Two kinds, told apart by the name's ending:
//
//   .npy  a NumPy array of float32 or float64, either byte order, C or
//         Fortran order, shaped (N, W) or (W,) for a row width W, or
//         (N, 4, 4) or (4, 4): a 4 x 4 matrix M is the homogeneous transform
//         whose columns are the images of the axes and of the origin,
//         p[3c + r] = M[r][c] for r < 3, its last row exactly (0, 0, 0, 1).
//         Float64 values must lie within a float's range and are rounded to
//         the nearest float.
//   else  text: one row a line, numbers separated by commas (spaces around a
//         number are allowed); blank lines and lines starting with '#' are
//         skipped. Every row has the same width.
//
// Everything is checked before it is trusted: the .npy header's length, its
// dictionary, the shape's product against the bytes that follow (no more, no
// fewer), every value finite and within a float's range. A fault in a file's
// contents throws Error(ErrorKind::BadInput) naming the file and where in it
// (a line of text counting from 1, a row of an array counting from 0, or the
// header). Files above kMaxPlacementFileBytes are refused before they are
// read.
//
// Pure functions over their arguments (the readers read only their file):
// safe on any number of threads.
#ifndef KORVIZ_IO_PLACEMENT_FILES_H
#define KORVIZ_IO_PLACEMENT_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korviz::io {

// 1 GiB: twenty million placements in float32. Files are read whole: this
// bounds the memory they take.
constexpr std::uint64_t kMaxPlacementFileBytes = std::uint64_t(1) << 30;

// The widths of row a caller accepts.
enum class RowWidths {
  One,      // 12 floats: one placement
  OneOrTwo, // 12 or 24 floats: the second tree's placement, or the first's then the second's
};

struct PlacementTable {
  std::size_t rows = 0;
  std::size_t width = 12;    // 12 or 24 floats a row
  std::vector<float> values; // rows * width, row after row
  // Text files: the line of each row, for messages ("line 7"); empty for .npy
  // ("row 6").
  std::vector<std::uint64_t> lines;
  std::string RowName(std::size_t row) const;
};

// The rows of bytes already read; `name` starts the messages. No row is no
// fault here: callers that need one say so in their words.
PlacementTable PlacementTableFromNpy(const unsigned char* bytes, std::size_t size,
                                     const std::string& name, RowWidths widths);
PlacementTable PlacementTableFromText(const unsigned char* bytes, std::size_t size,
                                      const std::string& name, RowWidths widths);

// The rows of `path`, of the kind its name says ("-": standard input, read as
// text), its size checked before it is read.
PlacementTable ReadPlacementTable(const std::string& path, RowWidths widths);

// Placement lists (a path's keyframes): 12 floats each, one after the other,
// possibly none.
std::vector<float> ReadPlacementFile(const std::string& path);
std::vector<float> PlacementsFromNpy(const unsigned char* bytes, std::size_t size,
                                     const std::string& name);
std::vector<float> PlacementsFromText(const unsigned char* bytes, std::size_t size,
                                      const std::string& name);

// A batch's poses: rows of 12 or 24, at least one; `path` is a file, not "-".
PlacementTable ReadPoseFile(const std::string& path);

// An .npy file of a one-dimensional array of `count` values, each `itemSize`
// bytes in the NumPy type `descr` ("<f4", "|i1"), little-endian in `data`.
std::vector<unsigned char> NpyBytes(const char* descr, std::size_t itemSize, std::size_t count,
                                    const void* data);

} // namespace korviz::io

#endif
