// The korviz Python module: voxel tree streams as Python objects, checked on
// the way in, and the library's queries over NumPy batches of placements.
#include "Arrays.h"
#include "Batch.h"
#include "Import.h"
#include "Tree.h"
#include "View.h"

#include <KORVisOctreeTools.h>
#include <KORVizPath.h>
#include <KORVizPreparedTree.h>
#include <KORVizProximity.h>
#include <KORVizStreamCheck.h>
#include <PlacementFiles.h>
#include <StreamFiles.h>
#include <TreeWalk.h>
#include <VoxelTreeBuilder.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using korviz::python::BatchCount;
using korviz::python::Placements;
using korviz::python::RunBatch;
using korviz::python::ThreadsFor;
using korviz::python::ToFinite;
using korviz::python::ToFloats;
using korviz::python::Tree;

namespace {

// Rows of placements handed to the prepared tree at once, so that a single
// placement repeated for a batch needs a small scratch buffer only.
constexpr std::size_t kChunk = 1024;

// A new tree owning `bytes` (held by a Python bytes object).
Tree OwningTree(const unsigned char* data, std::size_t size) {
  py::bytes bytes(reinterpret_cast<const char*>(data), size);
  return Tree(bytes, false);
}

// A Tree argument, or a buffer checked and borrowed for the call.
Tree& TreeOf(py::handle object, std::optional<Tree>& holder) {
  if (py::isinstance<Tree>(object))
    return object.cast<Tree&>();
  holder.emplace(object, true);
  return *holder;
}

py::object BoolResult(const std::optional<std::size_t>& batch, py::array_t<bool>& answers) {
  if (!batch)
    return py::bool_(answers.at(0));
  return std::move(answers);
}

// The answers of a query of one tree under each placement of `p`, run on the
// batch threads: `answer(placement)` for each, or one bool without a batch.
template <class Answer>
py::object AnswerEachPlacement(const Placements& p, py::object threads, Answer answer) {
  const std::optional<std::size_t> batch = BatchCount({&p});
  const std::size_t count = batch.value_or(1);
  py::array_t<bool> answers(static_cast<py::ssize_t>(count));
  bool* out = answers.mutable_data();
  RunBatch(count, ThreadsFor(threads, count), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      out[i] = answer(p.At(i));
  });
  return BoolResult(batch, answers);
}

py::object CheckClearanceMany(const Tree& tree, py::handle placements, const Tree& other,
                              py::handle otherPlacements, double clearance, py::object threads) {
  const Placements a(placements, "placements");
  const Placements b(otherPlacements, "other_placements");
  const float c = ToFinite(clearance, "clearance");
  const std::optional<std::size_t> batch = BatchCount({&a, &b});
  const std::size_t count = batch.value_or(1);
  py::array_t<bool> answers(static_cast<py::ssize_t>(count));
  // NumPy's bool is one byte holding 0 or 1, as the answers are.
  unsigned char* out = reinterpret_cast<unsigned char*>(answers.mutable_data());
  RunBatch(count, ThreadsFor(threads, count), [&](std::size_t begin, std::size_t end) {
    std::vector<float> scratchA, scratchB;
    for (std::size_t i = begin; i < end; i += kChunk) {
      const std::size_t n = std::min(kChunk, end - i);
      tree.Prepared().CheckClearanceMany(a.Rows(i, n, scratchA), other.Prepared(),
                                         b.Rows(i, n, scratchB), n, c, out + i);
    }
  });
  return BoolResult(batch, answers);
}

py::object IntersectBox(const Tree& tree, py::handle placements, py::handle boxMin,
                        py::handle boxMax, double tolerance, py::object threads) {
  const Placements p(placements, "placements");
  std::array<float, 3> low = ToFloats<3>(boxMin, "box_min");
  std::array<float, 3> high = ToFloats<3>(boxMax, "box_max");
  const float t = ToFinite(tolerance, "tolerance");
  return AnswerEachPlacement(p, threads, [&](const float* placement) {
    return tree.Prepared().IntersectBox(placement, low.data(), high.data(), t) != 0;
  });
}

