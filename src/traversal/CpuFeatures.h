// Processor features asked at run time, where the baseline lacks them.
#ifndef KORVIZ_CPU_FEATURES_H
#define KORVIZ_CPU_FEATURES_H

#if defined(__GNUC__) && defined(__x86_64__)
#include <cpuid.h>

namespace korviz {

// CPUID leaf 1, ECX bit 23. Asked by the caller on first use rather than with
// __builtin_cpu_supports, whose CPU table is filled by a load-time
// constructor in every binary that uses it.
inline bool CpuHasPopcnt() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_POPCNT) != 0;
}

} // namespace korviz
#endif

#endif
