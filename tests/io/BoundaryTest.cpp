// The boundary sweep keeps its planes as rows of 64-bit words; a cell's
// neighbour across x = 63 | 64 lies in the next word. Boundaries of small
// cell sets around word boundaries (in x, y and z alike) are held against a
// brute-force list of the faces between an occupied and an empty cell, with
// each quad's corners read back from the shared positions on the lattice.
#include "MeshExport.h"
#include "TreeWalk.h"
#include "Voxelize.h"

#include <KORVizPreparedTree.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace korviz::io {
namespace {

using Cell = std::array<int, 3>;
using Corner = std::array<int, 3>;
using Quad = std::array<Corner, 4>;

std::uint32_t TestSeed() {
  if (const char* text = std::getenv("KORVIZ_TEST_SEED"))
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
  return std::random_device{}();
}

std::string Name(const std::set<Cell>& cells) {
  std::string s;
  // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in a
  // literal + temporary string.
  for (const Cell& c : cells) {
    s += '(';
    s += std::to_string(c[0]);
    s += ',';
    s += std::to_string(c[1]);
    s += ',';
    s += std::to_string(c[2]);
    s += ')';
  }
  return s;
}

// A face seen as its corner set (which cell and side it belongs to follows
// from the cells), plus the outward direction: the empty neighbour's side.
struct ModelFace {
  std::set<Corner> corners;
  Corner outward;
};

std::vector<ModelFace> ExposedFaces(const std::set<Cell>& cells) {
  std::vector<ModelFace> out;
  for (const Cell& c : cells)
    for (int axis = 0; axis < 3; ++axis)
      for (int s : {-1, 1}) {
        Cell n = c;
        n[axis] += s;
        if (cells.count(n))
          continue;
        ModelFace f;
        f.outward = {0, 0, 0};
        f.outward[axis] = s;
        // The corners: the cell's low corner plus 0/1 along the two other
        // axes, at the low or high side along `axis`.
        for (int u = 0; u < 2; ++u)
          for (int v = 0; v < 2; ++v) {
            Corner p = c;
            p[axis] += s > 0 ? 1 : 0;
            p[(axis + 1) % 3] += u;
            p[(axis + 2) % 3] += v;
            f.corners.insert(p);
          }
        out.push_back(f);
      }
  return out;
}

// Cells meeting only along an edge or at a corner make the surface
// non-manifold there; such sets are not drawn. Every 2x2x2 block must keep
// its occupied cells, and its empty ones, face-connected within the block.
bool Manifold(const std::set<Cell>& cells) {
  std::set<Cell> blocks;
  for (const Cell& c : cells)
    for (int k = 0; k < 8; ++k)
      blocks.insert({c[0] - (k & 1), c[1] - ((k >> 1) & 1), c[2] - ((k >> 2) & 1)});
  for (const Cell& b : blocks) {
    int occupied = 0;
    for (int k = 0; k < 8; ++k)
      if (cells.count({b[0] + (k & 1), b[1] + ((k >> 1) & 1), b[2] + ((k >> 2) & 1)}))
        occupied |= 1 << k;
    for (int kind : {occupied, ~occupied & 0xFF}) {
      if (!kind)
        continue;
      // Flood within the block from its lowest member; neighbours differ in one bit.
      int seen = kind & -kind, grown = 0;
      while (grown != seen) {
        grown = seen;
        for (int k = 0; k < 8; ++k)
          if (seen & (1 << k))
            for (int bit : {1, 2, 4})
              seen |= (1 << (k ^ bit)) & kind;
      }
      if (seen != kind)
        return false;
    }
  }
  return true;
}

// Checks the boundary of `cells` on a grid of 2^depth cells a side whose
// lattice points are exact floats (root [-1, 1]: points at -1 + i / 2^(depth-1)).
void ExpectBoundary(const std::set<Cell>& cells, unsigned int depth) {
  const Grid grid{{0.0f, 0.0f, 0.0f}, 1.0f, depth};
  std::vector<GridNode> nodes;
  for (const Cell& c : cells)
    nodes.push_back({depth, std::uint32_t(c[0]), std::uint32_t(c[1]), std::uint32_t(c[2])});
  const std::vector<unsigned char> stream = StreamFromNodes(grid, nodes);
  const KORVizPreparedTree prepared(stream.data());
  const TreeWalk tree(prepared);
  const std::vector<ModelFace> model = ExposedFaces(cells);
  const std::string what = Name(cells);

  EXPECT_EQ(CountBoundaryQuads(tree), model.size()) << what;
  const BoundaryArrays got = BoundaryOf(tree, 1u << 20);
  ASSERT_EQ(got.quads.size(), 4 * model.size()) << what;
  EXPECT_TRUE(got.splitSides.empty()) << what << ": a side split where cells meet by faces";
  const double scale = double(1u << depth) / 2.0;
  std::vector<Corner> points;
  for (std::size_t i = 0; i + 2 < got.positions.size(); i += 3) {
    Corner p;
    for (int a = 0; a < 3; ++a) {
      const double t = (double(got.positions[i + a]) + 1.0) * scale;
      p[a] = int(t);
      EXPECT_EQ(double(p[a]), t) << what << ": vertex off the lattice";
    }
    points.push_back(p);
  }
  EXPECT_EQ(std::set<Corner>(points.begin(), points.end()).size(), points.size())
      << what << ": a lattice point numbered twice";

  std::map<std::set<Corner>, Corner> expected;
  for (const ModelFace& f : model)
    expected[f.corners] = f.outward;
  std::set<std::set<Corner>> seen;
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
  for (std::size_t q = 0; q < got.quads.size(); q += 4) {
    Quad quad;
    std::set<Corner> corners;
    for (int k = 0; k < 4; ++k) {
      ASSERT_LT(got.quads[q + k], points.size()) << what;
      quad[k] = points[got.quads[q + k]];
      corners.insert(quad[k]);
      std::uint32_t a = got.quads[q + k], b = got.quads[q + (k + 1) % 4];
      ++edges[{std::min(a, b), std::max(a, b)}];
    }
    const auto found = expected.find(corners);
    if (found == expected.end()) {
      ADD_FAILURE() << what << ": quad " << q / 4 << " is no exposed face";
      continue;
    }
    EXPECT_TRUE(seen.insert(corners).second) << what << ": a face twice";
    // Counter-clockwise from outside: (q1 - q0) x (q2 - q1) points outward.
    Corner d1, d2;
    for (int a = 0; a < 3; ++a)
      d1[a] = quad[1][a] - quad[0][a], d2[a] = quad[2][a] - quad[1][a];
    const Corner n = {d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2],
                      d1[0] * d2[1] - d1[1] * d2[0]};
    const Corner& o = found->second;
    EXPECT_GT(n[0] * o[0] + n[1] * o[1] + n[2] * o[2], 0) << what << ": quad " << q / 4;
  }
  EXPECT_EQ(seen.size(), model.size()) << what;
  for (const auto& [edge, count] : edges)
    EXPECT_EQ(count, 2) << what << ": edge " << edge.first << "-" << edge.second;
}