py::object IntersectPlane(const Tree& tree, py::handle placements, py::handle plane,
                          double tolerance, py::object threads) {
  const Placements p(placements, "placements");
  std::array<float, 4> abcd = ToFloats<4>(plane, "plane");
  if (abcd[0] == 0.0f && abcd[1] == 0.0f && abcd[2] == 0.0f)
    throw py::value_error("plane: the normal (a, b, c) is zero");
  const float t = ToFinite(tolerance, "tolerance");
  return AnswerEachPlacement(p, threads, [&](const float* placement) {
    return tree.Prepared().IntersectPlane(placement, abcd.data(), t) != 0;
  });
}

// A proximity query's refusal (a placement that is not rigid...) inside a
// batch, naming the query.
[[noreturn]] void RethrowForQuery(std::size_t i, const KORVizProximityError& e) {
  throw std::invalid_argument("query " + std::to_string(i) + ": " + e.what());
}

double NonNegative(double value, const char* name) {
  if (!std::isfinite(value) || value < 0.0)
    throw py::value_error(std::string(name) + ": " + std::to_string(value) +
                          " is not a finite number of at least 0");
  return value;
}

py::object SoundClearance(const Tree& tree, py::handle placements, const Tree& other,
                          py::handle otherPlacements, double clearance, bool exact,
                          py::object threads) {
  const Placements a(placements, "placements");
  const Placements b(otherPlacements, "other_placements");
  const double c = NonNegative(clearance, "clearance");
  const std::optional<std::size_t> batch = BatchCount({&a, &b});
  const std::size_t count = batch.value_or(1);
  py::array_t<bool> answers(static_cast<py::ssize_t>(count));
  bool* out = answers.mutable_data();
  KORVizClearanceRequest request;
  request.clearance = c;
  request.test = exact ? KORVizExactCells : KORVizSphereBound;
  RunBatch(count, ThreadsFor(threads, count), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        out[i] =
            tree.Prepared().SoundClearance(a.At(i), other.Prepared(), b.At(i), request).within != 0;
      } catch (const KORVizProximityError& e) {
        RethrowForQuery(i, e);
      }
    }
  });
  return BoolResult(batch, answers);
}

py::object Distance(const Tree& tree, py::handle placements, const Tree& other,
                    py::handle otherPlacements, double tolerance, py::object limit,
                    py::object threads) {
  const Placements a(placements, "placements");
  const Placements b(otherPlacements, "other_placements");
  const double t = NonNegative(tolerance, "tolerance");
  const bool bounded = !limit.is_none();
  const double l = bounded ? NonNegative(limit.cast<double>(), "limit") : 0.0;
  const std::optional<std::size_t> batch = BatchCount({&a, &b});
  const std::size_t count = batch.value_or(1);
  py::array_t<double> distances(static_cast<py::ssize_t>(count));
  double* out = distances.mutable_data();
  KORVizDistanceRequest request;
  request.tolerance = t;
  if (bounded)
    request.limit = l; // finite: NonNegative refuses the others
  RunBatch(count, ThreadsFor(threads, count), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        const KORVizDistanceResult r =
            tree.Prepared().Distance(a.At(i), other.Prepared(), b.At(i), request);
        out[i] = r.distance;
      } catch (const KORVizProximityError& e) {
        RethrowForQuery(i, e);
      }
    }
  });
  if (!batch)
    return py::float_(out[0]);
  return distances;
}

py::tuple Contacts(const Tree& tree, py::handle placement, const Tree& other,
                   py::handle otherPlacement, double clearance, long long maxCount) {
  const Placements a(placement, "placement");
  const Placements b(otherPlacement, "other_placement");
  if (a.IsBatch() || b.IsBatch())
    throw py::value_error("contacts: one placement each, not a batch");
  const double c = NonNegative(clearance, "clearance");
  if (maxCount < 0)
    throw py::value_error("max_count: must be at least 0");
  std::vector<KORVizContact> contacts;
  int complete = 0;
  {
    py::gil_scoped_release release;
    KORVizClearanceRequest request;
    request.clearance = c;
    request.listContacts = 1;
    request.maxContacts = static_cast<std::size_t>(maxCount);
    KORVizClearanceResult listed =
        tree.Prepared().SoundClearance(a.At(0), other.Prepared(), b.At(0), request);
    complete = listed.complete;
    contacts.swap(listed.contacts);
  }
  const py::ssize_t k = static_cast<py::ssize_t>(contacts.size());
  py::array_t<float> first(std::vector<py::ssize_t>{k, 3}), second(std::vector<py::ssize_t>{k, 3});
  py::array_t<double> distance(k);
  for (py::ssize_t i = 0; i < k; ++i) {
    for (int j = 0; j < 3; ++j) {
      first.mutable_at(i, j) = contacts[i].first.center[j];
      second.mutable_at(i, j) = contacts[i].second.center[j];
    }
    distance.mutable_at(i) = contacts[i].distance;
  }
  return py::make_tuple(first, second, distance, complete != 0);
}

