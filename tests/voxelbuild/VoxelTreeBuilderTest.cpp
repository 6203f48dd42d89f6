// The test-data builder: exact bytes for a known tree, the octant numbering,
// pruned shapes against evaluating every cell, and reading back through the
// library's own octree and iterator.
#include <VoxelTreeBuilder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using korviz::build::Cell;
using korviz::build::Cube;
using korviz::build::Fill;
using korviz::build::Occupancy;
using korviz::build::Region;

// Puts the number together byte by byte, lowest first, so the result doesn't depend on the host's
// byte order. Each byte is widened before its shift: left as a promoted int, a top byte of 0x80 or
// more shifted by 24 would reach the sign bit. Four bytes must be readable; callers check that
// first.
std::uint32_t ReadU32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Magic, one root mask, every level as long as the set bits of the one
// before, and the blocks filling the buffer up to the trailing byte.
::testing::AssertionResult WellFormed(const std::vector<unsigned char>& stream) {
  // 25 is the 24-byte header plus the trailing byte, the size of a tree with no levels. The size
  // is tested first, so the indexing here and size() - 1 further down stay in range.
  if (stream.size() < 25 || stream[0] != 0x56 || stream[1] != 0x4F || stream[2] != 0x58)
    return ::testing::AssertionFailure() << "no header";
  const unsigned int levels = stream[23];
  std::size_t at = 24;
  // The root level holds exactly one mask. With zero levels the loop is skipped and only the final
  // length test applies.
  std::uint64_t expected = 1;
  for (unsigned int level = 0; level < levels; ++level) {
    // The four size bytes have to be inside the buffer before ReadU32 touches them.
    if (at + 4 > stream.size())
      return ::testing::AssertionFailure() << "level " << level << " cut off";
    const std::uint32_t size = ReadU32(stream.data() + at);
    if (size != expected)
      return ::testing::AssertionFailure()
             << "level " << level << " holds " << size << " masks, expected " << expected;
    // The last byte belongs to no block, hence size() - 1. In a 36-byte tree with blocks of one
    // and two masks, the ends are 29 and 35, and 35 is just allowed.
    if (at + 4 + size > stream.size() - 1)
      return ::testing::AssertionFailure() << "level " << level << " overruns the stream";
    // Each set bit stands for one child, which has its own mask in the next level: 0x03 calls for
    // two masks. The sum from the last level is not compared with anything, because its bits are
    // leaves.
    expected = 0;
    for (std::uint32_t i = 0; i < size; ++i)
      expected += static_cast<unsigned int>(std::popcount(stream[at + 4 + i]));
    at += 4 + size;
  }
  if (at + 1 != stream.size())
    return ::testing::AssertionFailure()
           << "stream holds " << stream.size() << " bytes, blocks end at " << at;
  return ::testing::AssertionSuccess();
}

// Makes lists comparable as sets. unique drops only adjacent equals, so the sort has to come
// first. The argument is a copy, which leaves the caller's order alone.
std::vector<Cell> Sorted(std::vector<Cell> cells) {
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  return cells;
}

// Every leaf cell of the cube, evaluated one by one.
std::vector<Cell> EveryOccupiedCell(const Cube& cube, unsigned int depth, const Occupancy& shape) {
  // The cells come out with x fastest, then y, then z, which is not the octant order of ListCells,
  // so comparisons against a listing sort both sides. The cost grows eightfold with each level.
  std::vector<Cell> cells;
  const std::uint32_t side = std::uint32_t{1} << depth;
  const double half = cube.halfSize / static_cast<double>(side);
  for (std::uint32_t z = 0; z < side; ++z)
    for (std::uint32_t y = 0; y < side; ++y)
      for (std::uint32_t x = 0; x < side; ++x) {
        // The center starts as zeros and is filled in by CellCenter before the shape sees the
        // region.
        Region leaf{depth, x, y, z, {}, half};
        korviz::build::CellCenter(cube, depth, Cell{x, y, z}, leaf.center);
        if (shape.occupied(leaf))
          cells.push_back(Cell{x, y, z});
      }
  return cells;
}

