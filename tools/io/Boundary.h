// The boundary of the occupied leaf cells, swept plane by plane: every face
// between an occupied and an empty cell, and the lattice points that are
// corners of such faces, numbered plane after plane. Used by the mesh export
// and the pictures; internal to korviz_io.
//
// Memory: three planes of cells and two of lattice points as bitmaps of
// 2^L x 2^L bits, whatever the number of faces.
#ifndef KORVIZ_IO_BOUNDARY_H
#define KORVIZ_IO_BOUNDARY_H

#include "Placement.h"
#include "TreeWalk.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace korviz::io::boundary {

using Word = std::uint64_t;

// A plane of 2^L x 2^L leaf cells, or of (2^L + 1)^2 lattice points, as rows
// of `stride` words; bit x of row y is the cell or point (x, y). `live` lists,
// in increasing order, the rows that may hold bits: the sweep visits and
// clears only those, so a sparse plane costs what it holds, not its area.
struct Bitmap {
  std::size_t rows = 0, stride = 0;
  std::vector<Word> words;
  std::vector<std::uint32_t> live;
  void Init(std::size_t r, std::size_t s) {
    rows = r, stride = s;
    words.assign(r * s, 0);
    live.clear();
  }
  void Clear() {
    for (std::uint32_t y : live)
      std::fill_n(words.begin() + std::ptrdiff_t(std::size_t(y) * stride), stride, Word{0});
    live.clear();
  }
  bool Has(std::uint32_t x, std::uint32_t y) const {
    return (words[std::size_t(y) * stride + x / 64] >> (x % 64) & 1) != 0;
  }
  // Rows are set in increasing order.
  void Set(std::uint32_t x, std::uint32_t y) {
    words[std::size_t(y) * stride + x / 64] |= Word{1} << (x % 64);
    if (live.empty() || live.back() != y)
      live.push_back(y);
  }
  const Word* Row(std::ptrdiff_t y) const {
    return y < 0 || static_cast<std::size_t>(y) >= rows ? nullptr : &words[std::size_t(y) * stride];
  }
};

// The rows in a or b, increasing, each once.
inline void Union(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                  std::vector<std::uint32_t>& out) {
  out.clear();
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
}

