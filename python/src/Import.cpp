/*
 * Makes trees from point arrays, triangle meshes and geometry files when Voxelize.h is found at
 * compile time; otherwise AddImport registers nothing and returns false. Each registered function
 * first converts its Python arguments, then runs the voxeliser or importer with the GIL released,
 * and takes the GIL back to issue warnings and wrap the resulting stream in a Tree. The array
 * functions work out the grid and check the cell budget themselves, while import_file hands the
 * same choices to the importer in its options. Converted arrays stay in local variables because
 * the io code reads them through raw pointers.
 */
#include "Import.h"

#if __has_include(<Voxelize.h>)
#include "Arrays.h"

#include <Budget.h>
#include <Import.h>
#include <Voxelize.h>

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korviz::python {

namespace {

using namespace pybind11::literals;

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Coordinates stay in double precision here, unlike placements. An empty array of shape (0, 3)
// passes, but an empty list has one dimension and is refused.
DoubleArray Rows3(py::handle object, const char* name) {
  DoubleArray array = DoubleArray::ensure(object);
  if (!array) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + ": expected an (N, 3) array of numbers");
  }
  if (array.ndim() != 2 || array.shape(1) != 3)
    throw py::value_error(std::string(name) + ": expected shape (N, 3)");
  return array;
}

// The cell size and root cube arguments given, converted.
void SetCube(io::GridOptions& options, py::object cellSize, py::object center,
             py::object halfSize) {
  if (!cellSize.is_none()) {
    const double size = ToNumber(cellSize, "cell_size");
    // Written as !(size > 0.0) so that NaN, for which every comparison is false, is refused too;
    // isfinite then catches infinity.
    if (!(size > 0.0) || !std::isfinite(size))
      throw py::value_error("cell_size: " + py::repr(cellSize).cast<std::string>() +
                            " is not positive and finite");
    options.cellSize = size;
  }
  // An argument left as None does not touch its option, so the grid code can tell it from a given
  // value.
  if (!center.is_none())
    options.center = ToFloats<3>(center, "center");
  // ToNumber refuses bools and non-numbers, then ToFinite refuses what a float cannot hold, such
  // as 1e39.
  if (!halfSize.is_none())
    options.halfSize = ToFinite(ToNumber(halfSize, "half_size"), "half_size");
}

// The root cube and depth, chosen as `korviz import` chooses them (io::GridFor),
// except that a depth or a cell size must be given.
// A depth argument, refused as a ValueError outside what the voxeliser builds.
void SetDepth(io::GridOptions& options, py::object depth) {
  if (depth.is_none())
    return;
  // ToInteger has already bounded the value to [0, kMaxVoxelDepth], so the narrowing cast cannot
  // change it.
  options.depth = static_cast<unsigned int>(
      ToInteger(depth, "depth", 0, static_cast<long long>(io::kMaxVoxelDepth)));
}

// Shared by from_points and from_mesh. xyz holds count points as consecutive x, y, z doubles, the
// layout Rows3 guarantees.
io::Grid GridFor(const double* xyz, std::size_t count, py::object depth, py::object cellSize,
                 py::object center, py::object halfSize) {
  io::GridOptions options;
  SetDepth(options, depth);
  SetCube(options, cellSize, center, halfSize);
  // The bounds are passed as a callable, so the coordinates are scanned only if io::GridFor asks
  // for them.
  const io::Grid grid = io::GridFor(options, [&] { return io::BoundsOf(xyz, count); });
  // Tested after io::GridFor, so an exception it throws for the same options takes precedence over
  // this message.
  if (!options.depth && !options.cellSize)
    throw py::value_error("give depth or cell_size");
  return grid;
}

// Python warnings (UserWarning) for what the import noticed; an error when
// the warnings filter turns them into errors.
void Warn(const std::vector<std::string>& warnings) {
  // Empty strings are skipped, so the result of a check can be passed on without testing it first.
  // PyErr_WarnEx needs the GIL.
  for (const std::string& w : warnings)
    if (!w.empty() && PyErr_WarnEx(PyExc_UserWarning, w.c_str(), 1) < 0)
      throw py::error_already_set();
}

