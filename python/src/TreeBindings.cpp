// korviz.Tree: trees from buffers, cells and files, their properties and
// cells, and the module functions over single streams.
#include "Bindings.h"

#include "Arrays.h"
#include "Tree.h"

#include <KORVisOctreeTools.h>
#include <KORVizPreparedTree.h>
#include <KORVizStreamCheck.h>
#include <StreamFiles.h>
#include <TreeWalk.h>
#include <VoxelTreeBuilder.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korviz::python {

using namespace pybind11::literals;

namespace {

// A new tree owning `bytes` (held by a Python bytes object).
Tree OwningTree(const unsigned char* data, std::size_t size) {
  // py::bytes copies the data, so the caller may free its own at once. BufferView then borrows
  // this bytes object without a second copy and keeps it alive after the local handle is gone. The
  // stream is still checked for form; `false` leaves out the root cube test alone.
  py::bytes bytes(reinterpret_cast<const char*>(data), size);
  return Tree(bytes, false);
}

// Checks each argument while the GIL is held, then builds the stream from plain C++ data with the
// GIL released.
Tree FromCells(py::handle cellsObject, int depth, py::handle centerObject, double halfSize) {
  // Must come before `1LL << depth` below, since a shift by a negative or too large count is
  // undefined.
  if (depth < 0 || depth > static_cast<int>(korviz::build::kMaxDepth))
    throw py::value_error("depth: " + std::to_string(depth) + " is not in [0, " +
                          std::to_string(korviz::build::kMaxDepth) + "]");
  korviz::build::Cube cube{};
  const std::array<float, 3> center = ToFloats<3>(centerObject, "center");
  for (int k = 0; k < 3; ++k)
    cube.center[k] = center[k];
  cube.halfSize = ToFinite(halfSize, "half_size");
  // Tested after the conversion to float, so a positive double that rounds to 0 is refused as
  // well.
  if (!(cube.halfSize > 0.0f))
    throw py::value_error("half_size: must be positive");
  using CellArray = py::array_t<long long, py::array::c_style | py::array::forcecast>;
  // Asks for a packed, row by row array of long long, copying when the input is something else;
  // the loop below depends on that layout when it steps through the data. A failed conversion
  // gives an empty handle instead of throwing.
  CellArray cells = CellArray::ensure(cellsObject);
  if (!cells) {
    PyErr_Clear();
    throw py::type_error("cells: expected an (N, 3) array of integers");
  }
  // The order matters: shape(1) exists only once ndim is known to be 2.
  if (cells.ndim() != 2 || cells.shape(1) != 3)
    throw py::value_error("cells: expected shape (N, 3)");
  // Cells per axis: depth 3 gives 8, so the valid indices are 0 to 7.
  const long long side = 1LL << depth;
  std::vector<korviz::build::Cell> list(static_cast<std::size_t>(cells.shape(0)));
  const long long* v = cells.data();
  // `v` moves on by three values per row, in step with `i`. With no rows the list stays empty and
  // `v` is not read.
  for (std::size_t i = 0; i < list.size(); ++i, v += 3) {
    // The range is checked in 64 bits, before the narrowing below: -1 cast to 32 bits would become
    // 4294967295 and hide the mistake.
    for (int k = 0; k < 3; ++k)
      if (v[k] < 0 || v[k] >= side)
        throw py::value_error("cells: row " + std::to_string(i) + " has coordinate " +
                              std::to_string(v[k]) + " outside [0, " + std::to_string(side) +
                              ") at depth " + std::to_string(depth));
    list[i] = {static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
               static_cast<std::uint32_t>(v[2])};
  }
  std::vector<unsigned char> stream;
  {
    py::gil_scoped_release release;
    // The list is given away here and must not be used afterwards.
    stream = korviz::build::BuildFromCells(cube, static_cast<unsigned int>(depth), std::move(list));
  }
  return OwningTree(stream.data(), stream.size());
}

py::array_t<std::uint32_t> Cells(const Tree& tree) {
  const korviz::io::TreeWalk walk(tree.Prepared());
  // Indices at depth d go up to 2**d - 1, so a deeper tree could not be stored in the uint32 array
  // without wrapping.
  if (walk.Levels() > korviz::io::TreeWalk::kMaxIndexLevels)
    throw py::value_error("cells: a tree of " + std::to_string(walk.Levels()) +
                          " levels has cell indices beyond 32 bits");
  // The array must have its full size before the walk, because it cannot be allocated or grown
  // once the GIL is released.
  py::array_t<std::uint32_t> out(
      std::vector<py::ssize_t>{static_cast<py::ssize_t>(walk.LeafCount()), 3});
  std::uint32_t* p = out.mutable_data();
  // The walk meets one cell per set bit of the last level in a checked
  // stream; the bound keeps the writes inside the array whatever it meets.
  std::uint32_t* const end = p + 3 * out.shape(0);
  {
    py::gil_scoped_release release;
    walk.ForEachCell([&](const korviz::io::LeafCell& cell) {
      if (p != end)
        p = std::copy(cell.index, cell.index + 3, p);
    });
  }
  return out;
}

Tree Truncate(const Tree& tree, long long maxBytes) {
  // Guards the cast to unsigned int below, where 2**32 would wrap to 0 and ask for a different
  // size.
  if (maxBytes < 0 || maxBytes > 0xFFFFFFFFLL)
    throw py::value_error("max_bytes: " + std::to_string(maxBytes) + " is not in [0, 2**32)");
  unsigned int size = 0;
  unsigned char* stream = nullptr;
  {
    py::gil_scoped_release release;
    stream =
        KORVizTruncateVoxelTreeBySize(tree.Data(), 0, &size, static_cast<unsigned int>(maxBytes));
  }
  // `stream` is raw memory that this function has to free on both paths. OwningTree copies it, so
  // it can go as soon as the tree exists; OwningTree may also throw, when the copy fails or the
  // check refuses the bytes, and the handler then frees it before passing the error on.
  try {
    Tree out = OwningTree(stream, size);
    ::operator delete(stream);
    return out;
  } catch (...) {
    ::operator delete(stream);
    throw;
  }
}

korviz::io::Extents WalkExtents(const Tree& tree) {
  // Held until the return, which is fine because the result is plain numbers and no Python object
  // is touched; bounding_box builds its array after the call.
  py::gil_scoped_release release;
  return korviz::io::ComputeExtents(korviz::io::TreeWalk(tree.Prepared()));
}

// A str or os.PathLike as a file name.
std::string PathOf(py::handle path) {
  return korviz::python::ToPath(path, "path");
}

Tree ReadTree(py::handle pathObject) {
  // The path is turned into a std::string first, since the Python object cannot be read after the
  // GIL is released.
  const std::string path = PathOf(pathObject);
  std::vector<unsigned char> bytes;
  {
    py::gil_scoped_release release;
    bytes = korviz::io::ReadWholeFile(path);
  }
  // The tool's check: one well-formed stream with a finite root cube.
  korviz::python::CheckStream(bytes.data(), bytes.size(), path, KORVizStreamCheckFiniteCube);
  // The constructor checks the copy again, but its messages would say "buffer"; the check above
  // comes first so that a fault is reported under the file's path.
  return OwningTree(bytes.data(), bytes.size());
}

void SaveTree(const Tree& tree, py::handle pathObject) {
  const std::string path = PathOf(pathObject);
  // The writer gets a vector, so the stream is copied in memory once before it is written.
  std::vector<unsigned char> bytes(tree.Data(), tree.Data() + tree.Size());
  py::gil_scoped_release release;
  korviz::io::WriteFileAtomically(path, bytes);
}

} // namespace

