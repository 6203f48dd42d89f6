/* KORVizProximity: sound clearance, contacts and distance between two placed
 * prepared trees.
 *
 * KORVizCheckClearance and the prepared trees' CheckClearance combine the
 * clearance with the cubes' half sizes in quadrature, so with a clearance
 * c > 0 they may answer 0 for cells closer than c. The queries here take each
 * occupied leaf cell as the closed cube it is, moved by a rigid placement, and
 * answer for the cells themselves:
 *
 *   KORVizSoundClearance  1 whenever two cells come within c of each other
 *                         (distance <= c; cells that touch at c = 0), in
 *                         floating point too. With KORVizExactCells (the
 *                         default) it also answers 0 whenever every pair is
 *                         farther than c plus the rounding allowance a.
 *   KORVizContacts        every pair of leaf cells within c, up to a count
 *                         (and none farther than c + a).
 *   KORVizDistance        the least distance between cells of the two trees
 *                         (0 when they overlap), to an absolute tolerance, with
 *                         the two nearest cells; KORVizDistanceUpTo stops as
 *                         soon as the distance is known to exceed a limit.
 *
 * How: a depth-first branch and bound over pairs of nodes. A pair is dropped
 * when the distance of its placed centers exceeds the two bounding radii plus
 * c (added linearly) plus a rounding margin, or (except with
 * KORVizSphereBound) when the boxes of the two nodes' occupied octants lie
 * farther than c apart along a face axis of either frame or along the line
 * of their centers; children pairs are visited nearest first. At a pair of
 * leaf cells the nine cross-product axes join in; cells whose inscribed balls
 * come within c pass at once, and an exact box-box distance (closed form,
 * double precision) decides the pairs that remain. The searches that end at
 * their first contact (KORVizSoundClearance, and KORVizDistance's first
 * step) try one descent first that follows, a level at a time, the child
 * whose box lies nearest the other node's. KORVizDistance first looks for a
 * pair of cells in contact (distance 0), then measures.
 *
 * The searches that decide rather than measure (the sound test, its
 * contacts, KORVizDistance's first step) also drop a pair of nodes that lies
 * apart along a cross product of the two boxes' axes, or whose boxes of the
 * leaf cells below (kept per node by the prepared tree) lie apart, by three
 * times the pair's rounding and drift allowance: no pair of cells below such
 * a pair can pass the cell test, so the pairs that pass, and their order,
 * are those of the search without these prunes. The sound test without a
 * list tries the children of least bound first for a few pairs a level,
 * then starts over trying first the child whose box center lies nearest the
 * other node's; its answer does not depend on the order. The contacts'
 * order is the least-bound order above.
 *
 * Rounding allowance: a = 2^-37 S + 12 (e1 h1 + e2 h2), where S is the size
 * of the scene (for each placed tree, its placement's largest |translation
 * coordinate| plus 4 times the sum of its root's largest |center coordinate|
 * and twice its root half size; plus c or the limit), e1 and e2 the
 * placements' measured departures from orthonormal axes (the largest
 * |A^T A - I| entry) and h1, h2 the two trees' leaf half sizes. Rounding and
 * the float recursion of the cells only ever count towards contact: the
 * answers that may err, err by less than a, and only where the truth is
 * within a of the threshold (see docs/precision.md). a is about 2^-33 of the
 * scene's coordinates, far below a cell unless cells fall below the float
 * spacing of their coordinates.
 *
 * Cost: every pair of nodes whose bounding spheres come within c (or within
 * the best distance so far) is visited; for two surfaces in contact this is
 * about the number of cells in the contact band at each level, the first
 * contact ending KORVizSoundClearance. Worst case (everything within c)
 * KORVizContacts visits every pair of leaf cells.
 *
 * Placements: 12 floats as KORVizCheckClearance takes them (images of the x,
 * y and z axes, then of the origin), null for none. They must be rigid: all
 * finite and the axes orthonormal within KORVizRigidTolerance (each entry of
 * A^T A within that of the identity's; mirrored frames are accepted, as they
 * keep cubes cubes). Cells are the cubes of the iterator (GetChildPosition,
 * single precision); only the placement is applied in double precision.
 *
 * Errors: a placement that is not rigid or not finite, a root cube that is not
 * finite or has a negative half size, and a clearance, tolerance or limit that
 * is negative, not a number or infinite throw KORVizProximityError (derived
 * from std::invalid_argument) before anything is computed; no other
 * exception leaves these functions except std::bad_alloc.
 *
 * Ownership: the functions keep nothing after they return; results are
 * written to the caller's objects. KORVizContacts fills the caller's vector
 * (which allocates); the other functions allocate one block for their stack.
 *
 * Threading: the prepared trees are only read; any number of threads may run
 * these queries at once on the same trees.
 *
 * Link with KORVisOctreeTools::Prepared. */