// Where cells meet only along an edge or at a corner, the faces around a
// lattice point form more than one fan: such a point gets one vertex per fan
// (all at the same position), so every vertex's faces form one fan and every
// edge between two vertices has two faces. The fans follow from the 2x2x2
// block of cells around the point alone. Block cell k is the cell at the
// point's low corner plus bit 0 of k in x, bit 1 in y, bit 2 in z; a face of
// the block, between cells k and k | 2^a (bit a of k clear), is numbered
// 8a + k. Around each of the six lattice edges from the point lie four cells
// and four faces; two faces that meet at that edge belong to one fan. When
// all four are boundary faces (occupied cells meeting only along the edge),
// each occupied cell's two faces go together: the occupied cells are kept
// apart, so the surface of two cells touching along an edge is that of two
// cubes.
//
// That pairing can still leave both occupied cells' faces at such an edge in
// one fan, when the two cells are also joined by faces elsewhere in the
// block (a ring of cells closing on itself along the edge). `merged` marks
// those edges, bit 2d + s for the edge from the point along axis d towards
// -d (s = 0) or +d (s = 1). When the fans at both ends of an edge hold both
// of its passages, their two vertices would be joined by two edges of two
// faces each; the sweep then splits one passage with a vertex at the edge's
// midpoint (VertexPlane::midpoints).
struct FanTable {
  unsigned char fans[256];      // fans around the point, by block (bit k: cell k occupied)
  unsigned char fanOf[256][24]; // the fan of each boundary face of the block
  unsigned char merged[256];    // edges whose two passages share a fan, as above
  FanTable() {
    for (int config = 0; config < 256; ++config) {
      int parent[24];
      for (int i = 0; i < 24; ++i)
        parent[i] = i;
      auto root = [&parent](int i) {
        while (parent[i] != i)
          i = parent[i] = parent[parent[i]];
        return i;
      };
      auto occupied = [config](int k) { return (config >> k & 1) != 0; };
      auto boundary = [&](int id) { return occupied(id % 8) != occupied(id % 8 | 1 << (id / 8)); };
      for (int d = 0; d < 3; ++d)
        for (int s = 0; s < 2; ++s) {
          const int b = (d + 1) % 3, c = (d + 2) % 3;
          // The four cells round the edge in order, and the face between
          // cell i and cell i + 1.
          const int cell[4] = {s << d, s << d | 1 << b, s << d | 1 << b | 1 << c, s << d | 1 << c};
          const int face[4] = {8 * b + cell[0], 8 * c + cell[1], 8 * b + cell[3], 8 * c + cell[0]};
          int on[4], onBoundary = 0;
          for (int id : face)
            if (boundary(id))
              on[onBoundary++] = id;
          if (onBoundary == 2)
            parent[root(on[0])] = root(on[1]);
          else if (onBoundary == 4)
            for (int i = 0; i < 4; ++i)
              if (occupied(cell[i])) // cell i lies between faces i - 1 and i
                parent[root(face[(i + 3) % 4])] = root(face[i]);
        }
      merged[config] = 0;
      for (int d = 0; d < 3; ++d)
        for (int s = 0; s < 2; ++s) {
          const int b = (d + 1) % 3, c = (d + 2) % 3;
          const int cell0 = s << d, cell2 = s << d | 1 << b | 1 << c;
          const int cell1 = s << d | 1 << b, cell3 = s << d | 1 << c;
          // Four boundary faces: one diagonal pair occupied, the other
          // empty. The faces 8b + cell0 (between cells 0 and 1) and
          // 8b + cell3 (between cells 3 and 2) belong one to each occupied
          // cell.
          if (occupied(cell0) == occupied(cell2) && occupied(cell1) == occupied(cell3) &&
              occupied(cell0) != occupied(cell1) && root(8 * b + cell0) == root(8 * b + cell3))
            merged[config] |= static_cast<unsigned char>(1 << (2 * d + s));
        }
      int count = 0, number[24];
      for (int id = 0; id < 24; ++id)
        number[id] = -1;
      for (int id = 0; id < 24; ++id) {
        fanOf[config][id] = 0;
        if (id % 8 >> (id / 8) & 1 || !boundary(id))
          continue;
        int& n = number[root(id)];
        if (n < 0)
          n = count++;
        fanOf[config][id] = static_cast<unsigned char>(n);
      }
      fans[config] = static_cast<unsigned char>(count);
    }
  }
};

inline const FanTable& Fans() {
  static const FanTable table;
  return table;
}

// The lattice points of plane z that some boundary face has as a corner,
// numbered in row order from `base`, each with as many vertices as it has
// fans (FanTable), one after another.
struct VertexPlane {
  std::uint32_t z = 0;
  Bitmap used;
  std::vector<std::uint32_t> before; // vertices of the points before each word
  // The points with more than one fan: as bits (rows as in `used`), and in
  // row order, each with its block and the extra vertices of the earlier
  // ones; `extraAt` holds those before each word, `extra` their sum.
  Bitmap splits;
  struct Split {
    std::uint64_t key; // y (2^L + 1) + x
    std::uint32_t extraBefore;
    unsigned char block;
  };
  std::vector<Split> split;
  std::vector<std::uint32_t> extraAt;
  std::uint32_t extra = 0;
  // The points with an edge whose passages share a fan (FanTable::merged),
  // in row order.
  struct End {
    std::uint64_t key;
    unsigned char edges;
  };
  std::vector<End> ends;
  // The edges split by a midpoint vertex: those whose passages share a fan
  // at both ends. Each is (key of a point of this plane) * 3 + axis, in
  // increasing order: axis 0 or 1 for the edge from the point along x or y,
  // axis 2 for the edge up to the point from the one below it in plane
  // z - 1. Their vertices follow the plane's lattice points, in this order.
  std::vector<std::uint64_t> midpoints;
  // The rows of the points `midpoints` names, a byte a row: a quick no that
  // costs a row of bytes, not a plane of bits, in every sweep.
  std::vector<unsigned char> midpointRows;
  std::uint64_t side = 0;         // 2^L + 1
  std::uint64_t latticeCount = 0; // vertices of lattice points; then the midpoints
  std::uint64_t count = 0, base = 0;

