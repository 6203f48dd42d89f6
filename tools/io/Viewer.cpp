/*
 * Turns a set of voxel streams into one HTML page with its script and data inside. ScenePage
 * checks the clearance, placements and path first, then prepares each tree once and measures the
 * first tree against the others in turn. Distances, contacts and path results go both into the
 * JSON for the page and into a SceneSummary for the caller. Each tree then gets a boundary
 * surface, drawn from fewer levels when the full one has too many faces. Last, the JSON and the
 * script are escaped for script elements and spliced into the template at its two marks.
 */
#include "Viewer.h"
#include "Numbers.h"

#include "Errors.h"
#include "MeshExport.h"
#include "PathText.h"
#include "TreeWalk.h"

#include <KORVisOctreeTools.h>
#include <KORVizPath.h>

#include <KORVizPreparedTree.h>
#include <KORVizProximity.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#ifndef KORVIZ_VIEWER_BUILD_DIR
#define KORVIZ_VIEWER_BUILD_DIR ""
#endif
#ifndef KORVIZ_VIEWER_INSTALL_DIR
#define KORVIZ_VIEWER_INSTALL_DIR ""
#endif

namespace korviz::io {

namespace {

using Json = nlohmann::ordered_json;

// The tree colors, then the contact color and the path's, which no tree takes.
constexpr const char* kColors[] = {"#5b8fd9", "#e3a33b", "#6cbf73", "#a77fd1", "#47b5b0"};
constexpr const char* kContactColor = "#e0312b";
constexpr const char* kPathColor = "#281ed2";

// Opening the file tests permission as well as existence. The handle is closed at once, so the
// file is opened again when its content is read.
bool Readable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f)
    std::fclose(f);
  return f != nullptr;
}

std::string Text(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Text inside <script> ends at the first "</script" in any case, and "<!--"
// followed by "<script" makes the parser look for two ends: neither may
// appear in the text put there. In JavaScript "<\/" reads as "</" and "<\!"
// as "<!" in strings, template literals and regular expressions.
std::string InsideScript(std::string text) {
  // `at` stays on the '<', so after an insertion the search resumes at the backslash and does not
  // meet the same '<' again. For example "</Script>" becomes "<\/Script>". A '<' at the very end
  // gives an empty word and is left alone.
  for (std::size_t at = 0; (at = text.find('<', at)) != std::string::npos; ++at) {
    std::string word = text.substr(at + 1, 7);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char& c : word)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word.rfind("/script", 0) == 0 || word.rfind("!--", 0) == 0)
      text.insert(at + 1, 1, '\\');
  }
  return text;
}

