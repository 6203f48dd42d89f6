// The korviz Python module: voxel tree streams as Python objects, checked on
// the way in, and the library's queries over NumPy batches of placements.
// Registration only: each part is defined in its own file (Bindings.h).
#include "Bindings.h"
#include "Import.h"
#include "Tree.h"
#include "View.h"

#include <Errors.h>

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace py = pybind11;

PYBIND11_MODULE(korviz, m) {
  m.doc() = R"doc(Voxel trees as compact breadth-first octree streams, and conservative
clearance, box and plane queries on them, many placements per call.

A tree is a voxel tree stream: a root cube and one child-mask byte per node,
level after level. Trees come from bytes (any buffer; bytes borrowed without a copy),
from integer cell indices, or from files, and are checked on the way in.

Placements put a tree into a common frame: 12 floats (the images of the
tree's x, y and z axes, then of its origin) or a 4 x 4 matrix whose columns are
those images (last row 0, 0, 0, 1). Batches are arrays of shape (N, 12) or
(N, 4, 4); queries over a batch return NumPy arrays. All geometry is single
precision: float64 input is rounded to float32, and non-finite values are
refused. Long calls release the GIL; threads= splits a batch over threads of
the module's own (None: the calling thread only; 0: one per hardware thread).)doc";

  korviz::python::streamErrorType =
      PyErr_NewExceptionWithDoc("korviz.StreamError",
                                "Bytes that are not one well-formed voxel tree stream.\n\n"
                                "Attributes: fault, the fault's name (such as 'bad magic'); "
                                "offset, the byte offset where it was found.",
                                PyExc_ValueError, nullptr);
  if (!korviz::python::streamErrorType)
    throw py::error_already_set();
  m.attr("StreamError") = py::handle(korviz::python::streamErrorType);

  // The file helpers' failures (a missing file, a folder that cannot be
  // written) as OSError, their message naming the file.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p)
        std::rethrow_exception(p);
    } catch (const korviz::io::Error& e) {
      // Files that cannot be read or used are OSErrors, as open() raises.
      // An input that does not suit an argument (solid on an open mesh) is
      // the argument's fault in Python's terms: a ValueError too.
      const bool argument = e.Kind() == korviz::io::ErrorKind::BadArgument || e.Subject();
      PyErr_SetString(argument ? PyExc_ValueError : PyExc_OSError,
                      e.Text(korviz::python::KeywordOf).c_str());
    } catch (const std::invalid_argument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
  py::class_<korviz::python::Tree> tree = korviz::python::DefineTree(m);
  korviz::python::DefineQueries(m, tree);
  korviz::python::DefinePath(m, tree);
  korviz::python::BindView(m);

  // Trees from points, meshes and geometry files, where the build has them.
  m.attr("has_import") = korviz::python::AddImport(m, tree);
}