  // The vertex of point (x, y) that the boundary face numbered `face`
  // (FanTable) uses.
  std::uint64_t Vertex(std::uint32_t x, std::uint32_t y, int face) const {
    const std::size_t w = std::size_t(y) * used.stride + x / 64;
    const Word bit = Word{1} << (x % 64);
    std::uint64_t index =
        base + before[w] + static_cast<std::uint64_t>(std::popcount(used.words[w] & (bit - 1)));
    const Word here = splits.words[w] & (bit | (bit - 1));
    if (here == 0) // no split point in the word up to x: the common case
      return index;
    const std::uint64_t key = y * side + x;
    const std::size_t i = static_cast<std::size_t>(
        std::lower_bound(split.begin(), split.end(), key,
                         [](const Split& s, std::uint64_t k) { return s.key < k; }) -
        split.begin());
    index += (i < split.size() ? split[i].extraBefore : extra) - extraAt[w];
    if (here & bit)
      index += Fans().fanOf[split[i].block][face];
    return index;
  }

  // The vertex at the midpoint of edge `key` (as in `midpoints`) from a
  // point of row y, if split.
  bool Midpoint(std::uint32_t y, std::uint64_t key, std::uint64_t& vertex) const {
    if (!midpointRows[y])
      return false;
    const auto at = std::lower_bound(midpoints.begin(), midpoints.end(), key);
    if (at == midpoints.end() || *at != key)
      return false;
    vertex = base + latticeCount + static_cast<std::uint64_t>(at - midpoints.begin());
    return true;
  }
};

// The edges of plane `upper` (as VertexPlane::midpoints says) whose two
// passages share a fan at both ends; `lower` is the plane below, whose ends
// the edges along z reach.
//
// Why the surface is then a 2-manifold. Round a lattice point, each boundary
// face has two sides at the point and FanTable pairs the faces at each of
// the six edges two by two, so the faces round the point fall into cycles,
// one vertex each: every vertex's faces form one fan. A mesh edge is a pair
// of vertices joined by a face side. A lattice edge with two boundary faces
// gives one such pair with those two faces. One with four (two occupied
// cells meeting along it, the other two round it empty) gives a pair for
// each occupied cell's two faces: distinct unless both ends have one fan for
// both cells, and only then does one cell's pair go through the midpoint
// vertex, which those two faces alone hold (its fan: the two faces, joined
// at its two sides). Triangles add only diagonals inside a face, which are
// no face's side (they join points that are not lattice neighbours) and no
// other face's diagonal (no two boundary faces lie on one square).
inline void SplitEdges(const VertexPlane& lower, VertexPlane& upper) {
  const auto hasEdge = [](const std::vector<VertexPlane::End>& ends, std::uint64_t key, int bit) {
    const auto at =
        std::lower_bound(ends.begin(), ends.end(), key,
                         [](const VertexPlane::End& e, std::uint64_t k) { return e.key < k; });
    return at != ends.end() && at->key == key && (at->edges >> bit & 1) != 0;
  };
  for (const VertexPlane::End& e : upper.ends) {
    const std::size_t before = upper.midpoints.size();
    // Bit 2d + 1 of a point: its edge towards +d; 2d: towards -d.
    if (e.edges >> 1 & 1 && hasEdge(upper.ends, e.key + 1, 0))
      upper.midpoints.push_back(3 * e.key);
    if (e.edges >> 3 & 1 && hasEdge(upper.ends, e.key + upper.side, 2))
      upper.midpoints.push_back(3 * e.key + 1);
    if (e.edges >> 4 & 1 && hasEdge(lower.ends, e.key, 5))
      upper.midpoints.push_back(3 * e.key + 2);
    if (upper.midpoints.size() == before)
      continue;
    const auto y = static_cast<std::uint32_t>(e.key / upper.side);
    upper.midpointRows[y] = 1;
  }
}