// Base 0 lets the variable hold decimal, 0x hexadecimal or 0-prefixed octal; text that is no
// number gives seed 0. Without the variable each run draws a new seed.
std::uint64_t TestSeed() {
  const char* text = std::getenv("KORVIZ_TEST_SEED");
  return text ? std::strtoull(text, nullptr, 0) : std::random_device{}();
}

TEST(VoxelTreeBuilder, WritesTheTwoLevelTreeByteForByte) {
  // Root octants 0 and 1; octant 7 of octant 0 and octant 0 of octant 1.
  const Cube cube{{0.0f, 0.0f, 0.0f}, 2.0f};
  // One cell is passed twice and the list is not in octant order; neither may show in the bytes.
  // Cell (2, 0, 0) has x bits 1 then 0, so it goes through root octant 1 to octant 0. Cell (0, 1,
  // 1) goes through octant 0 to octant 7.
  const std::vector<unsigned char> stream =
      korviz::build::BuildFromCells(cube, 2, {Cell{2, 0, 0}, Cell{0, 1, 1}, Cell{2, 0, 0}});
  // "VOX", four reserved zeros, center (0, 0, 0), half size 2 (0x40000000),
  // two levels: {0x03} and {0x80, 0x01}.
  std::vector<unsigned char> expected = {0x56, 0x4F, 0x58, 0, 0, 0, 0};
  expected.insert(expected.end(), 12, 0);
  const std::vector<unsigned char> tail = {0, 0,    0, 0x40, 2, 1, 0,    0,
                                           0, 0x03, 2, 0,    0, 0, 0x80, 0x01};
  expected.insert(expected.end(), tail.begin(), tail.end());
  // 24 header bytes, a block of 4 + 1, a block of 4 + 2 and the trailing byte. This must stop the
  // test on failure, since the ranges below index up to these positions.
  ASSERT_EQ(stream.size(), 36u);
  EXPECT_EQ(std::vector<unsigned char>(stream.begin(), stream.begin() + 24),
            std::vector<unsigned char>(expected.begin(), expected.begin() + 24));
  // The trailing byte is left out: `expected` has 35 bytes, and its value is not pinned here.
  EXPECT_EQ(std::vector<unsigned char>(stream.begin() + 24, stream.end() - 1),
            std::vector<unsigned char>(expected.begin() + 24, expected.end()));
  // Listed in octant order, so the cell under root octant 0 comes first although it was passed
  // second.
  EXPECT_EQ(korviz::build::ListCells(stream.data()), (std::vector<Cell>{{0, 1, 1}, {2, 0, 0}}));
  EXPECT_EQ(korviz::build::CountMasks(stream.data()), 3u);
}

// The numbering goes round each z layer instead of counting in binary: (1, 1) is octant 2 and (0,
// 1) is octant 3. The upper layer adds 4.
TEST(VoxelTreeBuilder, NumbersOctantsAsTheLibraryDoes) {
  struct Case {
    const char* name;
    Cell cell;
    unsigned char rootMask;
  };
  const Case cases[] = {
      {"-x -y -z", {0, 0, 0}, 0x01}, {"+x -y -z", {1, 0, 0}, 0x02}, {"+x +y -z", {1, 1, 0}, 0x04},
      {"-x +y -z", {0, 1, 0}, 0x08}, {"-x -y +z", {0, 0, 1}, 0x10}, {"+x -y +z", {1, 0, 1}, 0x20},
      {"+x +y +z", {1, 1, 1}, 0x40}, {"-x +y +z", {0, 1, 1}, 0x80},
  };
  // The signs in the names are relative to the cube's center, not to the world origin: along x,
  // cell 0 spans -3 to 1 and cell 1 spans 1 to 5.
  const Cube cube{{1.0f, -2.0f, 3.0f}, 4.0f};
  for (const Case& c : cases) {
    const std::vector<unsigned char> stream = korviz::build::BuildFromCells(cube, 1, {c.cell});
    ASSERT_EQ(stream.size(), 30u) << c.name;
    // Byte 28 is the root mask: the 24-byte header, then the four size bytes of level 0.
    EXPECT_EQ(stream[28], c.rootMask) << c.name;
    EXPECT_EQ(korviz::build::ListCells(stream.data()), (std::vector<Cell>{c.cell})) << c.name;
  }
}

