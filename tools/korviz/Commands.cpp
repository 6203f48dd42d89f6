/*
 * Carries out the commands of the korviz tool on voxel tree streams: describing, building,
 * shortening, comparing, exporting and drawing them, plus a demo on two built shapes. A command
 * takes a stream into a byte vector, lets the library or one of the tool's modules work on it,
 * then prints a short report. Library objects are made over the bytes of that vector without being
 * told its length, so the stream has to be well formed first, and SelfCheck covers the streams
 * built here. Problems leave as Error exceptions, whose kind ExitCodeOf maps to the exit code.
 */
#include "Commands.h"

#include "GeometryFiles.h"
#include "MeshExport.h"
#include "Numbers.h"
#include "Render.h"
#include "StreamFiles.h"
#include "TreeWalk.h"
#include "VoxelTreeBuilder.h"

#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>
#include <KORVizPreparedTree.h>
#include <KORVizStreamCheck.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <vector>

namespace korviz::tool {

namespace {

using Bytes = std::vector<unsigned char>;

// Floats as the shortest text that reads back to the same float.
std::string Text(float value) {
  // Nine digits with sign, point and exponent, as in -1.17549435e-38, take 15 characters, so 32
  // leaves room.
  char text[32];
  // Nine significant digits are enough to restore every float, so the last pass succeeds if the
  // earlier ones do not. 0.1f stops at 6 digits and prints as 0.1, because %g drops trailing
  // zeros; 16777216 needs 8 digits, since 6 give 1.67772e+07, which is 16777200.
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    // NaN compares unequal even to itself, so it needs its own test to leave the loop early.
    if (std::strtof(text, nullptr) == value || std::isnan(value))
      break;
  }
  return text;
}

// Joins n floats with single spaces; n of 0 gives an empty string.
std::string Text(const float* v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i)
      out += ' ';
    out += Text(v[i]);
  }
  return out;
}

// JSON with floats kept as floats, so that each prints as its shortest text.
using Json = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, float>;

// Columns right-aligned to their widest entry, two spaces apart.
class Table {
public:
  // The header is stored as row 0 and fixes the number of columns for the whole table.
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  // A row may have fewer cells than the header but must not have more, because Text() sizes its
  // width array from the header.
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  std::string Text() const {
    std::vector<std::size_t> width(rows_[0].size(), 0);
    for (const auto& row : rows_)
      for (std::size_t c = 0; c < row.size(); ++c)
        width[c] = std::max(width[c], row[c].size());
    std::string out;
    for (const auto& row : rows_) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c)
          out += "  ";
        // The width is the maximum over the column, so this unsigned subtraction cannot wrap.
        out.append(width[c] - row[c].size(), ' ');
        out += row[c];
      }
      out += "\n";
    }
    return out;
  }

private:
  std::vector<std::vector<std::string>> rows_;
};

// Leaf cells of a stream the validator accepted: the set bits of its last
// level, or the root cube itself when it has no levels.
std::uint64_t LeafCount(const Bytes& stream) {
  const KORVizPreparedTree prepared(stream.data());
  return TreeWalk(prepared).LeafCount();
}

// Each level halves the cell, so the half size is scaled by 2 to the minus levels: 1 with 5 levels
// gives 0.03125. The count becomes an int before the minus sign, as negating an unsigned value
// would give a huge exponent.
float LeafHalfSize(KORVizOctree& octree) {
  return std::ldexp(octree.GetHalfSize(), -static_cast<int>(octree.GetNbLevels()));
}

// Pads on the right; text already at or beyond the width comes back whole, not cut.
std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width)
    text.append(width - text.size(), ' ');
  return text;
}

