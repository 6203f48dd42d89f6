// korviz check (the sound test), korviz distance and korviz path, on prepared
// trees.
#include "Commands.h"
#include "Numbers.h"

#include "MeshExport.h"
#include "PathText.h"
#include "PlacementFiles.h"
#include "ProgressBar.h"
#include "StreamFiles.h"

#include <KORVizPath.h>
#include <KORVizPreparedTree.h>
#include <KORVizProximity.h>

#include <nlohmann/json.hpp>

#include <cmath>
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

// The pointer leads into the optional itself, so it is good only while the caller's options live;
// an absent placement becomes null.
const float* Data(const std::optional<Placement>& p) {
  return p ? p->data() : nullptr;
}

// Refuses a placement that is not rigid, naming its option.
void RequireRigid(const char* option, const std::optional<Placement>& p) {
  // The error kind picks the message: NonRigidPlacement gets the text about the axes, and any
  // other kind is reported as a value that is not finite.
  try {
    KORVizCheckPlacement(Data(p));
  } catch (const KORVizProximityError& e) {
    throw Error(ErrorKind::BadArgument,
                std::string(option) + ": " +
                    (e.GetKind() == KORVizProximityError::NonRigidPlacement
                         ? "not a rigid placement (the axes must be orthonormal within 1e-5); "
                           "--entry-point takes any placement"
                         : "a value is not finite"));
  }
}

std::string Point(const double* p) {
  return Number(p[0]) + " " + Number(p[1]) + " " + Number(p[2]);
}

// Json::array states the type outright instead of leaving a brace list for the library to
// interpret; p must point to at least three doubles.
Json PointJson(const double* p) {
  return Json::array({p[0], p[1], p[2]});
}

// Standard input can be read once, so two '-' paths are refused before either is opened. The test
// needs both names although one file is read here.
Bytes ReadOne(const std::string& path, const std::string& other) {
  if (path == "-" && other == "-")
    throw Error(ErrorKind::BadArgument, "A and B cannot both be standard input ('-')");
  return ReadStreamFile(path);
}

// Reads both trees; streams are checked before the library sees them.
struct TreePair {
  // Members are initialized in the order they are declared, so the streams must stay above the
  // trees: the constructor fills both byte vectors first and then hands their data to a and b.
  // ReadOne runs first and has already compared both paths, which is why B can use the plain
  // reader.
  Bytes streamA, streamB;
  KORVizPreparedTree a, b;
  TreePair(const std::string& pathA, const std::string& pathB)
      : streamA(ReadOne(pathA, pathB)),
        streamB(ReadStreamFile(pathB)),
        a(streamA.data()),
        b(streamB.data()) {}
};

struct CubeCounts {
  std::uint64_t a = 0, b = 0;
};

// The cells of `contacts` as cubes, each cell once, A's cells first, into
// the PLY file `path`; `title` heads its comment.
CubeCounts WriteContactCubes(const std::vector<KORVizContact>& contacts, const float* placeA,
                             const float* placeB, const std::string& title,
                             const std::string& path) {
  // One set of seen cells per tree, index 0 for A and 1 for B, as the same depth, parent index and
  // octant may occur in both trees and mean different cells.
  std::map<std::tuple<unsigned, unsigned, unsigned>, bool> seen[2];
  std::vector<PlacedCube> cubes[2];
  for (const KORVizContact& c : contacts) {
    const KORVizCell* cells[2] = {&c.first, &c.second};
    const float* places[2] = {placeA, placeB};
    for (int t = 0; t < 2; ++t) {
      const KORVizCell& cell = *cells[t];
      // A cell turns up once for each pair it belongs to, and emplace reports false when its key
      // is already there. The pairs (a1, b1), (a1, b2) and (a2, b1) thus give two cubes of A and
      // two of B, not three of each.
      if (!seen[t].emplace(std::make_tuple(cell.depth, cell.parentIndex, cell.octant), true).second)
        continue;
      // The cube gets the cell's center in its tree's own frame together with that tree's
      // placement, not the placed center that the distance output prints.
      cubes[t].push_back(
          PlacedCube{{cell.center[0], cell.center[1], cell.center[2]}, cell.halfSize, places[t]});
    }
  }
  // The counts must be taken before B's cubes are appended, since cubes[0] then holds both trees'
  // cubes: with 2 of A and 3 of B it ends with 5, while the title still says 2 and 3.
  CubeCounts counts;
  counts.a = cubes[0].size();
  counts.b = cubes[1].size();
  cubes[0].insert(cubes[0].end(), cubes[1].begin(), cubes[1].end());
  OutputFile file(path);
  WriteCubesPly(cubes[0],
                title + ": " + std::to_string(counts.a) + " of A, then " +
                    std::to_string(counts.b) + " of B",
                file);
  file.Commit();
  return counts;
}

} // namespace