// The (M, 3) vertex indices of `object`, each an integer in [0, vertices):
// a float, a bool or an index out of range is refused, never cast (NumPy's
// cast would make 2**32 vertex 0 and 1.5 vertex 1).
std::vector<std::uint32_t> VertexIndices(py::handle object, std::size_t vertices) {
  // Converted without asking for an element type, so the array keeps its own and the kind can be
  // inspected before any cast.
  const py::array array = py::array::ensure(object);
  if (!array) {
    PyErr_Clear();
    throw py::type_error("triangles: expected an (M, 3) array of vertex indices");
  }
  // Only signed and unsigned integers pass. An empty Python list becomes a float64 array and is
  // refused, so a mesh without triangles needs an integer array of shape (0, 3).
  const char kind = array.dtype().kind();
  if (kind != 'i' && kind != 'u')
    throw py::type_error("triangles: vertex indices must be integers, not " +
                         py::str(array.dtype()).cast<std::string>());
  if (array.ndim() != 2 || array.shape(1) != 3)
    throw py::value_error("triangles: expected shape (M, 3)");
  std::vector<std::uint32_t> out(static_cast<std::size_t>(array.size()));
  // A generic lambda, compiled once for each of the two 64-bit types, so the range check sees the
  // full value before it is narrowed to 32 bits.
  auto take = [&](auto typed) {
    const auto values = typed.template unchecked<2>();
    for (py::ssize_t r = 0; r < values.shape(0); ++r)
      for (py::ssize_t c = 0; c < 3; ++c) {
        const auto v = values(r, c);
        // The sign is tested before the cast to unsigned, where -1 would turn into 2**64 - 1.
        if (v < 0 || static_cast<std::uint64_t>(v) >= vertices)
          throw py::value_error("triangles: row " + std::to_string(r) + " uses vertex " +
                                std::to_string(v) + ", and there are " + std::to_string(vertices) +
                                " vertices");
        // Rows are laid end to end: row 2, column 1 goes to index 7.
        out[static_cast<std::size_t>(3 * r + c)] = static_cast<std::uint32_t>(v);
      }
  };
  // Every integer type converts exactly to one of these two.
  if (kind == 'u')
    take(py::array_t<std::uint64_t, py::array::forcecast>::ensure(array));
  else
    take(py::array_t<std::int64_t, py::array::forcecast>::ensure(array));
  return out;
}

// The max_cells argument: a positive int, or the default budget.
std::uint64_t MaxCells(py::handle maxCells) {
  // Zero is refused, since the range starts at 1. The upper end is the long long maximum because
  // ToInteger works in that type, so the cast to unsigned loses nothing.
  if (maxCells.is_none())
    return io::kDefaultMaxCells;
  return static_cast<std::uint64_t>(
      ToInteger(maxCells, "max_cells", 1, std::numeric_limits<long long>::max()));
}

// The bytes are copied into a Python object, so the Tree does not depend on the caller's vector,
// which ends with the call. Creating that object needs the GIL.
Tree TreeFromStream(const std::vector<unsigned char>& stream) {
  py::bytes bytes(reinterpret_cast<const char*>(stream.data()), stream.size());
  return Tree(bytes, false);
}

} // namespace

