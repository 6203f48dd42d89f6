// The leaf prune's bound, once for the single and the batch tree query
// (QueryEngine.cpp argues why it errs towards keeping a pair; BatchQuery.cpp
// widens its slack for a group of poses). Internal to the engine. The bound
// is SSE2 only: without it both queries leave the prune off.
#ifndef KORVIZ_ENGINE_LEAF_PRUNE_BOUND_H
#define KORVIZ_ENGINE_LEAF_PRUNE_BOUND_H

#include "SubtreeBoxes.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace korviz {

// One tree's terms under one placement, as the bound's four-float vectors
// take them.
struct alignas(16) PruneTerms {
  float columns[3][4]; // M's columns, the images of the x, y and z axes; w = 0
  float rows[3][4];    // rows[k][i]: component k of column i
  float chain;
  float leafHalf; // the leaf half size as the engine computes it
};

#if defined(__SSE2__) || defined(_M_X64)

// For a node placed at `placed` with half size `halfSize`: the center w of
// its leaf centers' box, placed, and the box's half extents e (lane 3
// unused). A leaf is its own box. Otherwise the box is a prepared tree's
// stored one (`box` with its depth's `scale`) where there is one, else the
// box of the child mask's leaf centers (`maskSide`, `maskHalves`: the
// mask's tables). False when the stored box shows no leaf cell below.
inline bool LeafBox(const float* placed, float halfSize, bool leaf, const NodeBox* box,
                    const BoxDepth* scale, const float* maskSide, const float* maskHalves,
                    const PruneTerms& side, __m128& w, __m128& e) {
  const __m128 p = _mm_set_ps(0.0f, placed[2], placed[1], placed[0]);
  if (leaf) {
    w = p;
    e = _mm_set1_ps(side.chain);
    return true;
  }
  if (box) {
    if (!box->any)
      return false;
    const __m128i zero = _mm_setzero_si128();
    const __m128i words =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(box)), zero);
    // Lanes 0 to 2 the axes; lane 3 holds `any` and `complete`, finite, and
    // meets only zero lanes of the columns.
    const __m128 low = _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero));
    const __m128 high = _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero));
    const __m128 unit = _mm_set1_ps(scale->unitHalf);
    const __m128 delta =
        _mm_mul_ps(_mm_sub_ps(_mm_add_ps(low, high), _mm_set1_ps(scale->offset)), unit);
    const __m128 shift = _mm_add_ps(
        _mm_add_ps(_mm_mul_ps(_mm_shuffle_ps(delta, delta, 0x00), _mm_load_ps(side.columns[0])),
                   _mm_mul_ps(_mm_shuffle_ps(delta, delta, 0x55), _mm_load_ps(side.columns[1]))),
        _mm_mul_ps(_mm_shuffle_ps(delta, delta, 0xAA), _mm_load_ps(side.columns[2])));
    w = _mm_add_ps(p, shift);
    e = _mm_add_ps(
        _mm_sub_ps(_mm_mul_ps(_mm_add_ps(_mm_sub_ps(high, low), _mm_set1_ps(1.0f)), unit),
                   _mm_set1_ps(side.leafHalf)),
        _mm_set1_ps(side.chain));
    return true;
  }
  const __m128 sigma = _mm_load_ps(maskSide);
  const __m128 half = _mm_set1_ps(halfSize * 0.5f);
  const __m128 shift = _mm_add_ps(
      _mm_add_ps(_mm_mul_ps(_mm_shuffle_ps(sigma, sigma, 0x00), _mm_load_ps(side.columns[0])),
                 _mm_mul_ps(_mm_shuffle_ps(sigma, sigma, 0x55), _mm_load_ps(side.columns[1]))),
      _mm_mul_ps(_mm_shuffle_ps(sigma, sigma, 0xAA), _mm_load_ps(side.columns[2])));
  w = _mm_add_ps(p, _mm_mul_ps(half, shift));
  e = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(_mm_load_ps(maskHalves), half), _mm_set1_ps(side.leafHalf)),
                 _mm_set1_ps(side.chain));
  return true;
}

// |v.M_i| for the three columns, lanes 0 to 2.
inline __m128 AbsoluteDots(__m128 v, const PruneTerms& side) {
  const __m128 dots =
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_shuffle_ps(v, v, 0x00), _mm_load_ps(side.rows[0])),
                            _mm_mul_ps(_mm_shuffle_ps(v, v, 0x55), _mm_load_ps(side.rows[1]))),
                 _mm_mul_ps(_mm_shuffle_ps(v, v, 0xAA), _mm_load_ps(side.rows[2])));
  return _mm_andnot_ps(_mm_set1_ps(-0.0f), dots);
}

inline float SumOfLanes(__m128 x) {
  const __m128 pairs = _mm_add_ps(x, _mm_movehl_ps(x, x));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 0x55)));
}

// True when the two boxes (LeafBox) of r's and c's leaf centers lie so far
// apart, with each side's slack per axis added, that no pair of leaf cells
// from them passes the pair test of threshold L.
inline bool LeafBoxesApart(__m128 wr, __m128 er, const PruneTerms& rs, const float* rSlack,
                           __m128 wc, __m128 ec, const PruneTerms& cs, const float* cSlack,
                           float threshold) {
  const __m128 v = _mm_sub_ps(wr, wc);
  const float vv = SumOfLanes(_mm_mul_ps(v, v));
  const __m128 absV = _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
  const __m128 terms = _mm_add_ps(
      _mm_add_ps(_mm_mul_ps(AbsoluteDots(v, rs), er), _mm_mul_ps(AbsoluteDots(v, cs), ec)),
      _mm_mul_ps(absV, _mm_add_ps(_mm_load_ps(rSlack), _mm_load_ps(cSlack))));
  const float off = SumOfLanes(terms);
  const float n = (vv - off) - 0x1p-19f * (vv + off);
  return vv >= 0x1p-40f && n > 0.0f && n * n >= (threshold * vv) * (1.0f + 0x1p-16f);
}

#endif

} // namespace korviz

#endif
