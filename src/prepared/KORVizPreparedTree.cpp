// Prepared trees: a tree's levels viewed in place (a stream's bytes or an
// octree's records), with the rank directory of every level that has a next
// level, filled once at construction; the queries run on the query engine.
#include <KORVizPreparedTree.h>

#include "BatchQuery.h"
#include "PreparedInternals.h"
#include "QueryEngine.h"
#include "RankDirectory.h"
#include "SubtreeBoxes.h"
#include "TreeView.h"

#include <memory>
#include <utility>
#include <vector>

namespace {

// Frames kept on the C stack; deeper trees take them from the heap, one block
// per query.
constexpr std::size_t kStackFrames = 64;

template <class Frame> class FrameStack {
public:
  explicit FrameStack(std::size_t needed) {
    if (needed > kStackFrames) {
      heap.reset(new Frame[needed]);
      frames = heap.get();
    }
  }
  Frame* Get() { return frames; }

private:
  Frame local[kStackFrames];
  std::unique_ptr<Frame[]> heap;
  Frame* frames = local;
};

} // namespace

struct KORVizPreparedTree::Directory {
  korviz::TreeView tree;
  std::vector<korviz::LevelView> levels;
  // Every level's blocks, level 0 first; left uninitialised until filled.
  std::unique_ptr<korviz::RankBlock[]> blocks;
  std::vector<korviz::RankLevel> rankLevels;
  // Filled whole by Fill and only read after: a read-only view, so that no
  // query can write the directory that threads share.
  korviz::RankView ranks;
  // The boxes of the leaf cells below each node, built once from the full
  // directory (SubtreeBoxes.h); the tree query's prune reads them.
  korviz::SubtreeBoxes boxes;

  // Fills the directory of every level held that has a next level.
  void Fill() {
    tree.levels = levels.data();
    tree.nbStored = static_cast<unsigned int>(levels.size());
    std::uint64_t total = 0;
    for (unsigned int j = 0; j < tree.nbStored; ++j)
      if (j + 1 < tree.nbLevels)
        total += korviz::RankBlockCount(levels[j].size);
    blocks.reset(new korviz::RankBlock[total]);
    rankLevels.assign(tree.nbStored, korviz::RankLevel{nullptr, 0, 0, 0, 0});
    std::uint64_t at = 0;
    for (unsigned int j = 0; j < tree.nbStored; ++j) {
      if (j + 1 >= tree.nbLevels)
        continue;
      const std::uint64_t count = korviz::RankBlockCount(levels[j].size);
      korviz::RankLevel& level = rankLevels[j];
      level.blocks = blocks.get() + at;
      level.before = korviz::FillRankBlocks(levels[j], level.blocks, 0, count, 0);
      level.filled = count;
      level.fromEnd = count;
      at += count;
    }
    ranks.tree = &tree;
    ranks.levels = rankLevels.data();
    korviz::BuildSubtreeBoxes(tree, boxes);
  }

  // This tree under `placement` (12 floats or null), its matrix in `matrix`.
  // The directory is whole, so queries only read it.
  korviz::PlacedView Placed(const float* placement, float* matrix) {
    if (placement)
      korviz::MatrixFromPlacement(placement, matrix);
    return korviz::PlacedView{&tree, korviz::RankSource{ranks, nullptr},
                              placement ? matrix : nullptr, &boxes};
  }
};

const korviz::SubtreeBoxes& KORVizPreparedTreeInternals::Boxes(const KORVizPreparedTree& tree) {
  return tree.directory->boxes;
}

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
  if (depth >= directory->tree.nbStored || !directory->rankLevels[depth].blocks)
    return 0;
  return directory->ranks.FirstChild(depth, index);
}

int KORVizPreparedTree::CheckClearance(const float* placement, const KORVizPreparedTree& other,
                                       const float* otherPlacement, float clearance) const {
  float matrix[16], otherMatrix[16];
  const korviz::PlacedView a = directory->Placed(placement, matrix);
  const korviz::PlacedView b = other.directory->Placed(otherPlacement, otherMatrix);
  FrameStack<korviz::PairFrame> frames(korviz::PairFramesNeeded(*a.tree, *b.tree));
  return korviz::TreeQuery(a, b, clearance, frames.Get());
}

void KORVizPreparedTree::CheckClearanceMany(const float* placements,
                                            const KORVizPreparedTree& other,
                                            const float* otherPlacements, std::size_t count,
                                            float clearance, unsigned char* answers) const {
  float matrix[16];
  const korviz::PlacedView a = directory->Placed(nullptr, matrix);
  const korviz::PlacedView b = other.directory->Placed(nullptr, matrix);
  korviz::TreeQueryMany(korviz::BatchSide{a.tree, a.ranks, placements, a.boxes},
                        korviz::BatchSide{b.tree, b.ranks, otherPlacements, b.boxes}, count,
                        clearance, answers);
}

int KORVizPreparedTree::IntersectBox(const float* placement, const float* boxMin,
                                     const float* boxMax, float tolerance) const {
  float matrix[16];
  const korviz::PlacedView view = directory->Placed(placement, matrix);
  FrameStack<korviz::NodeFrame> frames(korviz::NodeFramesNeeded(directory->tree));
  return korviz::BoxQuery(view, boxMin, boxMax, tolerance, frames.Get());
}

int KORVizPreparedTree::IntersectPlane(const float* placement, const float* plane,
                                       float tolerance) const {
  float matrix[16];
  const korviz::PlacedView view = directory->Placed(placement, matrix);
  FrameStack<korviz::NodeFrame> frames(korviz::NodeFramesNeeded(directory->tree));
  return korviz::PlaneQuery(view, plane, tolerance, frames.Get());
}

void KORVizPreparedTree::ComputeExtents(const float* placement, float& minX, float& minY,
                                        float& minZ, float& edge) const {
  float matrix[16];
  const korviz::PlacedView view = directory->Placed(placement, matrix);
  FrameStack<korviz::NodeFrame> frames(korviz::NodeFramesNeeded(directory->tree));
  korviz::ExtentsQuery(view, minX, minY, minZ, edge, frames.Get());
}
