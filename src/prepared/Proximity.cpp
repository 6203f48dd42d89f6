// Sound clearance, contacts and distance between two placed prepared trees:
// the one search (ProximitySearch.h) serves all four queries; they differ in
// the threshold below which a pair is kept and in what they do at a pair of
// leaf cells.
#include <KORVizProximity.h>

#include "ProximityBoxes.h"
#include "ProximitySearch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

KORVizProximityError::KORVizProximityError(Kind kind, const char* message)
    : std::invalid_argument(message),
      kind(kind) {}

namespace {

using korviz::proximity::Departure;
using korviz::proximity::kInfinity;
using korviz::proximity::Node;
using korviz::proximity::Search;

void CheckAmount(double value, KORVizProximityError::Kind kind, const char* message) {
  if (!std::isfinite(value) || !(value >= 0.0))
    throw KORVizProximityError(kind, message);
}

// The exact test of a leaf pair against `clearance` (the separating axes
// have let it through), with the boxes' distance. Without `measure`, cells
// whose inscribed balls come within the clearance pass at once (distance 0
// then stands for "within"): the ball of radius h (1 - 3 e) lies in a cube
// of half edge h whose axes depart by e from orthonormal.
bool CellsWithin(const Search& s, const Node& a, const Node& b, double clearance, double& distance,
                 bool measure) {
  if (!measure) {
    const double dx = b.p[0] - a.p[0], dy = b.p[1] - a.p[1], dz = b.p[2] - a.p[2];
    const double inscribed = (1.0 - 3.0 * s.sides[0].frame.departure) * a.h +
                             (1.0 - 3.0 * s.sides[1].frame.departure) * b.h;
    const double reach = inscribed + clearance;
    if ((dx * dx + dy * dy) + dz * dz <= reach * reach) {
      distance = 0.0;
      return true;
    }
  }
  distance = korviz::proximity::BoxDistance(s.sides[0].CellBox(a), s.sides[1].CellBox(b), s.margin);
  return distance - s.CellSlack(a, b) <= clearance;
}

// The sound test without a list: whether some pair of leaf cells that the
// search reaches passes the cell test. The search ends at the first such
// pair; which pair that is depends on the order of visits, the answer does
// not (every pair's bound and split are functions of the pair alone, so the
// pairs reached are the same in any order).
//
// That frees the order. The dive and then the children of least bound
// first find a deep overlap within a few descents; where they have not
// within 4 pairs split a level of either tree, the pairs near contact are
// many and alike in their bounds (two surfaces that touch or nearly do),
// and the search starts over trying first the child whose box center lies
// nearest the other node's, which leads to a contact in fewer pairs there.
// The second search is complete alone; the first one only adds its budget.
int SoundWithin(Search& s, double clearance, KORVizCellTest test,
                std::vector<korviz::proximity::PairEntry>* stack) {
  int answer = 0;
  auto leaf = [&](const Node& a, const Node& b) {
    double distance = 0.0;
    if (test == KORVizSphereBound || CellsWithin(s, a, b, clearance, distance, false))
      answer = 1;
    return answer == 1;
  };
  s.keepDropped = false;
  double threshold = clearance;
  const std::size_t budget = 4u * (std::size_t(s.sides[0].levels) + s.sides[1].levels);
  if (s.Run(threshold, leaf, true, stack, Search::ByBound, budget))
    return answer;
  s.Run(threshold, leaf, false, stack, Search::ByCenters);
  return answer;
}

KORVizDistanceResult Measure(const KORVizPreparedTree& first, const float* firstPlacement,
                             const KORVizPreparedTree& second, const float* secondPlacement,
                             double tolerance, double limit) {
  Search s(first, firstPlacement, second, secondPlacement, std::isfinite(limit) ? limit : 0.0,
           true);
  KORVizDistanceResult r{};
  r.distance = kInfinity;
  double exactLower = kInfinity;
  double threshold = limit;
  // First a search for cells in contact, which drops every pair apart: it
  // ends at the first such pair, where the nearest-first search below may
  // measure many near pairs before it meets one.
  double contactThreshold = 0.0;
  s.keepDropped = false; // what this step drops is forgotten below
  s.Run(
      contactThreshold,
      [&](const Node& a, const Node& b) {
        double d = 0.0;
        if (!CellsWithin(s, a, b, 0.0, d, false))
          return false;
        r.distance = d;
        r.found = 1;
        r.first = s.sides[0].Cell(a);
        r.second = s.sides[1].Cell(b);
        exactLower = std::max(0.0, d - s.CellSlack(a, b));
        return true;
      },
      true);
  s.dropped = kInfinity;
  s.keepDropped = true;
  if (r.found && r.distance == 0.0) {
    r.lowerBound = 0.0;
    return r;
  }
  // A pair is dropped only when its lower bound exceeds the best distance
  // less the tolerance: nothing below it can be nearer than that by more than
  // the tolerance. Nothing more is taken off the threshold; what the bounds
  // may lose to rounding and drift is already taken off the bounds.
  if (r.found)
    threshold = std::min(limit, r.distance - tolerance);
  s.Run(threshold, [&](const Node& a, const Node& b) {
    const double d =
        korviz::proximity::BoxDistance(s.sides[0].CellBox(a), s.sides[1].CellBox(b), s.margin);
    exactLower = std::min(exactLower, d - s.CellSlack(a, b));
    if (d < r.distance) {
      r.distance = d;
      r.found = 1;
      r.first = s.sides[0].Cell(a);
      r.second = s.sides[1].Cell(b);
      threshold = std::min(limit, d - tolerance);
    }
    return d == 0.0;
  });
  r.lowerBound = std::max(0.0, std::min({exactLower, s.dropped, r.distance}));
  if (r.distance > limit) {
    r.exceeded = r.lowerBound > limit ? 1 : 0;
    if (r.exceeded) {
      r.distance = kInfinity;
      r.found = 0;
    }
  }
  return r;
}

} // namespace