// One boundary face: the cell, the axis of its normal and its side.
struct Face {
  std::uint32_t cell[3];
  int axis;
  bool positive;
};

// The four lattice corners of a face, counter-clockwise seen from outside:
// with (a, b, c) cyclic, the +a face of a cell at a + 1 goes round (b, c) as
// (0,0), (1,0), (1,1), (0,1), whose normal e_b x e_c is +e_a; the -a face
// goes the other way.
inline void FaceCorners(const Face& f, std::uint32_t out[4][3]) {
  static constexpr int kPlus[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  static constexpr int kMinus[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  const int a = f.axis, b = (a + 1) % 3, c = (a + 2) % 3;
  for (int i = 0; i < 4; ++i) {
    out[i][0] = f.cell[0], out[i][1] = f.cell[1], out[i][2] = f.cell[2];
    out[i][a] += f.positive ? 1 : 0;
    out[i][b] += static_cast<std::uint32_t>(f.positive ? kPlus[i][0] : kMinus[i][0]);
    out[i][c] += static_cast<std::uint32_t>(f.positive ? kPlus[i][1] : kMinus[i][1]);
  }
}

// The number (FanTable) of face f in the block of cells around its corner p.
// f.cell is the occupied cell of the face: the block's cell
// f.cell - p + (1, 1, 1).
inline int BlockFace(const Face& f, const std::uint32_t p[3]) {
  int k = 0;
  for (int a = 0; a < 3; ++a)
    k |= static_cast<int>(f.cell[a] + 1 - p[a]) << a;
  return 8 * f.axis + (k & ~(1 << f.axis));
}

// A corner of a face's polygon: lattice point `at`, or the midpoint of the
// edge from `at` along `midpointAxis`.
struct PolygonPoint {
  std::uint32_t at[3];
  int midpointAxis; // -1 for a lattice point
  std::uint64_t vertex;
};

// Where face f's side from lattice point a to b is split (VertexPlane::
// midpoints) for f: the midpoint vertex goes to one passage of the edge, the
// one whose occupied cell lies below the edge's low end along the next axis
// after the edge's (d + 1 mod 3: of the two diagonal cells round the edge,
// exactly one); the other passage keeps the whole edge. `lower` and `upper`
// as for the face (equal for faces normal to z).
inline bool SplitSide(const Face& f, const std::uint32_t a[3], const std::uint32_t b[3],
                      const VertexPlane& lower, const VertexPlane& upper, PolygonPoint& out) {
  int d = 0;
  while (a[d] == b[d])
    ++d;
  const std::uint32_t* low = a[d] < b[d] ? a : b;
  if (f.cell[(d + 1) % 3] >= low[(d + 1) % 3])
    return false;
  // Edges along z belong to the plane of their upper end; the others to
  // their own.
  const VertexPlane& plane = d == 2 || low[2] == upper.z ? upper : lower;
  const std::uint64_t key = 3 * (std::uint64_t{low[1]} * plane.side + low[0]) + unsigned(d);
  if (!plane.Midpoint(low[1], key, out.vertex))
    return false;
  out.at[0] = low[0], out.at[1] = low[1], out.at[2] = low[2];
  out.midpointAxis = d;
  return true;
}

// Whether some side of the face with these corners may be split: the point
// a split edge is keyed by (VertexPlane::midpoints) is one of its ends, so a
// corner of every face round it, in a row marked in its plane's
// midpointRows.
inline bool MaySplit(const std::uint32_t (&corners)[4][3], const VertexPlane& lower,
                     const VertexPlane& upper) {
  if (lower.midpoints.empty() && upper.midpoints.empty())
    return false;
  for (const auto& p : corners) {
    if ((p[2] == upper.z ? upper : lower).midpointRows[p[1]])
      return true;
  }
  return false;
}

// The corners of face f round its polygon, wound as FaceCorners (the other
// way when `mirrors`): its four lattice corners, each followed by the
// midpoint of the side to the next where that side is split. Returns how
// many (4 to 8).
inline int FacePolygon(const Face& f, const VertexPlane& lower, const VertexPlane& upper,
                       bool mirrors, PolygonPoint out[8]) {
  std::uint32_t corners[4][3];
  FaceCorners(f, corners);
  const bool anySplit = MaySplit(corners, lower, upper);
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t* p = corners[mirrors ? (4 - i) % 4 : i];
    const VertexPlane& plane = p[2] == upper.z ? upper : lower;
    PolygonPoint& v = out[n++];
    v.at[0] = p[0], v.at[1] = p[1], v.at[2] = p[2];
    v.midpointAxis = -1;
    v.vertex = plane.Vertex(p[0], p[1], BlockFace(f, p));
    if (anySplit &&
        SplitSide(f, p, corners[mirrors ? (3 - i) % 4 : (i + 1) % 4], lower, upper, out[n]))
      ++n;
  }
  return n;
}

// The corner a polygon's triangles fan from: its first midpoint, or 0.
inline int FanApex(const PolygonPoint* polygon, int n) {
  for (int i = 0; i < n; ++i)
    if (polygon[i].midpointAxis >= 0)
      return i;
  return 0;
}

// Calls fn(i, j, k) for the n - 2 triangles of a polygon of n corners, wound
// as the polygon, fanning from corner `apex`: a quad from 0 as (0 1 2)
// (0 2 3); a polygon with split sides from its first midpoint (FanApex). No
// such triangle has its three corners on one side of the square: a
// midpoint's side holds only it and its two neighbours.
template <class Fn> void ForEachTriangle(int n, int apex, Fn&& fn) {
  for (int k = 1; k + 1 < n; ++k)
    fn(apex, (apex + k) % n, (apex + k + 1) % n);
}

// Calls onPlane(const VertexPlane&) for planes z = 0 .. 2^L in order, and
// onFace(const Face&, const VertexPlane& lower, const VertexPlane& upper) for
// every boundary face once both planes its corners lie in are announced
// (lower = upper for faces normal to z). With faces false, only the planes.
template <class OnPlane, class OnFace>
void SweepBoundary(const TreeWalk& tree, bool faces, OnPlane&& onPlane, OnFace&& onFace) {
  const std::uint32_t n = std::uint32_t{1} << tree.Levels();
  const std::size_t stride = n / 64 + 1; // room for bit n, the last lattice point
  Bitmap previous, current;              // cells of planes z - 1 and z
  previous.Init(n, stride);
  current.Init(n, stride);
  VertexPlane lower, upper;
  lower.used.Init(n + 1, stride);
  upper.used.Init(n + 1, stride);
  lower.before.assign(lower.used.words.size(), 0);
  upper.before.assign(upper.used.words.size(), 0);
  lower.splits.Init(n + 1, stride);
  upper.splits.Init(n + 1, stride);
  lower.extraAt.assign(lower.used.words.size(), 0);
  upper.extraAt.assign(upper.used.words.size(), 0);
  lower.midpointRows.assign(n + 1, 0);
  upper.midpointRows.assign(n + 1, 0);
  std::vector<unsigned char> flags(n, 0);
  std::vector<std::uint32_t> either, pointRows;
  std::uint64_t base = 0;
  for (std::uint32_t z = 0; z <= n; ++z) {
    current.Clear();
    if (z < n) {
      tree.Plane(z, current.words.data(), stride, flags.data());
      for (std::uint32_t y = 0; y < n; ++y)
        if (flags[y]) {
          current.live.push_back(y);
          flags[y] = 0;
        }
    }
    Union(previous.live, current.live, either);

    // A lattice point is a face corner when the eight cells around it are
    // not all alike: the 2x2x2 block is connected, so some two neighbours in
    // it then differ, and their shared face has the point as a corner. Only
    // rows next to a live row of cells can hold one.
    pointRows.clear();
    for (std::uint32_t y : either) {
      if (pointRows.empty() || pointRows.back() < y)
        pointRows.push_back(y);
      pointRows.push_back(y + 1);
    }
    upper.z = z;
    upper.used.Clear();
    upper.split.clear();
    upper.splits.Clear();
    upper.extra = 0;
    upper.ends.clear();
    for (std::uint64_t key : upper.midpoints)
      upper.midpointRows[key / 3 / upper.side] = 0;
    upper.midpoints.clear();
    upper.side = std::uint64_t{n} + 1;
    const FanTable& fans = Fans();
    std::uint64_t count = 0;
    for (std::uint32_t y : pointRows) {
      const Word* rows[4] = {previous.Row(std::ptrdiff_t(y) - 1), previous.Row(y),
                             current.Row(std::ptrdiff_t(y) - 1), current.Row(y)};
      Word carryAny = 0, carryAll = 0;
      for (std::size_t w = 0; w < stride; ++w) {
        Word any = 0, all = ~Word{0};
        for (const Word* r : rows) {
          const Word bits = r ? r[w] : 0;
          any |= bits;
          all &= bits;
        }
        // Bit x of the shifted words is cell x - 1.
        const Word anyShifted = any << 1 | carryAny, allShifted = all << 1 | carryAll;
        carryAny = any >> 63, carryAll = all >> 63;
        const Word used = (any | anyShifted) & ~(all & allShifted);
        const std::size_t index = std::size_t(y) * stride + w;
        upper.used.words[index] = used;
        upper.before[index] = static_cast<std::uint32_t>(count);
        count += static_cast<std::uint64_t>(std::popcount(used));
        upper.extraAt[index] = upper.extra;
        // The block of each point, for the few with more than one fan: two
        // bits (cells x - 1 and x) from each of the four rows of cells.
        for (Word bits = used; bits; bits &= bits - 1) {
          const unsigned int bitAt = static_cast<unsigned int>(std::countr_zero(bits));
          unsigned int block = 0;
          for (int r = 0; r < 4; ++r) {
            const Word* row = rows[r];
            if (!row)
              continue;
            const Word pair = bitAt > 0 ? row[w] >> (bitAt - 1) & 3u
                                        : (w > 0 ? row[w - 1] >> 63 : 0) | (row[w] & 1u) << 1;
            block |= static_cast<unsigned int>(pair) << (2 * r);
          }
          if (fans.merged[block])
            upper.ends.push_back(
                {y * upper.side + static_cast<std::uint32_t>(w * 64) + bitAt, fans.merged[block]});
          if (fans.fans[block] > 1) {
            const std::uint32_t x = static_cast<std::uint32_t>(w * 64) + bitAt;
            upper.split.push_back(
                {y * upper.side + x, upper.extra, static_cast<unsigned char>(block)});
            upper.splits.Set(x, y);
            upper.extra += fans.fans[block] - 1u;
            count += fans.fans[block] - 1u;
          }
        }
      }
      upper.used.live.push_back(y);
    }
    upper.latticeCount = count;
    SplitEdges(lower, upper);
    count += upper.midpoints.size();
    upper.count = count;
    upper.base = base;
    base += count;
    onPlane(static_cast<const VertexPlane&>(upper));

    if (faces) {
      // Faces normal to z at plane z: +z of cells below, -z of cells above.
      for (std::uint32_t y : either) {
        const Word* below = previous.Row(y);
        const Word* above = current.Row(y);
        for (std::size_t w = 0; w < stride; ++w)
          for (int side = 0; side < 2; ++side) {
            Word bits = side == 0 ? below[w] & ~above[w] : above[w] & ~below[w];
            for (; bits; bits &= bits - 1) {
              const std::uint32_t x = static_cast<std::uint32_t>(w * 64) +
                                      static_cast<std::uint32_t>(std::countr_zero(bits));
              const Face f{{x, y, side == 0 ? z - 1 : z}, 2, side == 0};
              onFace(f, static_cast<const VertexPlane&>(upper),
                     static_cast<const VertexPlane&>(upper));
            }
          }
      }
      // Faces normal to x and y of the cells of plane z - 1, whose corners
      // lie in planes z - 1 and z.
      for (std::uint32_t y : previous.live) {
        const Word* row = previous.Row(y);
        const Word* south = previous.Row(std::ptrdiff_t(y) - 1);
        const Word* north = previous.Row(std::ptrdiff_t(y) + 1);
        for (std::size_t w = 0; w < stride; ++w) {
          const Word next = w + 1 < stride ? row[w + 1] : 0;
          const Word prior = w > 0 ? row[w - 1] : 0;
          const Word east = row[w] >> 1 | next << 63;  // bit x: cell x + 1
          const Word west = row[w] << 1 | prior >> 63; // bit x: cell x - 1
          const Word kinds[4] = {row[w] & ~east, row[w] & ~west, row[w] & ~(north ? north[w] : 0),
                                 row[w] & ~(south ? south[w] : 0)};
          for (int k = 0; k < 4; ++k)
            for (Word bits = kinds[k]; bits; bits &= bits - 1) {
              const std::uint32_t x = static_cast<std::uint32_t>(w * 64) +
                                      static_cast<std::uint32_t>(std::countr_zero(bits));
              const Face f{{x, y, z - 1}, k < 2 ? 0 : 1, k % 2 == 0};
              onFace(f, static_cast<const VertexPlane&>(lower),
                     static_cast<const VertexPlane&>(upper));
            }
        }
      }
    }
    std::swap(lower, upper);
    std::swap(previous, current);
  }
}

// Where lattice points and cell centers lie along each axis.
struct Lattice {
  explicit Lattice(const TreeWalk& tree) : halfSize(tree.LeafHalfSize()) {
    const std::uint64_t n = std::uint64_t{1} << tree.Levels();
    for (int a = 0; a < 3; ++a) {
      centers[a].resize(n);
      points[a].resize(n + 1);
      for (std::uint64_t i = 0; i < n; ++i) {
        centers[a][i] = tree.LeafCenter(a, i);
        // A point is its cell's low corner; the last one the last cell's high corner.
        points[a][i] = centers[a][i] - halfSize;
      }
      points[a][n] = centers[a][n - 1] + halfSize;
    }
  }
  void Point(const Placement& place, const std::uint32_t p[3], float out[3]) const {
    const float at[3] = {points[0][p[0]], points[1][p[1]], points[2][p[2]]};
    place.Point(at, out);
  }
  // The midpoint of the edge from lattice point p along `axis`: on the
  // edge's line exactly, so in the planes of the faces round it.
  void Midpoint(const Placement& place, const std::uint32_t p[3], int axis, float out[3]) const {
    float at[3] = {points[0][p[0]], points[1][p[1]], points[2][p[2]]};
    at[axis] = static_cast<float>(0.5 * (double(at[axis]) + double(points[axis][p[axis] + 1])));
    place.Point(at, out);
  }
  void PointOf(const Placement& place, const PolygonPoint& v, float out[3]) const {
    if (v.midpointAxis < 0)
      Point(place, v.at, out);
    else
      Midpoint(place, v.at, v.midpointAxis, out);
  }
  // Corner p of cell `cell`, the cell's own cube placed as the library
  // places its center (for placements under which cells do not touch).
  void CellCorner(const Placement& place, const std::uint32_t cell[3], const std::uint32_t p[3],
                  float out[3]) const {
    const float c[3] = {centers[0][cell[0]], centers[1][cell[1]], centers[2][cell[2]]};
    const int s[3] = {p[0] > cell[0] ? 1 : -1, p[1] > cell[1] ? 1 : -1, p[2] > cell[2] ? 1 : -1};
    place.Corner(c, halfSize, s, out);
  }
  float halfSize;
  std::vector<float> centers[3], points[3];
};

} // namespace korviz::io::boundary

#endif
