// Names for the answers of a swept path check, as the tool prints them, the
// scene page shows them and the Python module returns them: one list so that
// the three never disagree.
//
// Threading: pure functions; any thread.
#ifndef KORVIZ_IO_PATH_TEXT_H
#define KORVIZ_IO_PATH_TEXT_H

#include <KORVizPath.h>

namespace korviz::io {

// "clear", "contact", "near" or "undecided" (also for a value outside the
// enumeration, so that a name is always printed).
const char* PathStatusName(KORVizPathStatus status);

} // namespace korviz::io

#endif
