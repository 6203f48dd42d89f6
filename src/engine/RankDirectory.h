// Rank directories over child masks: where a node's children start.
//
// In the breadth-first layout, level j + 1 holds one mask per set bit of
// level j, parent by parent, so the first child of node p at level j is mask
// rank_j(p) of level j + 1: the set bits of level j's masks before p. Each
// block of 64 masks (eight 64-bit words) keeps the count before it and the
// counts of its first seven words packed in 9 bits each, so a rank is two
// loads and one masked popcount.
//
// Counts cover only the masks a level holds: a rank past the level's end is
// the level's whole count. They wrap at 2^32, as the iterator's 32-bit
// cursors do.
#ifndef KORVIZ_RANK_DIRECTORY_H
#define KORVIZ_RANK_DIRECTORY_H

#include "BitCount.h"
#include "TreeView.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace korviz {

struct RankBlock {
  std::uint32_t before; // set bits in the level's masks before the block
  std::uint32_t unused;
  std::uint64_t words; // bits 9(w-1) .. 9w-1: set bits in the block's words before word w
};

// Blocks a level of `size` masks needs: one past the last whole block, so
// that a rank at the level's very end has a block too.
inline std::uint64_t RankBlockCount(std::uint32_t size) {
  return static_cast<std::uint64_t>(size) / 64 + 1;
}

// Fills blocks [first, end) of `level`, given the count before block first.
// Returns the count before block end.
std::uint32_t FillRankBlocks(const LevelView& level, RankBlock* blocks, std::uint64_t first,
                             std::uint64_t end, std::uint32_t before);

// The set bits in the level's masks before index (clipped to the level's
// size), read from its filled blocks.
inline std::uint32_t RankFromBlocks(const LevelView& level, const RankBlock* blocks,
                                    std::uint32_t index) {
  if (index > level.size)
    index = level.size;
  const RankBlock& block = blocks[index >> 6];
  const unsigned int word = (index >> 3) & 7u;
  const unsigned int bytes = index & 7u;
  std::uint32_t rank = block.before;
  if (word != 0)
    rank += static_cast<std::uint32_t>((block.words >> (9 * (word - 1))) & 0x1FFu);
  if (bytes != 0) {
    // The word holds at least `bytes` masks: index is within the level.
    const std::uint32_t start = index & ~7u;
    std::uint64_t value = 0;
    const std::uint32_t available = level.size - start;
    if (available >= 8)
      std::memcpy(&value, level.data + start, 8); // one load
    else
      std::memcpy(&value, level.data + start, available);
    if constexpr (std::endian::native == std::endian::little)
      value &= (std::uint64_t{1} << (8 * bytes)) - 1;
    else
      value >>= 8 * (8 - bytes);
    rank += CountBitsPortable(value); // inline: no dispatch for one word
  }
  return rank;
}

// Fills blocks [first, end) of `level` from the end instead: the count before
// each block is the next level's size less the set bits from the block to the
// level's end, `after` being the set bits from block `end` on. On a
// well-formed stream the next level holds one mask per set bit, so these are
// the counts FillRankBlocks gives; on any other stream they may differ, but
// every rank is still clipped where it is used. Returns the set bits from
// block `first` on.
std::uint32_t FillRankBlocksFromEnd(const LevelView& level, RankBlock* blocks, std::uint64_t first,
                                    std::uint64_t end, std::uint32_t after, std::uint32_t nextSize);

// The directory of one level: blocks [0, filled), [fromEnd, count) and
// [islandStart, islandEnd) hold their counts.
struct RankLevel {
  RankBlock* blocks; // RankBlockCount(size) blocks
  std::uint64_t filled;
  std::uint32_t before; // count before block `filled`
  std::uint32_t after;  // set bits from block `fromEnd` to the level's end
  std::uint64_t fromEnd;
  // Blocks filled away from both ends, where the first rank a query reached
  // there lay (empty while islandStart == islandEnd).
  std::uint64_t islandStart = 0;
  std::uint64_t islandEnd = 0;
  std::uint32_t islandAfter = 0; // count before block islandEnd
};

// A directory filled whole (a prepared tree's, filled when it is built): read
// only, so any number of threads may share it.
struct RankView {
  const TreeView* tree;
  const RankLevel* levels;

  // As Ranks::FirstChild, from blocks that are all filled.
  std::uint32_t FirstChild(unsigned int depth, std::uint32_t index) const {
    return RankFromBlocks(tree->levels[depth], levels[depth].blocks, index);
  }
};

