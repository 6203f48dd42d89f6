// The query engine's traversals (QueryEngine.h): the iterator's recursions,
// in their order, unrolled onto explicit stacks. The plane and extents loops
// take the next set octant of their top frame, test that child and push a
// frame for it when it passes and has children; the box loop takes them
// starting from the octant toward the box (see BoxQuery for why that order
// changes no answer). The tree query tests all
// children of a split against the receiver when it pushes the frame (the
// tests do not depend on one another, so making them early changes no
// answer) and then descends into those that passed, the nearest first.
//
// Why the order of descent cannot change the tree query's answer: the test
// of a pair and the way it is split (which side, which children) depend on
// that pair alone, never on what was visited before, so the pairs reached
// through passing pairs form one fixed tree of pairs, and the answer is
// whether a pair of leaf cells is in it. Any order visits all of it when
// there is none, and stops at one when there is; only how many pairs are
// tested before that can differ.
#include "QueryEngine.h"

#include "CubeArithmetic.h"
#include "Lanes.h"
#include "LeafPruneBound.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KORVIZ_ENGINE_SSE2 1
#endif
#if defined(KORVIZ_WIDE_LANES)
#include <immintrin.h>
#endif

namespace korviz {
namespace {

bool IsLeaf(const EngineNode& node) {
  return node.depth == node.side->tree->nbLevels;
}

// The first child's index of `node`, where its children have masks to read;
// otherwise nothing reads the index.
std::uint32_t FirstChildOf(const PlacedView& side, std::uint32_t depth, std::uint32_t index,
                           unsigned int mask) {
  if (mask == 0 || depth + 1 >= side.tree->nbStored)
    return 0;
  return side.ranks.FirstChild(depth, index);
}

void RootNode(const PlacedView& view, EngineNode& node) {
  node.center[0] = view.tree->center[0];
  node.center[1] = view.tree->center[1];
  node.center[2] = view.tree->center[2];
  node.halfSize = view.tree->halfSize;
  node.depth = 0;
  node.index = 0;
  node.side = &view;
  PlaceCenter(view.matrix, node.center, node.placed);
}

// The eight octant cubes of a node, placed. Each lane computes what ChildCube
// and PlaceCenter compute for its octant, with the same single-precision
// operations in the same order, at every level of Lanes (packed operations
// round each lane as their scalar forms do): c - h is c + (-h) exactly, so
// the signs come from a table.
alignas(32) constexpr float kSign[3][8] = {{-1, +1, +1, -1, -1, +1, +1, -1},
                                           {-1, -1, +1, +1, -1, -1, +1, +1},
                                           {-1, -1, -1, -1, +1, +1, +1, +1}};

void PlaceOctantsScalar(const float* center, float h, const float* m, ChildCubes& out) {
  for (int o = 0; o < 8; ++o) {
    out.x[o] = center[0] + kSign[0][o] * h;
    out.y[o] = center[1] + kSign[1][o] * h;
    out.z[o] = center[2] + kSign[2][o] * h;
  }
  if (!m) {
    std::memcpy(out.px, out.x, sizeof out.px);
    std::memcpy(out.py, out.y, sizeof out.py);
    std::memcpy(out.pz, out.z, sizeof out.pz);
    return;
  }
  for (int o = 0; o < 8; ++o) {
    out.px[o] = ((out.x[o] * m[0] + out.y[o] * m[4]) + out.z[o] * m[8]) + m[12];
    out.py[o] = ((out.x[o] * m[1] + out.y[o] * m[5]) + out.z[o] * m[9]) + m[13];
    out.pz[o] = ((out.x[o] * m[2] + out.y[o] * m[6]) + out.z[o] * m[10]) + m[14];
  }
}

// SpheresMeet's comparison l > s for each octant of `children` against the
// placed receiver r: bit o set when octant o passes; `distance[o]` receives
// the squared distance s of the centers.
std::uint32_t MeetOctantsScalar(const float* r, float l, const ChildCubes& children,
                                float* distance) {
  std::uint32_t pass = 0;
  for (int o = 0; o < 8; ++o) {
    const float dx = r[0] - children.px[o];
    const float dy = r[1] - children.py[o];
    const float dz = r[2] - children.pz[o];
    const float s = (dx * dx + dy * dy) + dz * dz;
    distance[o] = s;
    pass |= static_cast<std::uint32_t>(l > s) << o;
  }
  return pass;
}

#if defined(KORVIZ_ENGINE_SSE2)
void PlaceOctantsSse2(const float* center, float h, const float* m, ChildCubes& out) {
  const __m128 vh = _mm_set1_ps(h);
  for (int half = 0; half < 8; half += 4) {
    const __m128 x =
        _mm_add_ps(_mm_set1_ps(center[0]), _mm_mul_ps(_mm_load_ps(&kSign[0][half]), vh));
    const __m128 y =
        _mm_add_ps(_mm_set1_ps(center[1]), _mm_mul_ps(_mm_load_ps(&kSign[1][half]), vh));
    const __m128 z =
        _mm_add_ps(_mm_set1_ps(center[2]), _mm_mul_ps(_mm_load_ps(&kSign[2][half]), vh));
    _mm_store_ps(out.x + half, x);
    _mm_store_ps(out.y + half, y);
    _mm_store_ps(out.z + half, z);
    if (!m) {
      _mm_store_ps(out.px + half, x);
      _mm_store_ps(out.py + half, y);
      _mm_store_ps(out.pz + half, z);
      continue;
    }
    float* placed[3] = {out.px + half, out.py + half, out.pz + half};
    for (int axis = 0; axis < 3; ++axis) {
      __m128 sum =
          _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(m[axis])), _mm_mul_ps(y, _mm_set1_ps(m[4 + axis])));
      sum = _mm_add_ps(sum, _mm_mul_ps(z, _mm_set1_ps(m[8 + axis])));
      _mm_store_ps(placed[axis], _mm_add_ps(sum, _mm_set1_ps(m[12 + axis])));
    }
  }
}

