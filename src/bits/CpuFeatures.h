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

} // namespace korviz
#endif

#endif