std::string Trimmed(std::string text) {
  // For text of blanks only, the search returns npos, and adding 1 wraps to 0, so everything is
  // erased as intended.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Lets "-" through as standard output. Commands call it first, so a wrong name is refused before
// anything is read or built.
void RequireStreamName(const std::string& path) {
  if (path != "-" && !EndsWith(path, ".voxtree"))
    throw Error(ErrorKind::BadArgument, path + ": voxel tree files end in .voxtree");
}

// A stream the tool built itself must pass the same check as any input.
void SelfCheck(const Bytes& stream, const char* what) {
  // A fault here is raised as IoFailure rather than BadInput, so the exit code does not blame the
  // user's file for a stream the tool produced.
  KORVizStreamReport report{};
  if (!KORVizValidateStream(stream.data(), stream.size(), &report))
    throw Error(ErrorKind::IoFailure, std::string("internal error: ") + what + ": " +
                                          KORVizStreamFaultName(report.fault) + " at offset " +
                                          std::to_string(report.offset));
}

// Pairs the occupancy that BuildFromOccupancy samples with the words the reports use for it;
// ShapeOf fills both from the same numbers, so keep them in step when changing a size.
struct Shape {
  build::Occupancy occupancy;
  std::string description;
};

// Sizes are fractions of the cube's half size, so a shape scales with its cube and stays inside
// it. Terrain differs: it takes just the depth and the seed, which the other shapes ignore. An
// unknown name throws BadArgument.
Shape ShapeOf(const std::string& name, const build::Cube& cube, unsigned int depth,
              std::uint64_t seed) {
  // Widened to double so that the products below are not rounded to float; the descriptions narrow
  // them again so that Text prints 0.8 and not a long tail of digits.
  const double c[3] = {cube.center[0], cube.center[1], cube.center[2]};
  const double h = cube.halfSize;
  if (name == "sphere")
    return {build::Sphere(c, 0.8 * h, build::Fill::Solid),
            "solid sphere of radius " + Text(float(0.8 * h))};
  if (name == "shell")
    return {build::Sphere(c, 0.8 * h, build::Fill::Surface),
            "spherical shell of radius " + Text(float(0.8 * h))};
  if (name == "box") {
    const double low[3] = {c[0] - 0.7 * h, c[1] - 0.5 * h, c[2] - 0.3 * h};
    const double high[3] = {c[0] + 0.7 * h, c[1] + 0.5 * h, c[2] + 0.3 * h};
    return {build::AxisBox(low, high, build::Fill::Solid),
            "solid box of half extents " + Text(float(0.7 * h)) + " " + Text(float(0.5 * h)) + " " +
                Text(float(0.3 * h))};
  }
  // The torus reaches 0.6 + 0.25 = 0.85 of the half size from the center, which keeps it within
  // the cube.
  if (name == "torus")
    return {build::Torus(c, 0.6 * h, 0.25 * h, build::Fill::Solid),
            "solid torus of radii " + Text(float(0.6 * h)) + " and " + Text(float(0.25 * h))};
  if (name == "terrain")
    return {build::HeightField(depth, seed, build::Fill::Surface),
            "terrain surface from seed " + std::to_string(seed)};
  throw Error(ErrorKind::BadArgument, "unknown shape " + name);
}

// Copies the buffer the library returns into a vector and releases it, so callers never own raw
// memory. The result can exceed maxBytes when the budget is below the 25 bytes of a bare root
// cube.
Bytes Truncated(const Bytes& stream, std::uint32_t maxBytes) {
  unsigned int newSize = 0;
  unsigned char* result = KORVizTruncateVoxelTreeBySize(stream.data(), 0, &newSize, maxBytes);
  Bytes bytes(result, result + newSize);
  ::operator delete(result);
  return bytes;
}

// A null placement leaves that tree where its own stream puts it. The answer is 1 when the trees
// come within the clearance and 0 when they do not.
int Clearance(const Bytes& a, const float* placeA, const Bytes& b, const float* placeB,
              float clearance) {
  return KORVizCheckClearance(a.data(), 0, placeA, b.data(), 0, placeB, clearance);
}

} // namespace

// Rounds to the given count of significant digits, unlike Text, which keeps as many as the float
// needs to read back unchanged.
std::string Number(double value, int digits) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

// BadInput alone has its own exit code; a new error kind falls under the general failure code
// unless it is added here.
int ExitCodeOf(ErrorKind kind) {
  return kind == ErrorKind::BadInput ? kExitBadStream : kExitFailure;
}

std::string FlagOf(Parameter parameter) {
  // Indexed by the enumerator's value, so the order must follow Parameter. The assertion below
  // catches a missing or extra entry but not two that are swapped.
  static const char* const kFlags[] = {"--depth",     "--cell-size", "--center",
                                       "--half-size", "--place",     "--solid",
                                       "--force",     "--all-cubes", "--max-cells"};
  static_assert(std::size(kFlags) == kParameterCount);
  return kFlags[static_cast<std::size_t>(parameter)];
}