std::uint32_t MeetOctantsSse2(const float* r, float l, const ChildCubes& children,
                              float* distance) {
  std::uint32_t pass = 0;
  const __m128 vl = _mm_set1_ps(l);
  const __m128 rx = _mm_set1_ps(r[0]);
  const __m128 ry = _mm_set1_ps(r[1]);
  const __m128 rz = _mm_set1_ps(r[2]);
  for (int half = 0; half < 8; half += 4) {
    const __m128 dx = _mm_sub_ps(rx, _mm_load_ps(children.px + half));
    const __m128 dy = _mm_sub_ps(ry, _mm_load_ps(children.py + half));
    const __m128 dz = _mm_sub_ps(rz, _mm_load_ps(children.pz + half));
    const __m128 s =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
    _mm_storeu_ps(distance + half, s);
    pass |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpgt_ps(vl, s))) << half;
  }
  return pass;
}
#endif

#if defined(KORVIZ_WIDE_LANES)
// The eight octants in one 256-bit register. ChildCubes is aligned to 16
// bytes only, hence the unaligned loads and stores.
KORVIZ_TARGET_AVX2 void PlaceOctantsAvx2(const float* center, float h, const float* m,
                                         ChildCubes& out) {
  const __m256 vh = _mm256_set1_ps(h);
  const __m256 x =
      _mm256_add_ps(_mm256_set1_ps(center[0]), _mm256_mul_ps(_mm256_load_ps(kSign[0]), vh));
  const __m256 y =
      _mm256_add_ps(_mm256_set1_ps(center[1]), _mm256_mul_ps(_mm256_load_ps(kSign[1]), vh));
  const __m256 z =
      _mm256_add_ps(_mm256_set1_ps(center[2]), _mm256_mul_ps(_mm256_load_ps(kSign[2]), vh));
  _mm256_storeu_ps(out.x, x);
  _mm256_storeu_ps(out.y, y);
  _mm256_storeu_ps(out.z, z);
  if (!m) {
    _mm256_storeu_ps(out.px, x);
    _mm256_storeu_ps(out.py, y);
    _mm256_storeu_ps(out.pz, z);
    return;
  }
  float* placed[3] = {out.px, out.py, out.pz};
  for (int axis = 0; axis < 3; ++axis) {
    __m256 sum = _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(m[axis])),
                               _mm256_mul_ps(y, _mm256_set1_ps(m[4 + axis])));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(z, _mm256_set1_ps(m[8 + axis])));
    _mm256_storeu_ps(placed[axis], _mm256_add_ps(sum, _mm256_set1_ps(m[12 + axis])));
  }
}

// _CMP_GT_OS is the predicate of SSE's cmpgtps: false where either side is
// NaN.
KORVIZ_TARGET_AVX2 inline __m256 SquaredDistancesAvx2(const float* r, const ChildCubes& children) {
  const __m256 dx = _mm256_sub_ps(_mm256_set1_ps(r[0]), _mm256_loadu_ps(children.px));
  const __m256 dy = _mm256_sub_ps(_mm256_set1_ps(r[1]), _mm256_loadu_ps(children.py));
  const __m256 dz = _mm256_sub_ps(_mm256_set1_ps(r[2]), _mm256_loadu_ps(children.pz));
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)),
                       _mm256_mul_ps(dz, dz));
}

KORVIZ_TARGET_AVX2 std::uint32_t MeetOctantsAvx2(const float* r, float l,
                                                 const ChildCubes& children, float* distance) {
  const __m256 s = SquaredDistancesAvx2(r, children);
  _mm256_storeu_ps(distance, s);
  return static_cast<std::uint32_t>(
      _mm256_movemask_ps(_mm256_cmp_ps(_mm256_set1_ps(l), s, _CMP_GT_OS)));
}

#endif

template <Lanes kLanes>
KORVIZ_ALWAYS_INLINE void PlaceOctants(const float* center, float h, const float* m,
                                       ChildCubes& out) {
#if defined(KORVIZ_WIDE_LANES)
  if constexpr (kLanes == Lanes::kAvx2)
    return PlaceOctantsAvx2(center, h, m, out);
#endif
#if defined(KORVIZ_ENGINE_SSE2)
  if constexpr (kLanes == Lanes::kSse2)
    return PlaceOctantsSse2(center, h, m, out);
#endif
  PlaceOctantsScalar(center, h, m, out);
}

template <Lanes kLanes>
KORVIZ_ALWAYS_INLINE std::uint32_t MeetOctants(const float* r, float l, const ChildCubes& children,
                                               float* distance) {
#if defined(KORVIZ_WIDE_LANES)
  if constexpr (kLanes == Lanes::kAvx2)
    return MeetOctantsAvx2(r, l, children, distance);
#endif
#if defined(KORVIZ_ENGINE_SSE2)
  if constexpr (kLanes == Lanes::kSse2)
    return MeetOctantsSse2(r, l, children, distance);
#endif
  return MeetOctantsScalar(r, l, children, distance);
}

// The eight octant cubes of `node`, placed, with its mask and first child.
template <Lanes kLanes>
void FillChildCubes(const float* center, float halfSize, std::uint32_t depth, std::uint32_t index,
                    const PlacedView* sidePointer, ChildCubes& out) {
  const PlacedView& side = *sidePointer;
  out.mask = MaskOf(*side.tree, depth, index);
  out.first = FirstChildOf(side, depth, index, out.mask);
  out.depth = depth + 1;
  out.leaves = out.depth == side.tree->nbLevels;
  out.side = sidePointer;
  const float h = halfSize * 0.5f;
  out.halfSize = h;
  PlaceOctants<kLanes>(center, h, side.matrix, out);
}

// SpheresMeet of `receiver` against each set octant of `children`, receiver
// first: bit o set when octant o passes; `distance[o]` receives the squared
// distance of the centers that the test compared.
template <Lanes kLanes>
std::uint32_t TestChildCubes(const EngineNode& receiver, const ChildCubes& children,
                             float tolerance, float* distance) {
  const float h = children.halfSize + receiver.halfSize;
  const float l = (tolerance * tolerance + h * h) * 3.0f;
  return MeetOctants<kLanes>(receiver.placed, l, children, distance) & children.mask;
}

