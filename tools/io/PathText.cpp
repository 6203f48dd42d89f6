/*
 * Turns a path status into its word; the final return serves both undecided and values without a
 * case.
 */
#include "PathText.h"

namespace korviz::io {

const char* PathStatusName(KORVizPathStatus status) {
  switch (status) {
  case KORVizPathClear:
    return "clear";
  case KORVizPathContact:
    return "contact";
  case KORVizPathNear:
    return "near";
  case KORVizPathUndecided:
    break;
  }
  return "undecided";
}

} // namespace korviz::io