bool AddImport(py::module_& module, py::class_<Tree>& tree) {
  tree.def_static(
      "from_points",
      [](py::handle pointsObject, py::object depth, py::object cellSize, py::object center,
         py::object halfSize, py::object maxCells) {
        // This local keeps the converted buffer alive while the voxeliser reads it without the
        // GIL.
        const DoubleArray points = Rows3(pointsObject, "points");
        const std::size_t n = static_cast<std::size_t>(points.shape(0));
        const io::Grid grid = GridFor(points.data(), n, depth, cellSize, center, halfSize);
        // Compares an upper bound computed from the point count and the grid, so an oversized
        // request fails before any voxelising work.
        io::CheckCellBudget(io::PointCellBound(n, grid), MaxCells(maxCells), "points");
        std::vector<unsigned char> stream;
        {
          // Inside this block only raw pointers and C++ values are used. The GIL returns at the
          // closing brace, before the warning and the Tree are made, and stream is declared
          // outside so that it survives.
          py::gil_scoped_release release;
          stream = io::VoxelizePoints(points.data(), n, grid);
        }
        // When the warnings filter raises an error, this throws and no tree is returned.
        Warn({io::FloatSpacingWarning(grid)});
        return TreeFromStream(stream);
      },
      "points"_a, py::kw_only(), "depth"_a = py::none(), "cell_size"_a = py::none(),
      "center"_a = py::none(), "half_size"_a = py::none(), "max_cells"_a = py::none(),
      R"doc(A tree whose leaf cells are those holding one of the (N, 3) points (a point
on a face between cells occupies both), as `korviz import` makes it. The
root cube is center and half_size, or the smallest cube around the points;
its depth is `depth`, or the one whose cells are no larger than cell_size.
max_cells: refuse (ValueError), before voxelising, when the points may occupy
more leaf cells than this (default about 10**9).)doc");
  tree.def_static(
      "from_mesh",
      [](py::handle verticesObject, py::handle trianglesObject, py::object depth,
         py::object cellSize, py::object center, py::object halfSize, bool solid,
         py::object maxCells) {
        const DoubleArray vertices = Rows3(verticesObject, "vertices");
        const std::vector<std::uint32_t> triangles =
            VertexIndices(trianglesObject, static_cast<std::size_t>(vertices.shape(0)));
        // The view only borrows its pointers, so vertices and triangles must outlive it. The index
        // list is flat, hence the division by three: 12 indices are 4 triangles.
        io::MeshView mesh;
        mesh.vertices = vertices.data();
        mesh.nbVertices = static_cast<std::size_t>(vertices.shape(0));
        mesh.triangles = triangles.data();
        mesh.nbTriangles = triangles.size() / 3;
        const io::Grid grid =
            GridFor(mesh.vertices, mesh.nbVertices, depth, cellSize, center, halfSize);
        // Converted before the GIL is released, because reading the argument touches a Python
        // object.
        const std::uint64_t budget = MaxCells(maxCells);
        std::vector<unsigned char> stream;
        {
          py::gil_scoped_release release;
          // Filling the inside makes sense only for a closed surface, so the edges are checked
          // only with solid. std::invalid_argument reaches Python as a ValueError.
          if (solid && !io::CheckEdges(mesh).Closed())
            throw std::invalid_argument("solid: the mesh is not closed (an edge is used by "
                                        "one triangle, or by more than two)");
          io::CheckCellBudget(io::MeshCellBound(mesh, grid, solid, solid), budget, "mesh");
          // As import_file and the tool fill solids: a triangle lying in a
          // cell's face plane does not occupy the cell beyond it.
          stream = io::VoxelizeMesh(mesh, grid, solid, {},
                                    solid ? io::SurfaceCells::CellInsides
                                          : io::SurfaceCells::TouchedCubes);
        }
        Warn({io::FloatSpacingWarning(grid)});
        return TreeFromStream(stream);
      },
      "vertices"_a, "triangles"_a, py::kw_only(), "depth"_a = py::none(),
      "cell_size"_a = py::none(), "center"_a = py::none(), "half_size"_a = py::none(),
      "solid"_a = false, "max_cells"_a = py::none(),
      R"doc(A tree of the leaf cells that the triangles touch (closed triangles against
closed cubes, so touching meshes never come out clear); with solid, also the
cells inside a closed mesh, and a triangle lying in the plane of a cell's face
does not occupy that cell (as import_file and `korviz import --solid` fill
solids: a surface made of cell faces comes back as the cells it bounds). vertices: (N, 3) numbers; triangles: (M, 3) vertex
indices (integers). Grid and max_cells as for from_points.)doc");
  module.def(
      "import_file",
      [](py::handle pathObject, py::object depth, py::object cellSize, py::object center,
         py::object halfSize, py::object placement, bool solid, py::object maxCells) {
        const std::string path = ToPath(pathObject, "path");
        // GridFor is not used here, so giving neither depth nor cell_size is not refused at this
        // point; both options are passed on unset.
        io::ImportOptions options;
        SetDepth(options, depth);
        SetCube(options, cellSize, center, halfSize);
        if (!placement.is_none()) {
          const Placements p(placement, "placement");
          // Even a batch of length one is refused. Past this test At(0) cannot be null, because
          // None was ruled out above.
          if (p.IsBatch())
            throw py::value_error("placement: one placement, not a batch");
          std::array<float, 12> values{};
          // The twelve floats are copied because p, which owns or references them, ends with this
          // block.
          for (int k = 0; k < 12; ++k)
            values[k] = p.At(0)[k];
          options.placement = values;
        }
        options.solid = solid;
        options.maxCells = MaxCells(maxCells);
        io::ImportResult result;
        {
          py::gil_scoped_release release;
          result = io::ImportFile(path, options);
        }
        // The importer may return several warnings. They are issued in order, and the first one
        // turned into an error stops the call.
        Warn(result.warnings);
        return TreeFromStream(result.stream);
      },
      "path"_a, py::kw_only(), "depth"_a = py::none(), "cell_size"_a = py::none(),
      "center"_a = py::none(), "half_size"_a = py::none(), "placement"_a = py::none(),
      "solid"_a = false, "max_cells"_a = py::none(),
      R"doc(The tree of a geometry file as `korviz import` makes it: meshes (Assimp),
points (PLY, XYZ), OctoMap trees (.bt, .ot). OSError for a file that cannot
be read or used; max_cells as for Tree.from_points.)doc");
  return true;
}

} // namespace korviz::python

#else

namespace korviz::python {

// Used when Voxelize.h is absent. Module.cpp stores the result as has_import, so scripts can test
// for the import functions.
bool AddImport(py::module_&, py::class_<Tree>&) {
  return false;
}

} // namespace korviz::python

#endif
