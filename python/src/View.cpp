/*
 * Turns Python arguments into a scene description, has the io library render it as one HTML page,
 * and returns the page with its figures per tree. View reads the Python objects first, copying
 * streams, names, placements and keyframes into plain C++ values, so that rendering and writing
 * the file can run without the GIL; the summary's pairs become Python values after that. BindView
 * registers the result class in every build, but the view function only where KORVIZ_IO_HAS_VIEWER
 * is set.
 */
#include "View.h"

#include "Numbers.h"

#include "Arrays.h"
#include "Tree.h"

#include <StreamFiles.h>
#if KORVIZ_IO_HAS_VIEWER
#include <Viewer.h>
#endif

#include <pybind11/stl.h>

#include <string>
#include <vector>

namespace korviz::python {

namespace {

using namespace pybind11::literals;

// The page, what it shows, and the file it went to (None for none).
struct ScenePage {
  std::string html;
  py::object path = py::none();
  std::vector<py::object> distances; // per tree after the first: None without cells
  std::vector<std::size_t> contactPairs;
  std::vector<unsigned int> drawnLevels;
  std::vector<std::string> summaries;

  // The page inline in a notebook: an iframe whose document is the page
  // itself (srcdoc), so that it runs as it does from a file, apart from the
  // notebook's own scripts and styles.
  std::string ReprHtml() const {
    // One pass over the original characters, so the ampersand of an inserted entity is not escaped
    // again. Inside a double-quoted attribute only these two characters need it; angle brackets
    // can stay.
    std::string escaped;
    escaped.reserve(html.size() + html.size() / 8);
    for (char c : html) {
      if (c == '&')
        escaped += "&amp;";
      else if (c == '"')
        escaped += "&quot;";
      else
        escaped += c;
    }
    // Without allow-same-origin the frame gets an opaque origin: its scripts run but cannot reach
    // the notebook's document.
    return "<iframe style=\"width: 100%; height: 560px; border: 1px solid #ccc\" "
           "sandbox=\"allow-scripts\" srcdoc=\"" +
           escaped + "\"></iframe>";
  }
};

#if KORVIZ_IO_HAS_VIEWER
ScenePage View(const py::sequence& trees, py::object placements, py::object names, double clearance,
               bool contacts, py::object maxContacts, py::object maxFaces, py::object keyframes,
               py::object path) {
  const std::size_t n = static_cast<std::size_t>(py::len(trees));
  if (n == 0)
    throw py::value_error("trees: give at least one tree");
  using io::Counted;
  // The outer length is what counts: for a single tree, a flat list of 12 floats is 12 placements
  // and is refused, so it must be wrapped in a list of one.
  if (!placements.is_none() && static_cast<std::size_t>(py::len(placements)) != n)
    throw py::value_error("placements: " + Counted(py::len(placements), "placement", "placements") +
                          " for " + Counted(n, "tree", "trees") +
                          " (give one per tree, None for none)");
  if (!names.is_none() && static_cast<std::size_t>(py::len(names)) != n)
    throw py::value_error("names: " + Counted(py::len(names), "name", "names") + " for " +
                          Counted(n, "tree", "trees"));
  io::SceneOptions options;
  options.clearance = ToFinite(clearance, "clearance");
  // The negated test also refuses a NaN, which a plain "less than 0" would let through.
  if (!(options.clearance >= 0.0f))
    throw py::value_error("clearance: must be at least 0");
  options.contacts = contacts;
  options.maxContacts =
      static_cast<std::size_t>(ToInteger(maxContacts, "max_contacts", 0, 1LL << 40));
  options.maxFaces = static_cast<std::uint64_t>(ToInteger(maxFaces, "max_faces", 6, 10000000));

  std::vector<io::SceneTree> scene(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Tested before the cast so that the error can name the index and the type received.
    if (!py::isinstance<Tree>(trees[i]))
      throw py::type_error(
          "trees[" + std::to_string(i) + "]: expected a korviz.Tree, got " +
          py::str(py::type::handle_of(trees[i]).attr("__name__")).cast<std::string>());
    const Tree& tree = trees[i].cast<const Tree&>();
    // Copied while the GIL is held, so the render reads no memory that a Python object owns.
    scene[i].stream.assign(tree.Data(), tree.Data() + tree.Size());
    // Default names count from 1, so trees[0] is "tree 1". Given names pass through Python's
    // str(), so 7 becomes "7".
    scene[i].name = names.is_none() ? "tree " + std::to_string(i + 1)
                                    : py::str(py::sequence(names)[i]).cast<std::string>();
    if (!placements.is_none()) {
      // A named string, so that the pointer given to p stays valid for as long as p lives.
      const std::string what = "placements[" + std::to_string(i) + "]";
      const Placements p(py::sequence(placements)[i], what.c_str());
      if (p.IsBatch())
        throw py::value_error(what + ": one placement per tree, not a batch");
      // A null leaves place as constructed. Otherwise the 12 floats are copied out, since p ends
      // with this pass of the loop.
      if (const float* at = p.At(0)) {
        std::array<float, 12> copy;
        std::copy(at, at + 12, copy.begin());
        scene[i].place = copy;
      }
    }
  }
  // Keyframes are laid end to end, 12 floats each: three of them append 36 floats, the last
  // filling offsets 24 to 35.
  if (!keyframes.is_none()) {
    const Placements keys(keyframes, "keyframes");
    for (std::size_t k = 0; k < keys.Count(); ++k)
      options.path.insert(options.path.end(), keys.At(k), keys.At(k) + 12);
  }
  // From here on an empty string means that no file is written.
  const std::string file = path.is_none() ? std::string() : ToPath(path, "path");

  // Built before the GIL is released, because its path member starts as a reference to None.
  ScenePage page;
  io::SceneSummary summary;
  {
    // Nothing in this block may touch a Python object. An exception leaving it takes the GIL back
    // first, as the guard is destroyed during unwinding.
    py::gil_scoped_release release;
    page.html = io::ScenePage(scene, options, &summary);
    // The page is complete before the file is opened, and Commit is reached only if Write has not
    // thrown.
    if (!file.empty()) {
      io::OutputFile out(file);
      out.Write(page.html);
      out.Commit();
    }
  }
  // The caller's own object, not the converted string: a pathlib.Path comes back as one.
  page.path = path;
  page.drawnLevels = summary.drawnLevels;
  // Each pair adds one entry to all three lists, so an index means the same pair in each.
  for (const io::ScenePair& p : summary.pairs) {
    page.distances.push_back(p.found ? py::cast(p.distance) : py::none());
    page.contactPairs.push_back(p.contactPairs);
    page.summaries.push_back(p.summary);
  }
  return page;
}
#endif

} // namespace

void BindView(py::module_& m) {
  // No constructor is bound, so Python code gets instances from view() only. The vector members
  // are converted by pybind11/stl.h into a new list at each read, so changing such a list leaves
  // the page as it was.
  py::class_<ScenePage>(m, "ScenePage",
                        "A scene page made by view(): its HTML, the file it was written to, and "
                        "what it shows. Shown inline in Jupyter.")
      .def_readonly("html", &ScenePage::html, "the page, one self-contained HTML document")
      .def_readonly("path", &ScenePage::path, "the file written, or None")
      .def_readonly("distances", &ScenePage::distances,
                    "per tree after the first: its least distance to the first (None when a "
                    "tree has no cells)")
      .def_readonly("contact_pairs", &ScenePage::contactPairs,
                    "per tree after the first: the pairs of cells within the clearance listed "
                    "(0 without contacts=True)")
      .def_readonly("drawn_levels", &ScenePage::drawnLevels,
                    "per tree: the level its surface is drawn from")
      .def_readonly("summaries", &ScenePage::summaries,
                    "per tree after the first: the legend's line, as korviz distance says it")
      .def("_repr_html_", &ScenePage::ReprHtml)
      .def("__repr__", [](const ScenePage& p) {
        // Bytes of UTF-8, which can be more than len(page.html) in Python.
        return "<korviz.ScenePage of " + std::to_string(p.html.size()) + " bytes>";
      });
#if KORVIZ_IO_HAS_VIEWER
  // The arguments must keep the order of View's parameters, since pybind11 pairs them by position;
  // kw_only itself stands for no parameter.
  m.def("view", &View, "trees"_a, "placements"_a = py::none(), py::kw_only(),
        "names"_a = py::none(), "clearance"_a = 0.0, "contacts"_a = false,
        "max_contacts"_a = 100000, "max_faces"_a = 400000, "keyframes"_a = py::none(),
        "path"_a = py::none(),
        R"doc(The scene page of korviz view: each tree's boundary surface under its rigid
placement (placements: one per tree, None for none, as 12 floats or a 4 x 4
matrix), the nearest pair of cells of the first tree and each other one with
its distance, and with contacts=True the cells within the clearance in the
contact color; surfaces of more than max_faces faces are drawn from a coarser
level, which the page says. keyframes ((N, 12) or (N, 4, 4), in place of the
first tree's placement): a slider moves the first tree along them, marking its
first contact with each other tree as check_path finds it; the page opens at
that contact and draws the path of the tree's origin. Written to path when given (atomically); the
returned ScenePage shows the page inline in Jupyter. The page's script comes
from the viewer folder the build makes (target korviz_viewer); OSError when it
is missing.)doc");
#endif
}

} // namespace korviz::python