#ifndef KORVIZ_PROXIMITY_H
#define KORVIZ_PROXIMITY_H

#include "KORVizPreparedTree.h"

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

/* The largest departure of A^T A from the identity, entry by entry, that a
 * placement's axes A may show. */
const double KORVizRigidTolerance = 1e-5;

class KORVizProximityError : public std::invalid_argument {
public:
  enum Kind {
    NonFinitePlacement, /* a placement value is NaN or infinite */
    NonRigidPlacement,  /* axes not orthonormal within KORVizRigidTolerance */
    BadTree,            /* root cube not finite, or half size negative */
    BadClearance,       /* clearance negative, NaN or infinite */
    BadTolerance,       /* tolerance negative, NaN or infinite */
    BadLimit,           /* limit of KORVizDistanceUpTo negative, NaN or infinite */
    BadPath,            /* CheckPath: no keyframe, or a mirrored and a proper one in a row */
    BadRequest          /* SoundClearance: contacts listed with KORVizSphereBound;
                           SoundClearanceMany: contacts asked for */
  };
  KORVizProximityError(Kind kind, const char* message);
  Kind GetKind() const { return kind; }

private:
  Kind kind;
};

/* Throws KORVizProximityError (NonFinitePlacement or NonRigidPlacement) when
 * the 12 floats at placement are not a rigid placement; null passes. The
 * queries make this check themselves; callers use it to say which placement
 * was refused. */
void KORVizCheckPlacement(const float* placement);

/* How KORVizSoundClearance decides at a pair of leaf cells. */
enum KORVizCellTest {
  KORVizSphereBound = 0, /* bounding spheres only: sound, not tight */
  KORVizExactCells = 1   /* the cubes themselves: sound and tight */
};

/* One leaf cell: the set bit `octant` of mask `parentIndex` at depth
 * `depth` - 1 (for a tree of no levels: depth 0, parentIndex 0, octant 8, the
 * root cube). */
struct KORVizCell {
  unsigned int depth;
  unsigned int parentIndex;
  unsigned int octant;
  float center[3]; /* in the tree's own frame */
  float halfSize;
  double placedCenter[3]; /* under the placement */
};

struct KORVizContact {
  KORVizCell first, second; /* of the first and of the second tree */
  double distance;          /* of the two cubes; 0 when they overlap */
};

struct KORVizDistanceResult {
  /* The least distance found (0 when the trees overlap; +infinity when a
   * tree has no cells, or when KORVizDistanceUpTo found none within its
   * limit). The true distance d of the cells is never below lowerBound;
   * distance <= d + tolerance + a, and so is the distance of the two cells
   * reported (a: the rounding allowance above). */
  double distance;
  double lowerBound;
  int found;    /* 1 when first and second hold the nearest cells found */
  int exceeded; /* KORVizDistanceUpTo: 1 when d is known to exceed the limit */
  KORVizCell first, second;
};

/* KORVizPreparedTree::SoundClearance: is some pair of leaf cells of this
 * tree (placed by `placement`) and `other` (placed by otherPlacement) within
 * `clearance` (>= 0)? Sound with either test; KORVizExactCells also tight.
 * With listContacts, the pairs within `clearance` are listed too (always
 * with the exact test: KORVizSphereBound there throws BadRequest), nearest
 * first within each pair of subtrees, at most maxContacts of them. */
