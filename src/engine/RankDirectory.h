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

// The directory of one level: blocks [0, filled) and [fromEnd, count) hold
// their counts.
struct RankLevel {
  RankBlock* blocks; // RankBlockCount(size) blocks
  std::uint64_t filled;
  std::uint32_t before; // count before block `filled`
  std::uint32_t after;  // set bits from block `fromEnd` to the level's end
  std::uint64_t fromEnd;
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
// (levels [0, nbStored - 1)). It fills block by block as far as its ranks
// reach into each level, so a query that stays near the start of the levels
// never counts the rest. One call, one thread.
//
// With `countFromEnd` (well-formed streams only: the clearance entry point,
// which trusts its streams), a block nearer the level's end than the filled
// start is reached by filling from the end, using the next level's size: a
// call then counts at most about half of each level.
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
    if (block >= level.filled && block < level.fromEnd) {
      if (countFromEnd && level.fromEnd - block <= block - level.filled) {
        level.after = FillRankBlocksFromEnd(view, level.blocks, block, level.fromEnd, level.after,
                                            tree->levels[depth + 1].size);
        level.fromEnd = block;
      } else {
        level.before = FillRankBlocks(view, level.blocks, level.filled, block + 1, level.before);
        level.filled = block + 1;
      }
    }
    return RankFromBlocks(view, level.blocks, index);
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
