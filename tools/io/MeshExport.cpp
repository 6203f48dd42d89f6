/*
 * Writes the leaf cells of a tree as a PLY, OBJ or STL mesh, either one cube per cell or the
 * boundary faces alone; it also returns the boundary as arrays and writes a list of separately
 * placed cubes. WriteMesh sets up the Placement and the Sink, lets WriteAllCubes or WriteBoundary
 * push bytes through the Sink into the OutputFile, and flushes at the end. Headers that state
 * counts force a counting sweep first, and PLY takes one further pass for vertices and one for
 * faces. These passes must visit cells, planes and points in the same order, because face indices
 * are positions in the vertex list. A mirroring placement reverses the corner order, so faces stay
 * counter-clockwise seen from outside.
 */
#include "MeshExport.h"

#include "Boundary.h"
#include "Placement.h"
#include "Voxelize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace korviz::io {

namespace {

using namespace boundary;

// Output gathered into large writes.
class Sink {
public:
  // The slack of 256 bytes is there because Bytes() appends first and tests the size afterwards,
  // so a small piece may carry the buffer past kSize without a reallocation.
  explicit Sink(OutputFile& out) : out_(out) { buffer_.reserve(kSize + 256); }
  // Destruction does not flush: whatever is still buffered is dropped. A writer that finishes
  // normally has to call Flush() itself, and one that throws leaves its last part unwritten.
  ~Sink() = default;
  void Bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    buffer_.insert(buffer_.end(), p, p + n);
    if (buffer_.size() >= kSize)
      Flush();
  }
  void Text(const std::string& text) { Bytes(text.data(), text.size()); }
  // Shifts put the low byte first whatever the host's byte order, as binary STL and the PLY
  // header's "binary_little_endian" require: 0x01020304 goes out as 04 03 02 01.
  void U32(std::uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    Bytes(b, 4);
  }
  void U16(std::uint16_t v) {
    unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    Bytes(b, 2);
  }
  void F32(float f) { U32(std::bit_cast<std::uint32_t>(f)); }
  // The grid mark (Voxelize.h) the file carries in its header, or empty
  // (cells placed: the tree's grid is not the file's).
  std::string mark;
  // clear() keeps the capacity, so the buffer reserved by the constructor serves every later
  // round.
  void Flush() {
    out_.Write(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

private:
  static constexpr std::size_t kSize = 1 << 20;
  OutputFile& out_;
  std::vector<unsigned char> buffer_;
};

// The longest number %.9g gives for a finite float has 15 characters, such as -1.23456789e-38, so
// a line needs about 50 bytes and fits the 96.
std::string ObjVertex(const float v[3]) {
  char line[96];
  // %.9g keeps every float exact.
  std::snprintf(line, sizeof line, "v %.9g %.9g %.9g\n", static_cast<double>(v[0]),
                static_cast<double>(v[1]), static_cast<double>(v[2]));
  return line;
}

// Ends in its own newline and is empty without a mark, so callers can append it directly after a
// complete comment line.
std::string ObjMark(const Sink& sink) {
  return sink.mark.empty() ? std::string() : "# " + sink.mark + "\n";
}

// Readers size the data by these two counts, so exactly that many vertices and faces must follow.
// The declared types bind the writers too: three floats a vertex, and for a face one byte of
// corner count and then 32-bit indices. The comment must not contain a line break, which would end
// its header line early.
void PlyHeader(Sink& sink, const char* comment, std::uint64_t vertices, std::uint64_t faces) {
  sink.Text(std::string("ply\nformat binary_little_endian 1.0\ncomment korviz: ") + comment +
            (sink.mark.empty() ? "" : "\ncomment " + sink.mark) + "\nelement vertex " +
            std::to_string(vertices) +
            "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
            std::to_string(faces) + "\nproperty list uchar uint vertex_indices\nend_header\n");
}

void StlHeader(Sink& sink, const char* comment, std::uint64_t triangles) {
  // 80 bytes that must not begin with "solid", which marks ASCII STL.
  char header[80];
  // Text shorter than the header leaves blanks behind it instead of uninitialised stack bytes.
  std::memset(header, ' ', sizeof header);
  // The grid mark first: the header holds 80 bytes.
  const std::string text =
      sink.mark.empty() ? std::string("korviz: ") + comment : sink.mark + ", " + comment;
  // Copies at most 80 bytes without a terminator; a longer text loses its end, which is part of
  // the comment as long as the mark itself fits.
  std::memcpy(header, text.data(), std::min(text.size(), sizeof header));
  sink.Bytes(header, sizeof header);
  // The cast keeps the value only because callers run CheckTriangleCount first.
  sink.U32(static_cast<std::uint32_t>(triangles));
}

// One STL triangle with the normal its winding gives.
void StlTriangle(Sink& sink, const float* a, const float* b, const float* c) {
  // Differences and products are taken in double: the squares of squares needed for the length
  // would overflow or vanish in float for large or tiny cells.
  const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
  const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
  double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  // A triangle without area gets the normal 0 0 0; dividing by its zero length would write NaNs.
  for (double& x : n)
    x = length > 0.0 ? x / length : 0.0;
  for (double x : n)
    sink.F32(static_cast<float>(x));
  for (const float* p : {a, b, c})
    for (int i = 0; i < 3; ++i)
      sink.F32(p[i]);
  // The attribute byte count that closes each record: 12 bytes of normal, 36 of corners and these
  // 2 make the fixed 50 bytes by which readers step.
  sink.U16(0);
}

// A polygon of n corners as triangles, fanned from `apex` (ForEachTriangle).
void StlPolygon(Sink& sink, const float (*corner)[3], int n, int apex = 0) {
  ForEachTriangle(n, apex,
                  [&](int a, int b, int c) { StlTriangle(sink, corner[a], corner[b], corner[c]); });
}

// A face of n corners (counter-clockwise) as one polygon or as its triangles
// (ForEachTriangle: a quad as (0 1 2) (0 2 3), as STL has it): many readers
// take triangles only.
void PlyFace(Sink& sink, const std::uint64_t* corner, int n, bool quads, int apex = 0) {
  // The count byte limits a polygon to 255 corners; the callers here pass at most 8. As triangles,
  // a polygon of n corners becomes n - 2 list entries, each with its own count byte, and the
  // header must have counted them that way.
  if (quads) {
    const auto count = static_cast<unsigned char>(n);
    sink.Bytes(&count, 1);
    for (int i = 0; i < n; ++i)
      sink.U32(static_cast<std::uint32_t>(corner[i]));
    return;
  }
  ForEachTriangle(n, apex, [&](int a, int b, int c) {
    const unsigned char three = 3;
    sink.Bytes(&three, 1);
    for (int i : {a, b, c})
      sink.U32(static_cast<std::uint32_t>(corner[i]));
  });
}

// The same as OBJ "f" lines, of indices already written as text.
std::string ObjFace(const std::string* corner, int n, bool quads, int apex = 0) {
  std::string line;
  if (quads) {
    line = "f";
    for (int i = 0; i < n; ++i)
      line += " " + corner[i];
    return line + "\n";
  }
  ForEachTriangle(n, apex, [&](int a, int b, int c) {
    line += "f " + corner[a] + " " + corner[b] + " " + corner[c] + "\n";
  });
  return line;
}

// Faces a file lists: quads, or two triangles a quad.
std::uint64_t FileFaces(std::uint64_t quads, bool asQuads) {
  // Holds for plain quads only, as in WriteAllCubes. Boundary faces with split sides give more
  // than two triangles, so WriteBoundary takes its count from Triangles() instead.
  return asQuads ? quads : 2 * quads;
}

void CheckIndexRange(std::uint64_t vertices, MeshFormat format) {
  // The other formats pass: OBJ writes indices as decimal text and STL has none. At the limit of
  // 0xFFFFFFFF vertices the highest index is 0xFFFFFFFE, so the casts to 32 bits in the face
  // writers lose nothing.
  if (format == MeshFormat::BinaryPly && vertices > 0xFFFFFFFFull)
    throw Error(ErrorKind::IoFailure, "the mesh would have " + std::to_string(vertices) +
                                          " vertices, more than PLY's 32-bit indices reach");
}

void CheckTriangleCount(std::uint64_t triangles, MeshFormat format) {
  if (format == MeshFormat::BinaryStl && triangles > 0xFFFFFFFFull)
    throw Error(ErrorKind::IoFailure, "the mesh would have " + std::to_string(triangles) +
                                          " triangles, more than binary STL counts");
}

// ---- All cubes -------------------------------------------------------------

// Corner k of a cube: bit 0 of k picks +x, bit 1 +y, bit 2 +z.
void CubeCorners(const Placement& place, const float* c, float h, float out[8][3]) {
  // For example k = 5, binary 101, gives the signs +1, -1, +1: the corner at high x, low y, high
  // z. kCubeFaces relies on this numbering.
  for (int k = 0; k < 8; ++k) {
    const int s[3] = {(k & 1) ? 1 : -1, (k & 2) ? 1 : -1, (k & 4) ? 1 : -1};
    place.Corner(c, h, s, out[k]);
  }
}

// The six faces as corner numbers, counter-clockwise seen from outside.
constexpr int kCubeFaces[6][4] = {
    {0, 2, 3, 1}, // -z
    {4, 5, 7, 6}, // +z
    {0, 1, 5, 4}, // -y
    {2, 6, 7, 3}, // +y
    {0, 4, 6, 2}, // -x
    {1, 3, 7, 5}, // +x
};

// Corner i of a face, wound the other way round under a mirroring placement.
int Wound(const int* face, int i, bool mirrors) {
  // Keeps corner 0 and swaps 1 with 3: i = 0 1 2 3 reads entries 0 3 2 1, so the face 0 2 3 1
  // becomes 0 1 3 2. A mirroring turns the cube's faces inside out, and this reversal turns them
  // back.
  return face[mirrors ? (4 - i) % 4 : i];
}

// Cubes share no vertices: each leaf brings its own 8 corners and 6 quads, so all counts follow
// from LeafCount() without a walk. Both range checks come before the header, so a refused mesh has
// put nothing into the sink.
MeshSummary WriteAllCubes(const TreeWalk& tree, const Placement& place, MeshFormat format,
                          bool quads, Sink& sink) {
  MeshSummary s;
  s.cells = tree.LeafCount();
  s.vertices = 8 * s.cells;
  s.quads = 6 * s.cells;
  s.touching = place.Rigid();
  CheckIndexRange(s.vertices, format);
  CheckTriangleCount(s.Triangles(), format);
  const bool mirrors = place.Mirrors();
  float corners[8][3];
  if (format == MeshFormat::BinaryPly) {
    PlyHeader(sink, "one cube per leaf cell", s.vertices, FileFaces(s.quads, quads));
    tree.ForEachLeaf([&](const float* c, float h) {
      CubeCorners(place, c, h, corners);
      for (const auto& v : corners)
        for (float f : v)
          sink.F32(f);
    });
    // No second walk of the tree is needed: the vertex pass wrote 8 corners per leaf, so the third
    // cell (cell 2) owns vertices 16 to 23 whatever its position.
    for (std::uint64_t cell = 0; cell < s.cells; ++cell)
      for (const auto& face : kCubeFaces) {
        std::uint64_t corner[4];
        for (int i = 0; i < 4; ++i)
          corner[i] = cell * 8 + static_cast<unsigned>(Wound(face, i, mirrors));
        PlyFace(sink, corner, 4, quads);
      }
  } else if (format == MeshFormat::Obj) {
    sink.Text("# korviz: one cube per leaf cell, " + std::to_string(s.cells) + " cells\n" +
              ObjMark(sink));
    // OBJ may mix vertex and face lines, so a single walk writes both, and base is the number of
    // the current cube's corner 0: 1, 9, 17 and so on.
    std::uint64_t base = 1; // OBJ counts vertices from 1
    tree.ForEachLeaf([&](const float* c, float h) {
      CubeCorners(place, c, h, corners);
      for (const auto& v : corners)
        sink.Text(ObjVertex(v));
      for (const auto& face : kCubeFaces) {
        std::string corner[4];
        for (int i = 0; i < 4; ++i)
          corner[i] = std::to_string(base + static_cast<unsigned>(Wound(face, i, mirrors)));
        sink.Text(ObjFace(corner, 4, quads));
      }
      base += 8;
    });
  } else {
    StlHeader(sink, "one cube per leaf cell", s.Triangles());
    tree.ForEachLeaf([&](const float* c, float h) {
      CubeCorners(place, c, h, corners);
      for (const auto& face : kCubeFaces) {
        float q[4][3];
        for (int i = 0; i < 4; ++i)
          std::memcpy(q[i], corners[Wound(face, i, mirrors)], sizeof q[i]);
        StlPolygon(sink, q, 4);
      }
    });
  }
  return s;
}

// ---- Boundary --------------------------------------------------------------

// The face's corners in space, wound for the placement.
void FacePositions(const Lattice& lattice, const Placement& place, bool touching, const Face& f,
                   float out[4][3]) {
  // When cells touch, a corner is placed as a lattice point, independent of the cell, so all faces
  // meeting there get identical floats. Otherwise the corner is placed as part of f.cell, and
  // neighbouring cells may put a common corner at different positions.
  std::uint32_t corners[4][3];
  FaceCorners(f, corners);
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t* p = corners[place.Mirrors() ? (4 - i) % 4 : i];
    if (touching)
      lattice.Point(place, p, out[i]);
    else
      lattice.CellCorner(place, f.cell, p, out[i]);
  }
}

// Each vertex of the plane, placed, in the order of its indices: a point
// with several fans once per fan, at the same position.
template <class Emit>
void ForEachPlacedVertex(const Lattice& lattice, const Placement& place, const VertexPlane& p,
                         Emit emit) {
  // The cursor advances only on a match, so p.split must be sorted in the order of this walk, by
  // live row and then by x. An entry out of order would stall it, later split points would get one
  // copy each, and all following indices would shift.
  std::size_t next = 0; // the next split point
  for (std::uint32_t y : p.used.live)
    for (std::size_t w = 0; w < p.used.stride; ++w)
      for (Word bits = p.used.words[y * p.used.stride + w]; bits; bits &= bits - 1) {
        // Each set bit is a used point and bits &= bits - 1 clears the lowest one, so x rises
        // within a row: bit 3 of word 1 is x = 67.
        const std::uint32_t point[3] = {static_cast<std::uint32_t>(w * 64) +
                                            static_cast<std::uint32_t>(std::countr_zero(bits)),
                                        y, p.z};
        unsigned int copies = 1;
        if (next < p.split.size() && p.split[next].key == y * p.side + point[0])
          copies = Fans().fans[p.split[next++].block];
        float v[3];
        lattice.Point(place, point, v);
        for (unsigned int k = 0; k < copies; ++k)
          emit(v);
      }
  // Midpoints follow all lattice points of their plane. A key packs 3 * (y * side + x) + axis:
  // with side 5, key 38 gives axis 2 and at = 12, so x = 2, y = 2, and the edge starts at z - 1.
  for (std::uint64_t key : p.midpoints) {
    const int axis = static_cast<int>(key % 3);
    const std::uint64_t at = key / 3;
    // An edge along z starts in the plane below.
    const std::uint32_t low[3] = {static_cast<std::uint32_t>(at % p.side),
                                  static_cast<std::uint32_t>(at / p.side),
                                  axis == 2 ? p.z - 1 : p.z};
    float v[3];
    lattice.Midpoint(place, low, axis, v);
    emit(v);
  }
}

// The vertex indices of the face's polygon (FacePolygon), wound for the
// placement, and the corner its triangles fan from.
int FaceIndices(const Face& f, const VertexPlane& lower, const VertexPlane& upper, bool mirrors,
                std::uint64_t out[8], int& apex) {
  // Eight entries hold the four corners and at most one midpoint on each of the four sides. The
  // returned apex is a position within out, not a vertex index.
  PolygonPoint polygon[8];
  const int n = FacePolygon(f, lower, upper, mirrors, polygon);
  for (int i = 0; i < n; ++i)
    out[i] = polygon[i].vertex;
  apex = FanApex(polygon, n);
  return n;
}

// With touching cells the vertices are shared and split edges add midpoints to the polygons;
// otherwise each face carries four vertices of its own. PLY and STL are counted in a sweep of
// their own before anything is written, while OBJ is counted as it is written.
MeshSummary WriteBoundary(const TreeWalk& tree, const Placement& place, MeshFormat format,
                          bool quads, Sink& sink) {
  if (tree.Levels() > TreeWalk::kMaxPlaneLevels)
    throw Error(ErrorKind::BadArgument,
                Message("the boundary of a tree of " + std::to_string(tree.Levels()) +
                        " levels is not exported: the sweep holds planes of 2^L x 2^L cells, "
                        "up to " +
                        std::to_string(TreeWalk::kMaxPlaneLevels) + " levels")
                    .Hint(" (", Parameter::AllCubes, " has no such limit)"));
  MeshSummary s;
  s.cells = tree.LeafCount();
  s.touching = place.Rigid();
  const Lattice lattice(tree);
  const bool mirrors = place.Mirrors();
  // Empty callbacks for sweeps that need only the planes or only the faces.
  auto noPlane = [](const VertexPlane&) {};
  auto noFace = [](const Face&, const VertexPlane&, const VertexPlane&) {};

  // Counting first: PLY and STL give their counts before the data.
  std::uint64_t shared = 0;
  if (format != MeshFormat::Obj) {
    SweepBoundary(
        tree, true,
        [&](const VertexPlane& p) {
          shared += p.count;
          // Each split edge splits a side of two faces: those of the one
          // occupied cell of its passage (FacePolygon), which has exactly two
          // boundary faces at the edge, its neighbours round it being empty.
          if (s.touching)
            s.splitSides += 2 * std::uint64_t{p.midpoints.size()};
        },
        [&](const Face&, const VertexPlane&, const VertexPlane&) { ++s.quads; });
    // Two adjacent cells on their own have 10 boundary faces: 12 shared vertices when touching, 40
    // when placed apart.
    s.vertices = s.touching ? shared : 4 * s.quads;
    CheckIndexRange(s.vertices, format);
    CheckTriangleCount(s.Triangles(), format);
  }
  const char* comment = s.touching ? "boundary faces of the leaf cells, shared vertices"
                                   : "boundary faces of the leaf cells, each cell placed apart";
  float q[4][3];
  auto writeCorners = [&](const Face& f) {
    FacePositions(lattice, place, s.touching, f, q);
    for (const auto& v : q)
      for (float x : v)
        sink.F32(x);
  };

  if (format == MeshFormat::BinaryPly) {
    // As quads, a face stays one entry even with midpoints, which only lengthen its corner list;
    // as triangles, each split side adds one. A face with one split side is one entry of 5 corners
    // or 3 triangles.
    PlyHeader(sink, comment, s.vertices, quads ? s.quads : s.Triangles());
    if (s.touching) {
      // PLY wants the whole vertex list before the first face, hence two sweeps. The indices
      // handed out in the second are right only because the first emitted the vertices in the same
      // numbering.
      SweepBoundary(
          tree, false,
          [&](const VertexPlane& p) {
            ForEachPlacedVertex(lattice, place, p, [&](const float* v) {
              for (int i = 0; i < 3; ++i)
                sink.F32(v[i]);
            });
          },
          noFace);
      SweepBoundary(tree, true, noPlane,
                    [&](const Face& f, const VertexPlane& lower, const VertexPlane& upper) {
                      std::uint64_t indices[8];
                      int apex = 0;
                      const int n = FaceIndices(f, lower, upper, mirrors, indices, apex);
                      PlyFace(sink, indices, n, quads, apex);
                    });
    } else {
      // The positions are already wound by FacePositions, so the face list below is plain counting
      // and needs no further sweep: face 2 uses vertices 8 to 11.
      SweepBoundary(
          tree, true, noPlane,
          [&](const Face& f, const VertexPlane&, const VertexPlane&) { writeCorners(f); });
      for (std::uint64_t face = 0; face < s.quads; ++face) {
        const std::uint64_t corner[4] = {4 * face, 4 * face + 1, 4 * face + 2, 4 * face + 3};
        PlyFace(sink, corner, 4, quads);
      }
    }
  } else if (format == MeshFormat::BinaryStl) {
    StlHeader(sink, comment, s.Triangles());
    SweepBoundary(tree, true, noPlane,
                  [&](const Face& f, const VertexPlane& lower, const VertexPlane& upper) {
                    if (!s.touching) {
                      FacePositions(lattice, place, s.touching, f, q);
                      StlPolygon(sink, q, 4);
                      return;
                    }
                    // The polygon includes the midpoints of split sides, so both faces at such a
                    // side break it at the same point. Its n - 2 triangles add up to the count
                    // already written in the header.
                    PolygonPoint polygon[8];
                    const int n = FacePolygon(f, lower, upper, mirrors, polygon);
                    float corners[8][3];
                    for (int i = 0; i < n; ++i)
                      lattice.PointOf(place, polygon[i], corners[i]);
                    StlPolygon(sink, corners, n, FanApex(polygon, n));
                  });
  } else {
    sink.Text(std::string("# korviz: ") + comment + ", " + std::to_string(s.cells) +
              " leaf cells\n" + ObjMark(sink));
    SweepBoundary(
        tree, true,
        [&](const VertexPlane& p) {
          // Cells placed apart write their vertices with each face, so the shared ones must not be
          // written or counted.
          if (!s.touching)
            return;
          s.vertices += p.count;
          ForEachPlacedVertex(lattice, place, p, [&](const float* v) { sink.Text(ObjVertex(v)); });
        },
        [&](const Face& f, const VertexPlane& lower, const VertexPlane& upper) {
          ++s.quads;
          if (s.touching) {
            std::uint64_t indices[8];
            int apex = 0;
            const int n = FaceIndices(f, lower, upper, mirrors, indices, apex);
            // Each corner beyond four is a midpoint. Summed over the faces, this gives the same
            // number as the two sides per midpoint that the counting sweep adds for the other
            // formats.
            s.splitSides += static_cast<unsigned>(n - 4);
            std::string corner[8];
            for (int i = 0; i < n; ++i)
              corner[i] = std::to_string(indices[i] + 1); // OBJ counts vertices from 1
            sink.Text(ObjFace(corner, n, quads, apex));
          } else {
            FacePositions(lattice, place, s.touching, f, q);
            for (const auto& v : q)
              sink.Text(ObjVertex(v));
            s.vertices += 4;
            // Negative OBJ indices count back from the latest vertex line, so no running base is
            // needed, but the face must follow its own four vertices before any others are
            // written.
            static const std::string kLastFour[4] = {"-4", "-3", "-2", "-1"};
            sink.Text(ObjFace(kLastFour, 4, quads));
          }
        });
  }
  return s;
}

} // namespace

