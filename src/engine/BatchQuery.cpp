// The batch tree query (BatchQuery.h). A run of poses walks the tree of
// pairs as TreeQuery does (QueryEngine.cpp), with a lane per pose in every
// frame: the receiver's placed center and the split's placed children per
// lane, and per octant the mask of the lanes whose pair passed. A pair is
// descended for the lanes that passed it and are still undecided; a lane
// whose leaf pair passes is answered 1 and leaves every frame.
//
// Why every lane answers as its own TreeQuery: for one pose, the test of a
// pair is a function of that pair and that pose alone (the same placed
// centers, the same half sizes, the same single-precision sums), and which
// side a pair splits depends on the pair alone (its nodes' depths), as in
// TreeQuery. So each pose's pairs reached through passing pairs form one
// fixed tree, whatever else is walked beside it, and its answer is whether a
// pair of leaf cells is in that tree. A lane takes part in a frame exactly
// when its pair passed there, so the walk reaches, for each lane, the pairs
// of its tree (until its hit), and no other; the order in which octants are
// descended (nearest first for the frame's lowest lane) and the prune that
// skips a pair for lanes where no leaf pair below can pass (TreeQuery's, for
// one lane or widened to cover a group of neighbouring lanes, WidenPrunes)
// change which pairs are tested before a hit, never whether one exists.
//
// The lanes of a frame are computed a group at a time, one pose per vector
// lane (four with SSE2, eight with AVX2, at the level Lanes.h gives), each
// with the scalar sums of PlaceCenter and SpheresMeet in their order (a
// packed single-precision operation rounds each lane as its scalar form
// does, and no level fuses a multiply and an add). When every pose of a run
// has the same axis images (a path that only translates), the product sums
// of a center are the same floats for all of them and are made once; only
// the origin is added per lane.
#include "BatchQuery.h"

#include "BitCount.h"
#include "CubeArithmetic.h"
#include "Lanes.h"
#include "LeafPruneBound.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KORVIZ_BATCH_SSE2 1
#endif
#if defined(KORVIZ_WIDE_LANES)
#include <immintrin.h>
#endif

namespace korviz {
namespace {

using LaneMask = std::uint64_t;

// Lanes that share one widened prune (WidenPrunes).
constexpr std::size_t kPruneLanes = 8;

// Four lanes of single-precision values (the baseline kernels).
#if defined(KORVIZ_BATCH_SSE2)
struct Four {
  __m128 v;
};
inline Four Load(const float* p) {
  return {_mm_load_ps(p)};
}
inline void Store(float* p, Four a) {
  _mm_store_ps(p, a.v);
}
inline Four Broadcast(float x) {
  return {_mm_set1_ps(x)};
}
inline Four operator+(Four a, Four b) {
  return {_mm_add_ps(a.v, b.v)};
}
inline Four operator-(Four a, Four b) {
  return {_mm_sub_ps(a.v, b.v)};
}
inline Four operator*(Four a, Four b) {
  return {_mm_mul_ps(a.v, b.v)};
}
// Bit i set when a > b in lane i.
inline unsigned int Greater(Four a, Four b) {
  return static_cast<unsigned int>(_mm_movemask_ps(_mm_cmpgt_ps(a.v, b.v)));
}

#endif

// The lanes one kernel call computes: four at the baseline (SSE2, or plain
// floats at the scalar level), eight with AVX2. A run's placements are
// spread over whole groups of eight, so every width reads lanes that hold
// a pose.
template <Lanes kLanes> constexpr std::size_t kGroupLanes = kLanes == Lanes::kAvx2 ? 8 : 4;

// Calls visit(at) for the first lane of each group of kGroupLanes lanes
// that holds a lane of `lanes`, in ascending order.
template <Lanes kLanes, class Visit> inline void ForEachGroup(LaneMask lanes, Visit visit) {
  constexpr std::size_t kWidth = kGroupLanes<kLanes>;
  constexpr LaneMask kGroup = (LaneMask{1} << kWidth) - 1;
  while (lanes != 0) {
    const std::size_t at = static_cast<std::size_t>(std::countr_zero(lanes)) / kWidth * kWidth;
    visit(at);
    lanes &= ~(kGroup << at);
  }
}

// The kernels of a group of lanes, at each level: per lane the scalar sum,
// in its order. out[i] = inner + origin[i].
#if defined(KORVIZ_WIDE_LANES)
KORVIZ_TARGET_AVX2 void AddToGroupAvx2(float inner, const float* origin, float* out) {
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_set1_ps(inner), _mm256_loadu_ps(origin)));
}
#endif
template <Lanes kLanes> inline void AddToGroup(float inner, const float* origin, float* out) {
#if defined(KORVIZ_WIDE_LANES)
  if constexpr (kLanes == Lanes::kAvx2) {
    AddToGroupAvx2(inner, origin, out);
    return;
  }
#endif
#if defined(KORVIZ_BATCH_SSE2)
  if constexpr (kLanes == Lanes::kSse2) {
    Store(out, Broadcast(inner) + Load(origin));
    return;
  }
#endif
  for (std::size_t i = 0; i < kGroupLanes<kLanes>; ++i)
    out[i] = inner + origin[i];
}

