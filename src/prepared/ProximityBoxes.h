// Two placed cubes in double precision: their exact distance, for the leaf
// pairs of the proximity queries. Closed form: no iteration, no tolerance of its own.
#ifndef KORVIZ_PROXIMITY_BOXES_H
#define KORVIZ_PROXIMITY_BOXES_H

namespace korviz::proximity {

// A cube with orthonormal axes axis[0..2] and half edge h about center.
struct Box {
  double center[3];
  double axis[3][3];
  double h;
};

// The distance of the two closed cubes, 0 when they meet. `slack` widens
// the meeting test, so that cubes closer than about slack count as meeting.
// Disjoint cubes are nearest at a vertex of one against the other or at two
// edges, so that is all it measures.
double BoxDistance(const Box& a, const Box& b, double slack);

} // namespace korviz::proximity

#endif