// JSON with every '<' written as \u003c (it can only stand in strings),
// which is the same JSON and closes no element.
std::string JsonInsideScript(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

// The pointer refers into the optional itself, so it is valid only while that optional lives and
// keeps its value. Null stands for "no placement".
const float* Data(const std::optional<std::array<float, 12>>& p) {
  return p ? p->data() : nullptr;
}

// Encodes the elements' memory as it lies: three floats are 12 bytes and become 16 characters. An
// empty vector gives an empty string.
template <class T> std::string ArrayBase64(const std::vector<T>& values) {
  static_assert(std::endian::native == std::endian::little, "typed arrays are little-endian");
  return Base64(values.data(), values.size() * sizeof(T));
}

// The first `levels` levels of a stream: the library's truncation with the
// budget of exactly those levels (header, each level's count and masks, the
// trailing byte). Its leaf cells are the occupied cells of the last level
// kept, each of which holds some finer occupied cell: the coarser tree covers
// the finer one.
std::vector<unsigned char> FirstLevels(const std::vector<unsigned char>& stream,
                                       const KORVizPreparedTree& tree, unsigned int levels) {
  // Example: two levels of 1 and 8 masks need 25 + (4 + 1) + (4 + 8) = 42 bytes. One byte less
  // would no longer hold the second level.
  std::uint64_t bytes = 24 + 1;
  for (unsigned int d = 0; d < levels; ++d)
    bytes += 4 + tree.GetLevelSize(d);
  unsigned int size = 0;
  unsigned char* kept =
      KORVizTruncateVoxelTreeBySize(stream.data(), 0, &size, static_cast<unsigned int>(bytes));
  // The bytes are copied before the library's buffer is released; this function owns that buffer
  // and must free it with ::operator delete.
  std::vector<unsigned char> out(kept, kept + size);
  ::operator delete(kept);
  // Byte 23 of the header holds the level count. Checking it catches a truncation that kept
  // another number of levels than the caller will report as drawn.
  if (out.size() < 24 || out[23] != levels)
    throw Error(ErrorKind::BadInput,
                "the stream's first " + std::to_string(levels) + " levels could not be kept");
  return out;
}

// The surface of one tree, from the finest level whose boundary has at most
// maxFaces faces (a tree of one cell has six).
struct Surface {
  BoundaryArrays arrays;
  unsigned int levels = 0;
};

// Tries the finest level first and drops one level per round. With maxFaces 400000, a tree with
// 900000 faces at 10 levels and 225000 at 9 is drawn at 9. It starts no deeper than
// kMaxPlaneLevels, even when the tree has more levels.
Surface SurfaceOf(const std::vector<unsigned char>& stream, const KORVizPreparedTree& full,
                  std::uint64_t maxFaces) {
  unsigned int levels = std::min(full.GetNbLevels(), TreeWalk::kMaxPlaneLevels);
  for (;; --levels) {
    const std::vector<unsigned char> kept =
        levels == full.GetNbLevels() ? stream : FirstLevels(stream, full, levels);
    const KORVizPreparedTree tree(kept.data());
    const TreeWalk walk(tree);
    // Faces are counted before the arrays are built, so a surface over the limit costs no array
    // memory. Level 0 ends the loop whatever the limit, which also keeps the unsigned `levels`
    // from wrapping. The limit handed on is at least 6, so that single cell can be drawn even when
    // maxFaces is smaller.
    if (levels == 0 || CountBoundaryQuads(walk) <= maxFaces)
      return {BoundaryOf(walk, std::max<std::uint64_t>(maxFaces, 6)), levels};
  }
}

// A tenth of the smaller leaf cell's edge of the two trees.
double PathToleranceOf(const KORVizPreparedTree& a, const KORVizPreparedTree& b) {
  // A tree's cube has edge 2 * halfSize, and each level halves it: half size 1 with 5 levels gives
  // 2 / 32 = 0.0625, so a tolerance of 0.00625.
  const double edge = std::min(std::ldexp(2.0 * a.GetHalfSize(), -int(a.GetNbLevels())),
                               std::ldexp(2.0 * b.GetHalfSize(), -int(b.GetNbLevels())));
  return edge > 0.0 && std::isfinite(edge) ? 0.1 * edge : 1e-3;
}

} // namespace

// Takes three bytes at a time as a 24-bit number and writes it as four 6-bit digits. The reserved
// length rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. With n = 0
// nothing is read and the result is empty.
std::string Base64(const void* data, std::size_t n) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8 | p[i + 2];
    // The highest six bits come first: the shifts run 18, 12, 6, 0.
    for (int k = 3; k >= 0; --k)
      out += kDigits[(v >> (6 * k)) & 63];
  }
  // One byte left over fills two digits, the second padded with zero bits: 0x4D gives 19 and 16,
  // so "TQ==". Two bytes fill three digits and take one '='. The top digit needs no mask, since v
  // is below 2^24.
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Nine significant digits are enough to tell any two floats apart. The longest such text, with
// sign and exponent, fits well within the buffer.
std::string DistanceText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string ViewerAssetFolder() {
  // A folder named in the environment is the only one looked at.
  std::vector<std::string> folders;
  if (const char* env = std::getenv("KORVIZ_VIEWER_DIR"))
    folders.push_back(env);
  else
    for (const char* dir : {KORVIZ_VIEWER_BUILD_DIR, KORVIZ_VIEWER_INSTALL_DIR})
      if (*dir)
        folders.push_back(dir);
  // A folder counts only when it has both files, so the template and the script come from the same
  // place. The first match wins.
  for (const std::string& dir : folders)
    if (Readable(dir + "/page.html") && Readable(dir + "/viewer.js"))
      return dir;
  std::string tried;
  for (const std::string& dir : folders)
    tried += (tried.empty() ? "" : ", ") + dir;
  throw Error(ErrorKind::IoFailure,
              "the viewer's page (page.html, viewer.js) was not found in " +
                  (tried.empty() ? std::string("any folder") : tried) +
                  ": build it with `cmake --build BUILD --target korviz_viewer` (needs npm), "
                  "or name its folder in KORVIZ_VIEWER_DIR");
}