bool EndsWithVoxtree(const std::string& path) {
  return EndsWith(path, ".voxtree");
}

// Gathers all figures first and then prints them as JSON or as text, so both forms report the same
// numbers. The level table has one row per level, the truncation table one more, because keeping
// no levels is a case too.
void Info(const std::string& file, bool json, std::ostream& out) {
  const Bytes stream = ReadStreamFile(file);
  // The walk is built over the prepared tree and that over the bytes; declared in this order, they
  // are destroyed in reverse, so nothing outlives what it was built from.
  const KORVizPreparedTree prepared(stream.data());
  const TreeWalk tree(prepared);
  const std::uint64_t leaves = tree.LeafCount();
  // The walk visits every leaf cell once and holds one frame per level.
  const Extents extents = ComputeExtents(tree);
  std::vector<std::uint64_t> setBits;
  for (unsigned int d = 0; d < tree.Levels(); ++d)
    setBits.push_back(tree.SetBits(d));
  // Stream size and leaf cells when only the first k levels are kept.
  std::vector<std::uint64_t> keptSize{25}, keptCells{1};
  // Entry k describes the stream with k levels kept. A level adds 4 bytes plus one per mask, so
  // levels of 1 and 3 masks give 25, 30 and 37 bytes. The cells left are the set bits of the last
  // level kept, or the single root cube for k of 0.
  for (unsigned int d = 0; d < tree.Levels(); ++d) {
    keptSize.push_back(keptSize.back() + 4 + tree.MaskCount(d));
    keptCells.push_back(setBits[d]);
  }
  const std::string name = DisplayName(file, false);

  if (json) {
    Json j;
    j["file"] = name;
    j["stream_bytes"] = stream.size();
    j["reserved"] = Json::array({stream[3], stream[4], stream[5], stream[6]});
    j["center"] = Json::array({tree.Center()[0], tree.Center()[1], tree.Center()[2]});
    j["half_size"] = tree.HalfSize();
    j["levels"] = tree.Levels();
    j["leaf_cells"] = leaves;
    j["leaf_half_size"] = tree.LeafHalfSize();
    // A tree without leaf cells has no extents; both keys are still written, as null, so readers
    // can rely on finding them.
    if (extents.any) {
      // A braced list whose items are pairs starting with a string becomes a JSON object, while
      // the inner lists of numbers become arrays.
      j["extents"] = {{"corner", {extents.corner[0], extents.corner[1], extents.corner[2]}},
                      {"edge", extents.edge}};
      j["bounding_box"] = {{"low", {extents.low[0], extents.low[1], extents.low[2]}},
                           {"high", {extents.high[0], extents.high[1], extents.high[2]}}};
    } else {
      j["extents"] = nullptr;
      j["bounding_box"] = nullptr;
    }
    j["level_table"] = Json::array();
    for (unsigned int d = 0; d < tree.Levels(); ++d)
      j["level_table"].push_back(
          {{"level", d}, {"masks", tree.MaskCount(d)}, {"set_bits", setBits[d]}});
    j["truncations"] = Json::array();
    // Runs up to and including the level count, so the last row is the uncut stream. The half size
    // is halved k times: 1 with k of 3 gives 0.125.
    for (unsigned int k = 0; k <= tree.Levels(); ++k)
      j["truncations"].push_back({{"levels_kept", k},
                                  {"stream_bytes", keptSize[k]},
                                  {"leaf_cells", keptCells[k]},
                                  {"leaf_half_size", std::ldexp(tree.HalfSize(), -int(k))}});
    // The replace handler substitutes bytes that are not valid UTF-8, which a file name may
    // contain; the default handler would throw.
    out << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    return;
  }

  char reserved[16];
  std::snprintf(reserved, sizeof reserved, "%02x %02x %02x %02x", stream[3], stream[4], stream[5],
                stream[6]);
  out << "file         " << name << "\n"
      << "stream size  " << stream.size() << " bytes\n"
      << "reserved     " << reserved << "\n"
      << "center       " << Text(tree.Center(), 3) << "\n"
      << "half size    " << Text(tree.HalfSize()) << "\n"
      << "levels       " << tree.Levels() << "\n"
      << "leaf cells   " << leaves << " of half size " << Text(tree.LeafHalfSize()) << "\n";
  if (!extents.any) {
    out << "extents      none: no leaf cells\n"
        << "bounding box none: no leaf cells\n";
  } else {
    out << "extents      corner " << Text(extents.corner, 3) << ", edge " << Text(extents.edge)
        << " (as ComputeExtents gives it: a cube around the cells' bounding spheres)\n"
        << "bounding box " << Text(extents.low, 3) << " to " << Text(extents.high, 3)
        << " (the cells' cubes, tight)\n";
  }

  Table levels({"level", "masks", "set bits"});
  for (unsigned int d = 0; d < tree.Levels(); ++d)
    levels.Add({std::to_string(d), std::to_string(tree.MaskCount(d)), std::to_string(setBits[d])});
  out << "\n" << levels.Text();
  Table cuts({"levels kept", "stream bytes", "leaf cells", "leaf half size"});
  for (unsigned int k = 0; k <= tree.Levels(); ++k)
    cuts.Add({std::to_string(k), std::to_string(keptSize[k]), std::to_string(keptCells[k]),
              Text(std::ldexp(tree.HalfSize(), -int(k)))});
  out << "\n" << cuts.Text();
}

