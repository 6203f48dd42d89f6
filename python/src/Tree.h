// A voxel tree as the Python module holds it: the bytes of one checked stream,
// borrowed from any Python buffer (kept exported, and so alive and unresized,
// for the tree's life) and a prepared tree over them for the queries.
#ifndef KORVIZ_PYTHON_TREE_H
#define KORVIZ_PYTHON_TREE_H

#include <Errors.h>
#include <KORVizPreparedTree.h>
#include <KORVizStreamCheck.h>

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>

namespace korviz::python {

namespace py = pybind11;

// korviz.StreamError, created by the module's init.
extern PyObject* streamErrorType;

// Raises korviz.StreamError: `message`, with attributes fault (the fault's
// name) and offset.
[[noreturn]] void ThrowStreamError(const std::string& message, KORVizStreamFault fault,
                                   std::size_t offset);

// The keyword argument that sets `parameter`; empty for one the module's
// functions do not take.
std::string KeywordOf(io::Parameter parameter);

// A contiguous buffer of `object`, exported until the view is destroyed
// (which must happen with the GIL held: pybind11 destroys trees so). The
// memory of a bytes object is borrowed; any other buffer's is copied (see the
// constructor), so that the bytes read can never change.
class BufferView {
public:
  explicit BufferView(py::handle object);
  ~BufferView();
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  const unsigned char* Data() const { return static_cast<const unsigned char*>(view_.buf); }
  std::size_t Size() const { return static_cast<std::size_t>(view_.len); }
  py::handle Owner() const { return view_.obj; }

private:
  static bool OverImmutableBytes(py::handle object);
  Py_buffer view_{};
};

// Checks `size` bytes at `data` with KORVizValidateStream (options as
// KORVizStreamCheckFiniteCube for files) and raises StreamError, prefixed
// with `what`, on the first fault.
void CheckStream(const unsigned char* data, std::size_t size, const std::string& what,
                 unsigned int options = 0);

class Tree {
public:
  // Borrows the bytes of `buffer` after checking them (finiteCube: also a
  // finite root cube with a positive half size, as files are checked).
  Tree(py::handle buffer, bool finiteCube);

  const unsigned char* Data() const { return view_->Data(); }
  std::size_t Size() const { return view_->Size(); }
  py::handle Owner() const { return view_->Owner(); }
  const KORVizPreparedTree& Prepared() const { return *prepared_; }

private:
  std::unique_ptr<BufferView> view_;
  std::unique_ptr<KORVizPreparedTree> prepared_;
};

} // namespace korviz::python

#endif
