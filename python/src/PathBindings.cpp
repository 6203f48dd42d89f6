// korviz.Tree.check_path and its PathResult: a tree moving along keyframe
// placements past another (KORVizPath.h), and korviz.read_placements, which
// reads keyframes as the tool does.
#include "Bindings.h"

#include "Arrays.h"
#include "Tree.h"

#include <KORVizPath.h>
#include <KORVizPreparedTree.h>
#include <PathText.h>
#include <PlacementFiles.h>
#include <StreamFiles.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korviz::python {

using namespace pybind11::literals;

namespace {

// The answer of Tree.check_path, as plain Python values.
struct PathAnswer {
  // The name of the library's status code, from PathStatusName.
  std::string status;
  bool clear = true;
  // Each is a Python number or None. CheckPath must assign them all, since a default py::object is
  // a null handle and not None.
  py::object time, keyframe, fraction, contactTime;
  // Three arrays of equal length, where index i across them describes one pair.
  py::tuple contacts;
  bool contactsComplete = true;
  py::array_t<float> placement;
  double leastDistance = 0.0, leastLowerBound = 0.0;
  // None when no finite least distance was found; leastCenters is then filled with NaN.
  py::object leastTime;
  py::array_t<double> leastCenters;
  std::size_t steps = 0;
};

// Keyframe 3 with fraction 0.25 gives 3.25. The sum cannot tell the end of one segment from the
// start of the next, which is why the answer carries keyframe and fraction separately as well.
double PathTime(const KORVizPathTime& t) {
  return double(t.keyframe) + t.fraction;
}

// Keyframes from a file, read by the tool's reader: OSError when it cannot
// be read, ValueError when it is malformed.
std::vector<float> ReadPlacementList(py::handle pathObject) {
  // The name is converted while the GIL is still held, since that calls os.fspath; only the file
  // read runs without it.
  const std::string path = ToPath(pathObject, "path");
  std::vector<unsigned char> bytes;
  {
    py::gil_scoped_release release;
    bytes = korviz::io::ReadWholeFile(path);
  }
  // An empty vector may have a null data pointer, so an empty file is passed as a valid address
  // with size 0.
  static const unsigned char none = 0;
  const unsigned char* data = bytes.empty() ? &none : bytes.data();
  // A malformed file is a bad argument here, as a malformed array is:
  // ValueError, where the translator would make bad contents an OSError.
  try {
    // The name alone picks the reader; the contents are not examined to guess the format.
    return korviz::io::EndsWith(path, ".npy")
               ? korviz::io::PlacementsFromNpy(data, bytes.size(), path)
               : korviz::io::PlacementsFromText(data, bytes.size(), path);
  } catch (const korviz::io::Error& e) {
    // Other kinds, such as a failed read, go on unchanged to the module's exception translator.
    if (e.Kind() != korviz::io::ErrorKind::BadInput)
      throw;
    throw py::value_error(e.what());
  }
}

py::array_t<float> ReadPlacements(py::handle pathObject) {
  const std::vector<float> rows = ReadPlacementList(pathObject);
  // Every placement takes 12 floats, so 24 values become shape (2, 12). The values are copied
  // because the vector ends with this call.
  py::array_t<float> out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size() / 12), 12});
  std::copy(rows.begin(), rows.end(), out.mutable_data());
  return out;
}

