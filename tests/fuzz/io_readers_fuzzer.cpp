// Property: the readers of geometry files (meshes through the structure
// checks and Assimp, XYZ points, OctoMap trees through the structure check
// and liboctomap) either refuse an input with io::Error or return geometry
// that keeps every promise its users rely on: every triangle index below the
// vertex count, every coordinate finite, OctoMap nodes within their level's
// range; and what they return voxelises on a small fitted grid. No other
// exception, no crash, no read outside the input, no runaway allocation.
//
// Input: one byte choosing the reader and the name's extension, then the
// file's bytes.
#include <GeometryFiles.h>
#include <StreamFiles.h>
#include <Voxelize.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

void CheckGeometry(const korviz::io::Geometry& g) {
  Require(g.vertices.size() % 3 == 0 && !g.vertices.empty(), "whole, non-empty vertices");
  Require(g.triangles.size() % 3 == 0, "whole triangles");
  const std::size_t n = g.vertices.size() / 3;
  for (double c : g.vertices)
    Require(std::isfinite(c), "finite coordinates");
  for (std::uint32_t i : g.triangles)
    Require(i < n, "triangle indices below the vertex count");
  const korviz::io::Bounds bounds = korviz::io::BoundsOf(g.vertices.data(), n);
  const korviz::io::Grid grid = korviz::io::FitGrid(bounds, 3);
  const std::vector<unsigned char> stream =
      g.pointsOnly ? korviz::io::VoxelizePoints(g.vertices.data(), n, grid)
                   : korviz::io::VoxelizeMesh(g.View(), grid, false);
  Require(stream.size() >= 25, "a stream");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  static const char* const kMeshExtensions[] = {".ply", ".off", ".glb", ".stl", ".obj", ""};
  const unsigned int choice = data[0] % 8;
  const std::vector<unsigned char> bytes(data + 1, data + size);
  try {
    if (choice < 6) {
      const std::string extension = kMeshExtensions[choice];
      CheckGeometry(korviz::io::ReadMeshBytes(bytes, "fuzz" + extension, extension));
    } else if (choice == 6) {
      CheckGeometry(korviz::io::ParseXyz(bytes, "fuzz.xyz"));
    } else {
      const korviz::io::OctoMapContents contents = korviz::io::ReadOctoMapBytes(bytes, "fuzz.bt");
      Require(contents.resolution > 0.0 && std::isfinite(contents.resolution), "a resolution");
      for (const korviz::io::GridNode& node : contents.nodes) {
        Require(node.level <= 16, "levels of the key grid");
        const std::uint64_t side = std::uint64_t{1} << node.level;
        Require(node.x < side && node.y < side && node.z < side, "keys within their level");
      }
    }
  } catch (const korviz::io::Error&) {
    // A refusal, with its message: what the readers promise for bad input.
  }
  return 0;
}