// Options are checked before the trees are read, so a bad one is refused without loading anything.
// One query gives the answer; a report needs a second one, whose result fills the file and the
// pair counts but does not change the printed answer.
void SoundCheck(const SoundCheckOptions& o, std::ostream& out) {
  // Written as a negated comparison so that NaN is refused too: NaN >= 0 is false, whereas a test
  // for clearance < 0 would let it through.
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
  int complete = 1;
  CubeCounts cubes;
  if (!o.report.empty()) {
    // The list is its own query, with the exact test, as the answer may be
    // the sphere test's.
    request.test = KORVizExactCells;
    // The request is reused, so the list is made for the same clearance as the answer; maxContacts
    // may cut it short, which the result's complete flag tells.
    request.listContacts = 1;
    request.maxContacts = o.maxContacts;
    KORVizClearanceResult listed =
        trees.a.SoundClearance(Data(o.placeA), trees.b, Data(o.placeB), request);
    complete = listed.complete;
    contacts.swap(listed.contacts);
    cubes = WriteContactCubes(contacts, Data(o.placeA), Data(o.placeB),
                              "cells in contact within " + FloatText(o.clearance), o.report);
  }
  const std::uint64_t cubesA = cubes.a, cubesB = cubes.b;
  if (o.json) {
    FloatJson j;
    j["a"] = DisplayName(o.a, false);
    j["b"] = DisplayName(o.b, false);
    j["clearance"] = o.clearance;
    j["answer"] = answer;
    if (!o.report.empty())
      j["report"] = {{"file", o.report},
                     {"pairs", contacts.size()},
                     {"complete", complete == 1},
                     {"cells_a", cubesA},
                     {"cells_b", cubesB}};
    // File names may hold bytes that are not valid UTF-8. With the replace handler these become
    // replacement characters, where the default handler would throw.
    out << j.dump(2, ' ', false, FloatJson::error_handler_t::replace) << "\n";
    return;
  }
  // The answer stands alone on the first line, so a script can read it whether or not a report
  // line follows.
  out << answer << "\n";
  if (!o.report.empty())
    out << o.report << ": " << Counted(contacts.size(), "pair", "pairs") << " of cells in contact"
        << (complete ? "" : " (the first ones: --max-contacts reached)") << ", "
        << Counted(cubesA, "cell", "cells") << " of A and " << cubesB
        << " of B as cubes, binary PLY\n";
}

// The result has three outcomes: over the limit, no cells to measure, or a distance with its
// nearest cells. The JSON form shows them through the exceeded flag and nulls, the text form
// through separate early returns.
void Distance(const DistanceOptions& o, std::ostream& out) {
  if (!(o.tolerance >= 0.0f))
    throw Error(ErrorKind::BadArgument, "--tolerance: must be at least 0");
  // The limit is dereferenced after the check that it is present; the negated comparison refuses
  // NaN here as well.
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
    // JSON has no infinity or NaN, so a missing distance or an unbounded lower bound is written as
    // null. Both branches are wrapped in Json to give the conditional one type.
    j["distance"] = r.found ? Json(r.distance) : Json(nullptr);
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
  // This must come before the test of found: a result over the limit need not carry a distance,
  // and would otherwise be reported as a tree without cells. The branch reads *o.limit, so it
  // relies on exceeded being set only when a limit was given.
  if (r.exceeded) {
    out << "distance above " << FloatText(*o.limit) << " (at least " << Number(r.lowerBound)
        << ")\n";
    return;
  }
  if (!r.found) {
    out << "distance none: a tree has no occupied cells\n";
    return;
  }
  out << "distance " << Number(r.distance) << "\n";
  out << "nearest cell of A: center " << Point(r.first.placedCenter) << ", half size "
      << Number(r.first.halfSize) << "\n";
  out << "nearest cell of B: center " << Point(r.second.placedCenter) << ", half size "
      << Number(r.second.halfSize) << "\n";
}