// The octants of `pass`, one per 4 bits, the first in the low bits: the one
// at the least `distance` (the first of equals), then the others in octant
// order; `count` receives how many. Measured against a full sort by
// distance, this keeps most of the gain where a hit is near and costs less
// per split where there is none. The distances of passing octants are below
// a threshold, hence not NaN.
std::uint32_t NearestFirst(std::uint32_t pass, const float* distance, std::uint32_t& count) {
  count = kBitsInByte[pass];
  if (pass == 0)
    return 0;
  unsigned int nearest = static_cast<unsigned int>(std::countr_zero(pass));
  for (std::uint32_t rest = pass & (pass - 1); rest != 0; rest &= rest - 1) {
    const unsigned int o = static_cast<unsigned int>(std::countr_zero(rest));
    if (distance[o] < distance[nearest])
      nearest = o;
  }
  std::uint32_t order = 0;
  for (std::uint32_t rest = pass & ~(1u << nearest); rest != 0; rest &= rest - 1)
    order = order << 4 | static_cast<unsigned int>(std::countr_zero(rest));
  // The rest were pushed in ascending order, last in the low bits: reverse.
  std::uint32_t reversed = nearest;
  for (unsigned int i = 1; i < count; ++i, order >>= 4)
    reversed |= (order & 0xFu) << (4 * (count - i));
  return reversed;
}

// Tests the split's children of a frame against its receiver and orders
// those that pass.
template <Lanes kLanes> void TestFrame(PairFrame& frame, float tolerance) {
  alignas(32) float distance[8];
  const std::uint32_t pass =
      TestChildCubes<kLanes>(frame.receiver, *frame.split, tolerance, distance);
  frame.order = NearestFirst(pass, distance, frame.left);
}

// The pair tests made for the octants in `octants`; test builds count them.
inline void CountPairTests([[maybe_unused]] std::uint32_t octants) {
#if defined(KORVIZ_COUNT_PAIR_TESTS)
  test_hooks::pairTests += static_cast<unsigned int>(std::popcount(octants));
#endif
}

// A pair skipped by the prune; test builds count them.
inline void CountPrune() {
#if defined(KORVIZ_COUNT_PAIR_TESTS)
  ++test_hooks::prunedPairs;
#endif
}

// The child of octant `octant` of `children`' node.
void TakeChild(const ChildCubes& children, unsigned int octant, EngineNode& child) {
  child.center[0] = children.x[octant];
  child.center[1] = children.y[octant];
  child.center[2] = children.z[octant];
  child.placed[0] = children.px[octant];
  child.placed[1] = children.py[octant];
  child.placed[2] = children.pz[octant];
  child.halfSize = children.halfSize;
  child.depth = children.depth;
  child.index = children.first + kBitsInByte[children.mask & ((1u << octant) - 1u)];
  child.side = children.side;
}

// Takes the next child of `frame`'s node: its cube into center/halfSize, its
// index returned.
template <class Frame>
std::uint32_t NextChild(Frame& frame, const float* parentCenter, float parentHalfSize,
                        float* center, float& halfSize) {
  const unsigned int octant = static_cast<unsigned int>(std::countr_zero(frame.remaining));
  frame.remaining &= frame.remaining - 1;
  ChildCube(parentCenter, parentHalfSize, octant, center, halfSize);
  return frame.next++;
}

// Leaves below a pair that no pair of leaf cells can pass: the prune of the
// tree query. Every pair of leaf cells tests against the same threshold
// L = (t^2 + (hA + hB)^2) * 3 (hA, hB the two trees' leaf half sizes, as the
// engine halves them), so a pair of nodes all of whose leaf pairs are at a
// squared distance s >= L in floating point leads to no hit, and skipping it
// changes no answer (see the top of this file). The bound uses what the pair
// already has: its placed centers and, from each node's child mask, the box
// its leaf centers can lie in. u = 2^-24; B_k = Cmax (|m_k| + |m_4+k| +
// |m_8+k|) + |m_12+k| for axis k of a tree, Cmax bounding its center
// coordinates, bounds every placed coordinate and every shift below.
// - Leaf centers below a node of center c and half size h lie, on each own
//   axis i, within b_i +- e_i: b = c + delta, delta_i = +-h/2 when the mask's
//   set octants all lie on one side of axis i (e_i = h/2 - hLeaf), otherwise
//   delta_i = 0 and e_i = h - hLeaf; a leaf has delta = e = 0. The engine's
//   float leaf centers (one rounded sum per level) differ from these by at
//   most depth * u * Cmax: `chain`, which also covers the rounding of e.
// - A center x placed in floats, ((x0 m0 + x1 m4) + x2 m8) + m12, is within
//   8u B_k of the exact M x + T on axis k (three products, three sums).
// - With w = P + M delta for each node (P its float placed center) and
//   v = w_R - w_C as computed (within 13u (B_R + B_C) per axis of the exact
//   difference), every pair of float placed leaf centers X, Y below obeys
//     v.(X - Y) >= N = v.v - sum_i |v.M_Ri| e_Ri - sum_i |v.M_Ci| e_Ci
//                      - sum_k |v_k| S_k,   S_k = 40u (B_Rk + B_Ck)
//   (node and leaf centers each off by a placement error, v's own error, and
//   4u B_k for the rounding of the dot products v.M_i), so
//   |X - Y| >= N / |v| when N > 0.
// - The engine's s for X, Y, (dx^2 + dy^2) + dz^2 of rounded differences, is
//   at least (1 - 5u) |X - Y|^2 (every rounding relative, no term negative).
//   N and v.v evaluated in floats err by less than 2^-19 (v.v + the rest),
//   taken off N; with that, N^2 >= L v.v (1 + 2^-16) in floats implies
//   s >= L: no leaf pair below passes.
// The prune is off where a bound could overflow or underflow (B_k >= 2^28, L
// outside [2^-40, 2^60), a leaf half size below 2^-60) or a matrix entry is
// not finite; a pair with v.v < 2^-40, or NaN in the bound, is kept. The bound
// only skips pairs, so what it errs by is pairs kept.
// On a prepared tree a node above depth L - 1 has instead the box of the leaf
// cells actually below it (SubtreeBoxes.h): leaf coordinates [lo, hi] in
// units of 2^-m of its half size h (m = min(n, 8), n the levels below), so
// delta_i = (lo + hi + 1 - 2^m) 2^-m h and e_i = (hi - lo + 1) 2^-m h - hLeaf,
// the box's centers rounded outwards where units span several cells. The
// integers and 2^-m h (the per-depth unit) are exact, so delta_i takes one
// rounding (within u h) and e_i three (within 3u h + u chain, with the sum
// that adds chain); with the three products and two sums of M delta, M delta
// is within 4u B_k of exact, w = p + M delta within 4u B_k + u |w| <= 6u B_k
// and v within 8u (B_R + B_C), inside the 13u above; e's rounding is inside
// chain, which leaves (L + 4) u Cmax >= 3u h + u chain over the leaf centers'
// own rounding. A node with no leaf cell below passes nothing: it is skipped.
// Per child mask: for each own axis the side its set octants lie on (+1, -1,
// or 0 for both) and the half extent of their box in halves of the node's
// half size (1 or 2).
struct alignas(16) MaskBoxes {
  float side[256][4];
  float halves[256][4];
};
constexpr MaskBoxes kMaskBoxes = [] {
  // Octants on the plus side of x, y and z (numbering in ChildCube).
  constexpr unsigned int kPlus[3] = {0x66, 0xCC, 0xF0};
  MaskBoxes t{};
  for (unsigned int mask = 0; mask < 256; ++mask)
    for (int i = 0; i < 3; ++i) {
      const bool plus = (mask & kPlus[i]) != 0;
      const bool minus = (mask & ~kPlus[i] & 0xFFu) != 0;
      t.side[mask][i] = plus == minus ? 0.0f : plus ? 1.0f : -1.0f;
      t.halves[mask][i] = plus == minus ? 2.0f : 1.0f;
    }
  return t;
}();