// An unrecognised ending gives nullopt rather than an error, which leaves the choice of a default
// or a message to the caller.
std::optional<MeshFormat> MeshFormatOf(const std::string& path) {
  if (EndsWith(path, ".ply"))
    return MeshFormat::BinaryPly;
  if (EndsWith(path, ".obj"))
    return MeshFormat::Obj;
  if (EndsWith(path, ".stl"))
    return MeshFormat::BinaryStl;
  return std::nullopt;
}

const char* MeshFormatName(MeshFormat format) {
  switch (format) {
  case MeshFormat::BinaryPly:
    return "binary PLY";
  case MeshFormat::Obj:
    return "OBJ";
  case MeshFormat::BinaryStl:
    return "binary STL";
  }
  return "?";
}

MeshSummary WriteMesh(const TreeWalk& tree, const float* placement, MeshFormat format,
                      MeshContent content, OutputFile& out, MeshFaces faces) {
  // A null placement means none. Only then does the file's grid equal the tree's, so only then is
  // the mark set, and that has to happen before the writers emit their header.
  const Placement place(placement);
  Sink sink(out);
  if (!placement)
    sink.mark = GridMark(tree.Center(), tree.HalfSize(), tree.Levels());
  // STL holds triangles only.
  const bool quads = faces == MeshFaces::Quads && format != MeshFormat::BinaryStl;
  const MeshSummary s = content == MeshContent::AllCubes
                            ? WriteAllCubes(tree, place, format, quads, sink)
                            : WriteBoundary(tree, place, format, quads, sink);
  // Writes the remainder below kSize; without it a small mesh would leave the file empty.
  sink.Flush();
  return s;
}