TEST(Boundary, CellsAcrossWordBoundariesShareTheirFaces) {
  struct Case {
    const char* name;
    unsigned int depth;
    std::set<Cell> cells;
  };
  const Case cases[] = {
      {"pair across x = 63 | 64", 7, {{63, 10, 20}, {64, 10, 20}}},
      {"pair across y = 63 | 64", 7, {{5, 63, 20}, {5, 64, 20}}},
      {"pair across z = 63 | 64", 7, {{5, 10, 63}, {5, 10, 64}}},
      {"row from 62 to 66 in x", 7, {{62, 0, 0}, {63, 0, 0}, {64, 0, 0}, {65, 0, 0}, {66, 0, 0}}},
      {"cell at 63 alone", 7, {{63, 63, 63}}},
      {"cell at 64 alone", 7, {{64, 64, 64}}},
      {"last cell of the row", 7, {{127, 64, 0}, {126, 64, 0}}},
      {"pairs across 127 | 128 and 191 | 192",
       8,
       {{127, 3, 3}, {128, 3, 3}, {191, 9, 9}, {192, 9, 9}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(Manifold(k.cells));
    ExpectBoundary(k.cells, k.depth);
  }
}

// Random polycubes grown face by face inside an 8-cell box centered on a
// word boundary in every axis (cells 60 to 67 at depth 7).
TEST(Boundary, RandomCellsAroundWordBoundariesMatchTheExposedFaces) {
  const std::uint32_t seed = TestSeed();
  std::cout << "Seed = " << seed << " (KORVIZ_TEST_SEED replays it)\n";
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> coordinate(60, 67), size(1, 14), pick(0, 1 << 20);
  int drawn = 0;
  for (int attempt = 0; attempt < 2000 && drawn < 150; ++attempt) {
    std::set<Cell> cells{{coordinate(rng), coordinate(rng), coordinate(rng)}};
    const int want = size(rng);
    for (int step = 0; step < 200 && int(cells.size()) < want; ++step) {
      auto it = cells.begin();
      std::advance(it, pick(rng) % int(cells.size()));
      Cell c = *it;
      c[pick(rng) % 3] += pick(rng) % 2 ? 1 : -1;
      if (c[0] >= 60 && c[0] < 68 && c[1] >= 60 && c[1] < 68 && c[2] >= 60 && c[2] < 68)
        cells.insert(c);
    }
    if (!Manifold(cells))
      continue;
    ++drawn;
    ExpectBoundary(cells, 7);
    if (HasFailure())
      break;
  }
  EXPECT_GE(drawn, 100);
}

// The boundary of any cell set, non-manifold arrangements included, read as
// a surface: every face an exposed face (by its lattice corners' positions),
// each split side's vertex at the middle of that side, every edge (a pair of
// vertex indices) in exactly two faces, once each way, and the faces round
// every vertex one cycle (its link: from the corner before it to the corner
// after it in each face). Returns the Euler characteristic V - E + F and the
// number of midpoint vertices.
struct Surface {
  long euler = 0;
  int midpoints = 0;
};
Surface ExpectManifoldBoundary(const std::set<Cell>& cells, unsigned int depth) {
  const Grid grid{{0.0f, 0.0f, 0.0f}, 1.0f, depth};
  std::vector<GridNode> nodes;
  for (const Cell& c : cells)
    nodes.push_back({depth, std::uint32_t(c[0]), std::uint32_t(c[1]), std::uint32_t(c[2])});
  const std::vector<unsigned char> stream = StreamFromNodes(grid, nodes);
  const KORVizPreparedTree prepared(stream.data());
  const TreeWalk tree(prepared);
  const std::string what = Name(cells);
  const BoundaryArrays got = BoundaryOf(tree, 1u << 20);
  // Positions on the half lattice, twice the lattice coordinates: midpoints
  // are odd along their edge.
  const double scale = double(1u << depth);
  std::vector<Corner> points;
  for (std::size_t i = 0; i + 2 < got.positions.size(); i += 3) {
    Corner p;
    for (int a = 0; a < 3; ++a) {
      const double t = (double(got.positions[i + a]) + 1.0) * scale;
      p[a] = int(t);
      EXPECT_EQ(double(p[a]), t) << what << ": vertex off the half lattice";
    }
    points.push_back(p);
  }
  const auto onLattice = [](const Corner& p) {
    return p[0] % 2 == 0 && p[1] % 2 == 0 && p[2] % 2 == 0;
  };
  // The split sides of each quad, by side.
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> split;
  std::set<std::uint32_t> midpoints;
  for (std::size_t k = 0; k + 2 < got.splitSides.size(); k += 3) {
    EXPECT_TRUE(
        split.insert({{got.splitSides[k], got.splitSides[k + 1]}, got.splitSides[k + 2]}).second)
        << what << ": a side split twice";
    midpoints.insert(got.splitSides[k + 2]);
  }
  std::multiset<std::set<Corner>> want;
  for (const ModelFace& f : ExposedFaces(cells))
    want.insert(f.corners);
  std::multiset<std::set<Corner>> faces;
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
  // Per vertex: the corner after it in a face, by the corner before it.
  std::map<std::uint32_t, std::multimap<std::uint32_t, std::uint32_t>> link;
  Surface out;
  for (std::size_t q = 0; q < got.quads.size(); q += 4) {
    std::vector<std::uint32_t> polygon;
    for (std::uint32_t k = 0; k < 4; ++k) {
      polygon.push_back(got.quads[q + k]);
      const auto at = split.find({q / 4, k});
      if (at != split.end())
        polygon.push_back(at->second);
    }
    std::set<Corner> corners;
    bool inRange = true;
    for (std::uint32_t v : polygon)
      inRange = inRange && v < points.size();
    if (!inRange) {
      ADD_FAILURE() << what << ": index out of range";
      return out;
    }
    const std::size_t n = polygon.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t v = polygon[k], before = polygon[(k + n - 1) % n],
                          after = polygon[(k + 1) % n];
      if (onLattice(points[v])) {
        Corner c = points[v];
        for (int& x : c)
          x /= 2;
        corners.insert(c);
      } else {
        EXPECT_TRUE(midpoints.count(v)) << what << ": vertex " << v << " off the lattice";
        for (int a = 0; a < 3; ++a)
          EXPECT_EQ(2 * points[v][a], points[before][a] + points[after][a])
              << what << ": midpoint " << v << " not between its neighbours";
      }
      ++directed[{v, after}];
      link[v].emplace(before, after);
    }
    faces.insert(corners);
  }
  EXPECT_EQ(faces, want) << what;
  std::set<std::pair<std::uint32_t, std::uint32_t>> edges;
  for (const auto& [edge, count] : directed) {
    const auto back = directed.find({edge.second, edge.first});
    EXPECT_EQ(count, 1) << what << ": edge " << edge.first << "-" << edge.second;
    EXPECT_TRUE(back != directed.end() && back->second == 1)
        << what << ": edge " << edge.first << "-" << edge.second << " without its twin";
    edges.insert({std::min(edge.first, edge.second), std::max(edge.first, edge.second)});
  }
  for (std::uint32_t v = 0; v < points.size(); ++v) {
    const auto& l = link[v];
    if (l.empty()) {
      ADD_FAILURE() << what << ": vertex " << v << " in no face";
      continue;
    }
    // Follow before -> after from the first; one cycle visits every entry.
    std::size_t steps = 0;
    std::uint32_t at = l.begin()->first;
    do {
      if (l.count(at) != 1)
        break;
      at = l.find(at)->second;
      ++steps;
    } while (at != l.begin()->first && steps <= l.size());
    EXPECT_TRUE(at == l.begin()->first && steps == l.size())
        << what << ": the faces round vertex " << v << " at (" << points[v][0] / 2.0 << ","
        << points[v][1] / 2.0 << "," << points[v][2] / 2.0 << ") are not one fan";
  }
  out.midpoints = int(midpoints.size());
  out.euler = long(points.size()) - long(edges.size()) + long(got.quads.size() / 4);
  return out;
}

// The cell round the edge from lattice point p along axis d at (i, j) in
// the two other axes (d + 1, d + 2 mod 3), shifted by `along` in d.
Cell RoundEdge(const Corner& p, int d, int i, int j, int along) {
  Cell k = p;
  k[(d + 1) % 3] += i - 1;
  k[(d + 2) % 3] += j - 1;
  k[d] += along;
  return k;
}

// The edges a ring of cells closes on, which the boundary splits by a
// midpoint, found on the lattice alone: two occupied cells meet diagonally
// along the edge (the other two cells round it empty) and are joined by
// faces within the 2x2x2 block of cells round each of its two ends.
int RingEdges(const std::set<Cell>& cells) {
  const auto occupied = [&cells](const Cell& c) { return cells.count(c) != 0; };
  std::set<std::pair<Corner, int>> seen; // an edge by its low end and its axis
  int count = 0;
  for (const Cell& cell : cells)
    for (int d = 0; d < 3; ++d)
      for (int corner = 0; corner < 4; ++corner) {
        const int b = (d + 1) % 3, c = (d + 2) % 3;
        Corner p = cell; // the edge from p to p + e_d
        p[b] += corner & 1;
        p[c] += corner >> 1;
        if (!seen.insert({p, d}).second)
          continue;
        const auto round = [&](int i, int j, int along) { return RoundEdge(p, d, i, j, along); };
        Cell from, to;
        if (occupied(round(0, 0, 0)) && occupied(round(1, 1, 0)) && !occupied(round(1, 0, 0)) &&
            !occupied(round(0, 1, 0)))
          from = round(0, 0, 0), to = round(1, 1, 0);
        else if (occupied(round(1, 0, 0)) && occupied(round(0, 1, 0)) &&
                 !occupied(round(0, 0, 0)) && !occupied(round(1, 1, 0)))
          from = round(1, 0, 0), to = round(0, 1, 0);
        else
          continue;
        bool joined = true;
        for (int end = 0; end < 2 && joined; ++end) {
          // The block round this end: the cells round the edge and those
          // one step beyond the end; a search by faces from `from`.
          const int beyond = end == 0 ? -1 : 1;
          std::set<Cell> reached{from};
          std::vector<Cell> todo{from};
          while (!todo.empty()) {
            const Cell k = todo.back();
            todo.pop_back();
            for (int a = 0; a < 3; ++a)
              for (int step = -1; step <= 1; step += 2) {
                Cell next = k;
                next[a] += step;
                const int db = next[b] - p[b], dc = next[c] - p[c], dd = next[d] - p[d];
                const bool inBlock =
                    db >= -1 && db <= 0 && dc >= -1 && dc <= 0 && (dd == 0 || dd == beyond);
                if (inBlock && occupied(next) && reached.insert(next).second)
                  todo.push_back(next);
              }
          }
          joined = reached.count(to) != 0;
        }
        count += joined ? 1 : 0;
      }
  return count;
}

// Cells meeting only along an edge or at a corner: the lattice points and
// edges there are split so that the surface is that of separate cubes where
// occupied cells only touch, and of one cube with a hole where empty ones do.
TEST(Boundary, CellsMeetingAlongAnEdgeOrAtACornerGiveAManifold) {
  struct Case {
    const char* name;
    std::set<Cell> cells;
    long euler;        // 2 per sphere, 0 per torus
    int midpoints = 0; // edges split where a ring closes along them
  };
  std::set<Cell> ring; // a block of 2x2x2 without two opposite corners
  for (int k = 0; k < 8; ++k)
    if (k != 0 && k != 7)
      ring.insert({3 + (k & 1), 3 + (k >> 1 & 1), 3 + (k >> 2 & 1)});
  std::set<Cell> cube3; // 3x3x3 without its center column in z: a torus
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 3; ++y)
      for (int z = 0; z < 3; ++z)
        if (x != 1 || y != 1)
          cube3.insert({2 + x, 2 + y, 2 + z});
  const Case cases[] = {
      {"one cell", {{3, 3, 3}}, 2},
      {"two cells along an edge", {{3, 3, 3}, {4, 4, 3}}, 4},
      {"two cells at a corner", {{3, 3, 3}, {4, 4, 4}}, 4},
      {"three cells along the same edge's other pair", {{3, 3, 3}, {4, 4, 3}, {4, 3, 3}}, 2},
      {"four cells round one point, edge to edge", {{3, 3, 3}, {4, 4, 3}, {4, 3, 4}, {3, 4, 4}}, 8},
      {"a block without two opposite corners", ring, 2},
      {"a chain of cells corner to corner", {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}}, 8},
      {"across the word boundary along an edge", {{63, 10, 20}, {64, 11, 20}}, 4},
      {"across the word boundary at a corner", {{63, 63, 63}, {64, 64, 64}}, 4},
      {"a ring of cells round a hole", cube3, 0},
      {"a ring whose ends meet along an edge",
       {{3, 3, 4}, {4, 4, 4}, {3, 3, 3}, {4, 3, 3}, {4, 4, 3}, {3, 3, 5}, {4, 3, 5}, {4, 4, 5}},
       0,
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Surface got = ExpectManifoldBoundary(k.cells, 7);
    EXPECT_EQ(got.euler, k.euler);
    EXPECT_EQ(got.midpoints, k.midpoints);
    EXPECT_EQ(RingEdges(k.cells), k.midpoints);
  }
}