// A call's own directory, one RankLevel per level that has a next level held
// (levels [0, nbStored - 1)). It fills only near the ranks a query reaches:
// the first block reached away from the level's start is filled alone, its
// count taken by counting the bits before it without filling the blocks
// between (an island); a later block is filled from the nearest filled range
// up to it. A query that stays in a few places of a level thus counts the
// masks up to the first of them once and fills a few blocks. One call, one
// thread.
//
// With `countFromEnd` (well-formed streams only: the clearance entry point,
// which trusts its streams), a block nearer the level's end is counted from
// the end instead, using the next level's size: the count before a block is
// the next level's size less the set bits from the block on. On any other
// stream such counts may differ from the bits before the block, but every
// rank is still clipped where it is used.
struct Ranks {
  const TreeView* tree;
  RankLevel* levels;
  bool countFromEnd;

  // Index at depth + 1 of the first child of node `index` at `depth`
  // (depth + 1 < tree->nbStored).
  std::uint32_t FirstChild(unsigned int depth, std::uint32_t index) {
    const LevelView& view = tree->levels[depth];
    RankLevel& level = levels[depth];
    const std::uint64_t block = (index < view.size ? index : view.size) >> 6;
    if (block >= level.filled && block < level.fromEnd &&
        (block < level.islandStart || block >= level.islandEnd))
      Reach(depth, block);
    return RankFromBlocks(view, level.blocks, index);
  }

private:
  // Fills `block` of level `depth`, outside every filled range, and what lies
  // between it and the range it is filled from. Distances are in blocks.
  void Reach(unsigned int depth, std::uint64_t block) {
    const LevelView& view = tree->levels[depth];
    RankLevel& level = levels[depth];
    const std::uint64_t toStart = block - level.filled;
    const std::uint64_t toEnd = countFromEnd ? level.fromEnd - block : ~std::uint64_t{0};
    const bool island = level.islandStart != level.islandEnd;
    if (island) {
      const std::uint64_t toIsland =
          block < level.islandStart ? level.islandStart - block : block - level.islandEnd;
      if (toIsland < toStart && toIsland < toEnd) {
        if (block >= level.islandEnd) {
          level.islandAfter =
              FillRankBlocks(view, level.blocks, level.islandEnd, block + 1, level.islandAfter);
          level.islandEnd = block + 1;
        } else {
          // Counted forward from 0, then shifted to end where the island
          // starts; the arithmetic wraps at 2^32 as every count does.
          const std::uint32_t atStart = level.blocks[level.islandStart].before;
          const std::uint32_t inRun =
              FillRankBlocks(view, level.blocks, block, level.islandStart, 0);
          for (std::uint64_t b = block; b < level.islandStart; ++b)
            level.blocks[b].before += atStart - inRun;
          level.islandStart = block;
        }
        return;
      }
    }
    if (toEnd <= toStart) {
      if (island) {
        level.after = FillRankBlocksFromEnd(view, level.blocks, block, level.fromEnd, level.after,
                                            tree->levels[depth + 1].size);
        level.fromEnd = block;
        return;
      }
      // The bits from this block to the filled end range, counted only.
      const std::uint64_t from = 64 * block;
      const std::uint64_t to = 64 * level.fromEnd < view.size ? 64 * level.fromEnd : view.size;
      const std::uint32_t bits =
          level.after + static_cast<std::uint32_t>(CountBitsInBytes(view.data + from, to - from));
      level.islandStart = block;
      level.islandEnd = block + 1;
      level.islandAfter =
          FillRankBlocks(view, level.blocks, block, block + 1, tree->levels[depth + 1].size - bits);
      return;
    }
    if (island || toStart == 0) {
      level.before = FillRankBlocks(view, level.blocks, level.filled, block + 1, level.before);
      level.filled = block + 1;
      return;
    }
    // The bits from the filled start range to this block, counted only.
    const std::uint64_t from = 64 * level.filled;
    const std::uint32_t before =
        level.before +
        static_cast<std::uint32_t>(CountBitsInBytes(view.data + from, 64 * block - from));
    level.islandStart = block;
    level.islandEnd = block + 1;
    level.islandAfter = FillRankBlocks(view, level.blocks, block, block + 1, before);
  }
};

// Where a query's first children come from: a whole directory, read only, or
// (`lazy` not null) a call's own, filled as the query reaches into it.
struct RankSource {
  RankView whole;
  Ranks* lazy;

  std::uint32_t FirstChild(unsigned int depth, std::uint32_t index) const {
    return lazy ? lazy->FirstChild(depth, index) : whole.FirstChild(depth, index);
  }
};

} // namespace korviz

#endif