namespace {

// Path time as one number, in which each segment between keyframes lasts one unit whatever its
// length: keyframe 2 with fraction 0.25 is time 2.25.
double TimeOf(const KORVizPathTime& t) {
  return double(t.keyframe) + t.fraction;
}

// Each inner list is a pair starting with a string, so the library builds an object, not an array;
// the ordered type keeps the keys in this order.
Json TimeJson(const KORVizPathTime& t) {
  return {{"time", TimeOf(t)}, {"keyframe", t.keyframe}, {"fraction", t.fraction}};
}

std::string TimeText(const KORVizPathTime& t) {
  return Number(TimeOf(t)) + " (keyframe " + std::to_string(t.keyframe) + " + " +
         Number(t.fraction) + ")";
}

// A tenth of the smaller leaf cell's edge of the two trees.
double DefaultTolerance(const KORVizPreparedTree& a, const KORVizPreparedTree& b) {
  // The root's edge is halved once per level. Half size 1 with 4 levels gives 2 / 16 = 0.125, half
  // size 4 with 3 levels gives 8 / 8 = 1; the smaller, 0.125, makes the tolerance 0.0125. The
  // level count is cast to int before it is negated, as negating an unsigned value would wrap to a
  // huge exponent.
  const double edge = std::min(std::ldexp(2.0 * a.GetHalfSize(), -int(a.GetNbLevels())),
                               std::ldexp(2.0 * b.GetHalfSize(), -int(b.GetNbLevels())));
  // The path check refuses a tolerance of 0 from the user, so the default must be positive too: a
  // zero or non-finite edge falls back to 1e-3.
  return edge > 0.0 && std::isfinite(edge) ? 0.1 * edge : 1e-3;
}

} // namespace

