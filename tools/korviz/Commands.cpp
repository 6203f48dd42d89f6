#include "Commands.h"

#include "LeafCells.h"
#include "StreamFiles.h"
#include "VoxelTreeBuilder.h"

#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>
#include <KORVizStreamCheck.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace korviz::tool {

namespace {

using Bytes = std::vector<unsigned char>;

// Floats as the shortest text that reads back to the same float.
std::string Text(float value) {
  char text[32];
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value || std::isnan(value))
      break;
  }
  return text;
}

std::string Text(const float* v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i)
      out += ' ';
    out += Text(v[i]);
  }
  return out;
}

// Set bits over all masks of a level.
std::uint64_t SetBits(const _KORVizOctreeLevel& level) {
  std::uint64_t bits = 0;
  for (unsigned int i = 0; i < level.size; ++i)
    bits += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned int>(level.data[i])));
  return bits;
}

// Leaf cells of a stream the validator accepted: the set bits of its last
// level, or the root cube itself when it has no levels.
std::uint64_t LeafCount(KORVizOctree& octree) {
  const KORVizPtrList<_KORVizOctreeLevel>& levels = octree.GetLevels();
  return levels.Size() == 0 ? 1 : SetBits(*levels.Get(levels.Size() - 1));
}

float LeafHalfSize(KORVizOctree& octree) {
  return std::ldexp(octree.GetHalfSize(), -static_cast<int>(octree.GetNbLevels()));
}

std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width)
    text.append(width - text.size(), ' ');
  return text;
}

std::string Trimmed(std::string text) {
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size())
    return false;
  return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

void RequireStreamName(const std::string& path) {
  if (!EndsWith(path, ".voxtree"))
    throw ToolError(kExitFailure, path + ": voxel tree files end in .voxtree");
}

// A stream the tool built itself must pass the same check as any input.
void SelfCheck(const Bytes& stream, const char* what) {
  KORVizStreamReport report{};
  if (!KORVizValidateStream(stream.data(), stream.size(), &report))
    throw ToolError(kExitFailure, std::string("internal error: ") + what + ": " +
                                      KORVizStreamFaultName(report.fault) + " at offset " +
                                      std::to_string(report.offset));
}

struct Shape {
  build::Occupancy occupancy;
  std::string description;
};

Shape ShapeOf(const std::string& name, const build::Cube& cube, unsigned int depth,
              std::uint64_t seed) {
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
  if (name == "torus")
    return {build::Torus(c, 0.6 * h, 0.25 * h, build::Fill::Solid),
            "solid torus of radii " + Text(float(0.6 * h)) + " and " + Text(float(0.25 * h))};
  if (name == "terrain")
    return {build::HeightField(depth, seed, build::Fill::Surface),
            "terrain surface from seed " + std::to_string(seed)};
  throw ToolError(kExitFailure, "unknown shape " + name);
}

Bytes Truncated(const Bytes& stream, std::uint32_t maxBytes) {
  unsigned int newSize = 0;
  unsigned char* result = KORVizTruncateVoxelTreeBySize(stream.data(), 0, &newSize, maxBytes);
  Bytes bytes(result, result + newSize);
  ::operator delete(result);
  return bytes;
}

int Clearance(const Bytes& a, const float* placeA, const Bytes& b, const float* placeB,
              float clearance) {
  return KORVizCheckClearance(a.data(), 0, placeA, b.data(), 0, placeB, clearance);
}

} // namespace

bool EndsWithVoxtree(const std::string& path) {
  return EndsWith(path, ".voxtree");
}