// A bound of every center coordinate of the tree (its root cube's, with a
// margin for the rounding of the centers below).
double CenterBound(const TreeView& tree) {
  double cmax = 0.0;
  for (int k = 0; k < 3; ++k)
    cmax = std::fmax(cmax, std::fabs(static_cast<double>(tree.center[k])));
  return (cmax + std::fabs(static_cast<double>(tree.halfSize))) * (1.0 + 0x1p-16);
}

// The bound of the rounding of leaf centers below any node (see above).
double ChainBound(const TreeView& tree, double cmax) {
  return ((2.0 * tree.nbLevels + 4.0) * 0x1p-24 * cmax + 0x1p-100 * tree.nbLevels) *
         (1.0 + 0x1p-20);
}

float LeafHalfSize(const TreeView& tree) {
  float h = tree.halfSize;
  for (unsigned int d = 0; d < tree.nbLevels; ++d)
    h = h * 0.5f;
  return h;
}

#if defined(KORVIZ_ENGINE_SSE2)
struct alignas(16) PruneSide : PruneTerms {
  float slack[4];         // S_k's share of this tree: 40u B_k
  float absColumns[3][4]; // |M|'s columns
  // A prepared tree's boxes of the leaf cells below its nodes, depths
  // [0, boxDepths); none when boxDepths is 0.
  unsigned int boxDepths;
  const NodeBox* const* boxLevels;
  const BoxDepth* boxScale;
};

struct LeafPrune {
  bool on;
  float threshold; // L
  PruneSide sides[2];
  const PlacedView* first;

  const PruneSide& SideOf(const EngineNode& node) const {
    return node.side == first ? sides[0] : sides[1];
  }
};

bool SetUpSide(const PlacedView& view, PruneSide& side) {
  const TreeView& tree = *view.tree;
  const double u = 0x1p-24;
  const double cmax = CenterBound(tree);
  static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float* m = view.matrix ? view.matrix : identity;
  for (int k = 0; k < 3; ++k) {
    double rowSum = 0.0;
    for (int i = 0; i < 3; ++i) {
      side.columns[i][k] = m[4 * i + k];
      side.absColumns[i][k] = std::fabs(m[4 * i + k]);
      side.rows[k][i] = m[4 * i + k];
      rowSum += std::fabs(static_cast<double>(m[4 * i + k]));
    }
    const double bound = cmax * rowSum + std::fabs(static_cast<double>(m[12 + k]));
    if (!(bound < 0x1p28))
      return false;
    side.slack[k] = static_cast<float>(40.0 * u * bound * (1.0 + 0x1p-20));
  }
  for (int i = 0; i < 3; ++i) {
    side.columns[i][3] = 0.0f;
    side.absColumns[i][3] = 0.0f;
    side.rows[i][3] = 0.0f;
  }
  side.slack[3] = 0.0f;
  side.chain = static_cast<float>(ChainBound(tree, cmax));
  side.leafHalf = LeafHalfSize(tree);
  side.boxDepths = view.boxes ? view.boxes->depths : 0;
  side.boxLevels = side.boxDepths ? view.boxes->levels.data() : nullptr;
  side.boxScale = side.boxDepths ? view.boxes->scale.data() : nullptr;
  return side.leafHalf >= 0x1p-60f;
}

void SetUpPrune(const PlacedView& a, const PlacedView& b, float tolerance, LeafPrune& prune) {
  prune.first = &a;
  prune.on = SetUpSide(a, prune.sides[0]) && SetUpSide(b, prune.sides[1]);
  // A side refused before its leaf half size was set: nothing below is read.
  if (!prune.on)
    return;
  // The leaf pair threshold as TestChildCubes computes it.
  const float h = prune.sides[0].leafHalf + prune.sides[1].leafHalf;
  const float l = (tolerance * tolerance + h * h) * 3.0f;
  prune.threshold = l;
  if (!(l >= 0x1p-40f && l < 0x1p60f))
    prune.on = false;
}

// LeafBox (LeafPruneBound.h) for a node and its child mask (ignored for a
// leaf). False when a prepared tree's box shows no leaf cell below.
inline bool LeafBox(const EngineNode& node, bool leaf, unsigned int mask, const PruneSide& side,
                    __m128& w, __m128& e) {
  // A non-leaf node's mask is nonzero, so its index is within its level.
  const bool stored = !leaf && node.depth < side.boxDepths;
  return korviz::LeafBox(
      node.placed, node.halfSize, leaf, stored ? &side.boxLevels[node.depth][node.index] : nullptr,
      stored ? &side.boxScale[node.depth] : nullptr, kMaskBoxes.side[mask & 0xFFu],
      kMaskBoxes.halves[mask & 0xFFu], side, w, e);
}