// Builds the stream, checks it and only then writes it, so a stream that fails the check is not
// written out.
void Make(const MakeOptions& options, std::ostream& out) {
  RequireStreamName(options.output);
  build::Cube cube{{options.center[0], options.center[1], options.center[2]}, options.halfSize};
  const Shape shape = ShapeOf(options.shape, cube, options.depth, options.seed);
  const Bytes stream = build::BuildFromOccupancy(cube, options.depth, shape.occupancy);
  SelfCheck(stream, "built stream");
  WriteFileAtomically(options.output, stream);
  // Standard output holds the stream itself: no report then.
  if (options.output == "-")
    return;
  KORVizOctree octree(stream.data(), 0);
  out << options.output << ": " << shape.description << ", depth " << options.depth << ", "
      << Counted(LeafCount(stream), "leaf cell", "leaf cells") << " of half size "
      << Text(LeafHalfSize(octree)) << ", " << stream.size() << " bytes\n";
}

// Compares the level counts before and after for its report. The self-check comes before the
// write, so an existing output is left alone if the shortened stream is faulty.
void Truncate(const std::string& input, const std::string& output, std::uint32_t maxBytes,
              std::ostream& out) {
  RequireStreamName(output);
  const Bytes stream = ReadStreamFile(input);
  const Bytes result = Truncated(stream, maxBytes);
  SelfCheck(result, "truncated stream");
  WriteFileAtomically(output, result);
  if (output == "-")
    return;
  // Byte 23 holds the level count; without the cast it would print as a character, not a number.
  out << output << ": kept " << static_cast<unsigned>(result[23]) << " of "
      << static_cast<unsigned>(stream[23]) << " levels, " << stream.size() << " -> "
      << result.size() << " bytes (budget " << maxBytes << ")";
  if (result.size() > maxBytes)
    out << "; no stream is smaller than the bare root cube of 25 bytes";
  out << "\n";
}

