// Trees from geometry: points, meshes as arrays and geometry files, through
// the voxeliser and importer the korviz tool uses (tools/io Voxelize.h,
// Import.h). Where the build has no such code, nothing is added.
#ifndef KORVIZ_PYTHON_IMPORT_H
#define KORVIZ_PYTHON_IMPORT_H

#include "Tree.h"

#include <pybind11/pybind11.h>

namespace korviz::python {

// Adds Tree.from_points, Tree.from_mesh and korviz.import_file when they can
// be built; returns whether they were.
bool AddImport(py::module_& module, py::class_<Tree>& tree);

} // namespace korviz::python

#endif
