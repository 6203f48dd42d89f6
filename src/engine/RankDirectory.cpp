// Filling rank blocks: one popcount per 64-bit word of masks, with the
// instruction where the processor has it (BitCount.h).
#include "RankDirectory.h"

namespace korviz {
namespace {

std::uint64_t LoadWord(const unsigned char* bytes, std::uint64_t available) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, available < 8 ? available : 8);
  return word;
}

template <bool kInstruction>
KORVIZ_ALWAYS_INLINE std::uint32_t Fill(const LevelView& level, RankBlock* blocks,
                                        std::uint64_t first, std::uint64_t end,
                                        std::uint32_t before) {
  const std::uint64_t size = level.size;
  std::uint64_t b = first;
  // Whole blocks: eight words, no bound to check.
  const std::uint64_t whole = size / 64 < end ? size / 64 : end;
  for (; b < whole; ++b) {
    // Written out: eight independent counts, then their running sums.
    const unsigned char* bytes = level.data + 64 * b;
    std::uint64_t w[8];
    std::memcpy(w, bytes, sizeof w);
    const std::uint32_t c0 = CountBitsOfWord<kInstruction>(w[0]),
                        c1 = CountBitsOfWord<kInstruction>(w[1]),
                        c2 = CountBitsOfWord<kInstruction>(w[2]),
                        c3 = CountBitsOfWord<kInstruction>(w[3]),
                        c4 = CountBitsOfWord<kInstruction>(w[4]),
                        c5 = CountBitsOfWord<kInstruction>(w[5]),
                        c6 = CountBitsOfWord<kInstruction>(w[6]),
                        c7 = CountBitsOfWord<kInstruction>(w[7]);
    const std::uint64_t s1 = c0, s2 = s1 + c1, s3 = s2 + c2, s4 = s3 + c3, s5 = s4 + c4,
                        s6 = s5 + c5, s7 = s6 + c6;
    blocks[b].before = before;
    blocks[b].unused = 0;
    blocks[b].words = s1 | s2 << 9 | s3 << 18 | s4 << 27 | s5 << 36 | s6 << 45 | s7 << 54;
    before += static_cast<std::uint32_t>(s7 + c7);
  }
  // The block holding the level's end, and the one past it.
  for (; b < end; ++b) {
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
      inBlock += CountBitsOfWord<kInstruction>(size - offset >= 8 ? [&] {
        std::uint64_t word;
        std::memcpy(&word, level.data + offset, 8);
        return word;
      }()
                                          : LoadWord(level.data + offset, size - offset));
    }
    block.words = packed;
    before += inBlock;
  }
  return before;
}

} // namespace

std::uint32_t FillRankBlocks(const LevelView& level, RankBlock* blocks, std::uint64_t first,
                             std::uint64_t end, std::uint32_t before) {
  return WithPopcount([&]<bool kInstruction>() KORVIZ_INLINE_BODY {
    return Fill<kInstruction>(level, blocks, first, end, before);
  });
}

std::uint32_t FillRankBlocksFromEnd(const LevelView& level, RankBlock* blocks, std::uint64_t first,
                                    std::uint64_t end, std::uint32_t after,
                                    std::uint32_t nextSize) {
  // Counted forward from 0, then moved to where the end puts them; the
  // arithmetic wraps at 2^32 as every count does.
  const std::uint32_t inRun = FillRankBlocks(level, blocks, first, end, 0);
  const std::uint32_t base = nextSize - after - inRun;
  for (std::uint64_t b = first; b < end; ++b)
    blocks[b].before += base;
  return after + inRun;
}

} // namespace korviz