py::object Extents(const Tree& tree, py::handle placements, py::object threads) {
  const Placements p(placements, "placements");
  const std::optional<std::size_t> batch = BatchCount({&p});
  const std::size_t count = batch.value_or(1);
  py::array_t<float> cubes(std::vector<py::ssize_t>{static_cast<py::ssize_t>(count), 4});
  float* out = cubes.mutable_data();
  RunBatch(count, ThreadsFor(threads, count), [&](std::size_t begin, std::size_t end) {
    const float inf = std::numeric_limits<float>::infinity();
    for (std::size_t i = begin; i < end; ++i) {
      float* cube = out + 4 * i;
      cube[0] = cube[1] = cube[2] = inf;
      cube[3] = 0.0f;
      tree.Prepared().ComputeExtents(p.At(i), cube[0], cube[1], cube[2], cube[3]);
    }
  });
  if (!batch)
    return py::make_tuple(out[0], out[1], out[2], out[3]);
  return cubes;
}

Tree FromCells(py::handle cellsObject, int depth, py::handle centerObject, double halfSize) {
  if (depth < 0 || depth > static_cast<int>(korviz::build::kMaxDepth))
    throw py::value_error("depth: " + std::to_string(depth) + " is not in [0, " +
                          std::to_string(korviz::build::kMaxDepth) + "]");
  korviz::build::Cube cube{};
  const std::array<float, 3> center = ToFloats<3>(centerObject, "center");
  for (int k = 0; k < 3; ++k)
    cube.center[k] = center[k];
  cube.halfSize = ToFinite(halfSize, "half_size");
  if (!(cube.halfSize > 0.0f))
    throw py::value_error("half_size: must be positive");
  using CellArray = py::array_t<long long, py::array::c_style | py::array::forcecast>;
  CellArray cells = CellArray::ensure(cellsObject);
  if (!cells) {
    PyErr_Clear();
    throw py::type_error("cells: expected an (N, 3) array of integers");
  }
  if (cells.ndim() != 2 || cells.shape(1) != 3)
    throw py::value_error("cells: expected shape (N, 3)");
  const long long side = 1LL << depth;
  std::vector<korviz::build::Cell> list(static_cast<std::size_t>(cells.shape(0)));
  const long long* v = cells.data();
  for (std::size_t i = 0; i < list.size(); ++i, v += 3) {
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
    stream = korviz::build::BuildFromCells(cube, static_cast<unsigned int>(depth), std::move(list));
  }
  return OwningTree(stream.data(), stream.size());
}

py::array_t<std::uint32_t> Cells(const Tree& tree) {
  const korviz::io::TreeWalk walk(tree.Prepared());
  if (walk.Levels() > korviz::io::TreeWalk::kMaxIndexLevels)
    throw py::value_error("cells: a tree of " + std::to_string(walk.Levels()) +
                          " levels has cell indices beyond 32 bits");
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
  if (maxBytes < 0 || maxBytes > 0xFFFFFFFFLL)
    throw py::value_error("max_bytes: " + std::to_string(maxBytes) + " is not in [0, 2**32)");
  unsigned int size = 0;
  unsigned char* stream = nullptr;
  {
    py::gil_scoped_release release;
    stream =
        KORVizTruncateVoxelTreeBySize(tree.Data(), 0, &size, static_cast<unsigned int>(maxBytes));
  }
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
  py::gil_scoped_release release;
  return korviz::io::ComputeExtents(korviz::io::TreeWalk(tree.Prepared()));
}