// out[i] = ((c[0] m[0][i] + c[1] m[1][i]) + c[2] m[2][i]) + t[i],
// PlaceCenter's sum, m[j] the lanes' entry of column j.
#if defined(KORVIZ_WIDE_LANES)
KORVIZ_TARGET_AVX2 void PlaceGroupAvx2(const float* c, const float* m0, const float* m1,
                                       const float* m2, const float* t, float* out) {
  const __m256 sum =
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(c[0]), _mm256_loadu_ps(m0)),
                                  _mm256_mul_ps(_mm256_set1_ps(c[1]), _mm256_loadu_ps(m1))),
                    _mm256_mul_ps(_mm256_set1_ps(c[2]), _mm256_loadu_ps(m2)));
  _mm256_storeu_ps(out, _mm256_add_ps(sum, _mm256_loadu_ps(t)));
}
#endif
template <Lanes kLanes>
inline void PlaceGroup(const float* c, const float* m0, const float* m1, const float* m2,
                       const float* t, float* out) {
#if defined(KORVIZ_WIDE_LANES)
  if constexpr (kLanes == Lanes::kAvx2) {
    PlaceGroupAvx2(c, m0, m1, m2, t, out);
    return;
  }
#endif
#if defined(KORVIZ_BATCH_SSE2)
  if constexpr (kLanes == Lanes::kSse2) {
    const Four sum =
        (Broadcast(c[0]) * Load(m0) + Broadcast(c[1]) * Load(m1)) + Broadcast(c[2]) * Load(m2);
    Store(out, sum + Load(t));
    return;
  }
#endif
  for (std::size_t i = 0; i < kGroupLanes<kLanes>; ++i)
    out[i] = ((c[0] * m0[i] + c[1] * m1[i]) + c[2] * m2[i]) + t[i];
}

// SpheresMeet's sum for the group: s[i] = (dx dx + dy dy) + dz dz, d = r - c
// (both [axis][lane], kBatchLanes apart). Bit i of the answer set when
// l > s[i], of `outer` when s[i] > quarter; s is stored when not null.
#if defined(KORVIZ_WIDE_LANES)
KORVIZ_TARGET_AVX2 unsigned int TestGroupAvx2(const float* r, const float* c, float l,
                                              float quarter, unsigned int& outer, float* s) {
  const __m256 dx = _mm256_sub_ps(_mm256_loadu_ps(r), _mm256_loadu_ps(c));
  const __m256 dy =
      _mm256_sub_ps(_mm256_loadu_ps(r + kBatchLanes), _mm256_loadu_ps(c + kBatchLanes));
  const __m256 dz =
      _mm256_sub_ps(_mm256_loadu_ps(r + 2 * kBatchLanes), _mm256_loadu_ps(c + 2 * kBatchLanes));
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)),
                                   _mm256_mul_ps(dz, dz));
  if (s)
    _mm256_storeu_ps(s, sum);
  outer = static_cast<unsigned int>(
      _mm256_movemask_ps(_mm256_cmp_ps(sum, _mm256_set1_ps(quarter), _CMP_GT_OS)));
  return static_cast<unsigned int>(
      _mm256_movemask_ps(_mm256_cmp_ps(_mm256_set1_ps(l), sum, _CMP_GT_OS)));
}
#endif
template <Lanes kLanes>
inline unsigned int TestGroup(const float* r, const float* c, float l, float quarter,
                              unsigned int& outer, float* s) {
#if defined(KORVIZ_WIDE_LANES)
  if constexpr (kLanes == Lanes::kAvx2)
    return TestGroupAvx2(r, c, l, quarter, outer, s);
#endif
#if defined(KORVIZ_BATCH_SSE2)
  if constexpr (kLanes == Lanes::kSse2) {
    const Four dx = Load(r) - Load(c);
    const Four dy = Load(r + kBatchLanes) - Load(c + kBatchLanes);
    const Four dz = Load(r + 2 * kBatchLanes) - Load(c + 2 * kBatchLanes);
    const Four sum = (dx * dx + dy * dy) + dz * dz;
    if (s)
      Store(s, sum);
    outer = Greater(sum, Broadcast(quarter));
    return Greater(Broadcast(l), sum);
  }
#endif
  unsigned int pass = 0;
  outer = 0;
  for (std::size_t i = 0; i < kGroupLanes<kLanes>; ++i) {
    const float dx = r[i] - c[i];
    const float dy = r[kBatchLanes + i] - c[kBatchLanes + i];
    const float dz = r[2 * kBatchLanes + i] - c[2 * kBatchLanes + i];
    const float sum = (dx * dx + dy * dy) + dz * dz;
    if (s)
      s[i] = sum;
    pass |= static_cast<unsigned int>(l > sum) << i;
    outer |= static_cast<unsigned int>(sum > quarter) << i;
  }
  return pass;
}

// One side's placements over the lanes of a run, by placement entry: p[e]
// holds entry e (axis images, then origin, as 12 floats) of every lane.
struct alignas(16) LanePlacements {
  float p[12][kBatchLanes];
  bool placed;   // false: no placement, centers are used as they are
  bool sameTurn; // entries 0 to 8 are the same bits in every lane
  float turn[9]; // those entries, when they are
};

// A node of one tree, in the tree's own frame.
struct LaneNode {
  float center[3];
  float halfSize;
  std::uint32_t depth;
  std::uint32_t index;
  int side; // 0: the first tree, 1: the second
};

