// Reading child masks by position, clipped to the bytes a level holds.
//
// An octree built level by level may declare more levels than it holds, or
// hold fewer masks than its layout calls for. A mask that is not there counts
// as 0 (no children), so a walk never reads outside a level's bytes.
#ifndef KORVIZ_MASK_RUNS_H
#define KORVIZ_MASK_RUNS_H

#include <KORVizOctree.h>

#include "BitCount.h"

#include <cstdint>

namespace korviz {

inline unsigned int MaskAt(const KORVizPtrList<_KORVizOctreeLevel>& levels, unsigned int level,
                           unsigned int index) {
  const _KORVizOctreeLevel* record = levels.Get(static_cast<int>(level));
  if (!record || !record->data || index >= record->size)
    return 0;
  return record->data[index];
}

// Set bits in the masks [first, first + count) of `record`: the length of the
// next level's run below that run. The word loop is the hot path of
// expansion.
inline std::uint64_t CountSetBits(const _KORVizOctreeLevel* record, unsigned int first,
                                  std::uint64_t count) {
  if (!record || !record->data || first >= record->size)
    return 0;
  const std::uint64_t available = record->size - first;
  return CountBitsInBytes(record->data + first, count < available ? count : available);
}

} // namespace korviz

#endif
