// A placement as the library applies it: the 12 floats of KORVizCheckClearance
// (the images of the x, y and z axes, then of the origin) move cell centers
// only; a cell keeps its stored half size whatever the placement scales.
// Drawn cubes therefore turn with the placement's axes but keep their size:
// their edges follow an orthonormal frame taken from the axis images.
//
// Immutable after construction; safe on any number of threads.
#ifndef KORVIZ_IO_PLACEMENT_H
#define KORVIZ_IO_PLACEMENT_H

namespace korviz::io {

class Placement {
public:
  // `p`: 12 floats, or null for none.
  explicit Placement(const float* p);

  // Where the library puts the point c: x' = x*p0 + y*p3 + z*p6 + p9 and so
  // on, each sum in single precision in that order; c itself with none.
  void Point(const float c[3], float out[3]) const;

  // A cube of half size h centered on c as placed: the corner whose sign on
  // each of the frame's axes is s (-1 or +1).
  void Corner(const float c[3], float h, const int s[3], float out[3]) const;

  // Cells that touch stay touching: the axis images are orthonormal (a
  // rotation, mirrored or not), within 1e-4.
  bool Rigid() const { return rigid_; }
  // The axis images form a left-handed frame: faces must be wound the other
  // way round to face out.
  bool Mirrors() const { return mirrors_; }
  bool None() const { return none_; }
  // The unit axes along which drawn cubes lie.
  const float* Axis(int a) const { return frame_[a]; }

private:
  bool none_ = true, rigid_ = true, mirrors_ = false;
  float m_[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  float frame_[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

} // namespace korviz::io

#endif