void Info(const std::string& file, bool alwaysExtents, std::ostream& out) {
  const Bytes stream = ReadStreamFile(file);
  KORVizOctree octree(stream.data(), 0);
  const std::uint64_t leaves = LeafCount(octree);
  char reserved[16];
  std::snprintf(reserved, sizeof reserved, "%02x %02x %02x %02x", stream[3], stream[4], stream[5],
                stream[6]);
  out << "file         " << file << "\n"
      << "stream size  " << stream.size() << " bytes\n"
      << "reserved     " << reserved << "\n"
      << "center       " << Text(octree.GetCenter(), 3) << "\n"
      << "half size    " << Text(octree.GetHalfSize()) << "\n"
      << "levels       " << octree.GetNbLevels() << "\n"
      << "leaf cells   " << leaves << " of half size " << Text(LeafHalfSize(octree)) << "\n";

  if (leaves == 0) {
    out << "extents      none: no leaf cells\n";
  } else if (leaves > kExtentsCellLimit && !alwaysExtents) {
    out << "extents      skipped for more than " << kExtentsCellLimit
        << " leaf cells: ComputeExtents builds an iterator for every node (--extents runs it)\n";
  } else {
    float minX = std::numeric_limits<float>::infinity(), minY = minX, minZ = minX, edge = 0.0f;
    {
      KORVizOctreeIterator root(octree, nullptr);
      root.ComputeExtents(minX, minY, minZ, edge);
    }
    out << "extents      corner " << Text(minX) << " " << Text(minY) << " " << Text(minZ)
        << ", edge " << Text(edge) << " (ComputeExtents over the cells' bounding spheres)\n";
  }

  out << "\nlevel  masks  set bits\n";
  const KORVizPtrList<_KORVizOctreeLevel>& levels = octree.GetLevels();
  std::vector<std::uint64_t> setBits;
  for (int d = 0; d < levels.Size(); ++d)
    setBits.push_back(SetBits(*levels.Get(d)));
  char line[96];
  for (int d = 0; d < levels.Size(); ++d) {
    std::snprintf(line, sizeof line, "%5d  %5u  %8llu\n", d, levels.Get(d)->size,
                  static_cast<unsigned long long>(setBits[static_cast<std::size_t>(d)]));
    out << line;
  }
  out << "\nlevels kept  stream bytes  leaf cells  leaf half size\n";
  std::uint64_t size = 25;
  for (int k = 0; k <= levels.Size(); ++k) {
    if (k > 0)
      size += 4 + levels.Get(k - 1)->size;
    const std::uint64_t cells = k == 0 ? 1 : setBits[static_cast<std::size_t>(k - 1)];
    std::snprintf(line, sizeof line, "%11d  %12llu  %10llu  %s\n", k,
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(cells),
                  Text(std::ldexp(octree.GetHalfSize(), -k)).c_str());
    out << line;
  }
}

void Make(const MakeOptions& options, std::ostream& out) {
  RequireStreamName(options.output);
  build::Cube cube{{options.center[0], options.center[1], options.center[2]}, options.halfSize};
  const Shape shape = ShapeOf(options.shape, cube, options.depth, options.seed);
  const Bytes stream = build::BuildFromOccupancy(cube, options.depth, shape.occupancy);
  SelfCheck(stream, "built stream");
  WriteFileAtomically(options.output, stream);
  KORVizOctree octree(stream.data(), 0);
  out << options.output << ": " << shape.description << ", depth " << options.depth << ", "
      << LeafCount(octree) << " leaf cells of half size " << Text(LeafHalfSize(octree)) << ", "
      << stream.size() << " bytes\n";
}

void Truncate(const std::string& input, const std::string& output, std::uint32_t maxBytes,
              std::ostream& out) {
  RequireStreamName(output);
  const Bytes stream = ReadStreamFile(input);
  const Bytes result = Truncated(stream, maxBytes);
  SelfCheck(result, "truncated stream");
  WriteFileAtomically(output, result);
  out << output << ": kept " << static_cast<unsigned>(result[23]) << " of "
      << static_cast<unsigned>(stream[23]) << " levels, " << stream.size() << " -> "
      << result.size() << " bytes (budget " << maxBytes << ")";
  if (result.size() > maxBytes)
    out << "; no stream is smaller than the bare root cube of 25 bytes";
  out << "\n";
}

void Check(const std::string& a, const std::string& b, const std::optional<Placement>& placeA,
           const std::optional<Placement>& placeB, float clearance, std::ostream& out) {
  const Bytes streamA = ReadStreamFile(a);
  const Bytes streamB = ReadStreamFile(b);
  out << Clearance(streamA, placeA ? placeA->data() : nullptr, streamB,
                   placeB ? placeB->data() : nullptr, clearance)
      << "\n";
}

