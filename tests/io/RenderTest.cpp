// The ray caster against the rasteriser it replaced (RasterCells, which
// draws every boundary face into a depth buffer and frames the picture by a
// walk over every cell): on shapes and random trees, under rigid placements,
// from every view, the pictures agree everywhere but at pixels next to a
// silhouette or a change of color, where a ray through a pixel's center and
// a face's coverage of it may disagree. Then pictures of several trees: the
// nearest tree shows, each in its color, contact cells in the contact color.
#include "Render.h"

#include "Errors.h"

#include "VoxelTreeBuilder.h"

#include <KORVizPreparedTree.h>

#include "RandomStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using korviz::testing::PutU32;
using korviz::testing::RandomStream;

using Bytes = std::vector<unsigned char>;
using korviz::io::Picture;
using korviz::io::PictureTree;
using korviz::io::TreeWalk;
using korviz::io::View;
namespace build = korviz::build;

std::uint32_t TestSeed() {
  if (const char* text = std::getenv("KORVIZ_TEST_SEED"))
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
  return std::random_device{}();
}

const View kViews[] = {View::X, View::Y, View::Z, View::Iso};
const char* Name(View v) {
  return v == View::X ? "x" : v == View::Y ? "y" : v == View::Z ? "z" : "iso";
}

using Place = std::array<float, 12>;
const Place kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

// A rotation about a unit axis (ux, uy, uz), then a translation.
Place Rotation(double ux, double uy, double uz, double angle, float tx, float ty, float tz) {
  const double c = std::cos(angle), s = std::sin(angle), k = 1 - c;
  const double m[3][3] = {{c + ux * ux * k, ux * uy * k - uz * s, ux * uz * k + uy * s},
                          {uy * ux * k + uz * s, c + uy * uy * k, uy * uz * k - ux * s},
                          {uz * ux * k - uy * s, uz * uy * k + ux * s, c + uz * uz * k}};
  // Column j of m is the image of axis j.
  Place p{};
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i)
      p[std::size_t(3 * j + i)] = static_cast<float>(m[i][j]);
  p[9] = tx, p[10] = ty, p[11] = tz;
  return p;
}

Place RandomRotation(std::mt19937& rng) {
  std::normal_distribution<double> n;
  double u[3] = {n(rng), n(rng), n(rng)};
  const double l = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
  std::uniform_real_distribution<float> shift(-3.0f, 3.0f);
  return Rotation(u[0] / l, u[1] / l, u[2] / l, angle(rng), shift(rng), shift(rng), shift(rng));
}

// A random stream of `depth` levels: each octant kept with `density`.

Bytes Shape(const std::string& name, const build::Cube& cube, unsigned int depth) {
  const double c[3] = {cube.center[0], cube.center[1], cube.center[2]};
  const double h = cube.halfSize;
  if (name == "sphere")
    return build::BuildFromOccupancy(cube, depth, build::Sphere(c, 0.8 * h, build::Fill::Solid));
  if (name == "shell")
    return build::BuildFromOccupancy(cube, depth, build::Sphere(c, 0.8 * h, build::Fill::Surface));
  if (name == "torus")
    return build::BuildFromOccupancy(cube, depth,
                                     build::Torus(c, 0.6 * h, 0.25 * h, build::Fill::Solid));
  if (name == "terrain")
    return build::BuildFromOccupancy(cube, depth,
                                     build::HeightField(depth, 7, build::Fill::Surface));
  // "box" as korviz make has it, "full" every cell.
  const double f[3] = {name == "full" ? 1.0 : 0.7, name == "full" ? 1.0 : 0.5,
                       name == "full" ? 1.0 : 0.3};
  const double low[3] = {c[0] - f[0] * h, c[1] - f[1] * h, c[2] - f[2] * h};
  const double high[3] = {c[0] + f[0] * h, c[1] + f[1] * h, c[2] + f[2] * h};
  return build::BuildFromOccupancy(cube, depth, build::AxisBox(low, high, build::Fill::Solid));
}

