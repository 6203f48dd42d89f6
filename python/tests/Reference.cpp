// The C++ answers the Python tests compare with, computed through the
// library's own paths: KORVizCheckClearance for the clearance check, and a
// fresh tree of KORVizOctreeIterators per query for the box, plane, extents
// and iterator tree queries (the module answers through prepared trees).
//
//   korviz_python_reference MODE ARGS POSES A [B] > ANSWERS
// ARGS and POSES are files of little-endian float32: ARGS the query's numbers,
// POSES one row per query (24 floats for clearance and tree: the placements of
// A then of B; 12 for the others). A and B are stream files. ANSWERS: one
// byte (0 or 1) per query, or four float32 per query for extents.
//   clearance  ARGS = clearance          KORVizCheckClearance
//   tree       ARGS = clearance          root iterators' Intersect(other)
//   box        ARGS = min[3] max[3] tol  Intersect(boxMin, boxMax, tol)
//   plane      ARGS = plane[4] tol       Intersect(plane, tol)
//   extents    ARGS = (none)             ComputeExtents from +inf, +inf, +inf, 0
#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> ReadBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::vector<float> ReadFloats(const char* path) {
  const std::vector<unsigned char> bytes = ReadBytes(path);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

void Matrix(const float* p, float* m) {
  const float values[16] = {p[0], p[1], p[2], 0.0f, p[3], p[4],  p[5],  0.0f,
                            p[6], p[7], p[8], 0.0f, p[9], p[10], p[11], 1.0f};
  std::memcpy(m, values, sizeof values);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s MODE ARGS POSES A [B]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  std::vector<float> args = ReadFloats(argv[2]);
  const std::vector<float> poses = ReadFloats(argv[3]);
  std::vector<unsigned char> a = ReadBytes(argv[4]);
  std::vector<unsigned char> b = argc > 5 ? ReadBytes(argv[5]) : std::vector<unsigned char>();
  const bool pairs = mode == "clearance" || mode == "tree";
  const std::size_t width = pairs ? 24 : 12;
  const std::size_t count = poses.size() / width;
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < count; ++i) {
    const float* row = poses.data() + width * i;
    if (mode == "clearance") {
      out.push_back(static_cast<unsigned char>(
          KORVizCheckClearance(a.data(), 0, row, b.data(), 0, row + 12, args[0])));
      continue;
    }
    float ma[16], mb[16];
    Matrix(row, ma);
    KORVizOctree treeA(a.data(), 0);
    KORVizOctreeIterator rootA(treeA, ma);
    if (mode == "tree") {
      Matrix(row + 12, mb);
      KORVizOctree treeB(b.data(), 0);
      KORVizOctreeIterator rootB(treeB, mb);
      out.push_back(static_cast<unsigned char>(rootA.Intersect(&rootB, args[0])));
    } else if (mode == "box") {
      out.push_back(static_cast<unsigned char>(rootA.Intersect(&args[0], &args[3], args[6])));
    } else if (mode == "plane") {
      out.push_back(static_cast<unsigned char>(rootA.Intersect(&args[0], args[4])));
    } else if (mode == "extents") {
      float cube[4] = {std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::infinity(), 0.0f};
      rootA.ComputeExtents(cube[0], cube[1], cube[2], cube[3]);
      const unsigned char* bytes = reinterpret_cast<const unsigned char*>(cube);
      out.insert(out.end(), bytes, bytes + sizeof cube);
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::ferror(stdout) ? 1 : 0;
}
