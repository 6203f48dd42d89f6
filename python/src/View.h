// korviz.view and korviz.ScenePage: the scene page of tools/io (Viewer.h) from
// Python, written to a file and shown inline in Jupyter.
#ifndef KORVIZ_PYTHON_VIEW_H
#define KORVIZ_PYTHON_VIEW_H

#include <pybind11/pybind11.h>

namespace korviz::python {

// Adds view() and ScenePage to the module.
void BindView(pybind11::module_& m);

} // namespace korviz::python

#endif
