// The tree query over a batch of poses: each pose's answer that of
// TreeQuery (QueryEngine.h), bit for bit, at fewer pair visits than one query
// per pose where the poses lie close together.
//
// Poses are taken in the order given and cut into runs of neighbours (each
// moves the trees by at most a few leaf cells from the one before, at most
// kBatchLanes of them). A run of two or more walks the pairs of nodes once
// for all its poses: every frame keeps, per pose (a lane), the placed centers
// and which pairs passed; a pose whose hit is found drops out of every frame,
// and a pair no pose still needs is not descended. A pose without a
// neighbour (a random batch) takes the single query.
#ifndef KORVIZ_BATCH_QUERY_H
#define KORVIZ_BATCH_QUERY_H

#include "QueryEngine.h"
#include "RankDirectory.h"
#include "TreeView.h"

#include <cstddef>

namespace korviz {

// Poses walked together at most.
constexpr std::size_t kBatchLanes = 64;

// One tree of a batch: its levels, their directory, one 12-float placement
// per pose (consecutive) or null for none in every pose, and a prepared
// tree's boxes of the leaf cells below its nodes (null for none).
struct BatchSide {
  const TreeView* tree;
  RankSource ranks;
  const float* placements;
  const SubtreeBoxes* boxes;
};

// answers[i] = TreeQuery of a and b under pose i's placements, i < count.
// Allocates at most three blocks, whatever the count.
void TreeQueryMany(const BatchSide& a, const BatchSide& b, std::size_t count, float tolerance,
                   unsigned char* answers);

} // namespace korviz

#endif