// True when no pair of leaf cells below (r, c) passes its test; a non-leaf
// node's mask must be nonzero.
inline bool NothingBelowPasses(const LeafPrune& prune, const EngineNode& r, bool rLeaf,
                               unsigned int rMask, const EngineNode& c, bool cLeaf,
                               unsigned int cMask) {
  const PruneSide& rs = prune.SideOf(r);
  const PruneSide& cs = prune.SideOf(c);
  __m128 wr, er, wc, ec;
  if (!LeafBox(r, rLeaf, rMask, rs, wr, er) || !LeafBox(c, cLeaf, cMask, cs, wc, ec))
    return true;
  return LeafBoxesApart(wr, er, rs, rs.slack, wc, ec, cs, cs.slack, prune.threshold);
}
#else
// Without SSE2 the prune is left off.
struct LeafPrune {
  bool on;
};
inline void SetUpPrune(const PlacedView&, const PlacedView&, float, LeafPrune& prune) {
  prune.on = false;
}
inline bool NothingBelowPasses(const LeafPrune&, const EngineNode&, bool, unsigned int,
                               const EngineNode&, bool, unsigned int) {
  return false;
}
#endif

template <Lanes kLanes>
KORVIZ_ALWAYS_INLINE int TreeQueryWith(const PlacedView& a, const PlacedView& b, float tolerance,
                                       PairFrame* frames) {
  EngineNode rootA, rootB;
  RootNode(a, rootA);
  RootNode(b, rootB);
  if (!SpheresMeet(rootA.placed, rootA.halfSize, rootB.placed, rootB.halfSize, tolerance))
    return 0;
  // The root pair: the iterator splits the first tree unless it is a leaf,
  // and then the second, trying the children against the other root.
  const bool leafA = IsLeaf(rootA);
  if (leafA && IsLeaf(rootB))
    return 1;
  // frames[0] only holds the first root's children; the splits start above.
  ChildCubes& rootSplit = frames[0].own;
  PairFrame& first = frames[1];
  if (!leafA) {
    FillChildCubes<kLanes>(rootA.center, rootA.halfSize, 0, 0, rootA.side, rootSplit);
    first.receiver = rootB;
    first.split = &rootSplit;
  } else {
    FillChildCubes<kLanes>(rootB.center, rootB.halfSize, 0, 0, rootB.side, first.own);
    first.receiver = rootA;
    first.split = &first.own;
  }
  if (first.split->mask == 0)
    return 0;
  LeafPrune prune;
  SetUpPrune(a, b, tolerance, prune);
  first.receiverIsLeaf = IsLeaf(first.receiver);
  CountPairTests(first.split->mask);
  TestFrame<kLanes>(first, tolerance);
  first.ownFilled = false;
  std::size_t top = 2;
  while (top != 1) {
    PairFrame& frame = frames[top - 1];
    if (frame.left == 0) {
      --top;
      continue;
    }
    const unsigned int octant = frame.order & 0xFu;
    frame.order >>= 4;
    --frame.left;
    // The pair (receiver, child) has passed. The child goes in as the
    // argument of the receiver's next step: the receiver is split next
    // unless it is a leaf, its children computed once, in this frame, for
    // every child that passes; otherwise the child is split.
    const ChildCubes& split = *frame.split;
    if (frame.receiverIsLeaf && split.leaves)
      return 1;
    PairFrame& next = frames[top];
    if (!frame.receiverIsLeaf) {
      if (!frame.ownFilled) {
        FillChildCubes<kLanes>(frame.receiver.center, frame.receiver.halfSize, frame.receiver.depth,
                               frame.receiver.index, frame.receiver.side, frame.own);
        frame.ownFilled = true;
      }
      if (frame.own.mask == 0)
        continue;
      TakeChild(split, octant, next.receiver);
      if (prune.on) {
        const unsigned int childMask =
            split.leaves
                ? 0u
                : MaskOf(*next.receiver.side->tree, next.receiver.depth, next.receiver.index);
        if ((!split.leaves && childMask == 0) ||
            NothingBelowPasses(prune, frame.receiver, false, frame.own.mask, next.receiver,
                               split.leaves, childMask)) {
          CountPrune();
          continue;
        }
      }
      next.receiverIsLeaf = split.leaves;
      next.split = &frame.own;
    } else {
      const float center[3] = {split.x[octant], split.y[octant], split.z[octant]};
      FillChildCubes<kLanes>(center, split.halfSize, split.depth,
                             split.first + kBitsInByte[split.mask & ((1u << octant) - 1u)],
                             split.side, next.own);
      if (next.own.mask == 0)
        continue;
      if (prune.on) {
        EngineNode child;
        TakeChild(split, octant, child);
        if (NothingBelowPasses(prune, frame.receiver, true, 0, child, false, next.own.mask)) {
          CountPrune();
          continue;
        }
      }
      next.receiver = frame.receiver;
      next.receiverIsLeaf = true;
      next.split = &next.own;
    }
    CountPairTests(next.split->mask);
    TestFrame<kLanes>(next, tolerance);
    next.ownFilled = false;
    ++top;
  }
  return 0;
}

} // namespace

// The tree query at the widest level of lanes the processor has (Lanes.h).
// The prune and the order of descent do not depend on the level: every level
// computes the same squared distances bit for bit.
int TreeQuery(const PlacedView& a, const PlacedView& b, float tolerance, PairFrame* frames) {
  return WithLanes([&]<Lanes kLanes>() KORVIZ_INLINE_BODY {
    return TreeQueryWith<kLanes>(a, b, tolerance, frames);
  });
}