// The octant cubes of one node: own-frame centers shared by all lanes, the
// placed centers per lane, placed[octant][axis][lane], filled for the set
// octants and the groups of lanes that need them.
struct alignas(16) LaneChildren {
  float placed[8][3][kBatchLanes];
  float x[8], y[8], z[8];
  float halfSize;
  std::uint32_t depth;
  std::uint32_t mask;
  std::uint32_t first;
  bool leaves;
  int side;
};

// A pending split of the batch walk, as PairFrame is of TreeQuery's:
// `lanes` passed the pair (receiver, split's node); pass[o] those of them
// whose pair (receiver, child o) passed; `order` and `left` the octants still
// to descend. receiverPlaced points at the receiver's placed centers
// ([axis][lane]) in a frame below or in the root's.
struct LaneFrame {
  LaneNode receiver;
  const float* receiverPlaced;
  const LaneChildren* split;
  LaneMask lanes;
  LaneMask pass[8];
  LaneMask outer[8]; // of pass[o], the lanes whose pair passed in the outer part of its range
  std::uint32_t order;
  std::uint32_t left;
  bool receiverIsLeaf;
  bool ownFilled;
  LaneChildren own;
};

// One lane's prune terms for one tree (PosePruneTerms), laid out as the
// prune's four-float vectors take them.
struct alignas(16) PruneSide : PruneTerms {
  float slack[4];
};

// Each lane's prune: `on` the lanes where it is used. Per lane, its prune
// widened to cover every lane of its group of kPruneLanes (WidenPrunes says
// how): `widened` replaces the lane's slack, `widenedOn` the lanes where that
// may be used.
struct LanePrunes {
  PruneSide sides[kBatchLanes][2];
  float threshold[kBatchLanes];
  LaneMask on;
  alignas(16) float widened[kBatchLanes][2][4];
  LaneMask widenedOn;
};

struct Walk {
  const BatchSide* sides[2];
  const LanePlacements* placements[2];
  const LanePrunes* prunes;
  float tolerance;
  LaneMask undecided;
};

alignas(16) constexpr float kSign[3][8] = {{-1, +1, +1, -1, -1, +1, +1, -1},
                                           {-1, -1, +1, +1, -1, -1, +1, +1},
                                           {-1, -1, -1, -1, +1, +1, +1, +1}};

// The first child's index of a node whose children have masks to read;
// otherwise nothing reads it.
std::uint32_t FirstChildOf(const BatchSide& side, std::uint32_t depth, std::uint32_t index,
                           unsigned int mask) {
  if (mask == 0 || depth + 1 >= side.tree->nbStored)
    return 0;
  return side.ranks.FirstChild(depth, index);
}

// One placed coordinate of a center for the group of lanes from `at`:
// ((c0 p[k] + c1 p[3 + k]) + c2 p[6 + k]) + p[9 + k], PlaceCenter's sum.
template <Lanes kLanes>
inline void PlaceAxis(const LanePlacements& lp, const float* c, int k, std::size_t at, float* out) {
  if (!lp.placed) {
    for (std::size_t i = 0; i < kGroupLanes<kLanes>; ++i)
      out[i] = c[k];
    return;
  }
  if (lp.sameTurn) {
    const float inner = (c[0] * lp.turn[k] + c[1] * lp.turn[3 + k]) + c[2] * lp.turn[6 + k];
    AddToGroup<kLanes>(inner, &lp.p[9 + k][at], out);
    return;
  }
  PlaceGroup<kLanes>(c, &lp.p[k][at], &lp.p[3 + k][at], &lp.p[6 + k][at], &lp.p[9 + k][at], out);
}

// The children of `node` with their placed centers for the groups of
// `lanes`.
template <Lanes kLanes>
void FillChildren(const Walk& walk, const LaneNode& node, LaneMask lanes, LaneChildren& out) {
  const BatchSide& side = *walk.sides[node.side];
  const LanePlacements& lp = *walk.placements[node.side];
  out.mask = MaskOf(*side.tree, node.depth, node.index);
  out.first = FirstChildOf(side, node.depth, node.index, out.mask);
  out.depth = node.depth + 1;
  out.leaves = out.depth == side.tree->nbLevels;
  out.side = node.side;
  const float h = node.halfSize * 0.5f;
  out.halfSize = h;
  for (int o = 0; o < 8; ++o) {
    out.x[o] = node.center[0] + kSign[0][o] * h;
    out.y[o] = node.center[1] + kSign[1][o] * h;
    out.z[o] = node.center[2] + kSign[2][o] * h;
  }
  for (std::uint32_t rest = out.mask; rest != 0; rest &= rest - 1) {
    const int o = std::countr_zero(rest);
    const float c[3] = {out.x[o], out.y[o], out.z[o]};
    if (lp.placed && lp.sameTurn) {
      // The product sums are the same for every lane: made once.
      for (int k = 0; k < 3; ++k) {
        const float inner = (c[0] * lp.turn[k] + c[1] * lp.turn[3 + k]) + c[2] * lp.turn[6 + k];
        ForEachGroup<kLanes>(lanes, [&](std::size_t at) {
          AddToGroup<kLanes>(inner, &lp.p[9 + k][at], &out.placed[o][k][at]);
        });
      }
      continue;
    }
    ForEachGroup<kLanes>(lanes, [&](std::size_t at) {
      for (int k = 0; k < 3; ++k)
        PlaceAxis<kLanes>(lp, c, k, at, &out.placed[o][k][at]);
    });
  }
}

