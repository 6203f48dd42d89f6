// Allocations made so far by the calling thread through the global
// operator new (replaced in the benchmark executable).
#ifndef KORVIZ_BENCH_ALLOCATION_COUNT_H
#define KORVIZ_BENCH_ALLOCATION_COUNT_H

#include <cstdint>

namespace korviz::bench {
std::uint64_t ThreadAllocations();
}

#endif