// Rings closing on themselves along an edge, built on purpose (scattered
// cells almost never make one): two cells meeting diagonally along an edge,
// each end of it joined or not by three cells round that end, in a random
// direction, with a few cells strewn round them. The boundary must be
// manifold, with a midpoint on each edge the lattice says a ring closes on.
TEST(Boundary, RandomRingsClosingAlongAnEdge) {
  const std::uint32_t seed = TestSeed();
  std::cout << "Seed = " << seed << " (KORVIZ_TEST_SEED replays it)\n";
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> coordinate(61, 66), axis(0, 2), coin(0, 1), strewn(0, 6),
      near(-2, 2);
  int rings = 0, split = 0;
  for (int round = 0; round < 300; ++round) {
    const int d = axis(rng);
    const Cell p = {coordinate(rng), coordinate(rng), coordinate(rng)};
    const auto at = [&](int i, int j, int along) { return RoundEdge(p, d, i, j, along); };
    const bool other = coin(rng) != 0; // which diagonal pair
    const int i0 = other ? 1 : 0, j0 = 0, i1 = other ? 0 : 1, j1 = 1;
    std::set<Cell> cells{at(i0, j0, 0), at(i1, j1, 0)};
    for (int along : {-1, 1})
      if (coin(rng)) {
        cells.insert(at(i0, j0, along));
        cells.insert(at(i1, j1, along));
        cells.insert(coin(rng) ? at(i0, j1, along) : at(i1, j0, along));
      }
    for (int k = strewn(rng); k > 0; --k)
      cells.insert({p[0] + near(rng), p[1] + near(rng), p[2] + near(rng)});
    const int want = RingEdges(cells);
    const Surface got = ExpectManifoldBoundary(cells, 7);
    EXPECT_EQ(got.midpoints, want) << Name(cells);
    rings += want > 0 ? 1 : 0;
    split += got.midpoints;
    if (HasFailure())
      break;
  }
  EXPECT_GE(rings, 30);
  std::cout << rings << " of 300 sets with a ring closing along an edge, " << split
            << " such edges\n";
}

// Random cell sets, most of them with cells meeting along edges or at
// corners (scattered in a small box, not grown face by face).
TEST(Boundary, RandomCellSetsGiveAManifold) {
  const std::uint32_t seed = TestSeed();
  std::cout << "Seed = " << seed << " (KORVIZ_TEST_SEED replays it)\n";
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> coordinate(61, 66), size(2, 40);
  int nonManifold = 0, split = 0;
  for (int round = 0; round < 300; ++round) {
    std::set<Cell> cells;
    const int want = size(rng);
    while (int(cells.size()) < want)
      cells.insert({coordinate(rng), coordinate(rng), coordinate(rng)});
    nonManifold += Manifold(cells) ? 0 : 1;
    split += ExpectManifoldBoundary(cells, 7).midpoints;
    if (HasFailure())
      break;
  }
  EXPECT_GE(nonManifold, 200);
  std::cout << split << " edges of rings meeting themselves along an edge, split\n";
}

} // namespace
} // namespace korviz::io