// The sphere test of the receiver against each set child, for `lanes`, as
// TestChildCubes makes it: pass[o] the lanes whose pair passed. `nearest`
// receives, for lane `probe`, the squared distance of each passing child.
template <Lanes kLanes>
KORVIZ_ALWAYS_INLINE void TestChildren(const Walk& walk, LaneFrame& frame, LaneMask lanes,
                                       std::size_t probe, float* nearest) {
  constexpr std::size_t kWidth = kGroupLanes<kLanes>;
  const LaneChildren& ch = *frame.split;
  const float h = ch.halfSize + frame.receiver.halfSize;
  const float l = (walk.tolerance * walk.tolerance + h * h) * 3.0f;
  const float* r = frame.receiverPlaced;
  // Only a pair whose centers are farther apart than half the test's
  // reach can have every leaf pair below fail: the prune is tried on those.
  const float quarter = l * 0.25f;
  for (int o = 0; o < 8; ++o)
    frame.pass[o] = frame.outer[o] = 0;
  for (std::uint32_t rest = ch.mask; rest != 0; rest &= rest - 1) {
    const int o = std::countr_zero(rest);
    LaneMask pass = 0, outer = 0;
    ForEachGroup<kLanes>(lanes, [&](std::size_t at) {
      alignas(32) float values[kWidth];
      const bool probed = probe / kWidth * kWidth == at;
      unsigned int outerBits = 0;
      pass |= static_cast<LaneMask>(TestGroup<kLanes>(r + at, &ch.placed[o][0][at], l, quarter,
                                                      outerBits, probed ? values : nullptr))
              << at;
      outer |= static_cast<LaneMask>(outerBits) << at;
      if (probed)
        nearest[o] = values[probe - at];
    });
    frame.pass[o] = pass & lanes;
    frame.outer[o] = outer & frame.pass[o];
  }
#if defined(KORVIZ_COUNT_PAIR_TESTS)
  // One per pair visited, however many lanes it was tested for.
  test_hooks::pairTests += static_cast<unsigned int>(std::popcount(ch.mask));
#endif
}

// The octants of `octants`, one per 4 bits, the first in the low bits: the
// one at the least `distance` first, then the others in octant order.
std::uint32_t OrderOctants(std::uint32_t octants, const float* distance, std::uint32_t& count) {
  count = kBitsInByte[octants];
  if (octants == 0)
    return 0;
  unsigned int nearest = static_cast<unsigned int>(std::countr_zero(octants));
  for (std::uint32_t rest = octants & (octants - 1); rest != 0; rest &= rest - 1) {
    const unsigned int o = static_cast<unsigned int>(std::countr_zero(rest));
    if (distance[o] < distance[nearest])
      nearest = o;
  }
  std::uint32_t order = nearest;
  unsigned int shift = 4;
  for (std::uint32_t rest = octants & ~(1u << nearest); rest != 0; rest &= rest - 1, shift += 4)
    order |= static_cast<std::uint32_t>(std::countr_zero(rest)) << shift;
  return order;
}

// Tests a pushed frame for `lanes` and orders the octants some lane passed.
template <Lanes kLanes>
KORVIZ_ALWAYS_INLINE void TestFrame(const Walk& walk, LaneFrame& frame, LaneMask lanes) {
  frame.lanes = lanes;
  float distance[8] = {};
  TestChildren<kLanes>(walk, frame, lanes, static_cast<std::size_t>(std::countr_zero(lanes)),
                       distance);
  std::uint32_t octants = 0;
  for (int o = 0; o < 8; ++o)
    if (frame.pass[o])
      octants |= 1u << o;
  frame.order = OrderOctants(octants, distance, frame.left);
  frame.ownFilled = false;
}

void TakeChild(const LaneChildren& children, unsigned int octant, LaneNode& child) {
  child.center[0] = children.x[octant];
  child.center[1] = children.y[octant];
  child.center[2] = children.z[octant];
  child.halfSize = children.halfSize;
  child.depth = children.depth;
  child.index = children.first + kBitsInByte[children.mask & ((1u << octant) - 1u)];
  child.side = children.side;
}

bool IsLeaf(const Walk& walk, const LaneNode& node) {
  return node.depth == walk.sides[node.side]->tree->nbLevels;
}

#if defined(KORVIZ_BATCH_SSE2)
// LeafBox (LeafPruneBound.h, the single query's prune) for a node and its
// child mask (ignored for a leaf), in one lane: its placed center, half size,
// depth and index in its level.
inline bool LeafBox(const float* placed, float halfSize, std::uint32_t depth, std::uint32_t index,
                    bool leaf, unsigned int mask, const PruneSide& side, const SubtreeBoxes* boxes,
                    __m128& w, __m128& e) {
  // A non-leaf node's mask is nonzero, so its index is within its level.
  const bool stored = !leaf && boxes && depth < boxes->depths;
  const bool masked = !leaf && !stored;
  return korviz::LeafBox(placed, halfSize, leaf, stored ? &boxes->levels[depth][index] : nullptr,
                         stored ? &boxes->scale[depth] : nullptr,
                         masked ? MaskBoxSide(mask) : nullptr,
                         masked ? MaskBoxHalves(mask) : nullptr, side, w, e);
}

