/* KORVizPath: does a tree moving along a path of keyframe placements keep a
 * clearance from a placed tree, and if not, when does it first come within?
 *
 * KORVizPreparedTree::CheckPath moves the tree it is called on (A) along a
 * path of N keyframes, each a rigid placement of 12 floats as the proximity
 * queries take them (KORVizProximity.h), past `other` (B) held at
 * otherPlacement. Between keyframe k and k + 1 the parameter f runs from 0
 * to 1: A's origin moves along the straight segment, and its axes turn about
 * one fixed axis at a constant rate, the shortest rotation between the two
 * frames (spherical interpolation of their unit quaternions). Time along the
 * whole path is k + f.
 *
 * Keyframes are taken as their nearest orthonormal frames (Gram-Schmidt on
 * the axes in order, as the distance query takes the cells' axes), so every
 * placement on the way is rigid to float rounding; a keyframe that the
 * proximity queries would refuse is refused here. Mirrored frames (axes of
 * determinant -1) are handled: a segment between two mirrored keyframes is a
 * mirrored frame turning as above. A segment joining a mirrored keyframe to
 * a proper one is no rigid motion and is refused (KORVizProximityError,
 * BadPath), as is a path of no keyframe. One keyframe is a path of one pose.
 *
 * How: conservative advancement on KORVizDistanceUpTo. Along a segment, no
 * point of A's cells moves faster, per unit of f, than
 *   L = |t1 - t0| + theta R,
 * with theta the segment's rotation angle and R the largest distance of a
 * point of A's root cube from A's origin (the rotation center). So when the
 * distance at f is known to be at least l, it stays above l - L g up to f + g,
 * and the search steps to f + (l - floor) / L, floor being c (and, for the
 * least distance, the least distance met so far less the tolerance). A step
 * never drops a time at which the trees come within the floor, so the first
 * contact cannot be stepped over, whatever the thickness of the cells.
 *
 * Why the step is safe in floating point: l is reduced, before it is used,
 * by bounds on everything the computed numbers may lose against the exact
 * motion: the distance query's own rounding allowance (2^-36 of the scene's
 * size, above the query's 2^-40, plus 12 e h for the frames' departure e
 * from orthonormal), and the displacement of A's cells between the exact
 * placement at f and the 12 floats queried there (each entry rounded once to
 * float after double-precision interpolation: at most 2^-20 (R + T), T the
 * largest |origin| of the segment). L is computed from rounded-up parts and
 * widened by a factor 1 + 2^-30 for the angle's and the norms' rounding; the
 * step is shrunk by 2^-52 before it is added to f (the sum rounds by at most
 * 2^-53 as f <= 1) and by a relative 2^-50 for the quotient. Every step
 * then moves the exact motion's cells by less than the reduced bound, so the
 * trees stay strictly farther than the floor between the times evaluated.
 *
 * The answer (KORVizPathResult):
 *   Clear    every pair of cells stays farther than c along the whole path.
 *            Certain to be the answer when the least distance exceeds
 *            c + tolerance by more than the rounding allowance.
 *   Contact  they come within c. `time` is the first time found within
 *            c + tolerance: the motion is certified clear (farther than c)
 *            before it, so the true first contact lies at or after it, and at
 *            most where some pair is closer than c + tolerance. `contacts`
 *            lists the pairs within c + tolerance there; `contactTime` is a
 *            time, at or after `time`, at which a pair within c was found
 *            (the proof that the motion is not clear).
 *   Near     they come within c + tolerance at `time` (clear before it, the
 *            pairs in `contacts`), but no pair within c was found on the rest
 *            of the path: within the tolerance of the clearance, neither
 *            clear nor in contact was proved. Reported as such, not guessed.
 *   Undecided  the step budget (maxSteps) ran out, or the tolerance is
 *            finer than the rounding allowance allows to decide: the motion
 *            is certified clear up to `time`, and nothing is said after it.
 * leastDistance is the least distance met along the part certified clear (the
 * whole path when Clear), within the tolerance of the true least distance
 * there, at leastTime between the cells leastFirst and leastSecond;
 * leastLowerBound is certified below every distance on that part.
 *
 * Cost: one KORVizDistanceUpTo per step. Far from B a step covers the whole
 * segment (the query stops at the limit that would); near B steps shrink as
 * the distance approaches the floor and stop at the tolerance: a segment of
 * motion bound L costs at most about 2 L / tolerance steps, and usually
 * far fewer. With the least distance off, only the clearance sets the floor.
 *
 * Errors: KORVizProximityError for a refused keyframe, placement, tree,
 * clearance (negative, NaN, infinite), tolerance (not above 0, NaN,
 * infinite) or path, before anything is computed; otherwise std::bad_alloc.
 *
 * Ownership: the result owns its contacts; the call keeps nothing.
 * Threading: both trees are only read; any number of threads may check paths
 * on the same trees at once. The progress callback runs on the caller's
 * thread.
 *
 * Link with KORVisOctreeTools::Prepared. */
#ifndef KORVIZ_PATH_H
#define KORVIZ_PATH_H

#include "KORVizPreparedTree.h"
#include "KORVizProximity.h"

#include <cstddef>
#include <vector>

struct KORVizPathRequest {
  double clearance;        /* c >= 0 */
  double tolerance;        /* > 0: how far above c an answer may be decided */
  std::size_t maxSteps;    /* distance queries at most (0: no limit) */
  std::size_t maxContacts; /* pairs listed in the result at most */
  int leastDistance;       /* 1: also measure the least distance along the path */
  /* Called before each segment with its index and the number of segments;
   * may be null. */
  void (*progress)(void* context, std::size_t segment, std::size_t segments);
  void* progressContext;

  KORVizPathRequest()
      : clearance(0.0),
        tolerance(1e-3),
        maxSteps(1000000),
        maxContacts(64),
        leastDistance(1),
        progress(0),
        progressContext(0) {}
};

enum KORVizPathStatus {
  KORVizPathClear = 0,
  KORVizPathContact = 1,
  KORVizPathNear = 2,
  KORVizPathUndecided = 3
};

struct KORVizPathTime {
  std::size_t keyframe; /* the segment from this keyframe to the next */
  double fraction; /* in [0, 1]; 1 only at the last keyframe (the least distance may lie there) */
};

struct KORVizPathResult {
  KORVizPathStatus status;
  KORVizPathTime time;                 /* Contact, Near: first time found within c + tol;
                                          Undecided: certified clear up to here */
  KORVizPathTime contactTime;          /* Contact: a time at which a pair lies within c */
  float placement[12];                 /* A's placement at `time` (Clear: at the start) */
  std::vector<KORVizContact> contacts; /* at `time`, within c + tolerance */
  int contactsComplete;                /* 0 when maxContacts cut the list */
  double leastDistance;                /* +infinity when nothing was found */
  double leastLowerBound;
  KORVizPathTime leastTime;
  KORVizCell leastFirst, leastSecond;
  std::size_t steps; /* distance queries made */
};

#endif
