// Property: on one-cell and few-cell trees, anywhere from the origin to 1e6
// away, under float-rounded rotations, exact small-angle frames and mirrors,
// the proximity queries keep their promises against the exact model of the
// cells over rationals (ExactCellDistance.h):
//   - KORVizSoundClearance (either test) answers 1 whenever two cells lie
//     within c; with the exact test, 0 whenever all lie beyond c + a (a: the
//     header's rounding allowance);
//   - KORVizContacts lists every pair within c and none beyond c + a;
//   - KORVizDistance's lower bound is never above the least distance d, its
//     distance and its nearest cells within d + tolerance + a;
//   - KORVizDistanceUpTo(limit c) says exceeded only when d > c, with a lower
//     bound above c and not above d, and otherwise measures as KORVizDistance.
// The cells are decoded here from the stream's masks by the float recursion
// of the format, apart from the library.
//
// Input: bytes read in order (0 once they run out): per tree its depth, masks,
// root cube and placement; then the clearance's and the tolerance's choices.
#include <KORVizPreparedTree.h>
#include <KORVizProximity.h>

#include "ExactCellDistance.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

// The free functions are what this target calls; the prepared trees'
// members answer through the same search.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace {

namespace exact = korviz::test::exact;

struct Reader {
  const std::uint8_t* data;
  std::size_t size, at = 0;
  std::uint8_t Byte() { return at < size ? data[at++] : 0; }
  std::uint16_t Word() {
    const unsigned int low = Byte();
    return static_cast<std::uint16_t>(low | (Byte() << 8));
  }
  // A signed fraction, about -1 to 1 (0 exactly at 32768).
  double Fraction() { return (double(Word()) - 32768.0) / 32767.0; }
};

void Check(bool property, const char* what) {
  if (!property) {
    std::fprintf(stderr, "proximity property broken: %s\n", what);
    std::abort();
  }
}

struct Leaf {
  float center[3];
  float h;
};

struct Tree {
  float root[3];
  float half;
  std::vector<std::vector<unsigned char>> levels;
  std::vector<unsigned char> stream;
  std::vector<Leaf> leaves;
  float placement[12];
  bool placed;
};

constexpr std::size_t kMaxCells = 8;

void Build(Reader& in, Tree& t, bool far) {
  const unsigned int depth = in.Byte() % 3;
  // Root cube: coordinates up to 10^k far from the origin (k from 0 to 6),
  // else up to 4 times 2^-k (k from 0 to 39): a center a tiny step off the
  // origin, which B's translation (rounded near its cell) keeps.
  const int k = in.Byte();
  const double scale = far ? std::pow(10.0, k % 7) : std::ldexp(4.0, -(k % 40));
  for (float& c : t.root)
    c = static_cast<float>(scale * in.Fraction());
  const float mantissa = 1.0f + in.Byte() / 256.0f;
  t.half = std::ldexp(mantissa, 2 - int(in.Byte() % 20));
  // Masks: few cells, a nonzero byte each (a zero mask stands for one bit).
  std::size_t nodes = 1;
  for (unsigned int d = 0; d < depth; ++d) {
    std::vector<unsigned char> masks(nodes);
    std::size_t next = 0;
    for (unsigned char& m : masks) {
      unsigned int mask = in.Byte();
      if (next + std::size_t(std::popcount(mask)) > kMaxCells || mask == 0)
        mask = 1u << (mask % 8);
      m = static_cast<unsigned char>(mask);
      next += std::size_t(std::popcount(mask));
    }
    t.levels.push_back(masks);
    nodes = next;
  }
  // The stream: magic, reserved bytes, root cube, level count, levels, 0.
  t.stream = {0x56, 0x4F, 0x58, 0, 0, 0, 0};
  auto put = [&](std::uint32_t w) {
    for (int i = 0; i < 4; ++i)
      t.stream.push_back(static_cast<unsigned char>(w >> (8 * i)));
  };
  for (float v : {t.root[0], t.root[1], t.root[2], t.half})
    put(std::bit_cast<std::uint32_t>(v));
  t.stream.push_back(static_cast<unsigned char>(depth));
  for (const auto& level : t.levels) {
    put(static_cast<std::uint32_t>(level.size()));
    t.stream.insert(t.stream.end(), level.begin(), level.end());
  }
  t.stream.push_back(0);
  // The cells, breadth first, as the format's recursion makes them (octant o
  // moves x by +h when bit 0 differs from bit 1, y by bit 1, z by bit 2).
  std::vector<Leaf> frontier = {{{t.root[0], t.root[1], t.root[2]}, t.half}};
  for (unsigned int d = 0; d < depth; ++d) {
    std::vector<Leaf> next;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const unsigned int mask = t.levels[d][i];
      const float h = frontier[i].h * 0.5f;
      for (unsigned int o = 0; o < 8; ++o) {
        if (!(mask & (1u << o)))
          continue;
        const bool px = ((o ^ (o >> 1)) & 1u) != 0, py = (o & 2u) != 0, pz = (o & 4u) != 0;
        const float* c = frontier[i].center;
        next.push_back(
            {{px ? c[0] + h : c[0] - h, py ? c[1] + h : c[1] - h, pz ? c[2] + h : c[2] - h}, h});
      }
    }
    frontier = next;
  }
  t.leaves = frontier;
}

