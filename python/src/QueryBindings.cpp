// The queries of korviz.Tree over batches of placements (clearance, sound
// clearance, distance, contacts, box, plane, extents), as thin adapters from
// NumPy arguments to the prepared tree's members and the proximity queries.
#include "Bindings.h"

#include "Arrays.h"
#include "Batch.h"
#include "Tree.h"

#include <KORVisOctreeTools.h>
#include <KORVizPreparedTree.h>
#include <KORVizProximity.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace korviz::python {

using namespace pybind11::literals;

namespace {

// Rows of placements handed to the prepared tree at once, so that a single
// placement repeated for a batch needs a small scratch buffer only.
constexpr std::size_t kChunk = 1024;

// A Tree argument, or a buffer checked and borrowed for the call.
Tree& TreeOf(py::handle object, std::optional<Tree>& holder) {
  // An object that is already a Tree comes back by reference and leaves `holder` empty; its stream
  // was checked when it was built and is not checked again.
  if (py::isinstance<Tree>(object))
    return object.cast<Tree&>();
  // Other objects go through Tree's constructor, which also asks for a finite root cube; its
  // TypeError or StreamError reaches the caller. The reference returned points into `holder`, so
  // the caller must keep `holder` alive for as long as it uses the tree.
  holder.emplace(object, true);
  return *holder;
}

// An empty `batch` means that the placements named a single query, and `answers` then holds one
// element, which becomes a plain bool. A batch of one row still gives an array of length 1: the
// kind of answer follows the arguments, not the count.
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
  // The array is made here, while the GIL is held, and the lambda gets its bare pointer: the batch
  // threads run without the GIL and must not touch a Python object.
  py::array_t<bool> answers(static_cast<py::ssize_t>(count));
  bool* out = answers.mutable_data();
  // `i` counts over the whole batch, so a range writes out[begin] to out[end - 1] and nothing
  // else. The lambda captures locals by reference, which requires RunBatch to be finished with it
  // before it returns.
  RunBatch(count, ThreadsFor(threads, count), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      out[i] = answer(p.At(i));
  });
  return BoolResult(batch, answers);
}

// Unlike the queries that ask for one placement at a time, this one hands the prepared tree up to
// kChunk rows per call. Either side may be a single placement: Rows then supplies it for each of
// the n queries, through the scratch buffer.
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
    // The scratch buffers live inside the lambda so that threads do not share them, and outside
    // the loop so that their memory is reused from chunk to chunk.
    std::vector<float> scratchA, scratchB;
    for (std::size_t i = begin; i < end; i += kChunk) {
      // The last chunk takes what is left: a range of 2500 rows is run as 1024, 1024 and 452.
      // Without the minimum the call would write past `end`, into rows of another range or beyond
      // the array.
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
  // The corners and the tolerance are converted once, before the run, and read by reference for
  // each placement, so bad arguments are refused before a thread starts.
  return AnswerEachPlacement(p, threads, [&](const float* placement) {
    return tree.Prepared().IntersectBox(placement, low.data(), high.data(), t) != 0;
  });
}

py::object IntersectPlane(const Tree& tree, py::handle placements, py::handle plane,
                          double tolerance, py::object threads) {
  const Placements p(placements, "placements");
  std::array<float, 4> abcd = ToFloats<4>(plane, "plane");
  // The test is made on the floats that the query receives, so a normal whose parts all round to 0
  // in single precision is refused too. The offset d is left out of it: d = 0 is a plane through
  // the origin.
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
  // A plain C++ exception, since this runs on batch threads without the GIL; pybind11 turns
  // std::invalid_argument into ValueError once it reaches Python. `i` is the row in the whole
  // batch, or 0 for a single query.
  throw std::invalid_argument("query " + std::to_string(i) + ": " + e.what());
}

// NaN needs the isfinite test, because `value < 0.0` is false for it. Zero passes, and so does
// -0.0.
double NonNegative(double value, const char* name) {
  if (!std::isfinite(value) || value < 0.0)
    throw py::value_error(std::string(name) + ": " + std::to_string(value) +
                          " is not a finite number of at least 0");
  return value;
}

