// Lists of placements read from a file, for paths of keyframes and batches of
// poses: each placement the 12 floats the library takes (the images of the
// x, y and z axes, then of the origin).
//
//   .npy  a NumPy array of float32 or float64 (either byte order, C order),
//         shaped (N, 12), (N, 4, 4), (12,) or (4, 4). A 4 x 4 matrix M is the
//         homogeneous transform whose columns are the images of the axes and
//         of the origin: p[3c + r] = M[r][c] for r < 3, its last row exactly
//         (0, 0, 0, 1).
//   else  text: one placement a line, 12 numbers separated by commas (spaces
//         around a number are allowed); blank lines and lines starting with
//         '#' are skipped.
//
// Everything is checked before it is trusted: the .npy header's length, its
// dictionary, the shape's product against the bytes that follow (no more, no
// fewer), every value finite and within a float's range. A fault throws
// Error (ErrorKind::BadArgument: the file is the caller's argument) naming the file and where in it
// (row, field or header). Files above kMaxPlacementFileBytes are refused before they are read.
//
// Pure functions: no state, safe on any number of threads.
#ifndef KORVIZ_IO_PLACEMENT_FILES_H
#define KORVIZ_IO_PLACEMENT_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korviz::io {

// 1 GiB: twenty million placements in float32.
constexpr std::uint64_t kMaxPlacementFileBytes = std::uint64_t(1) << 30;

// The placements of `path` ("-": standard input, read as text), 12 floats
// each, one after the other.
std::vector<float> ReadPlacementFile(const std::string& path);

// The same from bytes already read; `name` names them in messages.
std::vector<float> PlacementsFromNpy(const unsigned char* bytes, std::size_t size,
                                     const std::string& name);
std::vector<float> PlacementsFromText(const unsigned char* bytes, std::size_t size,
                                      const std::string& name);

} // namespace korviz::io

#endif