// A str or os.PathLike as a file name.
std::string PathOf(py::handle path) {
  return korviz::python::ToPath(path, "path");
}

// The answer of Tree.check_path, as plain Python values.
struct PathAnswer {
  std::string status;
  bool clear = true;
  py::object time, keyframe, fraction, contactTime;
  py::tuple contacts;
  bool contactsComplete = true;
  py::array_t<float> placement;
  double leastDistance = 0.0, leastLowerBound = 0.0;
  py::object leastTime;
  py::array_t<double> leastCenters;
  std::size_t steps = 0;
};

const char* PathStatusName(KORVizPathStatus s) {
  return s == KORVizPathClear     ? "clear"
         : s == KORVizPathContact ? "contact"
         : s == KORVizPathNear    ? "near"
                                  : "undecided";
}

double PathTime(const KORVizPathTime& t) {
  return double(t.keyframe) + t.fraction;
}

// Keyframes from a file, read by the tool's reader: OSError when it cannot
// be read, ValueError when it is malformed.
std::vector<float> ReadPlacementList(py::handle pathObject) {
  const std::string path = PathOf(pathObject);
  std::vector<unsigned char> bytes;
  {
    py::gil_scoped_release release;
    bytes = korviz::io::ReadWholeFile(path);
  }
  static const unsigned char none = 0;
  const unsigned char* data = bytes.empty() ? &none : bytes.data();
  // A malformed file is a bad argument: ValueError.
  return korviz::io::EndsWith(path, ".npy")
             ? korviz::io::PlacementsFromNpy(data, bytes.size(), path)
             : korviz::io::PlacementsFromText(data, bytes.size(), path);
}

py::array_t<float> ReadPlacements(py::handle pathObject) {
  const std::vector<float> rows = ReadPlacementList(pathObject);
  py::array_t<float> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size() / 12), 12});
  std::copy(rows.begin(), rows.end(), out.mutable_data());
  return out;
}

PathAnswer CheckPath(const Tree& tree, py::handle path, const Tree& other,
                     py::handle otherPlacement, double clearance, double tolerance,
                     long long maxSteps, long long maxContacts) {
  std::vector<float> fromFile;
  std::optional<Placements> rows;
  const float* keys = nullptr;
  std::size_t count = 0;
  if (py::isinstance<py::str>(path) || py::hasattr(path, "__fspath__")) {
    fromFile = ReadPlacementList(path);
    keys = fromFile.data();
    count = fromFile.size() / 12;
  } else {
    rows.emplace(path, "path");
    if (!rows->At(0))
      throw py::value_error("path: keyframes are needed, not None");
    keys = rows->At(0);
    count = rows->IsBatch() ? rows->Count() : 1;
  }
  const Placements b(otherPlacement, "other_placement");
  if (b.IsBatch())
    throw py::value_error("other_placement: one placement, not a batch");
  if (maxSteps < 0 || maxContacts < 0)
    throw py::value_error("max_steps and max_contacts: must be at least 0");
  KORVizPathRequest request;
  request.clearance = clearance;
  request.tolerance = tolerance;
  request.maxSteps = static_cast<std::size_t>(maxSteps);
  request.maxContacts = static_cast<std::size_t>(maxContacts);
  KORVizPathResult r;
  {
    py::gil_scoped_release release;
    r = tree.Prepared().CheckPath(keys, count, other.Prepared(), b.At(0), request);
  }
  PathAnswer a;
  a.status = PathStatusName(r.status);
  a.clear = r.status == KORVizPathClear;
  a.time = a.keyframe = a.fraction = a.contactTime = a.leastTime = py::none();
  if (!a.clear) {
    a.time = py::float_(PathTime(r.time));
    a.keyframe = py::int_(r.time.keyframe);
    a.fraction = py::float_(r.time.fraction);
  }
  if (r.status == KORVizPathContact)
    a.contactTime = py::float_(PathTime(r.contactTime));
  const py::ssize_t k = static_cast<py::ssize_t>(r.contacts.size());
  py::array_t<float> first(std::vector<py::ssize_t>{k, 3}), second(std::vector<py::ssize_t>{k, 3});
  py::array_t<double> distance(k);
  for (py::ssize_t i = 0; i < k; ++i) {
    for (int j = 0; j < 3; ++j) {
      first.mutable_at(i, j) = r.contacts[i].first.center[j];
      second.mutable_at(i, j) = r.contacts[i].second.center[j];
    }
    distance.mutable_at(i) = r.contacts[i].distance;
  }
  a.contacts = py::make_tuple(first, second, distance);
  a.contactsComplete = r.contactsComplete != 0;
  a.placement = py::array_t<float>(12);
  std::copy(r.placement, r.placement + 12, a.placement.mutable_data());
  a.leastDistance = r.leastDistance;
  a.leastLowerBound = r.leastLowerBound;
  a.leastCenters = py::array_t<double>(std::vector<py::ssize_t>{2, 3});
  const bool found = std::isfinite(r.leastDistance);
  for (int j = 0; j < 3; ++j) {
    a.leastCenters.mutable_at(0, j) = found ? r.leastFirst.placedCenter[j] : NAN;
    a.leastCenters.mutable_at(1, j) = found ? r.leastSecond.placedCenter[j] : NAN;
  }
  if (found)
    a.leastTime = py::float_(PathTime(r.leastTime));
  a.steps = r.steps;
  return a;
}

