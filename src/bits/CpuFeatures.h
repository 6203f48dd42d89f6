// Processor features asked at run time, where the baseline lacks them.
#ifndef KORVIZ_CPU_FEATURES_H
#define KORVIZ_CPU_FEATURES_H

#if defined(__GNUC__) && defined(__x86_64__)
#include <cpuid.h>

#include <atomic>

namespace korviz {

// CPUID leaf 1, ECX bit 23. Asked by the caller on first use rather than with
// __builtin_cpu_supports, whose CPU table is filled by a load-time
// constructor in every binary that uses it.
inline bool CpuHasPopcnt() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_POPCNT) != 0;
}

// CpuHasPopcnt, asked once. Not a function-local static: its guarded
// initialisation takes a lock that the Windows runtime allocates and never
// gives back, once per load of the DLL. An atomic constant-initialised to
// "not asked" needs neither; threads that meet on the first call all ask and
// store the same answer.
inline std::atomic<int> popcntKnown{0}; // 0 not asked, 1 no, 2 yes
inline bool HasPopcnt() {
  int known = popcntKnown.load(std::memory_order_relaxed);
  if (known == 0) {
    known = CpuHasPopcnt() ? 2 : 1;
    popcntKnown.store(known, std::memory_order_relaxed);
  }
  return known == 2;
}

// The widest vector instructions the processor and its operating system
// both support, as Lanes (Lanes.h) counts them: 2 for AVX2, 1 otherwise (SSE2,
// the baseline). AVX needs the OS to save the wide registers: OSXSAVE, and
// XCR0's SSE and AVX state bits.
inline int CpuWidestLanes() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0 ||
      (ecx & bit_AVX) == 0)
    return 1;
  unsigned int xcr0 = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 0x6u) != 0x6u)
    return 1;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 || (ebx & bit_AVX2) == 0)
    return 1;
  return 2;
}

// CpuWidestLanes, asked once (as HasPopcnt).
inline std::atomic<int> widestLanesKnown{0}; // 0 not asked
inline int WidestLanes() {
  int known = widestLanesKnown.load(std::memory_order_relaxed);
  if (known == 0) {
    known = CpuWidestLanes();
    widestLanesKnown.store(known, std::memory_order_relaxed);
  }
  return known;
}

} // namespace korviz
#endif

#endif