std::uint64_t CountBoundaryQuads(const TreeWalk& tree) {
  std::uint64_t quads = 0;
  SweepBoundary(
      tree, true, [](const VertexPlane&) {},
      [&](const Face&, const VertexPlane&, const VertexPlane&) { ++quads; });
  return quads;
}

// Sweeps twice: the first only counts, so a boundary above maxQuads is refused before any array
// grows. The result has no placement, three floats per vertex in positions and exactly four corner
// indices per face in quads; midpoints are kept apart in splitSides.
BoundaryArrays BoundaryOf(const TreeWalk& tree, std::uint64_t maxQuads) {
  if (tree.Levels() > TreeWalk::kMaxPlaneLevels)
    throw Error(ErrorKind::BadArgument, "the boundary of a tree of " +
                                            std::to_string(tree.Levels()) + " levels is not swept");
  const std::uint64_t quads = CountBoundaryQuads(tree);
  if (quads > maxQuads)
    throw Error(ErrorKind::BadArgument, "the boundary has " + std::to_string(quads) +
                                            " faces, more than " + std::to_string(maxQuads));
  BoundaryArrays out;
  out.quads.reserve(4 * quads);
  const Lattice lattice(tree);
  const Placement none(nullptr);
  // Vertex indices are 32-bit: a sweep of at most maxQuads quads numbers at
  // most 4 maxQuads lattice vertices and 2 maxQuads midpoints (one per split
  // side, each shared by two faces), which the caller keeps below 2^32.
  SweepBoundary(
      tree, true,
      [&](const VertexPlane& p) {
        ForEachPlacedVertex(lattice, none, p, [&](const float* v) {
          out.positions.insert(out.positions.end(), v, v + 3);
        });
      },
      [&](const Face& f, const VertexPlane& lower, const VertexPlane& upper) {
        PolygonPoint polygon[8];
        const int n = FacePolygon(f, lower, upper, false, polygon);
        // Taken before this face's corners are added: every earlier face left exactly four
        // entries, so size / 4 is the number of this one.
        const auto quad = static_cast<std::uint32_t>(out.quads.size() / 4);
        std::uint32_t side = 0;
        for (int i = 0; i < n; ++i) {
          const auto vertex = static_cast<std::uint32_t>(polygon[i].vertex);
          if (polygon[i].midpointAxis < 0) {
            out.quads.push_back(vertex);
            // Remembers the corner just added, since a midpoint that follows lies on the side
            // starting there. For face 2 with corners at entries 8 and 9 already added, side is 9
            // % 4 = 1 and the midpoint is stored as {2, 1, vertex}. The polygon must therefore
            // begin with a corner.
            side = static_cast<std::uint32_t>(out.quads.size() - 1) % 4;
          } else {
            out.splitSides.insert(out.splitSides.end(), {quad, side, vertex});
          }
        }
      });
  return out;
}