std::string ScenePage(const std::vector<SceneTree>& trees, const SceneOptions& options,
                      SceneSummary* summaryOut) {
  if (trees.empty())
    throw Error(ErrorKind::BadArgument, "the scene needs at least one tree");
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // too.
  if (!(options.clearance >= 0.0f) || !std::isfinite(options.clearance))
    throw Error(ErrorKind::BadArgument, "the clearance must be finite and at least 0");
  // Looked up before any tree is prepared, so a missing viewer is reported before the costly work
  // starts.
  const std::string folder = ViewerAssetFolder();
  for (const SceneTree& t : trees) {
    try {
      KORVizCheckPlacement(Data(t.place));
    } catch (const KORVizProximityError& e) {
      throw Error(ErrorKind::BadArgument,
                  "the placement of " + t.name + ": " +
                      (e.GetKind() == KORVizProximityError::NonRigidPlacement
                           ? "not rigid (the axes must be orthonormal within 1e-5)"
                           : "a value is not finite"));
    }
  }

  // A keyframe is 12 floats. A path of 30 floats would divide to 2 with 6 left over, and the
  // remainder is what gets it refused.
  const std::size_t keyframes = options.path.size() / 12;
  if (options.path.size() % 12 != 0 || (!options.path.empty() && keyframes == 0))
    throw Error(ErrorKind::BadArgument, "the path is not a whole number of placements");
  if (keyframes > 0 && trees[0].place)
    throw Error(ErrorKind::BadArgument,
                "the first tree has both a placement and a path: the path places it");
  if (keyframes > 0 && trees.size() < 2)
    throw Error(ErrorKind::BadArgument, "a path needs a second tree to move past");
  for (std::size_t k = 0; k < keyframes; ++k) {
    try {
      KORVizCheckPlacement(options.path.data() + 12 * k);
    } catch (const KORVizProximityError& e) {
      throw Error(ErrorKind::BadArgument,
                  "keyframe " + std::to_string(k + 1) + " of the path: " + e.what());
    }
  }
  // With a path, the first tree's poses in the page start at its first keyframe.
  const float* placeFirst = keyframes > 0 ? options.path.data() : Data(trees[0].place);

  SceneSummary summary;
  std::vector<std::unique_ptr<KORVizPreparedTree>> prepared;
  for (const SceneTree& t : trees)
    prepared.push_back(std::make_unique<KORVizPreparedTree>(t.stream.data()));

  // Each tree's contact cells once, as (center, half size) in its own frame.
  std::vector<std::vector<float>> contactCells(trees.size());
  // Keyed by a cell's depth, parent index and octant within its tree. The sets outlive the pair
  // loop, so a cell of the first tree that is near several others is still listed once.
  std::vector<std::map<std::tuple<unsigned, unsigned, unsigned>, bool>> seen(trees.size());
  Json pairs = Json::array();
  // Starts at 1 because tree 0 is one side of every pair. A scene of one tree gets an empty list.
  for (std::size_t o = 1; o < trees.size(); ++o) {
    ScenePair pair;
    pair.other = o;
    const KORVizDistanceResult d = prepared[0]->Distance(
        placeFirst, *prepared[o], Data(trees[o].place), KORVizDistanceRequest());
    pair.found = d.found != 0;
    Json j;
    j["a"] = 0;
    j["b"] = o;
    if (pair.found) {
      pair.distance = d.distance;
      // These centers are placed, in the scene's common frame. The contact cells further down keep
      // their own tree's frame, because the page applies the placement to them.
      for (int i = 0; i < 3; ++i) {
        pair.nearest[0][i] = d.first.placedCenter[i];
        pair.nearest[1][i] = d.second.placedCenter[i];
      }
      pair.halfSize[0] = d.first.halfSize;
      pair.halfSize[1] = d.second.halfSize;
      pair.summary = "distance " + DistanceText(d.distance);
      j["distance"] = d.distance;
      j["nearest"] = {{pair.nearest[0][0], pair.nearest[0][1], pair.nearest[0][2]},
                      {pair.nearest[1][0], pair.nearest[1][1], pair.nearest[1][2]}};
      j["halfSize"] = {pair.halfSize[0], pair.halfSize[1]};
    } else {
      pair.summary = "distance none: a tree has no occupied cells";
      // A null distance marks a pair with nothing to measure; "nearest" and "halfSize" are then
      // absent from the JSON, so a reader must test for null first.
      j["distance"] = nullptr;
    }
    if (options.contacts) {
      KORVizClearanceRequest listing;
      listing.clearance = options.clearance;
      listing.listContacts = 1;
      listing.maxContacts = options.maxContacts;
      KORVizClearanceResult listed =
          prepared[0]->SoundClearance(placeFirst, *prepared[o], Data(trees[o].place), listing);
      pair.complete = listed.complete == 1;
      std::vector<KORVizContact> contacts;
      contacts.swap(listed.contacts);
      // Counts the pairs listed, not all that exist: when `complete` is false there are more than
      // this number.
      pair.contactPairs = contacts.size();
      for (const KORVizContact& c : contacts) {
        // `cells` and `owner` run in step: side 0 belongs to tree 0, side 1 to tree `o`. Swapping
        // one without the other would draw cells in the wrong tree's frame.
        const KORVizCell* cells[2] = {&c.first, &c.second};
        const std::size_t owner[2] = {0, o};
        for (int t = 0; t < 2; ++t) {
          const KORVizCell& cell = *cells[t];
          // emplace reports false when the key is already there, and the cell is then skipped. A
          // new cell adds four floats, its center and half size.
          if (!seen[owner[t]]
                   .emplace(std::make_tuple(cell.depth, cell.parentIndex, cell.octant), true)
                   .second)
            continue;
          std::vector<float>& out = contactCells[owner[t]];
          out.insert(out.end(), {cell.center[0], cell.center[1], cell.center[2], cell.halfSize});
        }
      }
      j["contactPairs"] = pair.contactPairs;
      j["complete"] = pair.complete;
      pair.summary += ", " + Counted(pair.contactPairs, "pair", "pairs") + " of cells within " +
                      FloatText(options.clearance) +
                      (pair.complete ? "" : " (the first ones: the most the page lists)");
    }
    j["summary"] = pair.summary;
    if (keyframes > 0) {
      KORVizPathRequest request;
      request.clearance = options.clearance;
      // Zero, a negative value or NaN all fail this test and select the default, which is worked
      // out anew for each pair from its two trees.
      request.tolerance = options.pathTolerance > 0.0 ? options.pathTolerance
                                                      : PathToleranceOf(*prepared[0], *prepared[o]);
      request.maxContacts = options.maxContacts;
      request.leastDistance = 0;
      KORVizPathResult r;
      try {
        r = prepared[0]->CheckPath(options.path.data(), keyframes, *prepared[o],
                                   Data(trees[o].place), request);
      } catch (const KORVizProximityError& e) {
        throw Error(ErrorKind::BadArgument, std::string("the path: ") + e.what());
      }
      pair.pathStatus = PathStatusName(r.status);
      // Keyframe index and fraction make one number: index 2 with fraction 0.25 is time 2.25.
      pair.pathTime = double(r.time.keyframe) + r.time.fraction;
      const std::string at = DistanceText(pair.pathTime);
      switch (r.status) {
      case KORVizPathClear:
        pair.pathSummary = "clear of it along the path";
        break;
      case KORVizPathContact:
        pair.pathSummary = "first within " + FloatText(options.clearance) + " at time " + at;
        break;
      case KORVizPathNear:
        pair.pathSummary = "near at time " + at + ": within " + FloatText(options.clearance) +
                           " + " + DistanceText(request.tolerance) +
                           ", no pair within the clearance proved";
        break;
      case KORVizPathUndecided:
        pair.pathSummary = "undecided: clear up to time " + at;
        break;
      }
      // The cells within clearance + tolerance at that time, each once.
      std::vector<float> cells[2];
      // Fresh for each pair, unlike `seen`: every pair has its own time on the path, so its cells
      // cannot be shared with another pair's.
      std::map<std::tuple<unsigned, unsigned, unsigned>, bool> once[2];
      for (const KORVizContact& c : r.contacts) {
        const KORVizCell* both[2] = {&c.first, &c.second};
        for (int t = 0; t < 2; ++t)
          if (once[t]
                  .emplace(std::make_tuple(both[t]->depth, both[t]->parentIndex, both[t]->octant),
                           true)
                  .second)
            cells[t].insert(cells[t].end(), {both[t]->center[0], both[t]->center[1],
                                             both[t]->center[2], both[t]->halfSize});
      }
      // A clear path has no contact time, so the page gets null, while pair.pathTime still carries
      // the number the library returned. "cellsA" are the first tree's cells and "cellsB" the
      // other's, four floats a cell.
      j["path"] = {{"status", pair.pathStatus},
                   {"time", r.status == KORVizPathClear ? Json(nullptr) : Json(pair.pathTime)},
                   {"tolerance", request.tolerance},
                   {"summary", pair.pathSummary},
                   {"cellsA", ArrayBase64(cells[0])},
                   {"cellsB", ArrayBase64(cells[1])}};
    }
    pairs.push_back(j);
    summary.pairs.push_back(pair);
  }

  Json treesJson = Json::array();
  for (std::size_t t = 0; t < trees.size(); ++t) {
    // Walks the whole tree, not the one drawn, so that "cells" and "levels" give its true size
    // beside "drawnLevels".
    const TreeWalk full(*prepared[t]);
    const Surface surface = SurfaceOf(trees[t].stream, *prepared[t], options.maxFaces);
    summary.drawnLevels.push_back(surface.levels);
    // `quads` holds four corner indices per face.
    summary.faces.push_back(surface.arrays.quads.size() / 4);
    Json j;
    j["name"] = trees[t].name;
    // Colors repeat after the fifth tree: index 5 takes 5 % 5 = 0, the first color again.
    j["color"] = kColors[t % std::size(kColors)];
    if (t == 0 && keyframes > 0)
      j["placement"] = std::vector<float>(options.path.begin(), options.path.begin() + 12);
    else if (trees[t].place)
      j["placement"] = *trees[t].place;
    else
      j["placement"] = nullptr;
    j["cells"] = full.LeafCount();
    j["levels"] = full.Levels();
    j["drawnLevels"] = surface.levels;
    j["faces"] = surface.arrays.quads.size() / 4;
    j["positions"] = ArrayBase64(surface.arrays.positions);
    j["quads"] = ArrayBase64(surface.arrays.quads);
    // Stays empty for a tree without listed contacts, and for all trees when contacts were not
    // asked for.
    j["contactCells"] = ArrayBase64(contactCells[t]);
    treesJson.push_back(j);
  }

  Json scene;
  scene["trees"] = treesJson;
  scene["pairs"] = pairs;
  // Sent as text from the same FloatText as the summaries, so the page shows the same digits in
  // both.
  scene["clearance"] = FloatText(options.clearance);
  scene["contacts"] = options.contacts;
  scene["contactColor"] = kContactColor;
  scene["pathColor"] = kPathColor;
  if (keyframes > 0)
    scene["path"] = options.path;
  else
    scene["path"] = nullptr;

  std::string page = Text(ReadWholeFile(folder + "/page.html"));
  const std::string script = InsideScript(Text(ReadWholeFile(folder + "/viewer.js")));
  // Dumped without line breaks and with non-ASCII characters escaped, so the text does not depend
  // on the page's encoding. Invalid UTF-8, such as in a tree name, is replaced; the default
  // handler would throw.
  const std::string sceneText =
      JsonInsideScript(scene.dump(-1, ' ', true, Json::error_handler_t::replace));
  const std::string sceneMark = "<!--KORVIZ-SCENE-->", scriptMark = "<!--KORVIZ-SCRIPT-->";
  // Both marks are located in the untouched template, before anything is inserted, so a tree name
  // or script text that looks like a mark is never taken for one.
  const std::size_t sceneAt = page.find(sceneMark), scriptAt = page.find(scriptMark);
  // The splice below cuts the page in the order scene, script; with the marks reversed, the length
  // of the middle piece would wrap around.
  if (sceneAt == std::string::npos || scriptAt == std::string::npos || scriptAt < sceneAt)
    throw Error(ErrorKind::IoFailure, folder + "/page.html: not the viewer's page template");
  // The middle piece runs from the end of the scene mark to the script mark. With the 19-character
  // scene mark at 100 and the script mark at 200, it is the 81 characters from 119.
  page = page.substr(0, sceneAt) + sceneText +
         page.substr(sceneAt + sceneMark.size(), scriptAt - sceneAt - sceneMark.size()) + script +
         page.substr(scriptAt + scriptMark.size());
  summary.bytes = page.size();
  // Filled in as the last step, so a call that throws leaves the caller's summary unchanged.
  if (summaryOut)
    *summaryOut = summary;
  return page;
}

// The page is complete in memory before the first write, so an error while building it leaves
// `out` without any part of it.
SceneSummary WriteScenePage(const std::vector<SceneTree>& trees, const SceneOptions& options,
                            OutputFile& out) {
  SceneSummary summary;
  const std::string page = ScenePage(trees, options, &summary);
  out.Write(page);
  return summary;
}

} // namespace korviz::io