namespace {

// What a walk's visit returns for a node: the mask of the children to visit
// next (0 for none), or kEndWalk to end the walk there. Masks are 8 bits; an
// ordered walk takes, in bits 9 to 11, the octant to visit first
// (NearestOctantFirst).
constexpr unsigned int kEndWalk = 0x100;
constexpr unsigned int kFirstOctantShift = 9;

// The mask whose bit j is bit j ^ f of `mask`: octants in the order j ^ f.
inline unsigned int PermuteOctants(unsigned int mask, unsigned int f) {
  if (f & 1u)
    mask = (mask & 0x55u) << 1 | (mask & 0xAAu) >> 1;
  if (f & 2u)
    mask = (mask & 0x33u) << 2 | (mask & 0xCCu) >> 2;
  if (f & 4u)
    mask = (mask & 0x0Fu) << 4 | (mask & 0xF0u) >> 4;
  return mask;
}

// Visits the root and then, depth first, the children of every node whose
// visit returned a nonzero mask: in ascending octant order, or, ordered, in
// the order j ^ f (j = 0 to 7, f the octant the visit named; f = 0 is
// ascending). True when a visit ended the walk.
template <bool kOrdered, class Visit>
bool WalkDepthFirst(const PlacedView& view, NodeFrame* frames, Visit visit) {
  const TreeView& tree = *view.tree;
  std::size_t top = 0;
  auto step = [&](const float* center, float halfSize, std::uint32_t depth,
                  std::uint32_t index) -> bool {
    const unsigned int visited = visit(center, halfSize, depth, index);
    if (visited == kEndWalk)
      return true;
    const unsigned int mask = visited & 0xFFu;
    if (mask == 0)
      return false;
    NodeFrame& frame = frames[top++];
    std::memcpy(frame.center, center, sizeof frame.center);
    frame.halfSize = halfSize;
    frame.depth = depth;
    frame.next = FirstChildOf(view, depth, index, mask);
    if constexpr (kOrdered) {
      frame.mask = mask;
      frame.first = visited >> kFirstOctantShift & 7u;
      frame.remaining = PermuteOctants(mask, frame.first);
    } else {
      frame.remaining = mask;
    }
    return false;
  };
  if (step(tree.center, tree.halfSize, 0, 0))
    return true;
  while (top != 0) {
    NodeFrame& frame = frames[top - 1];
    if (frame.remaining == 0) {
      --top;
      continue;
    }
    float center[3], halfSize;
    std::uint32_t index;
    if constexpr (kOrdered) {
      const unsigned int octant =
          static_cast<unsigned int>(std::countr_zero(frame.remaining)) ^ frame.first;
      frame.remaining &= frame.remaining - 1;
      ChildCube(frame.center, frame.halfSize, octant, center, halfSize);
      index = frame.next + kBitsInByte[frame.mask & ((1u << octant) - 1u)];
    } else {
      index = NextChild(frame, frame.center, frame.halfSize, center, halfSize);
    }
    if (step(center, halfSize, frame.depth + 1, index))
      return true;
  }
  return false;
}

} // namespace

namespace {

// The box query's prune: a passing node with children is not split when the
// only nodes below it without children are leaf cells (a node at depth L - 1,
// or a prepared tree's complete node, SubtreeBoxes.h) and no leaf cell below
// can pass the box test. Splitting it would find no hit (a leaf or a node
// without children that passes), so skipping it changes no answer.
// The argument is one of monotone rounding. A leaf fails the test on axis k
// when boxMin_k >= fl(fl(p_k + r) + t) or fl(fl(p_k - r) - t) >= boxMax_k (p
// its float placed center, r = fl(sqrt3 hLeaf) as BoxQuery computes it).
// Rounded addition is monotone, so with floats hi_k >= p_k >= lo_k for every
// leaf below, boxMin_k >= fl(fl(hi_k + r) + t) makes every leaf fail, and so
// does fl(fl(lo_k - r) - t) >= boxMax_k. The bounds come from the node's box
// of leaf centers as the tree query's prune has it (LeafBox, whose notation
// this is): w = P + M delta within 6u B_k of exact, e on the own axes with
// chain in it, and hi_k, lo_k = w_k +- (sum_i |M_ki| e_i + 40u B_k) in floats.
// Every leaf's float placed center is within 8u B_k of the exact placement of
// its float center, that within chain of the exact leaf center of the box on
// each own axis, and the node's P within 8u B_k of exact; the sum over i errs
// by at most 3u sum_i |M_ki| e_i <= 4u B_k and the last two sums (terms below
// 3 B_k) by 6u B_k: 32u B_k in all, inside the 40u B_k taken. With a NaN
// anywhere a comparison is false and the node kept. Off where the tree
// query's prune is off for the tree alone (SetUpSide), and without SSE2.
#if defined(KORVIZ_ENGINE_SSE2)
struct BoxPrune {
  bool on;
  float radius; // the leaf cells' r
  const TreeView* tree;
  PruneSide side;
};

void SetUpBoxPrune(const PlacedView& view, float radius, BoxPrune& prune) {
  prune.radius = radius;
  prune.tree = view.tree;
  prune.on = SetUpSide(view, prune.side);
}

// True when no node below the passing node (placed center p, half size h,
// nonzero mask) can end the box query with 1.
inline bool NothingBelowMeetsBox(const BoxPrune& prune, const float* p, float halfSize,
                                 std::uint32_t depth, std::uint32_t index, unsigned int mask,
                                 const float* boxMin, const float* boxMax, float tolerance) {
  const PruneSide& side = prune.side;
  const TreeView& tree = *prune.tree;
  if (depth + 1 != tree.nbLevels &&
      !(depth < side.boxDepths && side.boxLevels[depth][index].complete))
    return false;
  EngineNode node;
  node.placed[0] = p[0];
  node.placed[1] = p[1];
  node.placed[2] = p[2];
  node.halfSize = halfSize;
  node.depth = depth;
  node.index = index;
  __m128 w, e;
  if (!LeafBox(node, false, mask, side, w, e))
    return false; // not reached: a complete node has cells below
  const __m128 extent = _mm_add_ps(
      _mm_add_ps(
          _mm_add_ps(_mm_mul_ps(_mm_shuffle_ps(e, e, 0x00), _mm_load_ps(side.absColumns[0])),
                     _mm_mul_ps(_mm_shuffle_ps(e, e, 0x55), _mm_load_ps(side.absColumns[1]))),
          _mm_mul_ps(_mm_shuffle_ps(e, e, 0xAA), _mm_load_ps(side.absColumns[2]))),
      _mm_load_ps(side.slack));
  const __m128 r = _mm_set1_ps(prune.radius);
  const __m128 t = _mm_set1_ps(tolerance);
  const __m128 up = _mm_add_ps(_mm_add_ps(_mm_add_ps(w, extent), r), t);
  const __m128 down = _mm_sub_ps(_mm_sub_ps(_mm_sub_ps(w, extent), r), t);
  const __m128 low = _mm_set_ps(0.0f, boxMin[2], boxMin[1], boxMin[0]);
  const __m128 high = _mm_set_ps(0.0f, boxMax[2], boxMax[1], boxMax[0]);
  const int fails = _mm_movemask_ps(_mm_or_ps(_mm_cmpge_ps(low, up), _mm_cmpge_ps(down, high)));
  return (fails & 7) != 0;
}
#else
struct BoxPrune {
  bool on;
};
inline void SetUpBoxPrune(const PlacedView&, float, BoxPrune& prune) {
  prune.on = false;
}
inline bool NothingBelowMeetsBox(const BoxPrune&, const float*, float, std::uint32_t, std::uint32_t,
                                 unsigned int, const float*, const float*, float) {
  return false;
}
#endif

} // namespace