void Export(const std::string& input, const std::string& output,
            const std::optional<Placement>& place, std::ostream& out) {
  if (EndsWith(output, ".bt") || EndsWith(output, ".ot")) {
    ExportOctoMap(input, output, place.has_value(), out);
    return;
  }
  MeshFormat format;
  if (EndsWith(output, ".ply"))
    format = MeshFormat::BinaryPly;
  else if (EndsWith(output, ".obj"))
    format = MeshFormat::Obj;
  else
    throw ToolError(kExitFailure, output + ": the mesh file must end in .ply or .obj");
  const Bytes stream = ReadStreamFile(input);
  KORVizOctree octree(stream.data(), 0);
  const std::vector<CellCube> cells = LeafCells(octree);
  WriteFileAtomically(output, CubeMesh(cells, place ? place->data() : nullptr, format));
  out << output << ": " << cells.size() << " cubes (" << cells.size() * 8 << " vertices, "
      << cells.size() * 6 << " faces), " << (format == MeshFormat::BinaryPly ? "binary PLY" : "OBJ")
      << "\n";
}

void Demo(std::ostream& out) {
  const unsigned int depth = 5;
  const build::Cube cube{{0.0f, 0.0f, 0.0f}, 1.0f};
  const Shape sphere = ShapeOf("sphere", cube, depth, 0);
  const Shape torus = ShapeOf("torus", cube, depth, 0);
  const Bytes a = build::BuildFromOccupancy(cube, depth, sphere.occupancy);
  const Bytes b = build::BuildFromOccupancy(cube, depth, torus.occupancy);
  SelfCheck(a, "sphere");
  SelfCheck(b, "torus");
  const std::uint32_t budget = static_cast<std::uint32_t>(b.size() / 4);
  const Bytes small = Truncated(b, budget);
  SelfCheck(small, "truncated torus");

  KORVizOctree octreeA(a.data(), 0), octreeB(b.data(), 0), octreeSmall(small.data(), 0);
  out << "korviz demo: two voxel trees in the cube of half size 1 at the origin, depth " << depth
      << "\n\n"
      << "  A   " << sphere.description << ": " << LeafCount(octreeA) << " cells, " << a.size()
      << " bytes\n"
      << "  B   " << torus.description << " around z: " << LeafCount(octreeB) << " cells, "
      << b.size() << " bytes\n"
      << "  B'  B truncated to " << budget << " bytes: kept " << octreeSmall.GetNbLevels() << " of "
      << depth << " levels, " << small.size() << " bytes, " << LeafCount(octreeSmall)
      << " cells of half size " << Text(LeafHalfSize(octreeSmall)) << "\n\n";

  // B is placed by its axes' images and its origin's image.
  struct Place {
    const char* name;
    Placement p;
  };
  const Place places[] = {
      {"B at the origin", {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"B moved 1.8 along x", {1, 0, 0, 0, 1, 0, 0, 0, 1, 1.8f, 0, 0}},
      {"B moved 2 along x", {1, 0, 0, 0, 1, 0, 0, 0, 1, 2.0f, 0, 0}},
      {"B turned 90 degrees about y, moved 1.1 along x", {0, 0, -1, 0, 1, 0, 1, 0, 0, 1.1f, 0, 0}},
  };
  const float clearances[] = {0.0f, 0.2f, 0.4f};
  out << "Does A come within the clearance of B, and of B'? (1 yes, 0 no)\n\n";
  char cell[32];
  std::string header = Padded("", 50), columns = Padded("  placement of B and B'", 50);
  for (float c : clearances) {
    header += Padded("clearance " + Text(c), 16);
    columns += Padded("B  B'", 16);
  }
  out << Trimmed(header) << "\n" << Trimmed(columns) << "\n";
  for (const Place& place : places) {
    std::string row = Padded(std::string("  ") + place.name, 50);
    for (float c : clearances) {
      std::snprintf(cell, sizeof cell, "%d  %d", Clearance(a, nullptr, b, place.p.data(), c),
                    Clearance(a, nullptr, small, place.p.data(), c));
      row += Padded(cell, 16);
    }
    out << Trimmed(row) << "\n";
  }
  out << "\nEvery test is made on the spheres around the cells, so answers are conservative;\n"
         "the coarser cells of B' reach farther, and B' comes within the clearance of A at\n"
         "distances where B does not.\n\n"
         "Next: korviz make sphere a.voxtree --depth 5; korviz info a.voxtree;\n"
         "      korviz export a.voxtree a.ply; korviz --help\n";
}

} // namespace korviz::tool