struct KORVizClearanceRequest {
  double clearance;        /* c >= 0 */
  KORVizCellTest test;     /* how a pair of leaf cells is decided */
  int listContacts;        /* 1: list the pairs within c */
  std::size_t maxContacts; /* listContacts: pairs listed at most */

  KORVizClearanceRequest()
      : clearance(0.0),
        test(KORVizExactCells),
        listContacts(0),
        maxContacts(64) {}
};

struct KORVizClearanceResult {
  int within;                          /* 1 when some pair lies within c */
  std::vector<KORVizContact> contacts; /* listContacts: the pairs listed */
  int complete;                        /* listContacts: 0 when maxContacts cut the list */

  KORVizClearanceResult() : within(0), complete(1) {}
};

/* KORVizPreparedTree::Distance: the least distance between leaf cells of the
 * two placed trees, within `tolerance` (>= 0) of the true one, stopping as
 * soon as it is known to exceed `limit` (then exceeded is 1 and lowerBound >
 * limit). A limit of +infinity (the default) is no limit. */
struct KORVizDistanceRequest {
  double tolerance; /* >= 0 */
  double limit;     /* >= 0, or +infinity for none */

  KORVizDistanceRequest() : tolerance(0.0), limit(std::numeric_limits<double>::infinity()) {}
};

/* The free functions below are the earlier form of the two members, kept as
 * forwards for callers that use them; new code calls the members
 * (docs/api-style.md). */
#if defined(__GNUC__) || defined(__clang__)
#define KORVIZ_DEPRECATED(member) __attribute__((deprecated("use KORVizPreparedTree::" member)))
#elif defined(_MSC_VER)
#define KORVIZ_DEPRECATED(member) __declspec(deprecated("use KORVizPreparedTree::" member))
#else
#define KORVIZ_DEPRECATED(member)
#endif

/* SoundClearance's `within`, without a list. */
KORVIZ_DEPRECATED("SoundClearance")
inline int KORVizSoundClearance(const KORVizPreparedTree& first, const float* firstPlacement,
                                const KORVizPreparedTree& second, const float* secondPlacement,
                                double clearance, KORVizCellTest test = KORVizExactCells) {
  KORVizClearanceRequest request;
  request.clearance = clearance;
  request.test = test;
  return first.SoundClearance(firstPlacement, second, secondPlacement, request).within;
}

/* SoundClearance's list into contacts; returns `complete`. */
KORVIZ_DEPRECATED("SoundClearance")
inline int KORVizContacts(const KORVizPreparedTree& first, const float* firstPlacement,
                          const KORVizPreparedTree& second, const float* secondPlacement,
                          double clearance, std::size_t maxCount,
                          std::vector<KORVizContact>& contacts) {
  KORVizClearanceRequest request;
  request.clearance = clearance;
  request.listContacts = 1;
  request.maxContacts = maxCount;
  KORVizClearanceResult result =
      first.SoundClearance(firstPlacement, second, secondPlacement, request);
  contacts.swap(result.contacts);
  return result.complete;
}

/* Distance without a limit. */
KORVIZ_DEPRECATED("Distance")
inline KORVizDistanceResult KORVizDistance(const KORVizPreparedTree& first,
                                           const float* firstPlacement,
                                           const KORVizPreparedTree& second,
                                           const float* secondPlacement, double tolerance) {
  KORVizDistanceRequest request;
  request.tolerance = tolerance;
  return first.Distance(firstPlacement, second, secondPlacement, request);
}

/* Distance with a limit, which here must be finite: +infinity throws
 * BadLimit, as it always has (after a bad tolerance, which Distance checks
 * first, as it always has). */
KORVIZ_DEPRECATED("Distance")
inline KORVizDistanceResult KORVizDistanceUpTo(const KORVizPreparedTree& first,
                                               const float* firstPlacement,
                                               const KORVizPreparedTree& second,
                                               const float* secondPlacement, double tolerance,
                                               double limit) {
  KORVizDistanceRequest request;
  request.tolerance = tolerance;
  // -infinity: refused by Distance with the same kind and message.
  request.limit = limit == std::numeric_limits<double>::infinity() ? -limit : limit;
  return first.Distance(firstPlacement, second, secondPlacement, request);
}

#undef KORVIZ_DEPRECATED

#endif