// NothingBelowPasses (QueryEngine.cpp) for the nodes r and c of one lane:
// their placed centers, half sizes, leafness and masks, their trees' terms,
// the slack added per axis for each, and the leaf pair threshold.
struct PruneNode {
  float placed[3];
  float halfSize;
  std::uint32_t depth;
  std::uint32_t index;
  bool leaf;
  unsigned int mask;
  const PruneSide* side;
  const float* slack;
  const SubtreeBoxes* boxes;
};

inline bool NothingBelowPasses(const PruneNode& r, const PruneNode& c, float threshold) {
  __m128 wr, er, wc, ec;
  // A node with no leaf cell below has no leaf pair below.
  if (!LeafBox(r.placed, r.halfSize, r.depth, r.index, r.leaf, r.mask, *r.side, r.boxes, wr, er) ||
      !LeafBox(c.placed, c.halfSize, c.depth, c.index, c.leaf, c.mask, *c.side, c.boxes, wc, ec))
    return true;
  return LeafBoxesApart(wr, er, *r.side, r.slack, wc, ec, *c.side, c.slack, threshold);
}

// The lanes of `lanes` for which the prune shows that no pair of leaf cells
// below (r, c) passes: r's placed centers at rPlaced ([axis][lane]), c the
// child of octant `octant` of `children`; a node that is not a leaf has a
// nonzero mask. A lane alone in its group decides with its own prune, as
// TreeQuery would for its pose; several lanes of a group decide together,
// with the group's widened prune, once.
LaneMask Pruned(const Walk& walk, LaneMask lanes, const LaneNode& r, const float* rPlaced,
                bool rLeaf, unsigned int rMask, const LaneChildren& children, unsigned int octant,
                bool cLeaf, unsigned int cMask) {
  constexpr LaneMask kPruneGroup = (LaneMask{1} << kPruneLanes) - 1;
  const std::uint32_t childIndex =
      children.first + kBitsInByte[children.mask & ((1u << octant) - 1u)];
  const LanePrunes& prunes = *walk.prunes;
  LaneMask pruned = 0;
  for (LaneMask rest = lanes; rest != 0;) {
    const std::size_t g = static_cast<std::size_t>(std::countr_zero(rest)) / kPruneLanes;
    const LaneMask group = rest & (kPruneGroup << (kPruneLanes * g));
    rest &= ~group;
    const bool alone = (group & (group - 1)) == 0;
    // A lane that is in the walk here, the nearest the group's middle: its
    // placed centers are there, and its widened prune the tightest.
    const LaneMask upper = group & (~LaneMask{0} << (kPruneLanes * g + kPruneLanes / 2));
    const std::size_t i = static_cast<std::size_t>(
        alone || upper == 0 ? 63 - std::countl_zero(group) : std::countr_zero(upper));
    if (((alone ? prunes.on : prunes.widenedOn) >> i & 1u) == 0)
      continue;
    const PruneSide* sides = prunes.sides[i];
    const PruneNode rn{{rPlaced[i], rPlaced[kBatchLanes + i], rPlaced[2 * kBatchLanes + i]},
                       r.halfSize,
                       r.depth,
                       r.index,
                       rLeaf,
                       rMask,
                       &sides[r.side],
                       alone ? sides[r.side].slack : prunes.widened[i][r.side],
                       walk.sides[r.side]->boxes};
    const PruneNode cn{{children.placed[octant][0][i], children.placed[octant][1][i],
                        children.placed[octant][2][i]},
                       children.halfSize,
                       children.depth,
                       childIndex,
                       cLeaf,
                       cMask,
                       &sides[children.side],
                       alone ? sides[children.side].slack : prunes.widened[i][children.side],
                       walk.sides[children.side]->boxes};
    if (NothingBelowPasses(rn, cn, prunes.threshold[i]))
      pruned |= group;
  }
  return pruned;
}
#else
// Without SSE2 the prune is left off, as it is for TreeQuery.
LaneMask Pruned(const Walk&, LaneMask, const LaneNode&, const float*, bool, unsigned int,
                const LaneChildren&, unsigned int, bool, unsigned int) {
  return 0;
}
#endif

// True when a prepared tree's box of the leaf cells below `node` (not a
// leaf, its mask nonzero) shows none: no leaf pair below for any pose.
bool NoLeafBelow(const Walk& walk, const LaneNode& node) {
  const SubtreeBoxes* boxes = walk.sides[node.side]->boxes;
  return boxes && node.depth < boxes->depths && !boxes->levels[node.depth][node.index].any;
}

