#include "Tree.h"

#include <iterator>

namespace korviz::python {

PyObject* streamErrorType = nullptr;

void ThrowStreamError(const std::string& message, KORVizStreamFault fault, std::size_t offset) {
  py::object error = py::reinterpret_borrow<py::object>(streamErrorType)(message);
  error.attr("fault") = KORVizStreamFaultName(fault);
  error.attr("offset") = offset;
  PyErr_SetObject(streamErrorType, error.ptr());
  throw py::error_already_set();
}

std::string KeywordOf(io::Parameter parameter) {
  // No force or all cubes: solid filling refuses open meshes, and the module
  // exports no meshes.
  static const char* const kKeywords[] = {"depth", "cell_size", "center", "half_size", "placement",
                                          "solid", "",          "",       "max_cells"};
  static_assert(std::size(kKeywords) == io::kParameterCount);
  return kKeywords[static_cast<std::size_t>(parameter)];
}

BufferView::BufferView(py::handle object) {
  // Any C-contiguous buffer, read-only ones included; its items are taken as
  // bytes whatever their format.
  if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    throw py::type_error(std::string("a voxel tree stream must be a C-contiguous buffer "
                                     "(bytes, bytearray, memoryview, NumPy array), not ") +
                         py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>());
  }
  // A tree reads its bytes for as long as it lives, also on the batch
  // threads with the GIL released: bytes that could change meanwhile would
  // let a directory built over the old ones point anywhere. Only memory that
  // no one can write is borrowed, a bytes object's (directly or through read-
  // only memoryviews and NumPy arrays over it); anything else (a bytearray, a
  // writable array, or a read-only view of writable memory, whose owner may
  // still write it) is copied once into a bytes object held instead.
  if (!OverImmutableBytes(object)) {
    py::bytes copy(static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len));
    PyBuffer_Release(&view_);
    if (PyObject_GetBuffer(copy.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0)
      throw py::error_already_set();
  }
}

bool BufferView::OverImmutableBytes(py::handle object) {
  // A chain of views ends at the object that owns the memory; it is followed
  // a bounded number of steps (a view of a view of ...).
  for (int step = 0; step < 64 && object && !object.is_none(); ++step) {
    if (PyBytes_CheckExact(object.ptr()))
      return true;
    if (PyMemoryView_Check(object.ptr())) {
      object = PyMemoryView_GET_BUFFER(object.ptr())->obj;
      continue;
    }
    // A NumPy array over another object's memory names it as its base.
    const py::handle type = py::type::handle_of(object);
    if (py::str(type.attr("__module__")).cast<std::string>() == "numpy" &&
        py::str(type.attr("__name__")).cast<std::string>() == "ndarray") {
      object = object.attr("base");
      continue;
    }
    return false;
  }
  return false;
}

BufferView::~BufferView() {
  PyBuffer_Release(&view_);
}

void CheckStream(const unsigned char* data, std::size_t size, const std::string& what,
                 unsigned int options) {
  // A buffer of length 0 may have a null pointer; any address will do then,
  // and the validator says the stream is too short.
  static const unsigned char none = 0;
  KORVizStreamReport report{};
  if (!KORVizValidateStream(size == 0 ? &none : data, size, &report, options))
    ThrowStreamError(what + ": not a voxel tree stream: " + KORVizStreamFaultName(report.fault) +
                         " at offset " + std::to_string(report.offset),
                     report.fault, report.offset);
}

Tree::Tree(py::handle buffer, bool finiteCube) : view_(std::make_unique<BufferView>(buffer)) {
  CheckStream(view_->Data(), view_->Size(), "buffer",
              finiteCube ? KORVizStreamCheckFiniteCube : 0u);
  prepared_ = std::make_unique<KORVizPreparedTree>(view_->Data());
}

} // namespace korviz::python