// Gathers the keyframes from a file or an array, runs the library's path check without the GIL,
// then copies the plain C++ result into Python values. The arguments are checked before the query
// starts.
PathAnswer CheckPath(const Tree& tree, py::handle path, const Tree& other,
                     py::handle otherPlacement, double clearance, double tolerance,
                     long long maxSteps, long long maxContacts) {
  // keys will point into fromFile or into rows, so both are declared at function scope and must
  // stay unchanged until the query is done.
  std::vector<float> fromFile;
  std::optional<Placements> rows;
  const float* keys = nullptr;
  std::size_t count = 0;
  // A str has no __fspath__ and is tested separately. Anything else, bytes included, is treated as
  // an array of placements.
  if (py::isinstance<py::str>(path) || py::hasattr(path, "__fspath__")) {
    fromFile = ReadPlacementList(path);
    keys = fromFile.data();
    count = fromFile.size() / 12;
  } else {
    rows.emplace(path, "path");
    // Placements accepts None as no placement, which is fine for the other tree but leaves a path
    // without keyframes.
    if (!rows->At(0))
      throw py::value_error("path: keyframes are needed, not None");
    keys = rows->At(0);
    // A single placement counts as a path of one keyframe.
    count = rows->IsBatch() ? rows->Count() : 1;
  }
  // With None, At(0) is null below and the other tree stays in its own frame.
  const Placements b(otherPlacement, "other_placement");
  if (b.IsBatch())
    throw py::value_error("other_placement: one placement, not a batch");
  // Must come before the casts to size_t, where -1 would become a huge limit.
  if (maxSteps < 0 || maxContacts < 0)
    throw py::value_error("max_steps and max_contacts: must be at least 0");
  KORVizPathRequest request;
  request.clearance = clearance;
  request.tolerance = tolerance;
  request.maxSteps = static_cast<std::size_t>(maxSteps);
  request.maxContacts = static_cast<std::size_t>(maxContacts);
  KORVizPathResult r;
  {
    // Both Prepared() calls run inside this block too, so they must not touch Python objects. The
    // result r is declared outside and read once the GIL is back.
    py::gil_scoped_release release;
    r = tree.Prepared().CheckPath(keys, count, other.Prepared(), b.At(0), request);
  }
  PathAnswer a;
  a.status = korviz::io::PathStatusName(r.status);
  a.clear = r.status == KORVizPathClear;
  // Sets all five to None first, so the branches below need to fill in only what the status
  // provides.
  a.time = a.keyframe = a.fraction = a.contactTime = a.leastTime = py::none();
  // Contact, near and undecided all carry a time; only a clear path leaves these three at None.
  if (!a.clear) {
    a.time = py::float_(PathTime(r.time));
    a.keyframe = py::int_(r.time.keyframe);
    a.fraction = py::float_(r.time.fraction);
  }
  // Kept apart from time, which marks the first approach within clearance plus tolerance and so
  // need not be a time of actual contact.
  if (r.status == KORVizPathContact)
    a.contactTime = py::float_(PathTime(r.contactTime));
  // Without contacts k is 0 and the arrays have shapes (0, 3), (0, 3) and (0,), so callers can
  // index the tuple without testing for None.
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
  // A fresh array of 12 floats, filled by copy because r ends with this function.
  a.placement = py::array_t<float>(12);
  std::copy(r.placement, r.placement + 12, a.placement.mutable_data());
  a.leastDistance = r.leastDistance;
  a.leastLowerBound = r.leastLowerBound;
  a.leastCenters = py::array_t<double>(std::vector<py::ssize_t>{2, 3});
  // An infinite least distance means that there is no nearest pair, so the cells in r.leastFirst
  // and r.leastSecond are not read.
  const bool found = std::isfinite(r.leastDistance);
  for (int j = 0; j < 3; ++j) {
    // Row 0 is the first cell of the nearest pair and row 1 the second, both as placed centers,
    // unlike the contacts above.
    a.leastCenters.mutable_at(0, j) = found ? r.leastFirst.placedCenter[j] : NAN;
    a.leastCenters.mutable_at(1, j) = found ? r.leastSecond.placedCenter[j] : NAN;
  }
  if (found)
    a.leastTime = py::float_(PathTime(r.leastTime));
  a.steps = r.steps;
  return a;
}

} // namespace

// Registers PathResult before check_path, so the method's generated signature can name its return
// type. The class has no constructor and only read-only members: Python code gets one from
// check_path and cannot assign to its attributes.
void DefinePath(py::module_& m, py::class_<Tree>& tree) {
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
        // A contact at time 3.25 prints as <korviz.PathResult contact at 3.25, least distance
        // 0.5>; a clear path leaves out the time.
        std::string s = "<korviz.PathResult " + a.status;
        if (!a.clear)
          s += " at " + py::str(a.time).cast<std::string>();
        // Going through py::float_ gives Python's own number format, so an infinite distance
        // prints as inf.
        return s + ", least distance " + py::str(py::float_(a.leastDistance)).cast<std::string>() +
               ">";
      });

  // CheckPath is a free function whose first parameter is the Tree, which pybind11 binds as self.
  // The arguments after clearance are keyword-only.
  tree.def("check_path", &CheckPath, "path"_a, "other"_a, "other_placement"_a = py::none(),
           "clearance"_a = 0.0, py::kw_only(), "tolerance"_a = 1e-3, "max_steps"_a = 10000000,
           "max_contacts"_a = 100000,
           R"doc(This tree moving along the keyframes `path` ((N, 12) or (N, 4, 4)
placements, or a .npy or text file name) past `other` at other_placement:
between keyframes the origin moves straight and the axes turn about one axis
at a constant rate. Whether every pair of cells stays farther apart than
`clearance`, and if not the first time they come within it, certified clear
before it to within `tolerance` (> 0), with the cells there and the least
distance along the way (a PathResult). Keyframes must be rigid, mirrored ones
next to mirrored ones only: ValueError otherwise. Runs without the GIL.)doc");

  m.def("read_placements", &ReadPlacements, "path"_a,
        "The placements of a .npy file ((N, 12) or (N, 4, 4), float32 or float64) or a text "
        "file of 12 comma-separated numbers a line, as the korviz tool reads --path: an (N, 12) "
        "float32 array. OSError for a file that cannot be read, ValueError for a malformed one.");
}

} // namespace korviz::python