// The walk of one run of `count` poses (2 to kBatchLanes), the placements
// already spread into lanes; answers[i] for lane i.
template <Lanes kLanes>
void WalkRun(Walk& walk, std::size_t count, LaneFrame* frames, float (*rootPlaced)[3][kBatchLanes],
             unsigned char* answers) {
  LaneNode roots[2];
  for (int s = 0; s < 2; ++s) {
    const TreeView& tree = *walk.sides[s]->tree;
    roots[s] = LaneNode{{tree.center[0], tree.center[1], tree.center[2]}, tree.halfSize, 0, 0, s};
    for (std::size_t at = 0; at < count; at += kGroupLanes<kLanes>)
      for (int k = 0; k < 3; ++k)
        PlaceAxis<kLanes>(*walk.placements[s], roots[s].center, k, at, &rootPlaced[s][k][at]);
  }
  // The root pair, as SpheresMeet tests it (the first root first).
  const float hr = roots[1].halfSize + roots[0].halfSize;
  const float lr = (walk.tolerance * walk.tolerance + hr * hr) * 3.0f;
  LaneMask lanes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    answers[i] = 0;
    const float dx = rootPlaced[0][0][i] - rootPlaced[1][0][i];
    const float dy = rootPlaced[0][1][i] - rootPlaced[1][1][i];
    const float dz = rootPlaced[0][2][i] - rootPlaced[1][2][i];
    const float s = (dx * dx + dy * dy) + dz * dz;
    if (lr > s)
      lanes |= LaneMask{1} << i;
  }
#if defined(KORVIZ_COUNT_PAIR_TESTS)
  ++test_hooks::pairTests;
#endif
  if (lanes == 0)
    return;
  const bool leafA = IsLeaf(walk, roots[0]);
  if (leafA && IsLeaf(walk, roots[1])) {
    for (std::size_t i = 0; i < count; ++i)
      answers[i] = static_cast<unsigned char>((lanes >> i) & 1u);
    return;
  }
  // As in TreeQuery: frames[0] only holds the first root's children.
  LaneFrame& first = frames[1];
  if (!leafA) {
    FillChildren<kLanes>(walk, roots[0], lanes, frames[0].own);
    first.receiver = roots[1];
    first.receiverPlaced = &rootPlaced[1][0][0];
    first.split = &frames[0].own;
  } else {
    FillChildren<kLanes>(walk, roots[1], lanes, first.own);
    first.receiver = roots[0];
    first.receiverPlaced = &rootPlaced[0][0][0];
    first.split = &first.own;
  }
  if (first.split->mask == 0)
    return;
  first.receiverIsLeaf = IsLeaf(walk, first.receiver);
  walk.undecided = lanes;
  TestFrame<kLanes>(walk, first, lanes);
  std::size_t top = 2;
  while (top != 1) {
    LaneFrame& frame = frames[top - 1];
    if (frame.left == 0) {
      --top;
      continue;
    }
    const unsigned int octant = frame.order & 0xFu;
    frame.order >>= 4;
    --frame.left;
    // The lanes whose pair (receiver, child) passed and that still need an
    // answer.
    LaneMask need = frame.pass[octant] & walk.undecided;
    if (need == 0)
      continue;
    const LaneChildren& split = *frame.split;
    if (frame.receiverIsLeaf && split.leaves) {
      for (LaneMask rest = need; rest != 0; rest &= rest - 1)
        answers[std::countr_zero(rest)] = 1;
      walk.undecided &= ~need;
      if (walk.undecided == 0)
        return;
      continue;
    }
    LaneFrame& next = frames[top];
    if (!frame.receiverIsLeaf) {
      // The receiver is split next, its children placed once in this frame
      // for every lane it may still serve.
      if (!frame.ownFilled) {
        FillChildren<kLanes>(walk, frame.receiver, frame.lanes & walk.undecided, frame.own);
        frame.ownFilled = true;
      }
      if (frame.own.mask == 0)
        continue;
      TakeChild(split, octant, next.receiver);
      // A child that is no leaf and has no children has no leaf pair below.
      const unsigned int childMask = split.leaves
                                         ? 0u
                                         : MaskOf(*walk.sides[next.receiver.side]->tree,
                                                  next.receiver.depth, next.receiver.index);
      if (!split.leaves && (childMask == 0 || NoLeafBelow(walk, next.receiver)))
        continue;
      need &= ~Pruned(walk, need & frame.outer[octant], frame.receiver, frame.receiverPlaced, false,
                      frame.own.mask, split, octant, split.leaves, childMask);
      if (need == 0)
        continue;
      next.receiverPlaced = &split.placed[octant][0][0];
      next.receiverIsLeaf = split.leaves;
      next.split = &frame.own;
    } else {
      LaneNode child;
      TakeChild(split, octant, child);
      FillChildren<kLanes>(walk, child, need, next.own);
      if (next.own.mask == 0 || NoLeafBelow(walk, child))
        continue;
      need &= ~Pruned(walk, need & frame.outer[octant], frame.receiver, frame.receiverPlaced, true,
                      0, split, octant, false, next.own.mask);
      if (need == 0)
        continue;
      next.receiver = frame.receiver;
      next.receiverPlaced = frame.receiverPlaced;
      next.receiverIsLeaf = true;
      next.split = &next.own;
    }
    TestFrame<kLanes>(walk, next, need);
    ++top;
  }
}

// The largest own coordinate of a point of `tree`'s root cube.
double Reach(const TreeView& tree) {
  double far = 0.0;
  for (int k = 0; k < 3; ++k)
    far = std::fmax(far, std::fabs(static_cast<double>(tree.center[k])));
  return far + std::fabs(static_cast<double>(tree.halfSize));
}

