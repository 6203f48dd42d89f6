// How wide the engine's lane kernels run: the one place that asks the
// processor which vector instructions it has and runs a body compiled for
// them. The baseline (SSE2 on x86-64) needs no asking; AVX2 is taken at run
// time, in a copy of the body compiled with a target attribute, so the rest
// of the library keeps the baseline. (AVX-512 was measured too, as the 256-bit
// forms with mask registers: no faster than AVX2 for eight octants, so a
// processor that has it runs the AVX2 copy.)
//
// Every level computes the same single-precision operations, lane by lane, in
// the same order as the scalar code: wider registers hold more octants, they
// never fuse or reorder a sum (no FMA is enabled, and the build compiles with
// -ffp-contract=off).
#ifndef KORVIZ_LANES_H
#define KORVIZ_LANES_H

#include "CpuFeatures.h"

#include <atomic>

namespace korviz {

enum class Lanes : int {
  kScalar = 0, // one float at a time
  kSse2 = 1,   // 4 lanes, the x86-64 baseline
  kAvx2 = 2,   // 8 lanes, the eight octants of a node at once
};

// Wide lanes are compiled for x86-64 ELF targets only. Windows x64 keeps the
// stack aligned to 16 bytes, and GCC cannot realign it there for 32-byte
// spills (it emits aligned moves regardless), so the DLL stays with the
// baseline.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
#define KORVIZ_WIDE_LANES 1
#define KORVIZ_TARGET_AVX2 __attribute__((target("avx2")))
#endif

// The widest level the library may take; lowered by the engine's
// differential test (compiled with the library's sources) to run each level
// in turn. Internal: hidden, as every symbol of the library is, so the
// shared library does not export it.
inline std::atomic<int> lanesCeiling{static_cast<int>(Lanes::kAvx2)};

// The level the lane kernels run at: the widest the processor has, at most
// lanesCeiling.
inline Lanes LanesInUse() {
  int widest = 0;
#if defined(__SSE2__) || defined(_M_X64)
  widest = 1;
#endif
#if defined(KORVIZ_WIDE_LANES)
  widest = WidestLanes();
#endif
  const int ceiling = lanesCeiling.load(std::memory_order_relaxed);
  return static_cast<Lanes>(widest < ceiling ? widest : ceiling);
}

#if defined(__GNUC__)
#define KORVIZ_FLATTEN __attribute__((flatten, noinline))
#else
#define KORVIZ_FLATTEN
#endif

// One copy of a body per level, flattened: the body and what it calls (the
// kernels, themselves marked for their level) are compiled into this one
// function, for the level's instructions. Every level is flattened alike, so
// that they differ in their lanes only.
template <Lanes kLanes, class Body> KORVIZ_FLATTEN decltype(auto) RunWithLanes(Body& body) {
  return body.template operator()<kLanes>();
}
#if defined(KORVIZ_WIDE_LANES)
template <class Body> KORVIZ_TARGET_AVX2 KORVIZ_FLATTEN decltype(auto) RunWithAvx2(Body& body) {
  return body.template operator()<Lanes::kAvx2>();
}
#endif

// Runs body.template operator()<kLanes>() for the level LanesInUse gives, in
// a copy compiled for it. The body is a lambda marked KORVIZ_INLINE_BODY
// (BitCount.h).
template <class Body> decltype(auto) WithLanes(Body&& body) {
  switch (LanesInUse()) {
#if defined(KORVIZ_WIDE_LANES)
  case Lanes::kAvx2:
    return RunWithAvx2(body);
#endif
#if defined(__SSE2__) || defined(_M_X64)
  case Lanes::kSse2:
    return RunWithLanes<Lanes::kSse2>(body);
#endif
  default:
    return RunWithLanes<Lanes::kScalar>(body);
  }
}

} // namespace korviz

#endif
