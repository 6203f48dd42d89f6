/*
 * Converts Python arguments into floats, integers, doubles and file names the library can use,
 * refusing what does not fit before the library sees it. Array arguments go through ToFloatArray
 * first; the shape is then checked, and finiteness last, on the float values. Placements also
 * brings 4 x 4 matrices into the 12-float layout, so At and Rows deal with one layout only. These
 * functions call into Python, so they need the GIL.
 */
#include "Arrays.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace korviz::python {

namespace {

// A single dimension gets a trailing comma, as Python prints it: (12,) but (4, 4).
std::string ShapeText(const py::array& array) {
  std::ostringstream text;
  text << "(";
  for (py::ssize_t d = 0; d < array.ndim(); ++d)
    text << (d ? ", " : "") << array.shape(d) << (array.ndim() == 1 ? "," : "");
  text << ")";
  return text.str();
}

FloatArray ToFloatArray(py::handle object, const char* name) {
  FloatArray array = FloatArray::ensure(object);
  if (!array) {
    // No Python error may stay pending while a different exception is thrown.
    PyErr_Clear();
    throw py::type_error(std::string(name) + ": expected an array of numbers, got " +
                         py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>());
  }
  return array;
}

void CheckFinite(const float* values, std::size_t count, const char* name) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i]))
      throw py::value_error(std::string(name) + ": value " + std::to_string(i) +
                            " is not a finite number (or does not fit a float)");
}

} // namespace

Placements::Placements(py::handle object, const char* name) {
  // None keeps the member defaults: no data, a count of 1, no batch. At and Rows then return null
  // for every query.
  if (object.is_none())
    return;
  array_ = ToFloatArray(object, name);
  const py::ssize_t ndim = array_.ndim();
  // The two layouts exclude each other, since the last dimension is 12 for rows and 4 for
  // matrices.
  const bool rows = ndim >= 1 && array_.shape(ndim - 1) == 12 && (ndim == 1 || ndim == 2);
  const bool matrices = ndim >= 2 && array_.shape(ndim - 1) == 4 && array_.shape(ndim - 2) == 4 &&
                        (ndim == 2 || ndim == 3);
  if (!rows && !matrices)
    throw py::value_error(std::string(name) +
                          ": expected shape (12,), (4, 4), (N, 12) or (N, 4, 4), got " +
                          ShapeText(array_));
  // The number of dimensions decides, not N: (1, 12) is a batch of length one, while (12,) and (4,
  // 4) are single placements.
  batch_ = rows ? ndim == 2 : ndim == 3;
  count_ = batch_ ? static_cast<std::size_t>(array_.shape(0)) : 1;
  // The converted values may be rounded: a float64 1e39 becomes infinity
  // here and is refused like a NaN.
  CheckFinite(array_.data(), count_ * (rows ? 12 : 16), name);
  if (matrices) {
    FloatArray converted(std::vector<py::ssize_t>{static_cast<py::ssize_t>(count_), 12});
    const float* m = array_.data();
    float* p = converted.mutable_data();
    for (std::size_t i = 0; i < count_; ++i, m += 16, p += 12) {
      // The comparison is exact. A matrix given transposed, with its translation in the last row,
      // is caught here unless that translation is zero.
      if (m[12] != 0.0f || m[13] != 0.0f || m[14] != 0.0f || m[15] != 1.0f)
        throw py::value_error(std::string(name) + ": the last row of matrix " + std::to_string(i) +
                              " is not (0, 0, 0, 1): give the images of the axes and of the "
                              "origin as columns");
      // Turns row-major storage into columns of three: the x translation M[0][3] is m[3] and lands
      // in p[9].
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r)
          p[3 * c + r] = m[4 * r + c];
    }
    array_ = converted;
  }
  // Taken last, because the matrix branch replaces array_ and a pointer taken earlier would refer
  // to the old buffer.
  data_ = array_.data();
}