// How far pose j moves any point of a root cube of that reach from where
// pose i puts it, bounded above (summed over the coordinates); infinite or
// NaN for placements that are not finite. Only which poses are walked
// together depends on it, never an answer.
double Moved(double reach, const float* placements, std::size_t i, std::size_t j) {
  if (!placements)
    return 0.0;
  const float* p = placements + 12 * i;
  const float* q = placements + 12 * j;
  double turn = 0.0;
  for (int e = 0; e < 9; ++e)
    turn += std::fabs(static_cast<double>(q[e]) - static_cast<double>(p[e]));
  double shift = 0.0;
  for (int k = 9; k < 12; ++k)
    shift += std::fabs(static_cast<double>(q[k]) - static_cast<double>(p[k]));
  // Sums, so that a value that is not finite carries through.
  return shift + turn * reach;
}

// The edge of a tree's leaf cells.
double LeafEdge(const TreeView& tree) {
  return std::ldexp(std::fabs(static_cast<double>(tree.halfSize)),
                    1 - static_cast<int>(tree.nbLevels < 1100 ? tree.nbLevels : 1100));
}

// Neighbouring poses of a run move the trees by at most this many leaf
// edges (of the coarser tree) from one to the next.
constexpr double kNeighbourEdges = 2.0;

void Spread(const float* placements, std::size_t start, std::size_t count, LanePlacements& lp) {
  lp.placed = placements != nullptr;
  lp.sameTurn = false;
  if (!placements)
    return;
  // Whole groups of the widest kernels' eight lanes.
  const std::size_t padded = (count + 7) & ~std::size_t{7};
  for (std::size_t i = 0; i < padded; ++i) {
    // The groups' spare lanes repeat the run's last pose.
    const float* p = placements + 12 * (start + (i < count ? i : count - 1));
    for (int e = 0; e < 12; ++e)
      lp.p[e][i] = p[e];
  }
  lp.sameTurn = true;
  const float* p0 = placements + 12 * start;
  for (std::size_t i = 1; i < count && lp.sameTurn; ++i)
    lp.sameTurn = std::memcmp(p0, placements + 12 * (start + i), 9 * sizeof(float)) == 0;
  std::memcpy(lp.turn, p0, sizeof lp.turn);
}

// A bound of every own-frame coordinate of the tree's float centers (the
// prune's own, QueryEngine.cpp).
double CoordinateBound(const TreeView& tree) {
  double cmax = 0.0;
  for (int k = 0; k < 3; ++k)
    cmax = std::fmax(cmax, std::fabs(static_cast<double>(tree.center[k])));
  return (cmax + std::fabs(static_cast<double>(tree.halfSize))) * (1.0 + 0x1p-16);
}

// The prune of one pose j covers every pose i near it: the bound
// v.(X - Y) >= N of NothingBelowPasses (QueryEngine.cpp) holds for pose j's
// float placed leaf centers X, Y; pose i's are X' = X + dX, Y' = Y + dY
// with, on axis k, |dX_k| <= D_k = |T'_k - T_k| + Cmax sum_i |M'_ik - M_ik|
// + 8u (B'_k + B_k) (the exact placements differ by (M' - M) x + T' - T;
// each float placement is within 8u B_k of its exact one). So
// v.(X' - Y') >= N - sum_k |v_k| (D_k^R + D_k^C): N with D added to each
// tree's slack S_k. The rest of the argument (floats err by less than
// 2^-19 of the magnitudes, s >= (1 - 5u) |X' - Y'|^2, one threshold L for
// every pose) is unchanged, so when the widened bound skips a pair, no leaf
// pair below passes for any pose of the group. Each lane j takes D as the
// largest over the lanes of its group (spare lanes repeat the last pose), in
// double, rounded up to float; a lane whose prune is off, or whose D is not
// finite, has no widened prune.
void WidenPrunes(const BatchSide& a, const BatchSide& b, std::size_t start, std::size_t count,
                 LanePrunes& prunes) {
  const double u = 0x1p-24;
  const BatchSide* sides[2] = {&a, &b};
  prunes.widenedOn = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t g = j / kPruneLanes;
    bool on = ((prunes.on >> j) & 1u) != 0;
    for (int t = 0; t < 2 && on; ++t) {
      const float* placements = sides[t]->placements;
      const double cmax = CoordinateBound(*sides[t]->tree);
      double widest[3] = {0.0, 0.0, 0.0};
      if (placements) {
        const float* q = placements + 12 * (start + j);
        for (std::size_t lane = kPruneLanes * g; lane < kPruneLanes * (g + 1); ++lane) {
          const float* p = placements + 12 * (start + (lane < count ? lane : count - 1));
          for (int k = 0; k < 3; ++k) {
            double turn = 0.0, boundP = std::fabs(static_cast<double>(p[9 + k])),
                   boundQ = std::fabs(static_cast<double>(q[9 + k]));
            for (int column = 0; column < 3; ++column) {
              const double mp = p[3 * column + k], mq = q[3 * column + k];
              turn += std::fabs(mp - mq);
              boundP += cmax * std::fabs(mp);
              boundQ += cmax * std::fabs(mq);
            }
            const double d =
                std::fabs(static_cast<double>(p[9 + k]) - static_cast<double>(q[9 + k])) +
                cmax * turn + 8.0 * u * (boundP + boundQ);
            widest[k] = d > widest[k] ? d : widest[k];
            if (!std::isfinite(d))
              on = false;
          }
        }
      }
      for (int k = 0; k < 3; ++k) {
        const double widened =
            (static_cast<double>(prunes.sides[j][t].slack[k]) + widest[k]) * (1.0 + 0x1p-20);
        prunes.widened[j][t][k] = static_cast<float>(widened);
        if (!(widened < 0x1p60))
          on = false;
      }
      prunes.widened[j][t][3] = 0.0f;
    }
    if (on)
      prunes.widenedOn |= LaneMask{1} << j;
  }
}