TEST(VoxelTreeBuilder, EmptyAndBareTrees) {
  const Cube cube{{0.0f, 0.0f, 0.0f}, 1.0f};
  const std::vector<unsigned char> empty = korviz::build::BuildFromCells(cube, 3, {});
  EXPECT_TRUE(WellFormed(empty));
  EXPECT_EQ(empty[23], 3);
  EXPECT_EQ(empty[28], 0) << "root mask";
  // All three levels are written even without cells: level 0 as a size and a zero mask, levels 1
  // and 2 as a size of zero alone.
  EXPECT_EQ(empty.size(), 25u + 5u + 4u + 4u);
  EXPECT_TRUE(korviz::build::ListCells(empty.data()).empty());

  // Depth 0 is the root cube alone: one leaf.
  const std::vector<unsigned char> bare = korviz::build::BuildFromCells(cube, 0, {});
  EXPECT_EQ(bare.size(), 25u);
  EXPECT_EQ(bare[23], 0);
  EXPECT_EQ(korviz::build::ListCells(bare.data()), (std::vector<Cell>{Cell{0, 0, 0}}));
}

TEST(VoxelTreeBuilder, RejectsCellsOutsideTheCubeAndTooDeepTrees) {
  const Cube cube{{0.0f, 0.0f, 0.0f}, 1.0f};
  // At depth 2 the indices run from 0 to 3, so 4 is the first one outside.
  EXPECT_THROW(korviz::build::BuildFromCells(cube, 2, {Cell{0, 4, 0}}), std::invalid_argument);
  // The depth is refused even when there are no cells to place.
  EXPECT_THROW(korviz::build::BuildFromCells(cube, korviz::build::kMaxDepth + 1, {}),
               std::invalid_argument);
}

TEST(VoxelTreeBuilder, RandomCellSetsReadBackUnchanged) {
  const std::uint64_t seed = TestSeed();
  // Printed before the trials, so that a run that crashes can still be repeated with the same
  // seed.
  std::cout << "KORVIZ_TEST_SEED=" << seed << "\n";
  std::mt19937_64 random(seed);
  const Cube cube{{0.25f, -1.5f, 8.0f}, 3.0f};
  for (int trial = 0; trial < 60; ++trial) {
    const unsigned int depth = 1 + static_cast<unsigned int>(random() % 7);
    const std::uint32_t side = std::uint32_t{1} << depth;
    // Sparse sets, and dense ones clustered in a corner.
    const bool dense = trial % 2 == 1;
    // At depth 1 side / 4 is 0, and a remainder by zero is undefined; the lower bound of 1 keeps x
    // and y at 0 there. Only x and y are confined, while z takes the full side.
    const std::uint32_t range = dense ? std::max<std::uint32_t>(1, side / 4) : side;
    const std::size_t count = 1 + random() % (dense ? 400 : 60);
    std::vector<Cell> cells;
    // Braces evaluate left to right, so x, y and z are drawn in a fixed order and a seed gives the
    // same cells with any compiler. Duplicates are expected: a dense set at depth 1 has up to 400
    // draws for two possible cells.
    for (std::size_t i = 0; i < count; ++i)
      cells.push_back(Cell{static_cast<std::uint32_t>(random() % range),
                           static_cast<std::uint32_t>(random() % range),
                           static_cast<std::uint32_t>(random() % side)});
    const std::vector<unsigned char> stream = korviz::build::BuildFromCells(cube, depth, cells);
    ASSERT_TRUE(WellFormed(stream)) << "trial " << trial << " seed " << seed;
    const std::vector<Cell> back = korviz::build::ListCells(stream.data());
    EXPECT_EQ(Sorted(back), Sorted(cells)) << "trial " << trial << " seed " << seed;
    // Rebuilding from the listed cells, now in another order and without repeats, must give the
    // same bytes: the stream depends only on the set of cells.
    EXPECT_EQ(korviz::build::BuildFromCells(cube, depth, back), stream)
        << "trial " << trial << " seed " << seed;
  }
}