const float* Placements::Rows(std::size_t begin, std::size_t n, std::vector<float>& scratch) const {
  if (!data_)
    return nullptr;
  // A batch is returned in place and scratch stays untouched. The caller keeps begin + n within
  // Count(), and the pointer lives only as long as this object's array.
  if (batch_)
    return data_ + 12 * begin;
  scratch.resize(12 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 12; ++k)
      scratch[12 * i + k] = data_[k];
  return scratch.data();
}

// Single placements and None are skipped, so they combine with a batch of any length. A batch of
// length one is not stretched: lengths 1 and 5 raise.
std::optional<std::size_t> BatchCount(std::initializer_list<const Placements*> placements) {
  std::optional<std::size_t> count;
  for (const Placements* p : placements) {
    if (!p->IsBatch())
      continue;
    if (count && *count != p->Count())
      throw py::value_error("placement batches differ in length: " + std::to_string(*count) +
                            " and " + std::to_string(p->Count()));
    count = p->Count();
  }
  return count;
}

template <std::size_t N> std::array<float, N> ToFloats(py::handle object, const char* name) {
  FloatArray array = ToFloatArray(object, name);
  if (array.ndim() != 1 || array.shape(0) != static_cast<py::ssize_t>(N))
    throw py::value_error(std::string(name) + ": expected " + std::to_string(N) +
                          " numbers, got shape " + ShapeText(array));
  CheckFinite(array.data(), N, name);
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = array.data()[i];
  return out;
}

// The template body is visible only in this source file, so any other N used elsewhere needs its
// own instantiation here.
template std::array<float, 3> ToFloats<3>(py::handle, const char*);
template std::array<float, 4> ToFloats<4>(py::handle, const char*);

float ToFinite(double value, const char* name) {
  // Beyond the largest float the conversion itself would be undefined.
  if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max())
    throw py::value_error(std::string(name) + ": " + std::to_string(value) +
                          " is not a finite number (or does not fit a float)");
  return static_cast<float>(value);
}

long long ToInteger(py::handle object, const char* name, long long low, long long high) {
  if (!PyLong_Check(object.ptr()) || PyBool_Check(object.ptr()))
    throw py::type_error(std::string(name) + ": expected an int, not " +
                         py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>());
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
  // -1 is both a valid value and the error return, so only a pending Python error tells them
  // apart.
  if (overflow == 0 && value == -1 && PyErr_Occurred())
    throw py::error_already_set();
  // On overflow value is merely -1, which may lie inside the range, so overflow is tested first
  // and the message prints the Python object.
  if (overflow != 0 || value < low || value > high)
    throw py::value_error(std::string(name) + ": " + py::str(object).cast<std::string>() +
                          " is not in [" + std::to_string(low) + ", " + std::to_string(high) + "]");
  return value;
}

// Objects with __float__, such as NumPy scalars, are accepted. NaN and infinity pass through, so
// callers that need a finite value check it themselves.
double ToNumber(py::handle object, const char* name) {
  if (PyBool_Check(object.ptr()) || !(PyLong_Check(object.ptr()) || PyFloat_Check(object.ptr()) ||
                                      PyObject_HasAttrString(object.ptr(), "__float__")))
    throw py::type_error(std::string(name) + ": expected a number, not " +
                         py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>());
  const double value = PyFloat_AsDouble(object.ptr());
  if (value == -1.0 && PyErr_Occurred())
    throw py::error_already_set();
  return value;
}

std::string ToPath(py::handle object, const char* name) {
  // os.fspath raises its own TypeError for anything that is not a path; bytes are then kept
  // unchanged, and a str becomes UTF-8.
  const py::object path = py::module_::import("os").attr("fspath")(object);
  std::string text;
  if (PyBytes_Check(path.ptr()))
    text = path.cast<py::bytes>();
  else
    text = path.cast<std::string>();
  if (text.find('\0') != std::string::npos)
    throw py::value_error(std::string(name) + ": embedded NUL character in " +
                          py::repr(path).cast<std::string>());
  return text;
}

} // namespace korviz::python
