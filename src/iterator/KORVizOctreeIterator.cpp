// The iterator's construction, lazy expansion and cursors.
//
// The stored octree has no pointers from a mask to its children's masks. Each
// iterator keeps one cursor per level: the index of its subtree's first mask
// at that level. A subtree's masks form one consecutive run at every level,
// and the next octant's run follows directly, so expanding a node only has to
// step the cursors past each child's subtree in turn.
#include <KORVizOctreeIterator.h>

#include "CubeArithmetic.h"
#include "MaskRuns.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

// Streams carry at most 255 levels; octrees built level by level may declare
// more, and then the scratch cursors go on the heap.
constexpr unsigned int kStackCursors = 256;

// Destroys the iterators of a child list, last first, each taken out before
// its destruction begins, then the list itself.
void DeleteChildList(KORVizPtrList<KORVizOctreeIterator>* list) {
  while (list->Size() > 0)
    delete list->RemoveAt(list->Size() - 1);
  list->Reset();
  delete list;
}

// Releases an iterator's child list and clears its pointer unless `list` is
// cleared first.
struct UnfinishedChildList {
  KORVizPtrList<KORVizOctreeIterator>** list;
  ~UnfinishedChildList() {
    if (list) {
      DeleteChildList(*list);
      *list = nullptr;
    }
  }
};

} // namespace

void GetChildPosition(const float* center, float halfSize, int octant, float* childCenter,
                      float& childHalfSize) {
  korviz::ChildCube(center, halfSize, static_cast<unsigned int>(octant), childCenter,
                    childHalfSize);
}

KORVizOctreeIterator::KORVizOctreeIterator(KORVizOctree& octree, const float* matrix)
    : children(nullptr),
      octree(&octree),
      matrix(matrix),
      halfSize(octree.GetHalfSize()),
      cursors(nullptr),
      nbLevels(static_cast<unsigned short>(octree.GetNbLevels())),
      depth(0) {
  const float* rootCenter = octree.GetCenter();
  center[0] = rootCenter[0];
  center[1] = rootCenter[1];
  center[2] = rootCenter[2];
  cursors = new unsigned int[nbLevels]();
}

KORVizOctreeIterator::KORVizOctreeIterator(KORVizOctreeIterator& parent, unsigned int octant,
                                           unsigned int* cursors)
    : children(nullptr),
      octree(parent.octree),
      matrix(parent.matrix),
      halfSize(0.0f),
      cursors(nullptr),
      nbLevels(static_cast<unsigned short>(parent.octree->GetNbLevels())),
      depth(static_cast<unsigned short>(parent.depth + 1)) {
  this->cursors = new unsigned int[nbLevels];
  GetChildPosition(parent.center, parent.halfSize, static_cast<int>(octant), center, halfSize);
  std::copy(cursors, cursors + nbLevels, this->cursors);
}

KORVizOctreeIterator::~KORVizOctreeIterator() {
  delete[] cursors;
  if (children)
    DeleteChildList(children);
}

KORVizPtrList<KORVizOctreeIterator>* KORVizOctreeIterator::GetChildIterators() {
  if (depth == nbLevels)
    return nullptr;
  if (children)
    return children;
  children = new KORVizPtrList<KORVizOctreeIterator>();
  // Until the list is complete, a failed allocation takes it back: a partial
  // list would be returned by later calls as the node's children.
  UnfinishedChildList unfinished{&children};

  // A node below the last level (a child built by hand under a leaf) has no
  // mask and no cursor for its own depth.
  const unsigned int mask =
      depth < nbLevels ? korviz::MaskAt(octree->GetLevels(), depth, cursors[depth]) : 0u;

  unsigned int stackScratch[kStackCursors];
  std::unique_ptr<unsigned int[]> heapScratch;
  unsigned int* scratch = stackScratch;
  if (nbLevels > kStackCursors) {
    heapScratch.reset(new unsigned int[nbLevels]);
    scratch = heapScratch.get();
  }
  std::copy(cursors, cursors + nbLevels, scratch);

  // Leaf cells have no masks, so below the last level no cursor moves. Past
  // the last child's subtree the scratch cursors are dropped unread, so that
  // subtree is not stepped over either.
  const bool childrenHaveMasks = static_cast<unsigned int>(depth) < nbLevels - 1u;
  for (unsigned int octant = 0; octant < 8; ++octant) {
    if (((mask >> octant) & 1u) == 0)
      continue;
    std::unique_ptr<KORVizOctreeIterator> child(new KORVizOctreeIterator(*this, octant, scratch));
    children->Append(child.get());
    KORVizOctreeIterator* appended = child.release();
    const bool laterChildFollows = (mask >> (octant + 1)) != 0;
    if (childrenHaveMasks && laterChildFollows)
      appended->ComputeNextCursors(scratch);
  }
  unfinished.list = nullptr;
  return children;
}

int KORVizOctreeIterator::IsLeaf() {
  return depth == nbLevels ? 1 : 0;
}

void KORVizOctreeIterator::ReleaseChildren(KORVizPtrList<KORVizOctreeIterator>*) {}

// The recursive definition (read the mask, step this level's cursor by one,
// then step the next level once per set bit) moves the cursor of every level j
// by the length of the subtree's run there. This computes the same runs level
// by level: the run at j + 1 is as long as the number of set bits in the run
// at j.
void KORVizOctreeIterator::ComputeNextCursors(int level, unsigned int* cursors) {
  if (level < 0 || static_cast<unsigned int>(level) >= nbLevels)
    return;
  const KORVizPtrList<_KORVizOctreeLevel>& levels = octree->GetLevels();
  const unsigned int last = nbLevels - 1u;
  std::uint64_t run = 1;
  for (unsigned int j = static_cast<unsigned int>(level);; ++j) {
    const unsigned int first = cursors[j];
    cursors[j] = first + static_cast<unsigned int>(run);
    if (j >= last)
      return;
    run = korviz::CountSetBits(levels.Get(static_cast<int>(j)), first, run);
    if (run == 0)
      return;
  }
}

void KORVizOctreeIterator::ComputeNextCursors(unsigned int* cursors) {
  ComputeNextCursors(depth, cursors);
}