TEST(VoxelTreeBuilder, PrunedShapesMatchEveryCellEvaluated) {
  // 32 cells of edge 0.1 on each axis, from -1.6 to 1.6, which leaves room around the sphere, box
  // and torus.
  const Cube cube = korviz::build::GridCube(0.1, 5, -16, -16, -16);
  const double origin[3] = {0.03, -0.02, 0.01};
  const double boxMin[3] = {-1.1, -0.7, -0.33};
  const double boxMax[3] = {0.9, 1.25, 0.6};
  struct Case {
    const char* name;
    Occupancy shape;
  };
  const Case cases[] = {
      {"sphere shell", korviz::build::Sphere(origin, 1.2, Fill::Surface)},
      {"solid sphere", korviz::build::Sphere(origin, 1.2, Fill::Solid)},
      {"box surface", korviz::build::AxisBox(boxMin, boxMax, Fill::Surface)},
      {"solid box", korviz::build::AxisBox(boxMin, boxMax, Fill::Solid)},
      {"torus surface", korviz::build::Torus(origin, 0.9, 0.35, Fill::Surface)},
      {"solid torus", korviz::build::Torus(origin, 0.9, 0.35, Fill::Solid)},
      {"terrain surface", korviz::build::HeightField(5, 7, Fill::Surface)},
      {"solid terrain", korviz::build::HeightField(5, 7, Fill::Solid)},
  };
  for (const Case& c : cases) {
    const std::vector<Cell> every = EveryOccupiedCell(cube, 5, c.shape);
    // A shape that is empty or fills the cube would match without testing the pruning, so both
    // extremes are ruled out.
    ASSERT_FALSE(every.empty()) << c.name;
    ASSERT_LT(every.size(), 32u * 32u * 32u) << c.name;
    const std::vector<unsigned char> stream = korviz::build::BuildFromOccupancy(cube, 5, c.shape);
    EXPECT_TRUE(WellFormed(stream)) << c.name;
    EXPECT_EQ(stream, korviz::build::BuildFromCells(cube, 5, every)) << c.name;
    const std::vector<Cell> listed = korviz::build::CellsOf(cube, 5, c.shape);
    // Compared unsorted: CellsOf has to list cells in the very order the library's iterator visits
    // them.
    EXPECT_EQ(korviz::build::ListCells(stream.data()), listed) << c.name;
    EXPECT_EQ(Sorted(listed), Sorted(every)) << c.name;
  }
}

