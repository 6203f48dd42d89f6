// Helpers for the traversal and entry-point tests: voxel trees given as
// plain mask levels, turned into streams (byte by byte) or into octrees built
// through AddLevel; random well-formed trees; the seed of a random test;
// placement matrices; bit-exact float comparison.
#ifndef KORVIZ_TEST_OCTREE_TEST_SUPPORT_H
#define KORVIZ_TEST_OCTREE_TEST_SUPPORT_H

#include <KORVizOctree.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace korviz::test {

// Level d holds the masks of depth d, breadth first; bit i is octant i.
using MaskLevels = std::vector<std::vector<unsigned char>>;

struct RootCube {
  float x, y, z, halfSize;
};

inline void PutUint32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The voxel tree stream of `root` with `levels`, trailing byte 0.
inline std::vector<unsigned char> MakeStream(const RootCube& root, const MaskLevels& levels) {
  std::vector<unsigned char> out = {0x56, 0x4F, 0x58, 0, 0, 0, 0};
  for (float value : {root.x, root.y, root.z, root.halfSize})
    PutUint32(out, std::bit_cast<std::uint32_t>(value));
  out.push_back(static_cast<unsigned char>(levels.size()));
  for (const std::vector<unsigned char>& level : levels) {
    PutUint32(out, static_cast<std::uint32_t>(level.size()));
    out.insert(out.end(), level.begin(), level.end());
  }
  out.push_back(0);
  return out;
}

// A record owning a ::operator new block of exactly masks.size() bytes, so
// that AddressSanitizer sees the level's bounds.
inline _KORVizOctreeLevel* MakeLevel(const std::vector<unsigned char>& masks) {
  auto* level = static_cast<_KORVizOctreeLevel*>(::operator new(sizeof(_KORVizOctreeLevel)));
  level->size = static_cast<unsigned int>(masks.size());
  level->reserved = 0;
  level->ownsData = 1;
  level->data = static_cast<unsigned char*>(::operator new(masks.size()));
  if (!masks.empty())
    std::memcpy(level->data, masks.data(), masks.size());
  return level;
}

// An octree declaring `declared` levels and holding `levels`, built through
// AddLevel (which raises the declared count to the levels present).
inline std::unique_ptr<KORVizOctree> MakeOctree(const RootCube& root, int declared,
                                                const MaskLevels& levels) {
  auto octree = std::make_unique<KORVizOctree>(root.x, root.y, root.z, root.halfSize, declared);
  for (const std::vector<unsigned char>& masks : levels)
    octree->AddLevel(MakeLevel(masks));
  return octree;
}

// A leaf cube: an octree that declares no levels.
inline std::unique_ptr<KORVizOctree> MakeCube(float x, float y, float z, float halfSize) {
  return std::make_unique<KORVizOctree>(x, y, z, halfSize, 0);
}

// Random well-formed levels: `depth` levels, every bit of a mask set with
// probability `density`, a mask 0 with probability `emptyChance`. Once a level
// would exceed `budget` masks, the remaining masks keep a single bit.
inline MaskLevels RandomLevels(std::mt19937& rng, int depth, double density, double emptyChance,
                               std::size_t budget) {
  MaskLevels levels;
  std::size_t nodes = 1;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> octant(0, 7);
  for (int d = 0; d < depth; ++d) {
    std::vector<unsigned char> masks(nodes);
    std::size_t next = 0;
    for (std::size_t i = 0; i < nodes; ++i) {
      unsigned int mask = 0;
      if (next + 8 * (nodes - i) > budget) {
        mask = 1u << octant(rng);
      } else if (unit(rng) >= emptyChance) {
        for (int bit = 0; bit < 8; ++bit)
          if (unit(rng) < density)
            mask |= 1u << bit;
      }
      masks[i] = static_cast<unsigned char>(mask);
      next += static_cast<std::size_t>(std::popcount(mask));
    }
    levels.push_back(std::move(masks));
    nodes = next;
  }
  return levels;
}