// Where two pictures differ, and whether that is allowed. An edge pixel is
// one that, in either picture, has a neighbour (of the 8 around it) of
// another owner or a color more than one step off in a channel: the depth
// shading changes by less than a step between neighbours on a face at the
// sizes used here, so this marks silhouettes and face edges only. Elsewhere
// the owner must be the same and the color too, but for the last step of
// its rounding: both shade the same face at the same depth, but the
// rasteriser takes the depth from the placed corners of the face (each in
// single precision), the ray from the cube in the tree's frame.
struct Difference {
  std::size_t inner = 0;   // inner pixels more than a step off or of another owner: none allowed
  std::size_t rounded = 0; // inner pixels a step off
  std::size_t edge = 0;    // differing edge pixels
  std::size_t drawn = 0;   // pixels drawn in the reference
  std::string first;       // where the first inner difference is
};

bool Edge(const Picture& p, int x, int y) {
  const std::size_t i = std::size_t(y) * std::size_t(p.width) + std::size_t(x);
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int nx = x + dx, ny = y + dy;
      if (nx < 0 || ny < 0 || nx >= p.width || ny >= p.height)
        continue;
      const std::size_t j = std::size_t(ny) * std::size_t(p.width) + std::size_t(nx);
      if (p.owner[i] != p.owner[j])
        return true;
      for (int k = 0; k < 3; ++k)
        if (std::abs(int(p.rgb[3 * i + std::size_t(k)]) - int(p.rgb[3 * j + std::size_t(k)])) > 1)
          return true;
    }
  return false;
}

Difference Compare(const Picture& got, const Picture& want) {
  Difference d;
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  if (got.rgb.size() != want.rgb.size() || got.owner.size() != want.owner.size()) {
    d.inner = 1;
    return d;
  }
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x) {
      const std::size_t i = std::size_t(y) * std::size_t(want.width) + std::size_t(x);
      d.drawn += want.owner[i] != 0 ? 1 : 0;
      int off = got.owner[i] == want.owner[i] ? 0 : 256;
      for (int k = 0; k < 3; ++k)
        off = std::max(off, std::abs(int(got.rgb[3 * i + std::size_t(k)]) -
                                     int(want.rgb[3 * i + std::size_t(k)])));
      if (off == 0)
        continue;
      if (Edge(got, x, y) || Edge(want, x, y)) {
        ++d.edge;
      } else if (off == 1) {
        ++d.rounded;
      } else if (d.inner++ == 0) {
        d.first = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + "): rgb " +
                  std::to_string(got.rgb[3 * i]) + " " + std::to_string(got.rgb[3 * i + 1]) + " " +
                  std::to_string(got.rgb[3 * i + 2]) + " owner " + std::to_string(got.owner[i]) +
                  " against " + std::to_string(want.rgb[3 * i]) + " " +
                  std::to_string(want.rgb[3 * i + 1]) + " " + std::to_string(want.rgb[3 * i + 2]) +
                  " owner " + std::to_string(want.owner[i]);
      }
    }
  return d;
}

// The two renderers on one tree: no inner pixel differs but for rounding,
// which few do, and few edge pixels differ (a picture shifted, mirrored or
// shaded from the wrong face would differ along whole edges and faces).
void ExpectSamePicture(const Bytes& stream, const float* place, View view, int size,
                       const std::string& what) {
  const KORVizPreparedTree tree(stream.data());
  const TreeWalk walk(tree);
  const Picture raster = korviz::io::RasterCells(walk, place, view, size);
  const Picture cast = korviz::io::RenderCells(walk, place, view, size);
  const Difference d = Compare(cast, raster);
  SCOPED_TRACE(what + ", view " + Name(view));
  EXPECT_EQ(d.inner, 0u) << d.first;
  EXPECT_LE(d.rounded, d.drawn / 200 + 2) << d.drawn << " pixels drawn";
  EXPECT_LE(d.edge, d.drawn / 50 + 4) << d.drawn << " pixels drawn";
  EXPECT_EQ(cast.pixelsDrawn == 0, raster.pixelsDrawn == 0);
}