Tree ReadTree(py::handle pathObject) {
  const std::string path = PathOf(pathObject);
  std::vector<unsigned char> bytes;
  {
    py::gil_scoped_release release;
    bytes = korviz::io::ReadWholeFile(path);
  }
  // The tool's check: one well-formed stream with a finite root cube.
  korviz::python::CheckStream(bytes.data(), bytes.size(), path, KORVizStreamCheckFiniteCube);
  return OwningTree(bytes.data(), bytes.size());
}

void SaveTree(const Tree& tree, py::handle pathObject) {
  const std::string path = PathOf(pathObject);
  std::vector<unsigned char> bytes(tree.Data(), tree.Data() + tree.Size());
  py::gil_scoped_release release;
  korviz::io::WriteFileAtomically(path, bytes);
}

} // namespace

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

  py::class_<PathAnswer>(m, "PathResult",
                         "The answer of Tree.check_path (KORVizPath.h); times are keyframe index "
                         "plus the fraction of the segment to the next keyframe.")
      .def_readonly("status", &PathAnswer::status,
                    "'clear', 'contact', 'near' (within clearance + tolerance, nothing proved "
                    "within the clearance) or 'undecided' (the step budget ran out)")
      .def_readonly("clear", &PathAnswer::clear, "True when every pair stays beyond the clearance")
      .def_readonly("time", &PathAnswer::time,
                    "first time found within clearance + tolerance, the motion certified clear "
                    "before it (undecided: clear up to it); None when clear")
      .def_readonly("keyframe", &PathAnswer::keyframe, "the segment of `time`")
      .def_readonly("fraction", &PathAnswer::fraction, "the fraction of `time` in its segment")
      .def_readonly("contact_time", &PathAnswer::contactTime,
                    "contact: a time at which a pair lies within the clearance")
      .def_readonly("contacts", &PathAnswer::contacts,
                    "(first_centers, second_centers, distances) of the pairs within clearance "
                    "+ tolerance at `time`, centers in each tree's own frame")
      .def_readonly("contacts_complete", &PathAnswer::contactsComplete)
      .def_readonly("placement", &PathAnswer::placement, "the moving tree's placement at `time`")
      .def_readonly("least_distance", &PathAnswer::leastDistance,
                    "least distance along the part certified clear, within the tolerance (+inf "
                    "without cells)")
      .def_readonly("least_lower_bound", &PathAnswer::leastLowerBound,
                    "certified below every distance along that part")
      .def_readonly("least_time", &PathAnswer::leastTime)
      .def_readonly("least_centers", &PathAnswer::leastCenters,
                    "(2, 3): the placed centers of the two nearest cells there")
      .def_readonly("steps", &PathAnswer::steps, "distance queries made")
      .def("__repr__", [](const PathAnswer& a) {
        std::string s = "<korviz.PathResult " + a.status;
        if (!a.clear)
          s += " at " + py::str(a.time).cast<std::string>();
        return s + ", least distance " + py::str(py::float_(a.leastDistance)).cast<std::string>() +
               ">";
      });

  py::class_<Tree> tree(m, "Tree",
                        R"doc(A voxel tree: one checked voxel tree stream and a prepared directory
for fast queries. Immutable; any number of threads may query one tree.)doc");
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
            const Tree& t = self.cast<const Tree&>();
            py::array_t<std::uint8_t> view({static_cast<py::ssize_t>(t.Size())},
                                           {static_cast<py::ssize_t>(1)}, t.Data(), self);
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
            for (unsigned int d = 0; d < t.Prepared().GetNbLevels(); ++d)
              sizes.push_back(t.Prepared().GetLevelSize(d));
            return sizes;
          },
          "Child masks at each depth, root first.")
      .def_property_readonly(
          "mask_count",
          [](const Tree& t) {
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
            if (!e.any)
              return py::none();
            py::array_t<float> box(std::vector<py::ssize_t>{2, 3});
            float* b = box.mutable_data();
            for (int k = 0; k < 3; ++k) {
              b[k] = e.low[k];
              b[3 + k] = e.high[k];
            }
            return box;
          },
          "The tight axis-aligned box of the leaf cells' cubes in the tree's own frame, as a "
          "(2, 3) float32 array (low corner, high corner), as `korviz info` gives it; None "
          "when no cell is occupied.")
      .def("extents", &Extents, "placements"_a = py::none(), py::kw_only(),
           "threads"_a = py::none(),
           R"doc(The library's ComputeExtents from minima of +infinity and an edge of 0: a
cube (min_x, min_y, min_z, edge) grown over the bounding spheres of the
leaf cells, visited depth first. A tuple for one placement (or None), an
(N, 4) float32 array for a batch.)doc")
      .def("check_clearance", &CheckClearanceMany, "placements"_a, "other"_a, "other_placements"_a,
           "clearance"_a, py::kw_only(), "threads"_a = py::none(),
           R"doc(The clearance check of KORVizCheckClearance with this tree first: True when
the two placed trees come within `clearance` of each other. Either
placement argument may be None, one placement or a batch; with a batch the
answer is a bool array of N answers (answers[i] for the i-th rows), else one
bool.)doc")
      .def(
          "sound_clearance", &SoundClearance, "placements"_a, "other"_a, "other_placements"_a,
          "clearance"_a, py::kw_only(), "exact"_a = true, "threads"_a = py::none(),
          R"doc(The sound clearance test on the leaf cells themselves (KORVizPreparedTree::SoundClearance):
True whenever two cells, closed cubes under rigid placements, come within
`clearance` (>= 0) of each other; with exact (the default) also False
whenever every pair is farther apart, up to a rounding margin of 2**-40 of
the scene. Placements must be rigid (orthonormal axes, mirrors allowed):
ValueError otherwise. A bool, or a bool array for a batch.)doc")
      .def("distance", &Distance, "placements"_a, "other"_a, "other_placements"_a,
           "tolerance"_a = 0.0, py::kw_only(), "limit"_a = py::none(), "threads"_a = py::none(),
           R"doc(The least distance between leaf cells of the two placed trees (0 when they
overlap, +inf when a tree has no cells), within `tolerance` of the true one
(KORVizPreparedTree::Distance). With a limit, stops once the distance is known to exceed
it and gives +inf for such queries. A float, or a
float64 array for a batch; placements as for sound_clearance.)doc")
      .def("contacts", &Contacts, "placement"_a, "other"_a, "other_placement"_a, "clearance"_a,
           "max_count"_a = 100000,
           R"doc(The pairs of leaf cells within `clearance` for one placement each
(KORVizPreparedTree::SoundClearance with listContacts): (first_centers, second_centers, distances, complete), the
centers (K, 3) float32 in each tree's own frame, the distances (K,) float64,
complete False when the list stopped at max_count.)doc")
      .def("check_path", &CheckPath, "path"_a, "other"_a, "other_placement"_a = py::none(),
           "clearance"_a = 0.0, py::kw_only(), "tolerance"_a = 1e-3, "max_steps"_a = 10000000,
           "max_contacts"_a = 100000,
           R"doc(This tree moving along the keyframes `path` ((N, 12) or (N, 4, 4)
placements, or a .npy or text file name) past `other` at other_placement:
between keyframes the origin moves straight and the axes turn about one axis
at a constant rate. Whether every pair of cells stays farther apart than
`clearance`, and if not the first time they come within it, certified clear
before it to within `tolerance` (> 0), with the cells there and the least
distance along the way (a PathResult). Keyframes must be rigid, mirrored ones
next to mirrored ones only: ValueError otherwise. Runs without the GIL.)doc")
      .def("intersect_box", &IntersectBox, "placements"_a, "box_min"_a, "box_max"_a,
           "tolerance"_a = 0.0, py::kw_only(), "threads"_a = py::none(),
           "True where the placed tree comes within `tolerance` of the axis-aligned box "
           "[box_min, box_max] (the iterator's box query); bool array for a batch.")
      .def("intersect_plane", &IntersectPlane, "placements"_a, "plane"_a, "tolerance"_a = 0.0,
           py::kw_only(), "threads"_a = py::none(),
           "True where the placed tree comes within `tolerance` of the plane a x + b y + c z + "
           "d = 0, plane = (a, b, c, d) (the iterator's plane query); bool array for a batch.")
      .def("__repr__", [](const Tree& t) {
        const float* c = t.Prepared().GetCenter();
        return "<korviz.Tree levels=" + std::to_string(t.Prepared().GetNbLevels()) +
               " bytes=" + std::to_string(t.Size()) + " center=(" + std::to_string(c[0]) + ", " +
               std::to_string(c[1]) + ", " + std::to_string(c[2]) +
               ") half_size=" + std::to_string(t.Prepared().GetHalfSize()) + ">";
      });

  // Trees from points, meshes and geometry files, where the build has them.
  m.attr("has_import") = korviz::python::AddImport(m, tree);

  m.def(
      "validate",
      [](py::handle buffer, bool finiteCube) {
        korviz::python::BufferView view(buffer);
        korviz::python::CheckStream(view.Data(), view.Size(), "buffer",
                                    finiteCube ? KORVizStreamCheckFiniteCube : 0u);
      },
      "buffer"_a, py::kw_only(), "finite_cube"_a = false,
      R"doc(Checks that `buffer` holds exactly one well-formed voxel tree stream
(KORVizValidateStream); raises StreamError with the first fault's name and
byte offset otherwise. finite_cube: also refuse a root cube that is not
finite or whose half size is not positive.)doc");

  korviz::python::BindView(m);

  m.def("read_placements", &ReadPlacements, "path"_a,
        "The placements of a .npy file ((N, 12) or (N, 4, 4), float32 or float64) or a text "
        "file of 12 comma-separated numbers a line, as the korviz tool reads --path: an (N, 12) "
        "float32 array. OSError for a file that cannot be read, ValueError for a malformed one.");
  m.def("read", &ReadTree, "path"_a,
        "The tree in the file `path`, read whole and checked as the korviz tool checks its "
        "inputs (a finite root cube included): StreamError for a file that is not one "
        "well-formed stream, OSError for one that cannot be read.");

  m.def(
      "check_clearance",
      [](py::handle a, py::handle placementA, py::handle b, py::handle placementB,
         double clearance) {
        std::optional<Tree> holdA, holdB;
        const Tree& treeA = TreeOf(a, holdA);
        const Tree& treeB = TreeOf(b, holdB);
        const Placements pa(placementA, "placement_a");
        const Placements pb(placementB, "placement_b");
        if (pa.IsBatch() || pb.IsBatch())
          throw py::value_error("check_clearance: one placement each, not a batch (use "
                                "Tree.check_clearance for batches)");
        const float c = ToFinite(clearance, "clearance");
        py::gil_scoped_release release;
        return KORVizCheckClearance(treeA.Data(), 0, pa.At(0), treeB.Data(), 0, pb.At(0), c) != 0;
      },
      "a"_a, "placement_a"_a, "b"_a, "placement_b"_a, "clearance"_a,
      R"doc(KORVizCheckClearance's answer for the streams of a and b (Trees or buffers,
checked first) placed by placement_a and placement_b (12 floats, a 4 x 4
matrix, or None for none): True when they come within `clearance`.)doc");
}