// Each lane's prune terms, the groups' spare lanes repeating the last.
void SpreadPrunes(const BatchSide& a, const BatchSide& b, std::size_t start, std::size_t count,
                  float tolerance, LanePrunes& prunes) {
  prunes.on = 0;
  const std::size_t padded = (count + 3) & ~std::size_t{3};
  for (std::size_t i = 0; i < padded; ++i) {
    const std::size_t pose = start + (i < count ? i : count - 1);
    float matrices[2][16];
    PlacedView views[2];
    const BatchSide* sides[2] = {&a, &b};
    for (int s = 0; s < 2; ++s) {
      const float* p = sides[s]->placements;
      if (p)
        MatrixFromPlacement(p + 12 * pose, matrices[s]);
      views[s] =
          PlacedView{sides[s]->tree, sides[s]->ranks, p ? matrices[s] : nullptr, sides[s]->boxes};
    }
    PosePruneTerms terms;
    SetUpPosePrune(views[0], views[1], tolerance, terms);
    if (terms.on && i < count)
      prunes.on |= LaneMask{1} << i;
    for (int t = 0; t < 2; ++t) {
      PruneSide& side = prunes.sides[i][t];
      for (int column = 0; column < 3; ++column)
        for (int k = 0; k < 4; ++k) {
          side.columns[column][k] = terms.columns[t][column][k];
          side.rows[k < 3 ? k : 0][column] = terms.columns[t][column][k < 3 ? k : 0];
        }
      for (int k = 0; k < 3; ++k)
        side.rows[k][3] = 0.0f;
      std::memcpy(side.slack, terms.slack[t], sizeof side.slack);
      side.chain = terms.chain[t];
      side.leafHalf = terms.leafHalf[t];
    }
    prunes.threshold[i] = terms.threshold;
  }
  WidenPrunes(a, b, start, count, prunes);
}

} // namespace

void TreeQueryMany(const BatchSide& a, const BatchSide& b, std::size_t count, float tolerance,
                   unsigned char* answers) {
  std::unique_ptr<PairFrame[]> single;
  std::unique_ptr<LaneFrame[]> laneFrames;
  struct RunMemory {
    LanePlacements placements[2];
    float rootPlaced[2][3][kBatchLanes];
    LanePrunes prunes;
  };
  std::unique_ptr<RunMemory> run;
  const double step = kNeighbourEdges * std::fmax(LeafEdge(*a.tree), LeafEdge(*b.tree));
  const double reachA = Reach(*a.tree), reachB = Reach(*b.tree);
  std::size_t start = 0;
  while (start < count) {
    std::size_t end = start + 1;
    while (end < count && end - start < kBatchLanes &&
           Moved(reachA, a.placements, end - 1, end) + Moved(reachB, b.placements, end - 1, end) <=
               step)
      ++end;
    if (end - start == 1) {
      if (!single)
        single.reset(new PairFrame[PairFramesNeeded(*a.tree, *b.tree)]);
      float matrixA[16], matrixB[16];
      const float* pa = a.placements ? a.placements + 12 * start : nullptr;
      const float* pb = b.placements ? b.placements + 12 * start : nullptr;
      if (pa)
        MatrixFromPlacement(pa, matrixA);
      if (pb)
        MatrixFromPlacement(pb, matrixB);
      const PlacedView va{a.tree, a.ranks, pa ? matrixA : nullptr, a.boxes};
      const PlacedView vb{b.tree, b.ranks, pb ? matrixB : nullptr, b.boxes};
      answers[start] = static_cast<unsigned char>(TreeQuery(va, vb, tolerance, single.get()));
      start = end;
      continue;
    }
    if (!laneFrames) {
      laneFrames.reset(new LaneFrame[PairFramesNeeded(*a.tree, *b.tree)]);
      run.reset(new RunMemory);
    }
    Spread(a.placements, start, end - start, run->placements[0]);
    Spread(b.placements, start, end - start, run->placements[1]);
    SpreadPrunes(a, b, start, end - start, tolerance, run->prunes);
    Walk walk{{&a, &b}, {&run->placements[0], &run->placements[1]}, &run->prunes, tolerance, 0};
    // At the widest level of lanes the processor has (Lanes.h): every level
    // computes the same sums per lane, so the answers and the pairs visited
    // do not depend on it.
    WithLanes([&]<Lanes kLanes>() KORVIZ_INLINE_BODY {
      WalkRun<kLanes>(walk, end - start, laneFrames.get(), run->rootPlaced, answers + start);
    });
    start = end;
  }
}

} // namespace korviz
