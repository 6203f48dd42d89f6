// What the library's own queries read of a prepared tree's directory beyond
// its public members.
#ifndef KORVIZ_PREPARED_INTERNALS_H
#define KORVIZ_PREPARED_INTERNALS_H

#include <KORVizPreparedTree.h>

#include "SubtreeBoxes.h"

struct KORVizPreparedTreeInternals {
  // The boxes of the leaf cells below each node (SubtreeBoxes.h).
  static const korviz::SubtreeBoxes& Boxes(const KORVizPreparedTree& tree);
};

#endif