int BoxQuery(const PlacedView& view, const float* boxMin, const float* boxMax, float tolerance,
             NodeFrame* frames) {
  const TreeView& tree = *view.tree;
  const float sqrt3 = SquareRootOfThree();
  // Set up at the first node split: a query that ends at the root pays none
  // of it.
  BoxPrune prune;
  bool pruneSetUp = false;
  const float middle[3] = {(boxMin[0] + boxMax[0]) * 0.5f, (boxMin[1] + boxMax[1]) * 0.5f,
                           (boxMin[2] + boxMax[2]) * 0.5f};
  const float* m = view.matrix;
  // The search ends with 1 at a passing leaf or a passing node with no
  // children; a passing node with children is split, unless the prune shows
  // that nothing below passes. Each node's test depends on that node alone
  // and the answer is whether some node below passing nodes ends the search,
  // so the order of the children changes how soon a hit is found, never
  // whether: the child on the side of the box's middle is visited first.
  return WalkDepthFirst<true>(
             view, frames,
             [&](const float* center, float halfSize, std::uint32_t depth,
                 std::uint32_t index) -> unsigned int {
               float p[3];
               PlaceCenter(view.matrix, center, p);
               if (!BoxMeets(p, sqrt3 * halfSize, boxMin, boxMax, tolerance))
                 return 0;
               if (depth == tree.nbLevels)
                 return kEndWalk;
               const unsigned int mask = MaskOf(tree, depth, index);
               if (mask == 0)
                 return kEndWalk;
               if (!pruneSetUp) {
                 SetUpBoxPrune(view, sqrt3 * LeafHalfSize(tree), prune);
                 pruneSetUp = true;
               }
               if (prune.on && NothingBelowMeetsBox(prune, p, halfSize, depth, index, mask, boxMin,
                                                    boxMax, tolerance))
                 return 0;
               // The octant toward the box's middle along each own axis.
               const float d[3] = {middle[0] - p[0], middle[1] - p[1], middle[2] - p[2]};
               bool plus[3];
               for (int i = 0; i < 3; ++i)
                 plus[i] = (m ? (d[0] * m[4 * i] + d[1] * m[4 * i + 1]) + d[2] * m[4 * i + 2]
                              : d[i]) > 0.0f;
               const unsigned int first =
                   (plus[2] ? 4u : 0u) | (plus[1] ? 2u : 0u) | ((plus[0] != plus[1]) ? 1u : 0u);
               return mask | first << kFirstOctantShift;
             })
             ? 1
             : 0;
}

namespace {

// The plane query's prune: a passing node with children is not split when no
// leaf cell below can pass the plane test, l > (s * s) / n with
// l = (hLeaf * hLeaf) * 3 + t^2, s = ((a x + b y) + c z) + d of the leaf's
// float placed center and n = (a * a + b * b) + c * c, all in floats as
// PlaneMeets computes them. Splitting it would find no hit, so skipping it
// changes no answer, and the walk's order is untouched. The argument is the
// tree query's prune's (see LeafPrune) with g = (a, b, c) in place of v:
// - a float leaf center X below lies within W +- M e (W = P + M delta from
//   the node's mask, P its float placed center), each placed coordinate
//   within 8u B_k of exact, twice (node and leaf), so
//     |g.X + d| >= |g.W + d| - sum_i |g.M_i| e_i - sum_k |g_k| 16u B_k;
// - the float s is within 5u (sum_k |g_k| B_k + |d|) of g.X + d (three
//   products, three sums, each term bounded as above);
// - r = fl(fl(s^2) / n) >= s^2 / n (1 - 2u).
// With S the lower bound of |s| these give (evaluated in double, whose own
// error is covered by taking 2^-40 of the magnitudes off), the node is
// skipped when S^2 >= l n (1 + 2^-18): then r >= l for every leaf below.
// Off where a bound may leave the ranges that argument assumes (B_k >= 2^60,
// n or l n outside [2^-90, 2^90], a leaf half size below 2^-60, a value not
// finite).
struct PlanePrune {
  bool on;
  double g[3], d;
  double gm[3];    // g.M_i
  double gmAbs[3]; // |g.M_i|
  double slack;    // sum_k |g_k| 20u B_k + 6u (sum_k |g_k| B_k + |d|)
  double chain, leafHalf;
  double limit; // l n (1 + 2^-18)
  // A prepared tree's boxes of the leaf cells below (none when 0 depths).
  unsigned int boxDepths;
  const NodeBox* const* boxLevels;
  const BoxDepth* boxScale;
};

void SetUpPlanePrune(const PlacedView& view, const float* plane, float tolerance,
                     PlanePrune& prune) {
  const TreeView& tree = *view.tree;
  const double u = 0x1p-24;
  const double cmax = CenterBound(tree);
  static const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float* m = view.matrix ? view.matrix : identity;
  prune.on = false;
  for (int k = 0; k < 3; ++k)
    prune.g[k] = plane[k];
  prune.d = plane[3];
  double gb = 0.0;
  for (int k = 0; k < 3; ++k) {
    double rowSum = 0.0;
    for (int i = 0; i < 3; ++i)
      rowSum += std::fabs(static_cast<double>(m[4 * i + k]));
    const double bound = cmax * rowSum + std::fabs(static_cast<double>(m[12 + k]));
    if (!(bound < 0x1p60))
      return;
    gb += std::fabs(prune.g[k]) * bound;
  }
  for (int i = 0; i < 3; ++i) {
    prune.gm[i] = (prune.g[0] * m[4 * i] + prune.g[1] * m[4 * i + 1]) + prune.g[2] * m[4 * i + 2];
    prune.gmAbs[i] = std::fabs(prune.gm[i]);
  }
  prune.slack = (20.0 * u * gb + 6.0 * u * (gb + std::fabs(prune.d))) * (1.0 + 0x1p-20);
  prune.chain = ChainBound(tree, cmax);
  const float leafHalf = LeafHalfSize(tree);
  prune.leafHalf = leafHalf;
  prune.boxDepths = view.boxes ? view.boxes->depths : 0;
  prune.boxLevels = prune.boxDepths ? view.boxes->levels.data() : nullptr;
  prune.boxScale = prune.boxDepths ? view.boxes->scale.data() : nullptr;
  const float a = plane[0], b = plane[1], c = plane[2];
  const float n = (a * a + b * b) + c * c;
  const float l = (leafHalf * leafHalf) * 3.0f + tolerance * tolerance;
  const double ln = static_cast<double>(l) * n;
  prune.limit = ln * (1.0 + 0x1p-18);
  prune.on = leafHalf >= 0x1p-60f && n >= 0x1p-90f && n <= 0x1p90f && ln >= 0x1p-90 &&
             ln <= 0x1p90 && std::isfinite(prune.slack) && std::isfinite(prune.d) &&
             std::isfinite(prune.gm[0] + prune.gm[1] + prune.gm[2]);
}

// True when no leaf below the node (placed center p, half size h, nonzero
// child mask) can pass the plane test.
// On a prepared tree, a node above depth L - 1 takes the stored box of the
// leaf cells below instead (delta and e as the tree query's prune has them,
// evaluated in double, where they are exact unless the node lies more than
// 37 levels above the leaves; their rounding then is inside the 2^-40 taken
// off), and a node with none below passes nothing.
inline bool NoLeafMeetsPlane(const PlanePrune& prune, const float* p, float halfSize,
                             std::uint32_t depth, std::uint32_t index, unsigned int mask) {
  double delta[3], e[3];
  if (depth < prune.boxDepths) {
    const NodeBox& box = prune.boxLevels[depth][index];
    if (!box.any)
      return true;
    const BoxDepth& scale = prune.boxScale[depth];
    for (int i = 0; i < 3; ++i) {
      delta[i] = (static_cast<double>(box.low[i]) + box.high[i] - scale.offset) * scale.unitHalf;
      e[i] =
          (static_cast<double>(box.high[i]) - box.low[i] + 1.0) * scale.unitHalf - prune.leafHalf;
    }
  } else {
    const double half = 0.5 * static_cast<double>(halfSize);
    for (int i = 0; i < 3; ++i) {
      delta[i] = kMaskBoxes.side[mask][i] * half;
      e[i] = kMaskBoxes.halves[mask][i] * half - prune.leafHalf;
    }
  }
  double value = (prune.g[0] * p[0] + prune.g[1] * p[1]) + prune.g[2] * p[2] + prune.d;
  double off = prune.slack;
  for (int i = 0; i < 3; ++i) {
    value += delta[i] * prune.gm[i];
    off += prune.gmAbs[i] * (e[i] + prune.chain);
  }
  const double magnitude = std::fabs(value);
  const double lower = (magnitude - off) - 0x1p-40 * (magnitude + off);
  return lower > 0.0 && lower * lower >= prune.limit;
}

} // namespace