// A moves along the keyframes of the path file while B stays at its one placement, so there is no
// placement option for A to check. Options and keyframes are checked before the trees are read.
void Path(const PathOptions& o, std::ostream& out) {
  if (!(o.clearance >= 0.0f))
    throw Error(ErrorKind::BadArgument, "--clearance: must be at least 0");
  // Unlike the distance command's tolerance, 0 is refused here; leaving the option out selects
  // DefaultTolerance further down.
  if (o.tolerance && !(*o.tolerance > 0.0f))
    throw Error(ErrorKind::BadArgument, "--tolerance: must be above 0");
  RequireRigid("--place-b", o.placeB);
  if (!o.report.empty() && !EndsWith(o.report, ".ply"))
    throw Error(ErrorKind::BadArgument, o.report + ": the report must end in .ply");
  const std::vector<float> keys = io::ReadPlacementFile(o.path);
  // A placement takes 12 floats, so 36 values make 3 keyframes, and keyframe k starts at offset 12
  // * k.
  const std::size_t count = keys.size() / 12;
  if (count == 0)
    throw Error(ErrorKind::BadInput, DisplayName(o.path, false) + ": no placement in the path");
  // Checking the keyframes one by one lets the error name the bad one, counted from 1: the
  // placement at offset 0 is keyframe 1.
  for (std::size_t k = 0; k < count; ++k) {
    try {
      KORVizCheckPlacement(keys.data() + 12 * k);
    } catch (const KORVizProximityError& e) {
      // The file's contents, as a pose file's non-rigid row is.
      throw Error(ErrorKind::BadInput, DisplayName(o.path, false) + ": keyframe " +
                                           std::to_string(k + 1) + ": " + e.what());
    }
  }
  const TreePair trees(o.a, o.b);
  KORVizPathRequest request;
  request.clearance = o.clearance;
  request.tolerance = o.tolerance ? double(*o.tolerance) : DefaultTolerance(trees.a, trees.b);
  request.maxContacts = o.maxContacts;
  request.maxSteps = o.maxSteps;
  ProgressBar bar(o.quiet, "korviz path");
  // The lambda captures nothing and gets the bar through the context pointer, so bar must outlive
  // the CheckPath call. The casts to double keep the fraction: segment 1 of 4 gives 0.25, where
  // integer division would give 0.
  request.progress = [](void* context, std::size_t segment, std::size_t segments) {
    static_cast<ProgressBar*>(context)->Update(double(segment) / double(segments));
  };
  request.progressContext = &bar;
  KORVizPathResult r;
  try {
    r = trees.a.CheckPath(keys.data(), count, trees.b, Data(o.placeB), request);
  } catch (const KORVizProximityError& e) {
    throw Error(ErrorKind::BadArgument, DisplayName(o.path, false) + ": " + e.what());
  }
  // The bar is removed before any result is written, so that the two do not mix on a terminal.
  bar.Clear();
  // These two statuses are the ones whose placement and pair count are printed below.
  const bool touched = r.status == KORVizPathContact || r.status == KORVizPathNear;
  CubeCounts cubes;
  // A's cubes are placed where A is at the reported time, which may lie between keyframes. The
  // file is written whatever the status, so an empty contact list still gives a file, with 0
  // cubes.
  if (!o.report.empty())
    cubes = WriteContactCubes(r.contacts, r.placement, Data(o.placeB),
                              "cells within " + FloatText(float(o.clearance + request.tolerance)) +
                                  " at time " + Number(TimeOf(r.time)),
                              o.report);
  if (o.json) {
    Json j;
    j["a"] = DisplayName(o.a, false);
    j["b"] = DisplayName(o.b, false);
    j["path"] = DisplayName(o.path, false);
    j["keyframes"] = count;
    j["clearance"] = o.clearance;
    j["tolerance"] = request.tolerance;
    j["status"] = korviz::io::PathStatusName(r.status);
    j["clear"] = r.status == KORVizPathClear;
    // Null for a clear path alone. For an undecided one this holds the time up to which the path
    // was found clear, not a contact, so a reader must look at status first.
    j["first_contact"] = r.status == KORVizPathClear ? Json(nullptr) : TimeJson(r.time);
    j["contact_proved_at"] =
        r.status == KORVizPathContact ? TimeJson(r.contactTime) : Json(nullptr);
    j["contacts"] = {{"pairs", r.contacts.size()}, {"complete", r.contactsComplete == 1}};
    if (touched)
      j["placement"] = Json(std::vector<float>(r.placement, r.placement + 12));
    // A non-finite least distance means none was recorded; the whole object is then null instead
    // of holding partial fields.
    if (std::isfinite(r.leastDistance)) {
      j["least_distance"] = {{"distance", r.leastDistance},
                             {"lower_bound", r.leastLowerBound},
                             {"at", TimeJson(r.leastTime)},
                             {"nearest_a", PointJson(r.leastFirst.placedCenter)},
                             {"nearest_b", PointJson(r.leastSecond.placedCenter)}};
    } else {
      j["least_distance"] = nullptr;
    }
    j["steps"] = r.steps;
    if (!o.report.empty())
      j["report"] = {{"file", o.report}, {"cells_a", cubes.a}, {"cells_b", cubes.b}};
    out << j.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    return;
  }
  // The options as given (0.02, not the float's 0.0199999996): the shortest text that reads back
  // as the float the check used; the JSON form holds every digit.
  const std::string within = FloatText(o.clearance);
  // Narrowing restores the float the user gave, as the request holds it widened to double; a
  // default tolerance is rounded to float for display.
  const std::string tol = FloatText(float(request.tolerance));
  switch (r.status) {
  case KORVizPathClear:
    out << "clear: every pair of cells stays farther apart than " << within << " along the path\n";
    break;
  case KORVizPathContact:
    // Two times are printed because they answer different questions: r.time is where the clear
    // part of the path ends, to within the tolerance, and contactTime is where a pair within the
    // clearance itself was found.
    out << "contact: the trees come within " << within << " at time " << TimeText(r.time)
        << ", clear before it (to within the tolerance " << tol << ")\n";
    out << "a pair of cells within " << within << " at time " << TimeText(r.contactTime) << "\n";
    break;
  case KORVizPathNear:
    out << "near: the trees come within " << within << " + " << tol << " at time "
        << TimeText(r.time) << ", clear before it; no pair within " << within
        << " was found after it (within the tolerance: neither clear nor in contact proved)\n";
    break;
  case KORVizPathUndecided:
    out << "undecided: clear up to time " << TimeText(r.time)
        << "; the step budget (--max-steps) or the tolerance stopped the check there\n";
    break;
  }
  if (touched)
    out << Counted(r.contacts.size(), "pair", "pairs") << " of cells within "
        << FloatText(float(o.clearance + request.tolerance)) << " there"
        << (r.contactsComplete ? "" : " (the first ones: --max-contacts reached)") << "\n";
  // Unless the whole path is clear, the least distance covers just the part before the reported
  // time, hence the words "before it".
  if (std::isfinite(r.leastDistance)) {
    out << "least distance " << (r.status == KORVizPathClear ? "" : "before it ")
        << Number(r.leastDistance) << " at time " << TimeText(r.leastTime) << " (at least "
        << Number(r.leastLowerBound) << " all along)\n";
    out << "nearest cells there: A " << Point(r.leastFirst.placedCenter) << ", B "
        << Point(r.leastSecond.placedCenter) << "\n";
  } else if (r.status == KORVizPathClear) {
    out << "least distance none: a tree has no occupied cells\n";
  }
  out << Counted(r.steps, "distance query", "distance queries") << " over "
      << Counted(count, "keyframe", "keyframes") << "\n";
  if (!o.report.empty())
    out << o.report << ": " << Counted(cubes.a, "cell", "cells") << " of A and " << cubes.b
        << " of B as cubes, binary PLY\n";
}

} // namespace korviz::tool
