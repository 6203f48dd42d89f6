// Writes the fuzzers' seed corpus from streams made by the project's builder:
//   OUT/validator/NAME   raw bytes: well-formed streams and damaged copies
//   OUT/octree/NAME      the octree target's parameter block, then a stream
//   OUT/proximity/NAME   the proximity target's choices, byte by byte
// Usage: korviz_fuzz_make_corpus OUT (tests/fuzz/make-corpus runs it).
#include <VoxelTreeBuilder.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace b = korviz::build;
using Bytes = std::vector<unsigned char>;

struct Named {
  std::string name;
  Bytes bytes;
};

void PutWord(Bytes& out, std::uint32_t word) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<unsigned char>(word >> (8 * i)));
}

void PutFloat(Bytes& out, float value) {
  PutWord(out, std::bit_cast<std::uint32_t>(value));
}

std::vector<Named> Streams() {
  const double origin[3] = {0.0, 0.0, 0.0};
  const double low[3] = {-0.6, -0.2, -0.4};
  const double high[3] = {0.5, 0.3, 0.1};
  const b::Cube unit{{0.0f, 0.0f, 0.0f}, 1.0f};
  const b::Cube moved{{0.4f, -0.3f, 0.2f}, 0.75f};
  std::vector<Named> s;
  s.push_back({"bare-root", b::BuildFromCells(unit, 0, {})});
  s.push_back({"empty-root-mask", b::BuildFromCells(unit, 2, {})});
  s.push_back({"one-cell-depth1", b::BuildFromCells(unit, 1, {{1, 0, 1}})});
  s.push_back({"corners-depth2", b::BuildFromCells(unit, 2, {{0, 0, 0}, {3, 3, 3}, {0, 3, 0}})});
  s.push_back({"one-cell-depth21", b::BuildFromCells(unit, 21, {{12345, 678, 1048575}})});
  s.push_back({"sphere-shell-depth3",
               b::BuildFromOccupancy(unit, 3, b::Sphere(origin, 0.6, b::Fill::Surface))});
  s.push_back({"sphere-shell-depth4",
               b::BuildFromOccupancy(moved, 4, b::Sphere(origin, 0.5, b::Fill::Surface))});
  s.push_back(
      {"solid-box-depth3", b::BuildFromOccupancy(unit, 3, b::AxisBox(low, high, b::Fill::Solid))});
  s.push_back({"torus-depth4",
               b::BuildFromOccupancy(unit, 4, b::Torus(origin, 0.55, 0.2, b::Fill::Surface))});
  s.push_back({"sphere-shell-depth6",
               b::BuildFromOccupancy(unit, 6, b::Sphere(origin, 0.7, b::Fill::Surface))});
  s.push_back(
      {"terrain-depth5", b::BuildFromOccupancy(unit, 5, b::HeightField(5, 11, b::Fill::Surface))});
  s.push_back(
      {"terrain-depth3", b::BuildFromOccupancy(moved, 3, b::HeightField(3, 7, b::Fill::Surface))});
  return s;
}

// Damaged copies of a well-formed stream, one fault each.
std::vector<Named> Damaged(const Bytes& good) {
  std::vector<Named> d;
  Bytes magic = good;
  magic[2] = 0x59;
  d.push_back({"bad-magic", magic});
  d.push_back({"header-cut", Bytes(good.begin(), good.begin() + 20)});
  d.push_back({"block-cut", Bytes(good.begin(), good.begin() + good.size() / 2)});
  d.push_back({"no-trailing-byte", Bytes(good.begin(), good.end() - 1)});
  Bytes extra = good;
  extra.push_back(0);
  d.push_back({"extra-byte", extra});
  Bytes root = good;
  root[24] = 2;
  d.push_back({"root-not-one-mask", root});
  Bytes levels = good;
  ++levels[23];
  d.push_back({"one-level-too-many", levels});
  Bytes mask = good;
  mask[28] ^= 0x10;
  d.push_back({"mask-count-mismatch", mask});
  return d;
}

struct Setting {
  std::string name;
  float placement[12];
  float fixedPlacement[12];
  float tolerance;
  float boxMin[3], boxMax[3];
  float plane[4];
  std::uint32_t budget; // 0xFFFFFFFF: keep everything; otherwise size minus this many bytes
};

Bytes Parameters(const Setting& s, std::size_t streamSize) {
  Bytes out;
  for (float v : s.placement)
    PutFloat(out, v);
  for (float v : s.fixedPlacement)
    PutFloat(out, v);
  PutFloat(out, s.tolerance);
  for (float v : s.boxMin)
    PutFloat(out, v);
  for (float v : s.boxMax)
    PutFloat(out, v);
  for (float v : s.plane)
    PutFloat(out, v);
  PutWord(out, s.budget == 0xFFFFFFFFu
                   ? s.budget
                   : static_cast<std::uint32_t>(streamSize > s.budget ? streamSize - s.budget : 0));
  return out;
}

