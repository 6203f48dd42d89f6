// Arguments from Python as the library takes them: placements (one or a
// batch, as 12 floats or 4 x 4 matrices), short float vectors and numbers,
// all converted to single precision and refused when not finite, each fault a
// ValueError or TypeError naming the argument.
#ifndef KORVIZ_PYTHON_ARRAYS_H
#define KORVIZ_PYTHON_ARRAYS_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korviz::python {

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Placements of one tree for the queries of one call.
//   None: no placement (the tree in its own frame) for every query.
//   (12,) or (4, 4): one placement for every query.
//   (N, 12) or (N, 4, 4): a batch, one placement per query.
// A 4 x 4 matrix M is the homogeneous transform whose columns are the images
// of the x, y and z axes and of the origin: p[3c + r] = M[r][c] for r < 3, and
// its last row must be exactly (0, 0, 0, 1). 12-float rows are used in place
// when they already are float32 and C-contiguous.
class Placements {
public:
  Placements(py::handle object, const char* name);

  bool IsBatch() const { return batch_; }
  std::size_t Count() const { return count_; }
  // The placement of query i: null for none.
  const float* At(std::size_t i) const {
    return !data_ ? nullptr : batch_ ? data_ + 12 * i : data_;
  }
  // Rows [begin, begin + n) as contiguous 12-float rows (null for none):
  // a single placement is repeated in `scratch` (room for n rows).
  const float* Rows(std::size_t begin, std::size_t n, std::vector<float>& scratch) const;

private:
  FloatArray array_; // holds the floats data_ points into
  const float* data_ = nullptr;
  std::size_t count_ = 1;
  bool batch_ = false;
};

// The number of queries of a call: the common N of the batches among
// `placements` (ValueError when two differ); nullopt when none is a batch.
std::optional<std::size_t> BatchCount(std::initializer_list<const Placements*> placements);

// Exactly N finite floats, from any sequence or array of N numbers.
template <std::size_t N> std::array<float, N> ToFloats(py::handle object, const char* name);

// One finite number as a float.
float ToFinite(double value, const char* name);

// A Python int (not a bool) in [low, high]: TypeError for anything else,
// ValueError naming `name` and the value when it is outside, however large.
long long ToInteger(py::handle object, const char* name, long long low, long long high);

// A real number (int or float, not a bool), as a double: TypeError otherwise.
double ToNumber(py::handle object, const char* name);

// A str, bytes or os.PathLike as a file name; ValueError for an embedded NUL,
// which the file functions would take as the end of a shorter name.
std::string ToPath(py::handle object, const char* name);

} // namespace korviz::python

#endif