// Works in double precision where CheckClearanceMany narrows the clearance to float, and asks one
// query at a time, so that a refusal can be tied to its row.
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
  // One request serves the whole batch: it is filled before the run, and the lambda does not
  // change it.
  KORVizClearanceRequest request;
  request.clearance = c;
  // With the exact cell test both answers can be relied on, up to the rounding margin; the sphere
  // bound promises no more than True for cells within the clearance, and may say True for cells
  // that are farther apart.
  request.test = exact ? KORVizExactCells : KORVizSphereBound;
  RunBatch(count, ThreadsFor(threads, count), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // The try sits inside the loop because `i` is needed for the message. A refused query ends
      // its range at once, so the rows after it in that range are not computed.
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
  // Kept as a flag of its own because 0 is a valid limit and differs from None. Without a limit,
  // `l` is not used and the request keeps its default.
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
        // An infinite distance, for a tree without cells or a query beyond the limit, is stored
        // like the others; it is an answer and not an error.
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
  // Checked before the cast to std::size_t, which would turn -1 into an enormous count instead of
  // refusing it. 0 is accepted.
  if (maxCount < 0)
    throw py::value_error("max_count: must be at least 0");
  std::vector<KORVizContact> contacts;
  int complete = 0;
  {
    // The GIL is released for this block alone: the arguments above are read from Python objects
    // and the arrays below are allocated, and both need it. `contacts` and `complete` are declared
    // outside so that they outlive the block.
    py::gil_scoped_release release;
    KORVizClearanceRequest request;
    request.clearance = c;
    request.listContacts = 1;
    request.maxContacts = static_cast<std::size_t>(maxCount);
    KORVizClearanceResult listed =
        tree.Prepared().SoundClearance(a.At(0), other.Prepared(), b.At(0), request);
    complete = listed.complete;
    // `listed` ends with this block; the swap takes its list over without copying the contacts.
    contacts.swap(listed.contacts);
  }
  // With no contacts k is 0 and the arrays have shapes (0, 3), (0, 3) and (0,), so callers need no
  // special case. Row i of all three arrays describes the same pair.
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
      // Four floats per row: row 2 starts at out[8].
      float* cube = out + 4 * i;
      // ComputeExtents grows the values it is given, and the new array's memory is not
      // initialized, so each row needs these starting values of its own before the call.
      cube[0] = cube[1] = cube[2] = inf;
      cube[3] = 0.0f;
      tree.Prepared().ComputeExtents(p.At(i), cube[0], cube[1], cube[2], cube[3]);
    }
  });
  if (!batch)
    return py::make_tuple(out[0], out[1], out[2], out[3]);
  return cubes;
}

} // namespace

// Adds the queries to a Tree class that is already registered, such as the one DefineTree returns.
// The bound functions take the tree as their first parameter, which becomes `self`. Arguments
// after kw_only must be named, so a thread count cannot be passed by position.
void DefineQueries(py::module_& m, py::class_<Tree>& tree) {
  tree.def("extents", &Extents, "placements"_a = py::none(), py::kw_only(),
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
      .def("intersect_box", &IntersectBox, "placements"_a, "box_min"_a, "box_max"_a,
           "tolerance"_a = 0.0, py::kw_only(), "threads"_a = py::none(),
           "True where the placed tree comes within `tolerance` of the axis-aligned box "
           "[box_min, box_max] (the iterator's box query); bool array for a batch.")
      .def("intersect_plane", &IntersectPlane, "placements"_a, "plane"_a, "tolerance"_a = 0.0,
           py::kw_only(), "threads"_a = py::none(),
           "True where the placed tree comes within `tolerance` of the plane a x + b y + c z + "
           "d = 0, plane = (a, b, c, d) (the iterator's plane query); bool array for a batch.");

  m.def(
      "check_clearance",
      [](py::handle a, py::handle placementA, py::handle b, py::handle placementB,
         double clearance) {
        // The holders own the trees made from plain buffers and stay empty for Tree arguments.
        // They are declared in this scope because treeA and treeB may refer into them until the
        // answer is known.
        std::optional<Tree> holdA, holdB;
        const Tree& treeA = TreeOf(a, holdA);
        const Tree& treeB = TreeOf(b, holdB);
        const Placements pa(placementA, "placement_a");
        const Placements pb(placementB, "placement_b");
        if (pa.IsBatch() || pb.IsBatch())
          throw py::value_error("check_clearance: one placement each, not a batch (use "
                                "Tree.check_clearance for batches)");
        const float c = ToFinite(clearance, "clearance");
        // Declared after the holders on purpose: locals are destroyed in reverse order, so the GIL
        // is taken back before the holders release their Python buffers, which requires it.
        py::gil_scoped_release release;
        // Runs on the streams themselves and not on the prepared trees, unlike the Tree method of
        // the same name.
        return KORVizCheckClearance(treeA.Data(), 0, pa.At(0), treeB.Data(), 0, pb.At(0), c) != 0;
      },
      "a"_a, "placement_a"_a, "b"_a, "placement_b"_a, "clearance"_a,
      R"doc(KORVizCheckClearance's answer for the streams of a and b (Trees or buffers,
checked first) placed by placement_a and placement_b (12 floats, a 4 x 4
matrix, or None for none): True when they come within `clearance`.)doc");
}

} // namespace korviz::python