void KORVizCheckPlacement(const float* placement) {
  Departure(placement);
}

KORVizClearanceResult
KORVizPreparedTree::SoundClearance(const float* placement, const KORVizPreparedTree& other,
                                   const float* otherPlacement,
                                   const KORVizClearanceRequest& request) const {
  const double clearance = request.clearance;
  CheckAmount(clearance, KORVizProximityError::BadClearance,
              "clearance: must be finite and at least 0");
  if (request.listContacts && request.test == KORVizSphereBound)
    throw KORVizProximityError(KORVizProximityError::BadRequest,
                               "contacts are listed with the exact cell test only");
  Search s(*this, placement, other, otherPlacement, clearance,
           request.listContacts || request.test != KORVizSphereBound);
  KORVizClearanceResult result;
  double threshold = clearance;
  if (!request.listContacts) {
    result.within = SoundWithin(s, clearance, request.test, nullptr);
    return result;
  }
  std::vector<KORVizContact>& contacts = result.contacts;
  const std::size_t maxCount = request.maxContacts;
  s.keepDropped = false;
  int complete = 1;
  s.Run(threshold, [&](const Node& a, const Node& b) {
    double distance = 0.0;
    if (!CellsWithin(s, a, b, clearance, distance, true))
      return false;
    if (contacts.size() == maxCount) {
      complete = 0;
      return true;
    }
    contacts.push_back(KORVizContact{s.sides[0].Cell(a), s.sides[1].Cell(b), distance});
    return false;
  });
  result.complete = complete;
  result.within = !contacts.empty() || complete == 0 ? 1 : 0;
  return result;
}

void KORVizPreparedTree::SoundClearanceMany(const float* placements,
                                            const KORVizPreparedTree& other,
                                            const float* otherPlacements, std::size_t count,
                                            const KORVizClearanceRequest& request,
                                            unsigned char* within) const {
  const double clearance = request.clearance;
  CheckAmount(clearance, KORVizProximityError::BadClearance,
              "clearance: must be finite and at least 0");
  if (request.listContacts)
    throw KORVizProximityError(KORVizProximityError::BadRequest,
                               "a batch answers within only: list contacts one test at a time");
  // Everything refused before an answer is written, in the order of the
  // single calls: the first test refused throws what its call would.
  for (std::size_t i = 0; i < count; ++i) {
    korviz::proximity::CheckRoot(*this);
    Departure(placements ? placements + 12 * i : nullptr);
    korviz::proximity::CheckRoot(other);
    Departure(otherPlacements ? otherPlacements + 12 * i : nullptr);
  }
  std::vector<korviz::proximity::PairEntry> stack;
  for (std::size_t i = 0; i < count; ++i) {
    Search s(*this, placements ? placements + 12 * i : nullptr, other,
             otherPlacements ? otherPlacements + 12 * i : nullptr, clearance,
             request.test != KORVizSphereBound);
    within[i] = static_cast<unsigned char>(SoundWithin(s, clearance, request.test, &stack));
  }
}

KORVizDistanceResult KORVizPreparedTree::Distance(const float* placement,
                                                  const KORVizPreparedTree& other,
                                                  const float* otherPlacement,
                                                  const KORVizDistanceRequest& request) const {
  CheckAmount(request.tolerance, KORVizProximityError::BadTolerance,
              "tolerance: must be finite and at least 0");
  // +infinity is no limit: the search then measures as far as it must.
  if (request.limit != kInfinity)
    CheckAmount(request.limit, KORVizProximityError::BadLimit,
                "limit: must be finite and at least 0");
  return Measure(*this, placement, other, otherPlacement, request.tolerance, request.limit);
}