std::vector<Setting> Settings() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  return {
      {"identity",
       {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
       {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
       0.0f,
       {-0.5f, -0.5f, -0.5f},
       {0.5f, 0.5f, 0.5f},
       {0, 0, 1, 0},
       0xFFFFFFFFu},
      {"turned-moved",
       {0, 1, 0, -1, 0, 0, 0, 0, 1, 0.3f, -0.2f, 0.1f},
       {0.36f, 0.48f, -0.8f, -0.8f, 0.6f, 0, 0.48f, 0.64f, 0.6f, 1.2f, 0, 0},
       0.05f,
       {0.2f, 0.2f, 0.2f},
       {0.9f, 0.4f, 0.3f},
       {1, 1, 0, -0.5f},
       5},
      {"apart-negative-clearance",
       {2, 0, 0, 0, 2, 0, 0, 0, 2, 3, 0, 0},
       {1, 0, 0, 0, 1, 0, 0, 0, 1, -0.5f, 0, 0},
       -0.25f,
       {2, 2, 2},
       {3, 3, 3},
       {0, 1, 0, 4},
       40},
      {"nan-clearance",
       {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
       {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.1f, 0, 0},
       nan,
       {-1, -1, -1},
       {1, 1, 1},
       {0, 0, 1, 0},
       1},
      {"infinities",
       {1, 0, 0, 0, 1, 0, 0, 0, 1, inf, 0, 0},
       {1, 0, 0, 0, nan, 0, 0, 0, 1, 0, 0, 0},
       inf,
       {-inf, -inf, -inf},
       {inf, inf, inf},
       {0, 0, 0, 0},
       0},
  };
}

bool Write(const std::filesystem::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

} // namespace

// The proximity target reads choices byte by byte: a few spelled out (the
// near-parallel unit cubes, a far root with small cells, few-cell trees) and
// a spread of fixed pseudo-random ones.
std::vector<Named> ProximityInputs() {
  auto word = [](Bytes& out, double fraction) { // inverse of Reader::Fraction
    const auto w = static_cast<std::uint32_t>(fraction * 32767.0 + 32768.0 + 0.5);
    out.push_back(static_cast<unsigned char>(w & 0xFF));
    out.push_back(static_cast<unsigned char>(w >> 8));
  };
  std::vector<Named> inputs;
  {
    // Two bare unit cubes, B's center 2^-30 off the origin along y and z, on
    // an exact frame tilted by 2^-28 about x, moved by 2 along y and z: its
    // edge along x passes 2^-30 sqrt(2) from A's; c at the distance.
    Bytes b = {0};
    for (int t = 0; t < 2; ++t) {
      b.push_back(0);  // depth 0
      b.push_back(32); // coordinates up to 2^-30
      word(b, 0.0), word(b, t ? 1.0 : 0.0), word(b, t ? 1.0 : 0.0);
      b.push_back(0), b.push_back(2); // half size 1
    }
    b.push_back(0);                                  // A: no placement
    b.push_back(3), b.push_back(16), b.push_back(0); // B: tilt 2^-28, axis x
    b.push_back(0);
    b.push_back(1), word(b, 0.0); // x: no side
    b.push_back(2), word(b, 0.0); // y, z: at contact but for B's center
    b.push_back(2), word(b, 0.0);
    b.push_back(1), b.push_back(0); // c = d, tolerance 0
    inputs.push_back({"unit-cubes-tilt-2-28", b});
  }
  {
    // Far root (1e5), a depth-2 tree of small cells against a one-cell tree.
    Bytes b = {1};
    b.push_back(2), b.push_back(5);
    word(b, 0.97756), word(b, -0.553821), word(b, 0.5);
    b.push_back(0), b.push_back(12);
    b.push_back(0x11), b.push_back(0x80), b.push_back(0x01);
    b.push_back(0), b.push_back(5);
    word(b, 0.97756), word(b, -0.553821), word(b, 0.5);
    b.push_back(0), b.push_back(14);
    b.push_back(1); // A: quaternion
    word(b, 0.9), word(b, 0.1), word(b, -0.3), word(b, 0.2);
    b.push_back(0); // B: none
    b.push_back(1);
    b.push_back(0), word(b, 0.3);
    b.push_back(1), word(b, -0.7);
    b.push_back(2), word(b, 0.1);
    b.push_back(4), b.push_back(64), b.push_back(1); // c = d / 2, tolerance 1e-7
    inputs.push_back({"far-root-small-cells", b});
  }
  std::uint32_t state = 12345;
  for (int i = 0; i < 12; ++i) {
    Bytes b;
    const int length = 40 + 8 * i;
    for (int k = 0; k < length; ++k) {
      state = state * 1664525u + 1013904223u;
      b.push_back(static_cast<unsigned char>(state >> 24));
    }
    inputs.push_back({"spread-" + std::to_string(i), b});
  }
  return inputs;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " OUT\n";
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  std::filesystem::create_directories(root / "validator");
  std::filesystem::create_directories(root / "octree");
  std::filesystem::create_directories(root / "proximity");
  const std::vector<Named> streams = Streams();
  const std::vector<Setting> settings = Settings();
  bool ok = true;
  for (const Named& s : streams)
    ok &= Write(root / "validator" / s.name, s.bytes);
  for (const Named& d : Damaged(streams[6].bytes))
    ok &= Write(root / "validator" / d.name, d.bytes);
  // Every stream under the plain setting; each other setting with a few.
  for (std::size_t i = 0; i < streams.size(); ++i)
    for (std::size_t j = 0; j < settings.size(); ++j) {
      if (j != 0 && (i + j) % 3 != 0)
        continue;
      Bytes input = Parameters(settings[j], streams[i].bytes.size());
      input.insert(input.end(), streams[i].bytes.begin(), streams[i].bytes.end());
      ok &= Write(root / "octree" / (streams[i].name + "." + settings[j].name), input);
    }
  for (const Named& p : ProximityInputs())
    ok &= Write(root / "proximity" / p.name, p.bytes);
  if (!ok) {
    std::cerr << "cannot write the corpus under " << root << "\n";
    return 1;
  }
  return 0;
}
