// Files of poses for batches of queries, and files of their answers.
//
// A pose file holds one placement a row: 12 floats (the second tree's
// placement, the 12 floats of KORVizCheckClearance: the images of the x, y
// and z axes, then of the origin) or 24 (the first tree's, then the
// second's). Two kinds, told apart by the name's ending:
//   .npy  NumPy's array file: little-endian float32 or float64, C or Fortran
//         order, of shape (N, 12), (N, 24) or (N, 4, 4): a 4x4 matrix holds
//         the images as columns over a last row (0, 0, 0, 1). Float64 values
//         are rounded to the nearest float.
//   else  text: one row a line, numbers separated by commas (spaces around
//         them allowed); blank lines and lines starting with '#' are skipped.
// Every row has the same width. Faults (a short or long row, a value that is
// not a finite float, a matrix whose last row is wrong, an npy header that is
// not one of the above or that disagrees with the file's size, no rows, a
// file above kMaxPoseFileBytes) throw Error(BadInput) naming the file
// and, for a row, its line (text, counting from 1) or row (.npy, counting
// from 0).
//
// Pure functions over their arguments (the readers read only their file):
// safe on any number of threads.
#ifndef KORVIZ_IO_POSE_FILES_H
#define KORVIZ_IO_POSE_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korviz::io {

// A pose file is read whole: this bounds the memory it takes.
constexpr std::uint64_t kMaxPoseFileBytes = std::uint64_t(1) << 30;

struct PoseTable {
  std::size_t rows = 0;
  std::size_t width = 0;     // 12 or 24 floats a row
  std::vector<float> values; // rows * width, row after row
  // Where a row came from, for messages: "line 7" or "row 6".
  std::vector<std::uint64_t> lines; // text files: the line of each row
  std::string RowName(std::size_t row) const;
};

// Reads `path` (not "-": its size is checked before it is read).
PoseTable ReadPoseFile(const std::string& path);

// The same from bytes already read; `name` starts the messages.
PoseTable ParsePoseText(const std::string& name, const std::vector<unsigned char>& bytes);
PoseTable ParsePoseNpy(const std::string& name, const std::vector<unsigned char>& bytes);

// An .npy file of a one-dimensional array of `count` values, each `itemSize`
// bytes in the NumPy type `descr` ("<f4", "|i1"), little-endian in `data`.
std::vector<unsigned char> NpyBytes(const char* descr, std::size_t itemSize, std::size_t count,
                                    const void* data);

} // namespace korviz::io

#endif
