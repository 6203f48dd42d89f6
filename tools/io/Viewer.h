// The scene page: one self-contained HTML file that shows placed voxel trees
// in the browser (orbit, zoom, a legend, each tree toggled on and off).
//
// Each tree is drawn as its boundary surface (MeshExport.h's sweep) in its
// own frame, and the page applies its rigid placement. Against the first
// tree, every other tree gets its nearest pair of cells and their distance
// (KORVizDistance) and, when asked, the cells within the clearance
// (KORVizContacts) drawn in the contact color. Surfaces of more than
// maxFaces faces are drawn from a coarser level, which covers the finer
// cells, and the page says so.
//
// The page's script (three.js and the viewer, bundled by npm and esbuild,
// tools/viewer) is read at run time from the viewer folder: $KORVIZ_VIEWER_DIR
// when set (then
// only that one), else the build tree's, else the installed one. Meshes go into the
// page as base64 little-endian typed arrays; nothing is fetched when it opens.
//
// Threading: one call writes one page; calls may run at once.
#ifndef KORVIZ_IO_VIEWER_H
#define KORVIZ_IO_VIEWER_H

#include "Numbers.h"
#include "StreamFiles.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korviz::io {

struct SceneTree {
  std::string name;                           // shown in the legend
  std::vector<unsigned char> stream;          // accepted by KORVizValidateStream
  std::optional<std::array<float, 12>> place; // rigid, or none
};

struct SceneOptions {
  float clearance = 0.0f;
  bool contacts = false; // highlight the cells within the clearance
  std::size_t maxContacts = 100000;
  std::uint64_t maxFaces = 400000; // per tree, before a coarser level is drawn
  // Keyframes of the first tree (12 floats each, rigid), in place of its
  // placement: the page moves it along them with a slider, opens at the
  // first contact with each other tree (KORVizPreparedTree::CheckPath, to
  // pathTolerance; 0: a tenth of the smaller leaf cell edge) and draws the
  // path of its origin, the contacts marked. Its nearest pairs and contact
  // cells are those at the first keyframe.
  std::vector<float> path;
  double pathTolerance = 0.0;
};

// What the page shows of each pair (the first tree, tree `other`).
struct ScenePair {
  std::size_t other = 0;
  bool found = false; // false: a tree has no cells
  double distance = 0.0;
  double nearest[2][3] = {}; // placed centers
  float halfSize[2] = {};
  std::size_t contactPairs = 0;
  bool complete = true;
  std::string summary; // the legend's line: "distance D", as korviz distance prints it
  // With a path: its status ("clear", "contact", "near", "undecided"), the
  // first time within the clearance (keyframe + fraction) and the legend's line.
  std::string pathStatus;
  double pathTime = 0.0;
  std::string pathSummary;
};

struct SceneSummary {
  std::vector<unsigned int> drawnLevels; // per tree: the level its surface comes from
  std::vector<std::uint64_t> faces;      // per tree, drawn
  std::vector<ScenePair> pairs;
  std::uint64_t bytes = 0;
};

// The folder holding page.html and viewer.js, or an Error saying how to
// build it.
std::string ViewerAssetFolder();

// Builds the page into `out` (not committed: the caller commits). A
// placement that is not rigid or not finite is an Error naming the tree.
SceneSummary WriteScenePage(const std::vector<SceneTree>& trees, const SceneOptions& options,
                            OutputFile& out);

// The page as text, for callers that show it inline.
std::string ScenePage(const std::vector<SceneTree>& trees, const SceneOptions& options,
                      SceneSummary* summary = nullptr);

// base64 (RFC 4648, with padding) of n bytes.
std::string Base64(const void* data, std::size_t n);

// "%.9g": the text korviz distance prints for a distance.
std::string DistanceText(double value);

} // namespace korviz::io

#endif