// A rigid placement from the input: none, a float-rounded quaternion, or an
// exact small-angle frame (tilt 2^-12 to 2^-40); perhaps mirrored.
void Place(Reader& in, Tree& t) {
  const std::uint8_t kind = in.Byte();
  float* p = t.placement;
  const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  std::memcpy(p, identity, sizeof identity);
  t.placed = true;
  switch (kind % 4) {
  case 0:
    t.placed = (kind & 4) != 0;
    break;
  case 1:
  case 2: {
    double w = in.Fraction(), x = in.Fraction(), y = in.Fraction(), z = in.Fraction();
    if (kind % 4 == 2) // nearly the identity: a small angle about the axis
      w = 1.0, x *= std::ldexp(1.0, -int(10 + in.Byte() % 30)), y *= std::ldexp(1.0, -20),
      z *= std::ldexp(1.0, -25);
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    if (n == 0.0)
      break;
    w /= n, x /= n, y /= n, z /= n;
    const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),
                         2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
                         2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y)};
    for (int i = 0; i < 9; ++i)
      p[i] = static_cast<float>(m[i]);
    break;
  }
  case 3: {
    const float s = std::ldexp(1.0f, -int(12 + in.Byte() % 29));
    const float m[9] = {1, s, -s, -s, 1, 0, s, 0, 1};
    const int axis = in.Byte() % 3;
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 3; ++i)
        p[3 * ((k + axis) % 3) + (i + axis) % 3] = m[3 * k + i];
    break;
  }
  }
  if (kind & 8)
    for (int i = 3; i < 6; ++i)
      p[i] = -p[i];
}

