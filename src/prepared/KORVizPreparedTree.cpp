// Prepared trees: a tree's levels viewed in place, with the rank directory of
// every level that has a next level, filled once at construction.
#include <KORVizPreparedTree.h>

#include "traversal/RankDirectory.h"
#include "traversal/TreeView.h"

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

struct KORVizPreparedTree::Directory {
  korviz::TreeView tree;
  std::vector<korviz::LevelView> levels;
  std::vector<korviz::RankBlock> blocks;       // every level's blocks, level 0 first
  std::vector<korviz::RankBlock*> levelBlocks; // per level held; null for the last level
  korviz::FullRanks ranks;

  // Fills the directory of every level held that has a next level.
  void Fill() {
    tree.levels = levels.data();
    tree.nbStored = static_cast<unsigned int>(levels.size());
    std::uint64_t total = 0;
    for (unsigned int j = 0; j < tree.nbStored; ++j)
      if (j + 1 < tree.nbLevels)
        total += korviz::RankBlockCount(levels[j].size);
    blocks.resize(total);
    levelBlocks.assign(tree.nbStored, nullptr);
    std::uint64_t at = 0;
    for (unsigned int j = 0; j < tree.nbStored; ++j) {
      if (j + 1 >= tree.nbLevels)
        continue;
      const std::uint64_t count = korviz::RankBlockCount(levels[j].size);
      levelBlocks[j] = blocks.data() + at;
      korviz::FillRankBlocks(levels[j], levelBlocks[j], 0, count, 0);
      at += count;
    }
    ranks.tree = &tree;
    ranks.blocks = levelBlocks.data();
  }
};

KORVizPreparedTree::KORVizPreparedTree(const unsigned char* stream) : directory(new Directory()) {
  std::unique_ptr<Directory> owned(directory);
  korviz::LevelView levels[korviz::kMaxStreamLevels];
  korviz::ViewStream(stream, levels, directory->tree);
  directory->levels.assign(levels, levels + directory->tree.nbStored);
  directory->Fill();
  owned.release();
}

KORVizPreparedTree::KORVizPreparedTree(KORVizOctree& octree) : directory(new Directory()) {
  std::unique_ptr<Directory> owned(directory);
  korviz::TreeView& tree = directory->tree;
  const float* center = octree.GetCenter();
  tree.center[0] = center[0];
  tree.center[1] = center[1];
  tree.center[2] = center[2];
  tree.halfSize = octree.GetHalfSize();
  // The iterator keeps the low 16 bits of the declared count.
  tree.nbLevels = octree.GetNbLevels() & 0xFFFFu;
  const KORVizPtrList<_KORVizOctreeLevel>& records = octree.GetLevels();
  unsigned int held = octree.GetCurrentNbLevels();
  if (held > tree.nbLevels)
    held = tree.nbLevels;
  directory->levels.resize(held);
  for (unsigned int j = 0; j < held; ++j) {
    const _KORVizOctreeLevel* record = records.Get(static_cast<int>(j));
    korviz::LevelView& level = directory->levels[j];
    level.data = record && record->data ? record->data : nullptr;
    level.size = level.data ? record->size : 0u;
  }
  directory->Fill();
  owned.release();
}

KORVizPreparedTree::~KORVizPreparedTree() {
  delete directory;
}

KORVizPreparedTree::KORVizPreparedTree(KORVizPreparedTree&& other) noexcept
    : directory(other.directory) {
  other.directory = nullptr;
}

KORVizPreparedTree& KORVizPreparedTree::operator=(KORVizPreparedTree&& other) noexcept {
  if (this != &other) {
    delete directory;
    directory = other.directory;
    other.directory = nullptr;
  }
  return *this;
}

const float* KORVizPreparedTree::GetCenter() const {
  return directory->tree.center;
}

float KORVizPreparedTree::GetHalfSize() const {
  return directory->tree.halfSize;
}

unsigned int KORVizPreparedTree::GetNbLevels() const {
  return directory->tree.nbLevels;
}

unsigned int KORVizPreparedTree::GetLevelSize(unsigned int depth) const {
  const korviz::TreeView& tree = directory->tree;
  return depth < tree.nbStored ? tree.levels[depth].size : 0u;
}

unsigned int KORVizPreparedTree::GetMask(unsigned int depth, unsigned int index) const {
  return korviz::MaskOf(directory->tree, depth, index);
}

unsigned int KORVizPreparedTree::GetFirstChild(unsigned int depth, unsigned int index) const {
  if (depth >= directory->tree.nbStored || !directory->levelBlocks[depth])
    return 0;
  return directory->ranks.FirstChild(depth, index);
}

// The queries arrive with the engine; until then they must not be called.
int KORVizPreparedTree::CheckClearance(const float*, const KORVizPreparedTree&, const float*,
                                       float) const {
  std::abort();
}

void KORVizPreparedTree::CheckClearanceMany(const float*, const KORVizPreparedTree&, const float*,
                                            std::size_t, float, unsigned char*) const {
  std::abort();
}

int KORVizPreparedTree::IntersectBox(const float*, const float*, const float*, float) const {
  std::abort();
}

int KORVizPreparedTree::IntersectPlane(const float*, const float*, float) const {
  std::abort();
}

void KORVizPreparedTree::ComputeExtents(const float*, float&, float&, float&, float&) const {
  std::abort();
}
