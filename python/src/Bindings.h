// The parts of the korviz module, each defined by one function that Module.cpp
// calls in turn: the Tree type with its constructors, files and cells
// (TreeBindings.cpp), the queries over batches of placements
// (QueryBindings.cpp), and motions along keyframes (PathBindings.cpp).
// Import.h adds the geometry importers the same way.
#ifndef KORVIZ_PYTHON_BINDINGS_H
#define KORVIZ_PYTHON_BINDINGS_H

#include "Tree.h"

#include <pybind11/pybind11.h>

namespace korviz::python {

// korviz.Tree and the module functions over single streams (validate, read).
py::class_<Tree> DefineTree(py::module_& module);

// The queries: Tree members over batches of placements, and the module's
// check_clearance on streams.
void DefineQueries(py::module_& module, py::class_<Tree>& tree);

// Tree.check_path, its PathResult, and the module's read_placements.
void DefinePath(py::module_& module, py::class_<Tree>& tree);

} // namespace korviz::python

#endif