double Apply(const float* p, const float* x, int i) {
  return double(p[9 + i]) + double(p[i]) * x[0] + double(p[3 + i]) * x[1] + double(p[6 + i]) * x[2];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const bool far = (in.Byte() & 1) != 0;
  Tree a, b;
  Build(in, a, far);
  Build(in, b, far);
  Place(in, a);
  Place(in, b);
  if (a.leaves.empty() || b.leaves.empty())
    return 0;
  // B's translation: its first cell to A's first cell, then along each axis
  // to one side of contact or none (faces, edges, corners), and by a fraction
  // of a cell or of a tiny gap.
  const double sum = double(a.leaves[0].h) + double(b.leaves[0].h);
  const double reach = std::ldexp(sum, -int(in.Byte() % 40));
  double offset[3];
  for (double& o : offset) {
    const int side = in.Byte() % 3 - 1;
    o = side * sum + 2.0 * reach * in.Fraction();
  }
  float* pb = b.placement;
  for (int i = 0; i < 3; ++i) {
    const float zero[3] = {0, 0, 0};
    pb[9 + i] =
        static_cast<float>(Apply(a.placement, a.leaves[0].center, i) -
                           (Apply(pb, b.leaves[0].center, i) - Apply(pb, zero, i)) + offset[i]);
  }
  b.placed = true;
  const float* pa = a.placed ? a.placement : nullptr;

  // The truth: every pair of cells, exactly.
  std::vector<exact::PlacedCell> ca, cb;
  for (const Leaf& l : a.leaves)
    ca.push_back(exact::Place(l.center, l.h, pa));
  for (const Leaf& l : b.leaves)
    cb.push_back(exact::Place(l.center, l.h, pb));
  std::vector<std::vector<mpq_class>> d2(ca.size(), std::vector<mpq_class>(cb.size()));
  mpq_class least = -1;
  for (std::size_t i = 0; i < ca.size(); ++i)
    for (std::size_t j = 0; j < cb.size(); ++j) {
      d2[i][j] = exact::Distance2(ca[i], cb[j]);
      if (least < 0 || d2[i][j] < least)
        least = d2[i][j];
    }
  const double d = std::sqrt(least.get_d());

  // The clearance: 0, at the distance or a double either side, a fraction
  // of it, or a fraction of a cell; the tolerance: 0, 1e-7 or 1 % of a cell.
  const std::uint8_t choice = in.Byte();
  double c = 0.0;
  switch (choice % 6) {
  case 0:
    c = 0.0;
    break;
  case 1:
    c = d;
    break;
  case 2:
    c = std::nextafter(d, 0.0);
    break;
  case 3:
    c = std::nextafter(d, HUGE_VAL);
    break;
  case 4:
    c = d * (in.Byte() / 128.0);
    break;
  default:
    c = a.leaves[0].h * (in.Byte() / 64.0);
    break;
  }
  const std::uint8_t tolChoice = in.Byte() % 3;
  const double tolerance = tolChoice == 0 ? 0.0 : tolChoice == 1 ? 1e-7 : 0.01 * b.leaves[0].h;
  const double allowance =
      exact::Allowance({a.root, a.half, a.leaves[0].h, pa}, {b.root, b.half, b.leaves[0].h, pb}, c);
  const mpq_class cc = mpq_class(c) * mpq_class(c);
  const mpq_class reachC =
      (mpq_class(c) + mpq_class(allowance)) * (mpq_class(c) + mpq_class(allowance));

  KORVizPreparedTree ta(a.stream.data()), tb(b.stream.data());
  for (KORVizCellTest test : {KORVizExactCells, KORVizSphereBound}) {
    const int answer = KORVizSoundClearance(ta, pa, tb, pb, c, test);
    if (least <= cc)
      Check(answer == 1, "sound clearance: 1 for cells within c");
    if (test == KORVizExactCells && least > reachC)
      Check(answer == 0, "sound clearance: 0 for cells beyond c + allowance");
  }

  std::vector<KORVizContact> contacts;
  Check(KORVizContacts(ta, pa, tb, pb, c, 1000, contacts) == 1, "contacts: complete");
  std::map<std::array<float, 8>, int> listed;
  for (const KORVizContact& k : contacts) {
    ++listed[{k.first.center[0], k.first.center[1], k.first.center[2], k.first.halfSize,
              k.second.center[0], k.second.center[1], k.second.center[2], k.second.halfSize}];
    const mpq_class p2 = exact::Distance2(exact::Place(k.first.center, k.first.halfSize, pa),
                                          exact::Place(k.second.center, k.second.halfSize, pb));
    Check(p2 <= reachC, "contacts: none beyond c + allowance");
  }
  for (std::size_t i = 0; i < ca.size(); ++i)
    for (std::size_t j = 0; j < cb.size(); ++j)
      if (d2[i][j] <= cc) {
        const Leaf& x = a.leaves[i];
        const Leaf& y = b.leaves[j];
        int& left = listed[{x.center[0], x.center[1], x.center[2], x.h, y.center[0], y.center[1],
                            y.center[2], y.h}];
        Check(left > 0, "contacts: every pair within c listed");
        --left;
      }

  const KORVizDistanceResult r = KORVizDistance(ta, pa, tb, pb, tolerance);
  Check(r.found == 1, "distance: found");
  Check(exact::AtMostRoot(r.lowerBound, least), "distance: lower bound not above the truth");
  Check(exact::WithinOf(r.distance, least, tolerance + allowance),
        "distance: within tolerance + allowance");
  const mpq_class nearest = exact::Distance2(exact::Place(r.first.center, r.first.halfSize, pa),
                                             exact::Place(r.second.center, r.second.halfSize, pb));
  Check(exact::RootWithinOf(nearest, least, tolerance + allowance),
        "distance: the nearest cells within tolerance + allowance");

  const KORVizDistanceResult u = KORVizDistanceUpTo(ta, pa, tb, pb, tolerance, c);
  if (u.exceeded) {
    Check(least > cc, "distance up to c: exceeded only beyond c");
    Check(u.lowerBound > c && exact::AtMostRoot(u.lowerBound, least),
          "distance up to c: lower bound above c, not above the truth");
  } else {
    Check(u.found == 1 && exact::WithinOf(u.distance, least, tolerance + allowance),
          "distance up to c: within tolerance + allowance");
  }
  return 0;
}