// The seed of a random test: KORVIZ_TEST_SEED when set, else a fresh one.
// Printed so that a failing run can be repeated.
inline std::uint32_t TestSeed() {
  std::uint32_t seed = 0;
  if (const char* text = std::getenv("KORVIZ_TEST_SEED"))
    seed = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
  else
    seed = std::random_device{}();
  std::printf("KORVIZ_TEST_SEED=%u\n", static_cast<unsigned int>(seed));
  return seed;
}

inline std::string HexFloat(float value) {
  std::ostringstream text;
  text << std::hexfloat << value << " (" << std::defaultfloat << value << ")";
  return text.str();
}

// Bit-pattern equality of two floats, printed as hex floats; for
// EXPECT_PRED_FORMAT2.
inline ::testing::AssertionResult SameFloat(const char* actualText, const char* expectedText,
                                            float actual, float expected) {
  if (std::bit_cast<std::uint32_t>(actual) == std::bit_cast<std::uint32_t>(expected))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actualText << " is " << HexFloat(actual) << ", "
                                       << expectedText << " is " << HexFloat(expected);
}

// Placement matrices: 16 floats, the images of the x, y and z axes in
// m[0..2], m[4..6], m[8..10], the translation in m[12..14].
using Matrix = std::array<float, 16>;

inline Matrix MatrixFromAxes(const std::array<float, 3>& x, const std::array<float, 3>& y,
                             const std::array<float, 3>& z, const std::array<float, 3>& origin) {
  return {x[0], x[1], x[2], 0.0f, y[0],      y[1],      y[2],      0.0f,
          z[0], z[1], z[2], 0.0f, origin[0], origin[1], origin[2], 1.0f};
}

inline Matrix IdentityMatrix() {
  return MatrixFromAxes({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0});
}

// The rotation of the unit quaternion along (qw, qx, qy, qz), then the
// translation t; computed in double and rounded once to float.
inline Matrix RigidMatrix(double qw, double qx, double qy, double qz,
                          const std::array<float, 3>& t) {
  const double n = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
  const double w = qw / n, x = qx / n, y = qy / n, z = qz / n;
  auto f = [](double v) { return static_cast<float>(v); };
  return MatrixFromAxes(
      {f(1 - 2 * (y * y + z * z)), f(2 * (x * y + w * z)), f(2 * (x * z - w * y))},
      {f(2 * (x * y - w * z)), f(1 - 2 * (x * x + z * z)), f(2 * (y * z + w * x))},
      {f(2 * (x * z + w * y)), f(2 * (y * z - w * x)), f(1 - 2 * (x * x + y * y))}, t);
}

// Rigid motions under which an answer away from its threshold must not
// change; the 90-degree ones keep axis-aligned boxes axis-aligned.
struct Motion {
  const char* name;
  Matrix matrix;
  bool keepsAxes; // maps every axis onto an axis
};

inline std::vector<Motion> RigidMotions() {
  return {
      {"identity", IdentityMatrix(), true},
      {"translation", MatrixFromAxes({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {3.25f, -7.5f, 12.125f}),
       true},
      {"90 about x", MatrixFromAxes({1, 0, 0}, {0, 0, 1}, {0, -1, 0}, {0, 0, 0}), true},
      {"90 about y", MatrixFromAxes({0, 0, -1}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0}), true},
      {"90 about z", MatrixFromAxes({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, 0}), true},
      {"90 about z, translated",
       MatrixFromAxes({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}, {-4.5f, 0.75f, 2.0f}), true},
      {"arbitrary rotation", RigidMatrix(0.8, 0.3, -0.4, 0.25, {0, 0, 0}), false},
      {"arbitrary rotation, translated", RigidMatrix(-0.2, 0.7, 0.5, -0.45, {1.5f, -2.25f, 6.0f}),
       false},
  };
}

// The point p under m, in double: for moving boxes and planes along with a
// motion (away from thresholds, so the extra precision does not matter).
inline std::array<double, 3> MovePoint(const Matrix& m, const std::array<double, 3>& p) {
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i)
    out[i] = p[0] * m[i] + p[1] * m[4 + i] + p[2] * m[8 + i] + m[12 + i];
  return out;
}

} // namespace korviz::test

#endif
