// KORVizCheckClearance: the tree query on two voxel tree streams.
//
// Both streams are viewed in place (no mask copied, no octree built), each
// placement becomes its 16-float matrix on the stack, and the query engine
// answers the tree query with the first tree as the receiver, exactly as the
// iterator members would. The call's one allocation holds both trees' level
// views, their rank directories, filled block by block only as far as the
// query reaches, and the engine's frames; it is released before the call
// returns. Nothing is written to the streams or placements, and nothing is
// kept, so calls may run on many threads at once.
#include <KORVisOctreeTools.h>

#include "QueryEngine.h"
#include "RankDirectory.h"
#include "StreamLayout.h"
#include "TreeView.h"

#include <cstdint>
#include <memory>
#include <new>

namespace {

struct BlockDeleter {
  void operator()(void* block) const { ::operator delete(block); }
};

unsigned int DeclaredLevels(const unsigned char* stream) {
  return korviz::HasStreamMagic(stream) ? stream[korviz::kStreamLevelCountOffset] : 0u;
}

// Rank blocks of the levels of `stream` that have a next level.
std::uint64_t RankBlocksNeeded(const unsigned char* stream) {
  const unsigned int declared = DeclaredLevels(stream);
  const unsigned char* p = stream + korviz::kStreamHeaderSize;
  std::uint64_t blocks = 0;
  for (unsigned int j = 0; j + 1 < declared; ++j) {
    const std::uint32_t size = korviz::ReadUint32LE(p);
    blocks += korviz::RankBlockCount(size);
    p += 4 + size;
  }
  return blocks;
}

// Points each level of `view` that has a next level at its blocks in `blocks`,
// none of them filled yet; returns the blocks that follow.
korviz::RankBlock* StartRanks(const korviz::TreeView& view, korviz::RankLevel* levels,
                              korviz::RankBlock* blocks) {
  for (unsigned int j = 0; j + 1 < view.nbStored; ++j) {
    const std::uint64_t count = korviz::RankBlockCount(view.levels[j].size);
    levels[j] = korviz::RankLevel{blocks, 0, 0, 0, count};
    blocks += count;
  }
  return blocks;
}

} // namespace

extern "C" int KORVizCheckClearance(const unsigned char* stream1, unsigned int,
                                    const float* placement1, const unsigned char* stream2,
                                    unsigned int, const float* placement2, float clearance) {
  // One stream given twice is viewed once, with one directory for both sides.
  const bool same = stream1 == stream2;
  const unsigned int levels1 = DeclaredLevels(stream1);
  const unsigned int levels2 = same ? 0u : DeclaredLevels(stream2);
  const std::uint64_t blocks = RankBlocksNeeded(stream1) + (same ? 0 : RankBlocksNeeded(stream2));
  // As PairFramesNeeded: a stream's levels are all there.
  const std::size_t frames = static_cast<std::size_t>(levels1) + (same ? levels1 : levels2) + 2;

  // One block, widest alignment first: rank blocks, frames, level views,
  // directory levels.
  const std::size_t bytes = blocks * sizeof(korviz::RankBlock) +
                            frames * sizeof(korviz::PairFrame) +
                            (levels1 + levels2) * sizeof(korviz::LevelView) +
                            (levels1 + levels2) * sizeof(korviz::RankLevel);
  std::unique_ptr<void, BlockDeleter> block(::operator new(bytes));
  auto* rankBlocks = static_cast<korviz::RankBlock*>(block.get());
  auto* pairFrames = reinterpret_cast<korviz::PairFrame*>(rankBlocks + blocks);
  auto* levelViews = reinterpret_cast<korviz::LevelView*>(pairFrames + frames);
  auto* rankLevels = reinterpret_cast<korviz::RankLevel*>(levelViews + levels1 + levels2);

  korviz::TreeView tree1, tree2;
  korviz::ViewStream(stream1, levelViews, tree1);
  // The streams are trusted as well-formed: ranks past the middle of a level
  // may be counted from its end.
  korviz::Ranks ranks1{&tree1, rankLevels, true};
  korviz::RankBlock* rest = StartRanks(tree1, rankLevels, rankBlocks);
  korviz::Ranks ranks2 = ranks1;
  if (!same) {
    korviz::ViewStream(stream2, levelViews + levels1, tree2);
    ranks2 = korviz::Ranks{&tree2, rankLevels + levels1, true};
    StartRanks(tree2, rankLevels + levels1, rest);
  }

  float matrix1[16], matrix2[16];
  if (placement1)
    korviz::MatrixFromPlacement(placement1, matrix1);
  if (placement2)
    korviz::MatrixFromPlacement(placement2, matrix2);
  const korviz::PlacedView a{&tree1, korviz::RankSource{korviz::RankView{}, &ranks1},
                             placement1 ? matrix1 : nullptr};
  const korviz::PlacedView b{same ? &tree1 : &tree2,
                             korviz::RankSource{korviz::RankView{}, same ? &ranks1 : &ranks2},
                             placement2 ? matrix2 : nullptr};
  return korviz::TreeQuery(a, b, clearance, pairFrames);
}