TEST(RenderTest, RaysDrawWhatTheRasteriserDrewOnShapes) {
  struct Case {
    const char* shape;
    unsigned int depth;
    build::Cube cube;
    int size;
  };
  // The README's pictures (depth 6 at 256 pixels), a coarse tree in a large
  // picture, and a cube off the origin whose coordinates do not add up
  // exactly.
  const Case cases[] = {
      {"sphere", 6, {{0, 0, 0}, 1}, 256},
      {"shell", 6, {{0, 0, 0}, 1}, 256},
      {"box", 6, {{0, 0, 0}, 1}, 256},
      {"torus", 6, {{0, 0, 0}, 1}, 256},
      {"terrain", 6, {{0, 0, 0}, 1}, 256},
      {"torus", 3, {{0, 0, 0}, 1}, 300},
      {"sphere", 5, {{12.3f, -4.1f, 0.7f}, 0.37f}, 200},
  };
  for (const Case& c : cases) {
    const Bytes stream = Shape(c.shape, c.cube, c.depth);
    for (View view : kViews)
      ExpectSamePicture(stream, nullptr, view, c.size,
                        std::string(c.shape) + " at depth " + std::to_string(c.depth));
  }
}

TEST(RenderTest, RaysDrawWhatTheRasteriserDrewUnderRigidPlacements) {
  const Bytes torus = Shape("torus", {{0, 0, 0}, 1}, 5);
  const Place quarter = Rotation(0, 0, 1, 1.5707963267948966, 0.5f, -2, 1);
  const Place mirror = {-1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  const Place mirrorTurned = {0, 1, 0, 1, 0, 0, 0, 0, 1, 3, 0, 0};
  const Place moved = {1, 0, 0, 0, 1, 0, 0, 0, 1, 5, -3, 2};
  const struct {
    const char* name;
    Place place;
  } cases[] = {{"identity", kIdentity},
               {"translation", moved},
               {"quarter turn", quarter},
               {"mirror", mirror},
               {"mirrored and turned", mirrorTurned},
               {"oblique turn", Rotation(0.48, 0.6, 0.64, 0.7, 0, 0, 0)}};
  for (const auto& c : cases)
    for (View view : kViews)
      ExpectSamePicture(torus, c.place.data(), view, 240, c.name);
}

TEST(RenderTest, RaysDrawWhatTheRasteriserDrewOnRandomTreesAndPoses) {
  const std::uint32_t seed = TestSeed();
  SCOPED_TRACE("KORVIZ_TEST_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  // Placed near the origin; far from it, where the float spacing is a
  // sizeable part of a cell and the rasteriser's placed corners move by it,
  // unplaced.
  const struct {
    float root[4];
    bool placed;
  } roots[] = {
      {{0, 0, 0, 1}, true}, {{-3, 2.5f, 1, 40}, true}, {{1234.5678f, -0.01f, 77.7f, 0.01f}, false}};
  for (int round = 0; round < 12; ++round) {
    const auto& root = roots[round % 3];
    const int depth = 2 + round % 4;
    // Sparse trees may die out before their last level: drawn again then.
    Bytes stream;
    do
      stream = RandomStream(rng, root.root, depth, round % 2 ? 0.35 : 0.8);
    while (TreeWalk(KORVizPreparedTree(stream.data())).LeafCount() == 0);
    const Place place = RandomRotation(rng);
    for (View view : kViews)
      ExpectSamePicture(stream, root.placed ? place.data() : nullptr, view, 220,
                        "random tree " + std::to_string(round));
  }
}

TEST(RenderTest, PlacementsThatPullCellsApartAreDrawnAsBefore) {
  // Scaling and shearing placements go to the rasteriser, framed by the
  // hierarchy's search: the picture is the old one, pixel for pixel, which
  // also holds the framing to the walk over every cell.
  const Bytes box = Shape("box", {{0.3f, 0, -1}, 1.5f}, 4);
  const Place scale = {2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
  const Place shear = {1, 0, 0, 0.5f, 1, 0, 0, 0, 1, 1, 1, 1};
  for (const Place& p : {scale, shear})
    for (View view : kViews) {
      SCOPED_TRACE(Name(view));
      const KORVizPreparedTree tree(box.data());
      const TreeWalk walk(tree);
      const Picture raster = korviz::io::RasterCells(walk, p.data(), view, 128);
      const Picture cast = korviz::io::RenderCells(walk, p.data(), view, 128);
      EXPECT_EQ(cast.rgb, raster.rgb);
      EXPECT_GT(cast.pixelsDrawn, 0u);
    }
}

TEST(RenderTest, EmptyTreeAndBareRootCube) {
  const Bytes empty = {'V', 'O', 'X', 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0,
                       0,   0,   0,   0, 0, 0, 0x80, 0x3f, 1, 1, 0, 0, 0, 0, 0};
  const KORVizPreparedTree none(empty.data());
  const Picture blank = korviz::io::RenderCells(TreeWalk(none), nullptr, View::Iso, 32);
  EXPECT_EQ(blank.pixelsDrawn, 0u);
  EXPECT_EQ(blank.rgb, std::vector<unsigned char>(32 * 32 * 3, 255));
  // No levels: the root cube is the one leaf.
  ExpectSamePicture(build::BuildFromCells({{1, 2, 3}, 0.5f}, 0, {}), nullptr, View::Iso, 64,
                    "bare root cube");
}

// Two trees of every cell of depth 3 in a cube of half size 1.
struct Pair {
  Bytes stream = Shape("full", {{0, 0, 0}, 1}, 3);
  KORVizPreparedTree a{stream.data()}, b{stream.data()};
};

// Owners and colors of two trees seen from above.
TEST(RenderTest, NearestTreeShowsInItsColor) {
  Pair pair;
  // A floor: the lowest layer of cells of its root cube only. Moved up by 1
  // its root cube reaches above the full tree's top, its cells stay below:
  // the ray meets its cube first and its cells later than the full tree's.
  const Bytes floorStream = build::BuildFromOccupancy(
      {{0, 0, 0}, 1}, 3,
      build::AxisBox(std::array<double, 3>{-1, -1, -1}.data(),
                     std::array<double, 3>{1, 1, -0.75}.data(), build::Fill::Solid));
  const KORVizPreparedTree floor(floorStream.data());
  // The second tree straight below the first, then beside it.
  const Place below = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, -3};
  const Place up = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1};
  const struct {
    const char* name;
    const KORVizPreparedTree* under;
    const Place* placeUnder;
  } cases[] = {{"below", &pair.b, &below}, {"floor in a cube reaching above", &floor, &up}};
  for (const auto& c : cases)
    for (bool firstOnTop : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (firstOnTop ? ", drawn second" : ", drawn first"));
      std::vector<PictureTree> trees(2);
      trees[firstOnTop ? 0 : 1].tree = &pair.a;
      trees[firstOnTop ? 1 : 0].tree = c.under;
      trees[firstOnTop ? 1 : 0].placement = c.placeUnder->data();
      korviz::io::PictureOptions options;
      options.view = View::Z;
      options.size = 96;
      const Picture p = korviz::io::RenderPicture(trees, options);
      const unsigned char top = firstOnTop ? 1 : 2;
      std::size_t shown[3] = {0, 0, 0};
      for (unsigned char o : p.owner)
        ++shown[o];
      EXPECT_EQ(shown[3 - top], 0u) << "the tree below is hidden";
      EXPECT_GT(shown[top], 96u * 96u / 2);
    }
  const Place beside = {1, 0, 0, 0, 1, 0, 0, 0, 1, 3, 0, 0};
  std::vector<PictureTree> trees(2);
  trees[0].tree = &pair.a;
  trees[1].tree = &pair.b;
  trees[1].placement = beside.data();
  korviz::io::PictureOptions options;
  options.view = View::Z;
  options.size = 96;
  const Picture p = korviz::io::RenderPicture(trees, options);
  // The first tree blue (blue strongest), the second the viewer's orange (red
  // strongest, then green), on the left and on the right.
  const int row = 48;
  const unsigned char* left = &p.rgb[3 * std::size_t(row * 96 + 20)];
  const unsigned char* right = &p.rgb[3 * std::size_t(row * 96 + 76)];
  EXPECT_EQ(p.owner[std::size_t(row * 96 + 20)], 1);
  EXPECT_EQ(p.owner[std::size_t(row * 96 + 76)], 2);
  EXPECT_GT(left[2], left[1]);
  EXPECT_GT(left[1], left[0]);
  EXPECT_GT(right[0], right[1]);
  EXPECT_GT(right[1], right[2]);
}

