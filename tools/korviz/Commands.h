// The subcommands of korviz. Each prints its report to `out` and throws
// io::Error (Errors.h) to fail; none writes a file unless it succeeds.
#ifndef KORVIZ_TOOL_COMMANDS_H
#define KORVIZ_TOOL_COMMANDS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Import.h"
#include "Numbers.h"
#include "StreamFiles.h"

namespace korviz::tool {

// Error, its kinds and the file helpers.
using namespace ::korviz::io;

// Exit codes of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;   // bad arguments, a file that cannot be read or written
constexpr int kExitBadStream = 2; // an input that is not one well-formed voxel tree stream

// The exit code of a failure of `kind`: unusable input contents have their
// own; arguments and files share kExitFailure.
int ExitCodeOf(ErrorKind kind);

// The flag that sets `parameter`, as messages name it.
std::string FlagOf(Parameter parameter);

using Placement = std::array<float, 12>;

// `value` with `digits` significant digits, as printf's %g writes it.
std::string Number(double value, int digits);

// Nine significant digits: the text the check and distance commands print,
// enough for a float to read back unchanged.
inline std::string Number(double value) {
  return Number(value, 9);
}

using io::Counted;

// The header, the extents (the library's cube and the tight box), the levels
// and what each truncation keeps; as JSON with `json`.
void Info(const std::string& file, bool json, std::ostream& out);

struct MakeOptions {
  std::string shape; // sphere, shell, box, torus, terrain
  std::string output;
  unsigned int depth = 5;
  std::array<float, 3> center{0.0f, 0.0f, 0.0f};
  float halfSize = 1.0f;
  std::uint64_t seed = 1;
};
void Make(const MakeOptions& options, std::ostream& out);

void Truncate(const std::string& input, const std::string& output, std::uint32_t maxBytes,
              std::ostream& out);

void Check(const std::string& a, const std::string& b, const std::optional<Placement>& placeA,
           const std::optional<Placement>& placeB, float clearance, bool json, std::ostream& out);

// The boundary surface of the leaf cells, or with allCubes every cell's cube,
// as triangles (with quads, PLY and OBJ get one quad a face),
// to a .ply, .obj or .stl file; `format` ("ply", "obj", "stl" or empty for
// the output's ending) is needed for "-", standard output.
void Export(const std::string& input, const std::string& output, const std::string& format,
            const std::optional<Placement>& place, bool allCubes, bool quads, std::ostream& out);

// A shaded picture of the leaf cells of one or more trees (PNG; "-":
// standard output), each tree in its own color; with contacts, the cells of
// each pair (the first tree and another) within the clearance in the contact
// color.
struct RenderOptions {
  std::vector<std::string> trees;
  std::string output;
  std::string view = "iso";
  int size = 512;
  std::optional<Placement> place;     // of the first tree
  std::vector<Placement> placeOthers; // one per tree after the first, or none
  float clearance = 0.0f;
  bool contacts = false;
  std::size_t maxContacts = 100000;
  unsigned int threads = 0; // 0: one per core
};
void Render(const RenderOptions& options, std::ostream& out);

void Demo(std::ostream& out);

// The sound clearance test of KORVizProximity.h on the cells themselves (or,
// with sphereBound, on their bounding spheres only): 1 whenever two cells
// come within `clearance`; with `report` (a .ply path) also the cells in
// contact, at most maxContacts pairs, as cubes.
struct SoundCheckOptions {
  std::string a, b;
  std::optional<Placement> placeA, placeB;
  float clearance = 0.0f;
  bool sphereBound = false;
  std::string report;
  std::size_t maxContacts = 100000;
  bool json = false;
};
void SoundCheck(const SoundCheckOptions& options, std::ostream& out);

// The least distance between cells of two placed trees, to `tolerance`, and
// the two nearest cells; with a limit, stops once the distance exceeds it.
struct DistanceOptions {
  std::string a, b;
  std::optional<Placement> placeA, placeB;
  float tolerance = 0.0f;
  std::optional<float> limit;
  bool json = false;
};
void Distance(const DistanceOptions& options, std::ostream& out);

// check and distance over a file of poses (Batch.cpp): one row a query, B
// placed by each row (12 numbers; A stays where --place-a puts it) or A and
// B (24), the answers in the rows' order to `output` (.csv, .npy, .jsonl; by
// default standard output, CSV or with `json` JSON lines), on `threads`
// threads (0: one per hardware thread), with a progress bar on a terminal
// unless `quiet`.
struct BatchOptions {
  std::string poses, output;
  unsigned int threads = 0;
  bool json = false;
  bool quiet = false;
};
void SoundCheckBatch(const SoundCheckOptions& options, const BatchOptions& batch,
                     std::ostream& out);
void DistanceBatch(const DistanceOptions& options, const BatchOptions& batch, std::ostream& out);

// Tree A moving along the keyframe placements of the file `path` (.npy or
// text, PlacementFiles.h) past B: clear, or when it first comes within the
// clearance (KORVizPath.h); with `report` the cells within clearance +
// tolerance at that time, as cubes. Without a tolerance, a tenth of the
// smaller leaf cell edge.
struct PathOptions {
  std::string a, b, path;
  std::optional<Placement> placeB;
  float clearance = 0.0f;
  std::optional<float> tolerance;
  std::string report;
  std::size_t maxContacts = 100000;
  std::size_t maxSteps = 10000000;
  bool json = false;
  bool quiet = false;
};
void Path(const PathOptions& options, std::ostream& out);

// The scene page (Viewer.h): the trees' surfaces under their placements, the
// nearest pair of the first tree and each other one, with `contacts` the
// cells within the clearance; one self-contained HTML file.
struct ViewOptions {
  std::vector<std::string> trees;
  std::optional<Placement> placeA;
  std::vector<Placement> placeOthers; // one per tree after the first, or none
  float clearance = 0.0f;
  bool contacts = false;
  std::size_t maxContacts = 100000;
  std::uint64_t maxFaces = 400000;
  std::string path; // keyframes of the first tree (as korviz path reads them), or none
  std::string output;
};
void ViewScene(const ViewOptions& options, std::ostream& out);

// Import (ImportCommand.cpp).
struct ImportCommandOptions {
  std::string input, output;
  io::ImportOptions import;
  bool quiet = false; // no progress bar
};
void Import(const ImportCommandOptions& options, std::ostream& out);
// Export to an OctoMap file (.bt, .ot), beside Export in Commands.cpp; the
// cells cannot be placed.
void ExportOctoMap(const std::string& input, const std::string& output, bool placed,
                   std::ostream& out);
bool EndsWithVoxtree(const std::string& path);

} // namespace korviz::tool

#endif