// Like the PLY branch of WriteAllCubes, but each cube has its own placement and faces are written
// as quads. Returns the number of cubes; an empty list gives a header with zero counts.
std::uint64_t WriteCubesPly(const std::vector<PlacedCube>& cubes, const std::string& comment,
                            OutputFile& out) {
  CheckIndexRange(8 * std::uint64_t(cubes.size()), MeshFormat::BinaryPly);
  Sink sink(out);
  PlyHeader(sink, comment.c_str(), 8 * std::uint64_t(cubes.size()),
            6 * std::uint64_t(cubes.size()));
  // Whether a cube is mirrored is known while its vertices are written but needed only in the face
  // pass, so it is kept per cube, in the order of cubes.
  std::vector<bool> mirrors;
  float corners[8][3];
  for (const PlacedCube& cube : cubes) {
    const Placement place(cube.placement);
    mirrors.push_back(place.Mirrors());
    CubeCorners(place, cube.center, cube.halfSize, corners);
    for (const auto& v : corners)
      for (float f : v)
        sink.F32(f);
  }
  // Cube k owns vertices 8k to 8k + 7, as the first loop wrote them, and each face is wound by
  // that cube's own mirroring.
  for (std::uint64_t k = 0; k < cubes.size(); ++k)
    for (const auto& face : kCubeFaces) {
      const unsigned char four = 4;
      sink.Bytes(&four, 1);
      for (int i = 0; i < 4; ++i)
        sink.U32(
            static_cast<std::uint32_t>(k * 8 + static_cast<unsigned>(Wound(face, i, mirrors[k]))));
    }
  sink.Flush();
  return cubes.size();
}

} // namespace korviz::io