TEST(VoxelTreeBuilder, TerrainSurfaceCoversEveryColumnWithoutHoles) {
  const unsigned int depth = 6;
  const std::uint32_t side = 1u << depth;
  const Cube cube{{0.0f, 0.0f, 0.0f}, 1.0f};
  const std::vector<Cell> surface =
      korviz::build::CellsOf(cube, depth, korviz::build::HeightField(depth, 11, Fill::Surface));
  const std::vector<Cell> solid =
      korviz::build::CellsOf(cube, depth, korviz::build::HeightField(depth, 11, Fill::Solid));
  // Both are indexed by column, x + 64 y. A column without solid cells would also keep a top of 0.
  std::vector<std::uint32_t> top(side * side, 0), cellsPerColumn(side * side, 0);
  for (const Cell& cell : solid)
    top[cell.x + cell.y * side] = std::max(top[cell.x + cell.y * side], cell.z);
  for (const Cell& cell : surface) {
    ++cellsPerColumn[cell.x + cell.y * side];
    EXPECT_LE(cell.z, top[cell.x + cell.y * side]) << "surface above the solid";
  }
  for (std::uint32_t column = 0; column < side * side; ++column)
    ASSERT_GE(cellsPerColumn[column], 1u) << "column " << column;
  // Neighbouring surface columns overlap in height or touch: no gaps.
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x + 1 < side; ++x) {
      const std::uint32_t a = top[x + y * side], b = top[x + 1 + y * side];
      const std::uint32_t highest = std::max(a, b);
      const std::uint32_t lowTop = std::min(a, b);
      // With equal tops the choice doesn't matter, as the required count is then 0.
      const std::uint32_t highColumn = a > b ? x + y * side : x + 1 + y * side;
      // With tops 9 and 5 the higher column needs at least 4 surface cells; an unbroken run of
      // them from the top covers 6 to 9 and so reaches the neighbour's height.
      EXPECT_GE(cellsPerColumn[highColumn], highest - lowTop) << "x " << x << " y " << y;
    }
}

TEST(VoxelTreeBuilder, DeepSphereShellsBuildByPruning) {
  const double origin[3] = {0.0, 0.0, 0.0};
  const Cube cube{{0.0f, 0.0f, 0.0f}, 1.0f};
  // Depth 10: about 2.6 million cells out of 2^30.
  const Occupancy shell = korviz::build::Sphere(origin, 0.8, Fill::Surface);
  const std::vector<unsigned char> deep = korviz::build::BuildFromOccupancy(cube, 10, shell);
  ASSERT_TRUE(WellFormed(deep));
  const double leafEdge = 2.0 / 1024.0;
  // 4 pi 0.64 is about 8.04; divided by the squared edge (1/512)^2 it gives about 2.11 million
  // cells.
  const double area = 4.0 * 3.141592653589793 * 0.8 * 0.8 / (leafEdge * leafEdge);
  std::uint64_t leaves = 0;
  {
    // Set bits of the last level.
    std::size_t at = 24;
    // This walk has no bounds checks of its own and relies on the WellFormed assertion above.
    for (unsigned int level = 0; level < 10; ++level) {
      const std::uint32_t size = ReadU32(deep.data() + at);
      if (level == 9)
        for (std::uint32_t i = 0; i < size; ++i)
          leaves += static_cast<unsigned int>(std::popcount(deep[at + 4 + i]));
      at += 4 + size;
    }
  }
  // A band one cell thick holds about area / edge^2 cells.
  EXPECT_GT(static_cast<double>(leaves), 0.97 * area);
  EXPECT_LT(static_cast<double>(leaves), 1.03 * area);
  // Read back through the library at depth 8.
  const std::vector<unsigned char> stream = korviz::build::BuildFromOccupancy(cube, 8, shell);
  EXPECT_EQ(korviz::build::ListCells(stream.data()), korviz::build::CellsOf(cube, 8, shell));
}

TEST(VoxelTreeBuilder, GridCubeLiesOnTheResolutionGrid) {
  const Cube cube = korviz::build::GridCube(0.05, 4, -8, 3, 0);
  // Half of 16 cells of 0.05.
  EXPECT_FLOAT_EQ(cube.halfSize, 0.4f);
  double center[3];
  korviz::build::CellCenter(cube, 4, Cell{0, 0, 15}, center);
  // The grid indices name the cube's low corner, and a cell's center lies half a step further: x
  // is -0.4 + 0.025 = -0.375. The tolerance leaves room for single-precision rounding.
  EXPECT_NEAR(center[0], -8 * 0.05 + 0.025, 1e-6);
  EXPECT_NEAR(center[1], 3 * 0.05 + 0.025, 1e-6);
  EXPECT_NEAR(center[2], 15 * 0.05 + 0.025, 1e-6);
}

} // namespace
