// Filling rank blocks: one popcount per 64-bit word of masks.
#include "RankDirectory.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <cpuid.h>
#endif

namespace korviz {
namespace {

std::uint64_t LoadWord(const unsigned char* bytes, std::uint64_t available) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, available < 8 ? available : 8);
  return word;
}

// Bit-slicing count: no instruction beyond the baseline.
inline unsigned int CountPortable(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned int>((x * 0x0101010101010101u) >> 56);
}

#if defined(__GNUC__)
#define KORVIZ_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define KORVIZ_ALWAYS_INLINE inline
#endif

// Inlined into each caller, so that the caller's target decides what
// __builtin_popcountll becomes.
template <bool kInstruction>
KORVIZ_ALWAYS_INLINE std::uint32_t Fill(const LevelView& level, RankBlock* blocks,
                                        std::uint64_t first, std::uint64_t end,
                                        std::uint32_t before) {
  const std::uint64_t size = level.size;
  for (std::uint64_t b = first; b < end; ++b) {
    RankBlock& block = blocks[b];
    block.before = before;
    block.unused = 0;
    std::uint64_t packed = 0;
    std::uint32_t inBlock = 0;
    const std::uint64_t start = b * 64;
    for (unsigned int w = 0; w < 8; ++w) {
      if (w != 0)
        packed |= static_cast<std::uint64_t>(inBlock) << (9 * (w - 1));
      const std::uint64_t offset = start + 8 * w;
      if (offset >= size)
        continue;
      std::uint64_t word;
      if (size - offset >= 8)
        std::memcpy(&word, level.data + offset, 8);
      else
        word = LoadWord(level.data + offset, size - offset);
#if defined(__GNUC__)
      if constexpr (kInstruction)
        inBlock += static_cast<std::uint32_t>(__builtin_popcountll(word));
      else
#endif
        inBlock += CountPortable(word);
    }
    block.words = packed;
    before += inBlock;
  }
  return before;
}

#if defined(__GNUC__) && defined(__x86_64__)
// x86-64's baseline has no popcount instruction: take it where the processor
// has one.
__attribute__((target("popcnt"))) std::uint32_t FillPopcnt(const LevelView& level,
                                                           RankBlock* blocks, std::uint64_t first,
                                                           std::uint64_t end,
                                                           std::uint32_t before) {
  return Fill<true>(level, blocks, first, end, before);
}
#endif

} // namespace

std::uint32_t FillRankBlocks(const LevelView& level, RankBlock* blocks, std::uint64_t first,
                             std::uint64_t end, std::uint32_t before) {
#if defined(__GNUC__) && defined(__x86_64__)
  // CPUID leaf 1, ECX bit 23, as MaskRuns.cpp asks it: __builtin_cpu_supports
  // would add a load-time constructor to the shared library.
  static const bool hasPopcnt = [] {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_POPCNT) != 0;
  }();
  if (hasPopcnt)
    return FillPopcnt(level, blocks, first, end, before);
#endif
  return Fill<false>(level, blocks, first, end, before);
}

} // namespace korviz