// Red well above green and blue: the contact color (the trees' colors are not).
bool ContactColored(const unsigned char* px) {
  return px[0] > 2 * px[1] && px[0] > 2 * px[2];
}

TEST(RenderTest, ContactCellsShowWhereTheTreesMeet) {
  Pair pair;
  const struct {
    const char* name;
    float dx, clearance;
    bool contacts;
  } cases[] = {{"touching", 2.0f, 0.0f, true},
               {"overlapping by a cell", 1.875f, 0.0f, true},
               {"within the clearance", 2.1f, 0.15f, true},
               {"clear of the clearance", 2.3f, 0.15f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Place beside = {1, 0, 0, 0, 1, 0, 0, 0, 1, c.dx, 0, 0};
    std::vector<PictureTree> trees(2);
    trees[0].tree = &pair.a;
    trees[1].tree = &pair.b;
    trees[1].placement = beside.data();
    const korviz::io::PictureContacts found = korviz::io::MarkContacts(trees, c.clearance, 100000);
    ASSERT_EQ(found.pairs.size(), 1u);
    EXPECT_EQ(found.pairs[0] > 0, c.contacts);
    korviz::io::PictureOptions options;
    options.view = View::Z;
    options.size = 160;
    const Picture p = korviz::io::RenderPicture(trees, options);
    std::vector<PictureTree> plain = trees;
    plain[0].contacts.clear();
    plain[1].contacts.clear();
    const Picture q = korviz::io::RenderPicture(plain, options);
    // The seam: where the second tree starts, in the middle row of the
    // picture without contacts. The boxes span 2 + dx of the picture's 0.92;
    // a cell is an eighth of a box.
    const int row = 80;
    int seam = -1;
    for (int x = 159; x >= 0; --x)
      if (q.owner[std::size_t(row * 160 + x)] == 2)
        seam = x;
    ASSERT_GE(seam, 0);
    const double unit = 0.92 * 160 / (2 + c.dx), cell = unit / 4;
    const double gap = std::max(0.0, double(c.dx) - 2) * unit;
    std::size_t contactPixels = 0, colored = 0;
    for (int y = 0; y < 160; ++y)
      for (int x = 0; x < 160; ++x) {
        const std::size_t i = std::size_t(y * 160 + x);
        colored += ContactColored(&p.rgb[3 * i]) ? 1 : 0;
        EXPECT_FALSE(ContactColored(&q.rgb[3 * i]));
        if (p.owner[i] != korviz::io::kContactOwner) {
          EXPECT_EQ(p.owner[i], q.owner[i]);
          continue;
        }
        ++contactPixels;
        EXPECT_NE(q.owner[i], 0);
        EXPECT_TRUE(ContactColored(&p.rgb[3 * i]));
        // The contact cells: the column of cells on each side of the seam.
        EXPECT_GE(x, seam - cell - gap - 1.5) << seam;
        EXPECT_LE(x, seam + cell + 1.5) << seam;
      }
    EXPECT_EQ(p.contactPixels, contactPixels);
    EXPECT_EQ(colored, contactPixels);
    if (c.contacts) {
      // At least a column of cells along the whole height of the boxes.
      EXPECT_GT(double(contactPixels), 0.9 * cell * 2 * unit);
    } else {
      EXPECT_EQ(contactPixels, 0u);
    }
  }
}

TEST(RenderTest, ContactsRefuseNonRigidPlacementsAndPicturesNonFiniteOnes) {
  Pair pair;
  const Place scale = {2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
  std::vector<PictureTree> trees(2);
  trees[0].tree = &pair.a;
  trees[1].tree = &pair.b;
  trees[1].placement = scale.data();
  try {
    korviz::io::MarkContacts(trees, 0.0f, 10);
    ADD_FAILURE() << "a scaling placement was taken";
  } catch (const korviz::io::Error& e) {
    EXPECT_NE(std::string(e.what()).find("tree 2: not rigid"), std::string::npos) << e.what();
  }
  trees[1].placement = nullptr;
  EXPECT_THROW(korviz::io::MarkContacts(trees, -1.0f, 10), korviz::io::Error);
  // Nor does the picture take a placement that is not finite.
  Place infinite = kIdentity;
  infinite[10] = std::numeric_limits<float>::infinity();
  trees[1].placement = infinite.data();
  EXPECT_THROW(korviz::io::RenderPicture(trees, korviz::io::PictureOptions()), korviz::io::Error);
}

} // namespace