py::class_<Tree> DefineTree(py::module_& m) {
  py::class_<Tree> tree(m, "Tree",
                        R"doc(A voxel tree: one checked voxel tree stream and a prepared directory
for fast queries. Immutable; any number of threads may query one tree.)doc");
  // The root cube test is on by default here and off by default in `validate`, so a stream that
  // passes `validate` can still be refused by this constructor.
  tree.def(py::init<py::handle, bool>(), "stream"_a, py::kw_only(), "finite_cube"_a = true,
           R"doc(The bytes of `stream` (bytes, bytearray, memoryview, a C-contiguous NumPy
array...), after checking that they hold exactly one well-formed voxel tree
stream; raises StreamError otherwise. The memory of a bytes object (or of a
read-only memoryview or NumPy array over one) is borrowed without a copy and
kept alive while the tree lives; any other buffer, which its owner could
change, is copied once, so that nothing done to it later changes or breaks
the tree. finite_cube: also refuse a root cube that is not finite or whose
half size is not positive, as files are checked.)doc")
      .def_static("from_cells", &FromCells, "cells"_a, "depth"_a,
                  "center"_a = std::vector<float>{0.0f, 0.0f, 0.0f}, "half_size"_a = 1.0,
                  R"doc(A tree of depth `depth` whose leaf cells are the rows (x, y, z) of `cells`,
an (N, 3) integer array with each index in [0, 2**depth). The root cube has
the given center and half size and is split into 2**depth cells per axis;
cell (0, 0, 0) is at its low corner. Duplicates count once.)doc")
      .def(
          "to_bytes",
          [](const Tree& t) {
            return py::bytes(reinterpret_cast<const char*>(t.Data()), t.Size());
          },
          "A copy of the stream as bytes.")
      .def_property_readonly(
          "buffer", [](const Tree& t) { return py::reinterpret_borrow<py::object>(t.Owner()); },
          "The object whose bytes the tree reads: the stream it was given when borrowed, "
          "else the bytes copied from it.")
      .def_property_readonly(
          "view",
          [](py::object self) {
            // Takes `self` as a Python object and not as a Tree, because the array needs it as its
            // base: the base keeps the tree, and so the bytes, alive while the array exists.
            // Without a base pybind11 would copy the data.
            const Tree& t = self.cast<const Tree&>();
            py::array_t<std::uint8_t> view({static_cast<py::ssize_t>(t.Size())},
                                           {static_cast<py::ssize_t>(1)}, t.Data(), self);
            // Such an array starts out writable, and a write through it would change a bytes
            // object and the stream under the prepared tree.
            view.attr("flags").attr("writeable") = false;
            return view;
          },
          "A read-only uint8 array over the stream's bytes themselves (no copy).")
      .def("truncate", &Truncate, "max_bytes"_a,
           R"doc(A new tree of the same cells within max_bytes bytes, made by dropping the
finest levels (KORVizTruncateVoxelTreeBySize); at least the 25 bytes of the
bare root cube.)doc")
      .def("save", &SaveTree, "path"_a,
           "Writes the stream to `path` through a temporary file renamed into place, as the "
           "korviz tool does: on failure (OSError) the file is left as it was.")
      .def_property_readonly(
          "levels", [](const Tree& t) { return t.Prepared().GetNbLevels(); },
          "Depth of the leaf cells (0: the root cube is the one leaf).")
      .def_property_readonly(
          "level_sizes",
          [](const Tree& t) {
            std::vector<unsigned int> sizes;
            // A tree of 0 levels, whose root cube is the one leaf, has no masks and gives an empty
            // list.
            for (unsigned int d = 0; d < t.Prepared().GetNbLevels(); ++d)
              sizes.push_back(t.Prepared().GetLevelSize(d));
            return sizes;
          },
          "Child masks at each depth, root first.")
      .def_property_readonly(
          "mask_count",
          [](const Tree& t) {
            // Summed in 64 bits, since the level sizes are unsigned int and their sum could wrap.
            // Levels of 1, 8 and 40 masks give 49.
            std::uint64_t total = 0;
            for (unsigned int d = 0; d < t.Prepared().GetNbLevels(); ++d)
              total += t.Prepared().GetLevelSize(d);
            return total;
          },
          "Child masks over all levels.")
      .def_property_readonly(
          "leaf_count",
          [](const Tree& t) { return korviz::io::TreeWalk(t.Prepared()).LeafCount(); },
          "Occupied leaf cells.")
      .def_property_readonly("size", &Tree::Size, "Bytes of the stream.")
      .def("__len__", &Tree::Size)
      .def_property_readonly(
          "center",
          [](const Tree& t) {
            const float* c = t.Prepared().GetCenter();
            return py::make_tuple(c[0], c[1], c[2]);
          },
          "Center of the root cube.")
      .def_property_readonly(
          "half_size", [](const Tree& t) { return t.Prepared().GetHalfSize(); },
          "Half the root cube's edge.")
      .def("cells", &Cells,
           "The leaf cells as an (N, 3) uint32 array of (x, y, z) indices at depth `levels`, in "
           "the stream's order.")
      .def(
          "bounding_box",
          [](const Tree& t) -> py::object {
            const korviz::io::Extents e = WalkExtents(t);
            // Without a cell there are no corners to report, so the low and high values are not
            // read.
            if (!e.any)
              return py::none();
            py::array_t<float> box(std::vector<py::ssize_t>{2, 3});
            float* b = box.mutable_data();
            // Row 0 of the array takes the low corner, b[0] to b[2], and row 1 the high corner,
            // b[3] to b[5].
            for (int k = 0; k < 3; ++k) {
              b[k] = e.low[k];
              b[3 + k] = e.high[k];
            }
            return box;
          },
          "The tight axis-aligned box of the leaf cells' cubes in the tree's own frame, as a "
          "(2, 3) float32 array (low corner, high corner), as `korviz info` gives it; None "
          "when no cell is occupied.")
      .def("__repr__", [](const Tree& t) {
        const float* c = t.Prepared().GetCenter();
        return "<korviz.Tree levels=" + std::to_string(t.Prepared().GetNbLevels()) +
               " bytes=" + std::to_string(t.Size()) + " center=(" + std::to_string(c[0]) + ", " +
               std::to_string(c[1]) + ", " + std::to_string(c[2]) +
               ") half_size=" + std::to_string(t.Prepared().GetHalfSize()) + ">";
      });

  m.def(
      "validate",
      [](py::handle buffer, bool finiteCube) {
        // The view lasts for this call alone. A buffer that is not backed by immutable bytes is
        // copied for the check, so the result speaks of the contents at the time of the call.
        korviz::python::BufferView view(buffer);
        korviz::python::CheckStream(view.Data(), view.Size(), "buffer",
                                    finiteCube ? KORVizStreamCheckFiniteCube : 0u);
      },
      "buffer"_a, py::kw_only(), "finite_cube"_a = false,
      R"doc(Checks that `buffer` holds exactly one well-formed voxel tree stream
(KORVizValidateStream); raises StreamError with the first fault's name and
byte offset otherwise. finite_cube: also refuse a root cube that is not
finite or whose half size is not positive.)doc");

  m.def("read", &ReadTree, "path"_a,
        "The tree in the file `path`, read whole and checked as the korviz tool checks its "
        "inputs (a finite root cube included): StreamError for a file that is not one "
        "well-formed stream, OSError for one that cannot be read.");
  // Handed back so that further methods can be added to the same class, as DefineQueries does.
  return tree;
}

} // namespace korviz::python
