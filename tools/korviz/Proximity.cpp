// korviz check (the sound test) and korviz distance, on prepared trees.
#include "Commands.h"

#include "MeshExport.h"
#include "StreamFiles.h"

#include <KORVizPreparedTree.h>
#include <KORVizProximity.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

namespace korviz::tool {

namespace {

using Bytes = std::vector<unsigned char>;
using Json = nlohmann::ordered_json;
// check's JSON as the entry point's: floats kept as floats, so that each
// prints as its shortest text.
using FloatJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                       std::uint64_t, float>;

// The pointer refers to the array inside the optional, so it is good only while the caller's
// options live and stay unchanged.
const float* Data(const std::optional<Placement>& p) {
  return p ? p->data() : nullptr;
}

// Refuses a placement that is not rigid, naming its option.
void RequireRigid(const char* option, const std::optional<Placement>& p) {
  try {
    KORVizCheckPlacement(Data(p));
  } catch (const KORVizProximityError& e) {
    // Turns the library's exception into a bad-argument failure that names the option, so the user
    // learns which of the two placements was refused.
    throw Error(ErrorKind::BadArgument,
                std::string(option) + ": " +
                    (e.GetKind() == KORVizProximityError::NonRigidPlacement
                         ? "not a rigid placement (the axes must be orthonormal within 1e-5); "
                           "--entry-point takes any placement"
                         : "a value is not finite"));
  }
}

// The longest finite text, such as -1.23456789e-308, has 16 characters and fits the buffer.
std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string Point(const double* p) {
  return Number(p[0]) + " " + Number(p[1]) + " " + Number(p[2]);
}

Json PointJson(const double* p) {
  return Json::array({p[0], p[1], p[2]});
}

// Takes the other path only to refuse the pair. TreePair calls this for A first, so the refusal
// comes before either input is read.
Bytes ReadOne(const std::string& path, const std::string& other) {
  if (path == "-" && other == "-")
    throw Error(ErrorKind::BadArgument, "A and B cannot both be standard input ('-')");
  return ReadStreamFile(path);
}

// Reads both trees; streams are checked before the library sees them.
struct TreePair {
  // Members are initialized in the order they are declared, so the streams must stay above the
  // trees: moved below, a and b would be built from vectors that do not exist yet.
  Bytes streamA, streamB;
  KORVizPreparedTree a, b;
  TreePair(const std::string& pathA, const std::string& pathB)
      : streamA(ReadOne(pathA, pathB)),
        streamB(ReadStreamFile(pathB)),
        a(streamA.data()),
        b(streamB.data()) {}
};

} // namespace

// Arguments are refused before TreePair reads anything. The yes-or-no answer and the contact list
// are two separate queries on the same trees, and the answer is printed after the report has been
// committed, so a report that fails leaves no answer on `out`.
void SoundCheck(const SoundCheckOptions& o, std::ostream& out) {
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, is
  // refused as well.
  if (!(o.clearance >= 0.0f))
    throw Error(ErrorKind::BadArgument,
                "--clearance: must be at least 0 for the sound test "
                "(--entry-point takes a negative one as its absolute value)");
  RequireRigid("--place-a", o.placeA);
  RequireRigid("--place-b", o.placeB);
  if (!o.report.empty() && !MeshFormatOf(o.report).has_value())
    throw Error(ErrorKind::BadArgument, o.report + ": the report must end in .ply");
  const TreePair trees(o.a, o.b);
  KORVizClearanceRequest request;
  request.clearance = o.clearance;
  request.test = o.sphereBound ? KORVizSphereBound : KORVizExactCells;
  const int answer =
      trees.a.SoundClearance(Data(o.placeA), trees.b, Data(o.placeB), request).within;
  std::vector<KORVizContact> contacts;
  // Stays 1 unless the listing query below says its list was cut short.
  int complete = 1;
  std::uint64_t cubesA = 0, cubesB = 0;
  if (!o.report.empty()) {
    // The list is its own query, with the exact test, as the answer may be
    // the sphere test's.
    request.test = KORVizExactCells;
    request.listContacts = 1;
    request.maxContacts = o.maxContacts;
    KORVizClearanceResult listed =
        trees.a.SoundClearance(Data(o.placeA), trees.b, Data(o.placeB), request);
    complete = listed.complete;
    // Takes the list over without copying it; listed is not read for contacts again.
    contacts.swap(listed.contacts);
    // Each cell once, A's cells first.
    std::map<std::tuple<unsigned, unsigned, unsigned>, bool> seen[2];
    std::vector<PlacedCube> cubes[2];
    // A cell can occur in many pairs but should be drawn once. The pairs (a1, b1) and (a1, b2)
    // give one cube of A and two of B.
    for (const KORVizContact& c : contacts) {
      const KORVizCell* cells[2] = {&c.first, &c.second};
      const float* places[2] = {Data(o.placeA), Data(o.placeB)};
      for (int t = 0; t < 2; ++t) {
        const KORVizCell& cell = *cells[t];
        // Depth, parent index and octant together are the key of a cell within its tree. emplace
        // reports false in second when the key is already there, and the cell is skipped; A and B
        // have separate maps because equal keys in different trees are different cells.
        if (!seen[t]
                 .emplace(std::make_tuple(cell.depth, cell.parentIndex, cell.octant), true)
                 .second)
          continue;
        // The cube keeps the cell's unplaced center and a pointer to the placement, which points
        // into `o` and so outlives the writing below.
        cubes[t].push_back(
            PlacedCube{{cell.center[0], cell.center[1], cell.center[2]}, cell.halfSize, places[t]});
      }
    }
    // Counted before the merge, because cubes[0] then holds the cubes of both trees and its size
    // would no longer be A's.
    cubesA = cubes[0].size();
    cubesB = cubes[1].size();
    cubes[0].insert(cubes[0].end(), cubes[1].begin(), cubes[1].end());
    OutputFile file(o.report);
    WriteCubesPly(cubes[0],
                  "cells in contact within " + Number(o.clearance) + ": " + std::to_string(cubesA) +
                      " of A, then " + std::to_string(cubesB) + " of B",
                  file);
    // An exception while writing the cubes skips this call, so an incomplete report is not
    // committed.
    file.Commit();
  }
  if (o.json) {
    FloatJson j;
    j["a"] = DisplayName(o.a, false);
    j["b"] = DisplayName(o.b, false);
    // Kept as a float, a clearance of 0.1 prints as 0.1; widened to double it would print as
    // 0.10000000149011612.
    j["clearance"] = o.clearance;
    j["answer"] = answer;
    if (!o.report.empty())
      j["report"] = {{"file", o.report},
                     {"pairs", contacts.size()},
                     {"complete", complete == 1},
                     {"cells_a", cubesA},
                     {"cells_b", cubesB}};
    // With the replace handler, a file name that is not valid UTF-8 gets replacement characters;
    // the default handler would throw instead.
    out << j.dump(2, ' ', false, FloatJson::error_handler_t::replace) << "\n";
    return;
  }
  out << answer << "\n";
  if (!o.report.empty())
    out << o.report << ": " << contacts.size() << " pairs of cells in contact"
        << (complete ? "" : " (the first ones: --max-contacts reached)") << ", " << cubesA
        << " cells of A and " << cubesB << " of B as cubes, binary PLY\n";
}

// One query yields three outcomes, which both output forms must keep apart: the limit was
// exceeded, no pair of cells was found, or there is a distance with its two nearest cells.
void Distance(const DistanceOptions& o, std::ostream& out) {
  if (!(o.tolerance >= 0.0f))
    throw Error(ErrorKind::BadArgument, "--tolerance: must be at least 0");
  // The limit is tested only when given; as with the tolerance, the negated comparison also
  // refuses NaN.
  if (o.limit && !(*o.limit >= 0.0f))
    throw Error(ErrorKind::BadArgument, "--limit: must be at least 0");
  RequireRigid("--place-a", o.placeA);
  RequireRigid("--place-b", o.placeB);
  const TreePair trees(o.a, o.b);
  KORVizDistanceRequest request;
  request.tolerance = o.tolerance;
  if (o.limit)
    request.limit = *o.limit; // finite: ParseFloat refuses the others
  const KORVizDistanceResult r = trees.a.Distance(Data(o.placeA), trees.b, Data(o.placeB), request);
  if (o.json) {
    Json j;
    j["a"] = DisplayName(o.a, false);
    j["b"] = DisplayName(o.b, false);
    j["tolerance"] = o.tolerance;
    if (o.limit)
      j["limit"] = *o.limit;
    j["exceeded"] = r.exceeded == 1;
    // Null stands for a distance that was not found, so a reader cannot mistake it for 0, which is
    // a real answer for touching trees.
    j["distance"] = r.found ? Json(r.distance) : Json(nullptr);
    // JSON has no infinity, so a bound that is not finite is written as null too.
    j["lower_bound"] = std::isfinite(r.lowerBound) ? Json(r.lowerBound) : Json(nullptr);
    if (r.found) {
      j["nearest_a"] = {{"center", PointJson(r.first.placedCenter)},
                        {"half_size", r.first.halfSize}};
      j["nearest_b"] = {{"center", PointJson(r.second.placedCenter)},
                        {"half_size", r.second.halfSize}};
    }
    out << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    return;
  }
  // Tested before found, so that stopping at the limit is not reported as an empty tree. Reading
  // *o.limit relies on exceeded being set only for a request that had a limit.
  if (r.exceeded) {
    out << "distance above " << Number(*o.limit) << " (at least " << Number(r.lowerBound) << ")\n";
    return;
  }
  if (!r.found) {
    out << "distance none: a tree has no occupied cells\n";
    return;
  }
  // The centers printed below are the placed ones, so they can be compared directly between A and
  // B.
  out << "distance " << Number(r.distance) << "\n";
  out << "nearest cell of A: center " << Point(r.first.placedCenter) << ", half size "
      << Number(r.first.halfSize) << "\n";
  out << "nearest cell of B: center " << Point(r.second.placedCenter) << ", half size "
      << Number(r.second.halfSize) << "\n";
}

} // namespace korviz::tool