// The answer goes to the output as a bare 0 or 1, or inside a JSON object, and is not returned to
// the caller.
void Check(const std::string& a, const std::string& b, const std::optional<Placement>& placeA,
           const std::optional<Placement>& placeB, float clearance, bool json, std::ostream& out) {
  // Standard input can be read through just once, so the second tree would find nothing left.
  if (a == "-" && b == "-")
    throw Error(ErrorKind::BadArgument, "A and B cannot both be standard input ('-')");
  const Bytes streamA = ReadStreamFile(a);
  const Bytes streamB = ReadStreamFile(b);
  const int answer = Clearance(streamA, placeA ? placeA->data() : nullptr, streamB,
                               placeB ? placeB->data() : nullptr, clearance);
  if (!json) {
    out << answer << "\n";
    return;
  }
  Json j;
  j["a"] = DisplayName(a, false);
  j["b"] = DisplayName(b, false);
  j["clearance"] = clearance;
  j["answer"] = answer;
  out << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

// Reached from Export once the .bt or .ot ending is known, so the output is never "-" and the
// report can be printed without a test. A placement is refused before the input is read.
void ExportOctoMap(const std::string& input, const std::string& output, bool placed,
                   std::ostream& out) {
  if (placed)
    throw Error(ErrorKind::BadArgument,
                "--place: OctoMap cells are axis-aligned on their key grid; export without it");
  const std::vector<unsigned char> stream = ReadStreamFile(input);
  const io::OctoMapWritten written = io::WriteOctoMapFile(stream, output);
  // Leaves counted as import counts them: a pruned node is one leaf.
  out << output << ": " << Counted(written.cells, "cell", "cells") << " as "
      << Counted(written.leaves, "occupied OctoMap leaf", "occupied OctoMap leaves") << " of edge "
      << Number(std::ldexp(
                    2.0 *
                        [&] {
                          // The half size starts at byte 19, which need not be aligned for a
                          // float, so it is copied out instead of read through a cast pointer. The
                          // edge is twice that, halved once per level in byte 23: half size 1 with
                          // 5 levels gives 2 / 32 = 0.0625.
                          float h;
                          std::memcpy(&h, stream.data() + 19, 4);
                          return double(h);
                        }(),
                    -int(stream[23])),
                6)
      << " and larger (pruned where all eight children are occupied)\n";
}

// The OctoMap endings are tested first and win over formatName, and on that path allCubes and
// quads have no effect. Everything else is written as a mesh.
void Export(const std::string& input, const std::string& output, const std::string& formatName,
            const std::optional<Placement>& place, bool allCubes, bool quads, std::ostream& out) {
  if (EndsWith(output, ".bt") || EndsWith(output, ".ot")) {
    ExportOctoMap(input, output, place.has_value(), out);
    return;
  }
  // A given format name takes precedence over the file's ending; the added dot lets "ply" be
  // matched just as the ending of a path is. With neither, as for "-" without --format, there is
  // no format and the error below applies.
  const std::optional<MeshFormat> format =
      MeshFormatOf(formatName.empty() ? output : "." + formatName);
  if (!format)
    throw Error(ErrorKind::BadArgument,
                output == "-"
                    ? std::string("standard output: give the mesh format with --format")
                    : output + ": the mesh file must end in .ply, .obj or .stl (or .bt or .ot for "
                               "an OctoMap tree)");
  const Bytes stream = ReadStreamFile(input);
  const KORVizPreparedTree prepared(stream.data());
  const TreeWalk tree(prepared);
  const MeshContent content = allCubes ? MeshContent::AllCubes : MeshContent::Boundary;
  OutputFile file(output);
  // False despite quads being asked for exactly when the format is binary STL, which is what the
  // next test relies on.
  const bool asQuads = quads && *format != MeshFormat::BinaryStl;
  if (quads && !asQuads)
    throw Error(ErrorKind::BadArgument, "--quads: binary STL holds triangles only");
  const MeshSummary s = WriteMesh(tree, place ? place->data() : nullptr, *format, content, file,
                                  asQuads ? MeshFaces::Quads : MeshFaces::Triangles);
  // Reached only when WriteMesh has returned normally; an exception skips the commit.
  file.Commit();
  // Standard output holds the mesh itself: no report then.
  if (output == "-")
    return;
  std::ostream& report = out;
  report << output << ": ";
  const std::string counts = " (" + Counted(s.vertices, "vertex", "vertices") + ", " +
                             Counted(s.quads, "face", "faces") + ")";
  // The cell count is worded by content: cubes drawn one by one, or the leaf cells whose common
  // boundary was taken.
  if (allCubes)
    report << Counted(s.cells, "cube", "cubes") << counts;
  else
    report << "boundary of " << Counted(s.cells, "leaf cell", "leaf cells") << counts;
  if (!asQuads)
    report << " as " << Counted(s.Triangles(), "triangle", "triangles");
  report << ", " << MeshFormatName(*format);
  if (!s.touching)
    report << "; the placement scales or shears: cells keep their size, no longer touch, and "
              "each face has its own corners";
  report << "\n";
}

// Checks all the options tested here before reading any stream, then reads, marks contacts,
// renders and writes. The trees refer to the prepared streams and to placements stored in the
// options, so both must stay alive until the picture is done.
void Render(const RenderOptions& o, std::ostream& out) {
  if (o.output != "-" && !EndsWith(o.output, ".png"))
    throw Error(ErrorKind::BadArgument, o.output + ": pictures are PNG files, ending in .png");
  const std::optional<View> view = ViewOf(o.view);
  if (!view)
    throw Error(ErrorKind::BadArgument, "--view: " + o.view + " is not x, y, z or iso");
  // Must come before the placement count is tested: with no trees, size() - 1 would wrap to a huge
  // number.
  if (o.trees.empty())
    throw Error(ErrorKind::BadArgument, "no tree to draw");
  // Three trees take two placements or none; the first tree has its own option.
  if (!o.placeOthers.empty() && o.placeOthers.size() != o.trees.size() - 1)
    throw Error(ErrorKind::BadArgument, "--place-b: " + std::to_string(o.placeOthers.size()) +
                                            " placements for " +
                                            std::to_string(o.trees.size() - 1) +
                                            " trees after the first (give one for each, or none)");
  if (o.trees.size() > kMaxPictureTrees)
    throw Error(ErrorKind::BadArgument,
                "a picture holds at most " + std::to_string(kMaxPictureTrees) + " trees");
  // Written as a negated comparison so that NaN, for which every ordering test is false, is
  // refused as well.
  if (!(o.clearance >= 0.0f))
    throw Error(ErrorKind::BadArgument, "--clearance: must be at least 0");
  if (std::count(o.trees.begin(), o.trees.end(), "-") > 1)
    throw Error(ErrorKind::BadArgument, "only one tree can come from standard input ('-')");
  // Filled completely before the loop below takes pointers to the bytes.
  std::vector<Bytes> streams;
  for (const std::string& name : o.trees)
    streams.push_back(ReadStreamFile(name));
  // Held through unique_ptr so that each prepared tree keeps its address while this vector grows;
  // the picture trees store raw pointers to them.
  std::vector<std::unique_ptr<KORVizPreparedTree>> prepared;
  std::vector<PictureTree> trees(streams.size());
  for (std::size_t t = 0; t < streams.size(); ++t) {
    prepared.push_back(std::make_unique<KORVizPreparedTree>(streams[t].data()));
    trees[t].tree = prepared.back().get();
    // Index 0 uses the first tree's placement, and tree t uses entry t - 1 of the others. Where no
    // placement was given for the others, theirs is left at its default.
    if (t == 0)
      trees[t].placement = o.place ? o.place->data() : nullptr;
    else if (!o.placeOthers.empty())
      trees[t].placement = o.placeOthers[t - 1].data();
  }
  PictureContacts contacts;
  // Has to run before RenderPicture, which is given the trees but not this result. Without the
  // option the result stays empty, and the report leaves contacts out.
  if (o.contacts)
    contacts = MarkContacts(trees, o.clearance, o.maxContacts);
  PictureOptions options;
  options.view = *view;
  options.size = o.size;
  options.threads = o.threads;
  const Picture picture = RenderPicture(trees, options);
  // Created after rendering, so a failure while drawing does not touch the output file.
  OutputFile file(o.output);
  WritePng(picture, file);
  file.Commit();
  if (o.output == "-")
    return;
  out << o.output << ": " << picture.width << " x " << picture.height << " pixels, view " << o.view
      << ", ";
  if (trees.size() == 1) {
    out << Counted(TreeWalk(*prepared[0]).LeafCount(), "leaf cell", "leaf cells");
  } else {
    out << trees.size() << " trees (";
    for (std::size_t t = 0; t < trees.size(); ++t)
      out << (t ? ", " : "") << TreeWalk(*prepared[t]).LeafCount();
    out << " leaf cells)";
  }
  out << ", " << Counted(picture.pixelsDrawn, "pixel", "pixels") << " drawn";
  if (o.contacts) {
    // Adds up the pairs of all entries and calls the total complete only if every entry is. Counts
    // of 5 and 7 give 12 pairs, and a single incomplete entry adds the note about --max-contacts.
    std::size_t pairs = 0;
    bool complete = true;
    for (std::size_t k = 0; k < contacts.pairs.size(); ++k) {
      pairs += contacts.pairs[k];
      complete = complete && contacts.complete[k];
    }
    out << ", " << Counted(pairs, "pair", "pairs") << " of cells within " << FloatText(o.clearance)
        << (complete ? "" : " (the first ones: --max-contacts)") << " ("
        << Counted(picture.contactPixels, "pixel", "pixels") << " in the contact color)";
  }
  out << "\n";
}

// Needs no input files: it builds a sphere and a torus, shortens the torus, and tabulates
// clearance answers for several placements, so that full and shortened trees can be compared side
// by side.
void Demo(std::ostream& out) {
  const unsigned int depth = 5;
  const build::Cube cube{{0.0f, 0.0f, 0.0f}, 1.0f};
  const Shape sphere = ShapeOf("sphere", cube, depth, 0);
  const Shape torus = ShapeOf("torus", cube, depth, 0);
  const Bytes a = build::BuildFromOccupancy(cube, depth, sphere.occupancy);
  const Bytes b = build::BuildFromOccupancy(cube, depth, torus.occupancy);
  SelfCheck(a, "sphere");
  SelfCheck(b, "torus");
  // Integer division rounds down, so 1001 bytes would give a budget of 250. Whole levels are
  // dropped to meet it, so the result may be well below the budget.
  const std::uint32_t budget = static_cast<std::uint32_t>(b.size() / 4);
  const Bytes small = Truncated(b, budget);
  SelfCheck(small, "truncated torus");

  KORVizOctree octreeSmall(small.data(), 0);
  out << "korviz demo: two voxel trees in the cube of half size 1 at the origin, depth " << depth
      << "\n\n"
      << "  A   " << sphere.description << ": " << LeafCount(a) << " cells, " << a.size()
      << " bytes\n"
      << "  B   " << torus.description << " around z: " << LeafCount(b) << " cells, " << b.size()
      << " bytes\n"
      << "  B'  B truncated to " << budget << " bytes: kept " << octreeSmall.GetNbLevels() << " of "
      << depth << " levels, " << small.size() << " bytes, " << LeafCount(small)
      << " cells of half size " << Text(LeafHalfSize(octreeSmall)) << "\n\n";

  // B is placed by its axes' images and its origin's image.
  struct Place {
    const char* name;
    // In the turned placement x goes to -z, z goes to x and y stays, so the point (0, 0, 1) of B
    // lands at (1, 0, 0) and, after the move, at (2.1, 0, 0).
    Placement p;
  };
  const Place places[] = {
      {"B at the origin", {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"B moved 1.8 along x", {1, 0, 0, 0, 1, 0, 0, 0, 1, 1.8f, 0, 0}},
      {"B moved 2 along x", {1, 0, 0, 0, 1, 0, 0, 0, 1, 2.0f, 0, 0}},
      {"B turned 90 degrees about y, moved 1.1 along x", {0, 0, -1, 0, 1, 0, 1, 0, 0, 1.1f, 0, 0}},
  };
  // Chosen to straddle the gaps between the ideal shapes. Along x the sphere reaches 0.8 and the
  // torus 0.85, so moves of 1.8 and 2 leave 0.15 and 0.35. For the turned torus the gap is
  // sqrt(1.1² + 0.6²) - 0.25 - 0.8, about 0.203. Answers can be yes earlier, since the spheres
  // around the cells stick out beyond the shapes.
  const float clearances[] = {0.0f, 0.2f, 0.4f};
  out << "Does A come within the clearance of B, and of B'? (1 yes, 0 no)\n\n";
  // Two ints of at most 11 characters, two spaces and the terminator need 25.
  char cell[32];
  // The widths 50 and 16 are repeated in the row loop below and must match for the columns to line
  // up. The longest placement name takes 48 characters with its indent.
  std::string header = Padded("", 50), columns = Padded("  placement of B and B'", 50);
  for (float c : clearances) {
    header += Padded("clearance " + Text(c), 16);
    columns += Padded("B  B'", 16);
  }
  out << Trimmed(header) << "\n" << Trimmed(columns) << "\n";
  for (const Place& place : places) {
    std::string row = Padded(std::string("  ") + place.name, 50);
    for (float c : clearances) {
      // A keeps its own position, and B and B' share one placement, so a difference within a cell
      // comes from the truncation alone.
      std::snprintf(cell, sizeof cell, "%d  %d", Clearance(a, nullptr, b, place.p.data(), c),
                    Clearance(a, nullptr, small, place.p.data(), c));
      row += Padded(cell, 16);
    }
    // Trimming removes the padding after the last column, so lines do not end in blanks.
    out << Trimmed(row) << "\n";
  }
  out << "\nEvery test is made on the spheres around the cells, so answers are conservative;\n"
         "the coarser cells of B' reach farther, and B' comes within the clearance of A at\n"
         "distances where B does not.\n\n"
         "Next: korviz make sphere a.voxtree --depth 5; korviz info a.voxtree;\n"
         "      korviz export a.voxtree a.ply; korviz --help\n";
}

} // namespace korviz::tool