int PlaneQuery(const PlacedView& view, const float* plane, float tolerance, NodeFrame* frames) {
  const TreeView& tree = *view.tree;
  PlanePrune prune;
  SetUpPlanePrune(view, plane, tolerance, prune);
  // The search ends with 1 at a passing leaf. A passing node with children is
  // split, unless the prune shows no leaf below passes; one without ends
  // nothing.
  return WalkDepthFirst<false>(view, frames,
                               [&](const float* center, float halfSize, std::uint32_t depth,
                                   std::uint32_t index) -> unsigned int {
                                 float p[3];
                                 PlaceCenter(view.matrix, center, p);
                                 if (!PlaneMeets(p, halfSize, plane, tolerance))
                                   return 0;
                                 if (depth == tree.nbLevels)
                                   return kEndWalk;
                                 const unsigned int mask = MaskOf(tree, depth, index);
                                 if (mask != 0 && prune.on &&
                                     NoLeafMeetsPlane(prune, p, halfSize, depth, index, mask))
                                   return 0;
                                 return mask;
                               })
             ? 1
             : 0;
}

void ExtentsQuery(const PlacedView& view, float& minX, float& minY, float& minZ, float& edge,
                  NodeFrame* frames) {
  const TreeView& tree = *view.tree;
  const float sqrt3 = SquareRootOfThree();
  // Leaves grow the cube, in depth-first ascending octant order; other nodes
  // are split.
  WalkDepthFirst<false>(view, frames,
                        [&](const float* center, float halfSize, std::uint32_t depth,
                            std::uint32_t index) -> unsigned int {
                          if (depth == tree.nbLevels) {
                            float p[3];
                            PlaceCenter(view.matrix, center, p);
                            GrowExtents(p, sqrt3 * halfSize, minX, minY, minZ, edge);
                            return 0;
                          }
                          return MaskOf(tree, depth, index);
                        });
}

void SetUpPosePrune(const PlacedView& a, const PlacedView& b, float tolerance,
                    PosePruneTerms& terms) {
  terms = PosePruneTerms{};
#if defined(KORVIZ_ENGINE_SSE2)
  LeafPrune prune;
  SetUpPrune(a, b, tolerance, prune);
  if (!prune.on)
    return;
  terms.on = true;
  terms.threshold = prune.threshold;
  for (int side = 0; side < 2; ++side) {
    const PruneSide& from = prune.sides[side];
    std::memcpy(terms.columns[side], from.columns, sizeof from.columns);
    std::memcpy(terms.slack[side], from.slack, sizeof from.slack);
    terms.chain[side] = from.chain;
    terms.leafHalf[side] = from.leafHalf;
  }
#else
  (void)a;
  (void)b;
  (void)tolerance;
#endif
}

const float* MaskBoxSide(unsigned int mask) {
  return kMaskBoxes.side[mask & 0xFFu];
}

const float* MaskBoxHalves(unsigned int mask) {
  return kMaskBoxes.halves[mask & 0xFFu];
}

void MatrixFromPlacement(const float* placement, float* matrix) {
  for (int column = 0; column < 4; ++column) {
    std::memcpy(matrix + 4 * column, placement + 3 * column, 3 * sizeof(float));
    matrix[4 * column + 3] = column == 3 ? 1.0f : 0.0f;
  }
}

} // namespace korviz
