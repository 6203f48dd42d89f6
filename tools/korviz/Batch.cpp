// korviz check and distance over a file of poses: every row answered on a
// pool of threads, the answers written in the rows' order.
#include "Commands.h"
#include "Numbers.h"

#include "PlacementFiles.h"
#include "ProgressBar.h"
#include "StreamFiles.h"

#include <KORVizPreparedTree.h>
#include <KORVizProximity.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace korviz::tool {
namespace {

using Bytes = std::vector<unsigned char>;

enum class AnswerFormat { Csv, Npy, JsonLines };

AnswerFormat AnswerFormatOf(const BatchOptions& b) {
  if (b.output.empty() || b.output == "-")
    return b.json ? AnswerFormat::JsonLines : AnswerFormat::Csv;
  if (EndsWith(b.output, ".npy"))
    return AnswerFormat::Npy;
  if (EndsWith(b.output, ".jsonl") || EndsWith(b.output, ".json"))
    return AnswerFormat::JsonLines;
  if (EndsWith(b.output, ".csv") || EndsWith(b.output, ".txt"))
    return AnswerFormat::Csv;
  throw Error(ErrorKind::BadArgument,
              "--output: " + b.output + ": answers are written to a .csv, .npy or .jsonl file");
}

unsigned int ThreadsFor(unsigned int asked, std::size_t rows) {
  unsigned int n = asked ? asked : std::max(1u, std::thread::hardware_concurrency());
  if (n > rows)
    n = static_cast<unsigned int>(rows);
  return n;
}

// Runs answer(row) for every row on `threads` threads, each taking the next
// block of rows; the answers land in their rows' slots, so the order they are
// computed in does not matter. The first exception is rethrown after all
// threads have ended.
template <typename Answer>
void RunRows(std::size_t rows, unsigned int threads, bool quiet, const char* label,
             const Answer& answer) {
  constexpr std::size_t kBlock = 16;
  std::atomic<std::size_t> next{0}, done{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex errorLock;
  auto work = [&] {
    try {
      for (std::size_t begin; !failed && (begin = next.fetch_add(kBlock)) < rows;) {
        const std::size_t end = std::min(rows, begin + kBlock);
        for (std::size_t r = begin; r < end; ++r)
          answer(r);
        done += end - begin;
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(errorLock);
      if (!error)
        error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned int t = 1; t < threads; ++t)
    pool.emplace_back(work);
  // The calling thread draws the bar while the others work; with one thread
  // it works itself.
  ProgressBar progress(quiet, label);
  if (threads <= 1) {
    work();
  } else {
    while (done < rows && !failed) {
      progress.Update(double(done) / double(rows));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  for (std::thread& t : pool)
    t.join();
  progress.Clear();
  if (error)
    std::rethrow_exception(error);
}

// The placements of row r: A's from the row when it holds 24 numbers, else
// the fixed one (null for none).
struct Rows {
  const PlacementTable& table;
  const float* fixedA;
  const float* A(std::size_t r) const {
    return table.width == 24 ? table.values.data() + 24 * r : fixedA;
  }
  const float* B(std::size_t r) const {
    return table.values.data() + table.width * r + (table.width == 24 ? 12 : 0);
  }
};

// Every placement rigid, as the sound test and the distance need: refused
// with the row's name before any query runs.
void RequireRigidRows(const PlacementTable& t, const std::string& poses) {
  for (std::size_t r = 0; r < t.rows; ++r)
    for (std::size_t k = 0; k < t.width; k += 12) {
      try {
        KORVizCheckPlacement(t.values.data() + t.width * r + k);
      } catch (const KORVizProximityError&) {
        throw Error(ErrorKind::BadInput,
                    poses + ": " + t.RowName(r) + ": the placement of " +
                        (t.width == 24 && k == 0 ? "A" : "B") +
                        " is not rigid (the axes must be orthonormal within 1e-5)");
      }
    }
}

void RequireRigidA(const std::optional<Placement>& placeA) {
  if (!placeA)
    return;
  try {
    KORVizCheckPlacement(placeA->data());
  } catch (const KORVizProximityError&) {
    throw Error(ErrorKind::BadArgument,
                "--place-a: not a rigid placement (the axes must be orthonormal within 1e-5)");
  }
}

// Writes the answers where --output says (standard output by default) and,
// for a file, a summary line to `out`.
void WriteAnswers(const BatchOptions& b, const std::string& csv, const Bytes& npy,
                  const std::string& summary, std::ostream& out) {
  const bool toFile = !b.output.empty() && b.output != "-";
  OutputFile file(toFile ? b.output : "-");
  if (AnswerFormatOf(b) == AnswerFormat::Npy)
    file.Write(npy.data(), npy.size());
  else
    file.Write(csv);
  file.Commit();
  if (toFile)
    out << b.output << ": " << summary << "\n";
}

struct Trees {
  Bytes streamA, streamB;
  KORVizPreparedTree a, b;
  Trees(const std::string& pathA, const std::string& pathB)
      : streamA(ReadStreamFile(pathA)),
        streamB(ReadStreamFile(pathB)),
        a(streamA.data()),
        b(streamB.data()) {}
};

PlacementTable ReadBatch(const BatchOptions& b, const std::string& a, const std::string& bPath) {
  AnswerFormatOf(b); // an output that cannot be written is refused first
  if (a == "-" && bPath == "-")
    throw Error(ErrorKind::BadArgument, "A and B cannot both be standard input ('-')");
  PlacementTable t = ReadPoseFile(b.poses);
  RequireRigidRows(t, b.poses);
  return t;
}

// The poses of B (and of A, 24 numbers a row) for a command on two trees,
// once A's placement and B's absent one are checked.
PlacementTable ReadPairBatch(const BatchOptions& b, const std::string& a, const std::string& bPath,
                             const std::optional<Placement>& placeA,
                             const std::optional<Placement>& placeB) {
  if (placeB)
    throw Error(ErrorKind::BadArgument, "--place-b: B's placements come from --poses");
  RequireRigidA(placeA);
  PlacementTable t = ReadBatch(b, a, bPath);
  if (t.width == 24 && placeA)
    throw Error(ErrorKind::BadArgument,
                "--place-a: " + b.poses + " gives A's placement too (24 numbers a row)");
  return t;
}

} // namespace

void SoundCheckBatch(const SoundCheckOptions& o, const BatchOptions& b, std::ostream& out) {
  if (!(o.clearance >= 0.0f))
    throw Error(ErrorKind::BadArgument, "--clearance: must be at least 0 for the sound test");
  const PlacementTable t = ReadPairBatch(b, o.a, o.b, o.placeA, o.placeB);
  const Trees trees(o.a, o.b);
  const Rows rows{t, o.placeA ? o.placeA->data() : nullptr};
  std::vector<std::int8_t> answers(t.rows);
  KORVizClearanceRequest request;
  request.clearance = o.clearance;
  request.test = o.sphereBound ? KORVizSphereBound : KORVizExactCells;
  RunRows(t.rows, ThreadsFor(b.threads, t.rows), b.quiet, "korviz check", [&](std::size_t r) {
    answers[r] = static_cast<std::int8_t>(
        trees.a.SoundClearance(rows.A(r), trees.b, rows.B(r), request).within);
  });
  std::string text;
  std::size_t contacts = 0;
  const bool jsonLines = AnswerFormatOf(b) == AnswerFormat::JsonLines;
  for (std::size_t r = 0; r < t.rows; ++r) {
    contacts += answers[r] != 0;
    text += jsonLines ? "{\"answer\": " + std::to_string(answers[r]) + "}\n"
                      : std::to_string(answers[r]) + "\n";
  }
  const Bytes npy = AnswerFormatOf(b) == AnswerFormat::Npy
                        ? NpyBytes("|i1", 1, answers.size(), answers.data())
                        : Bytes();
  WriteAnswers(b, text, npy,
               Counted(t.rows, "answer", "answers") + ", " + std::to_string(contacts) +
                   " within the clearance " + FloatText(o.clearance),
               out);
}

void DistanceBatch(const DistanceOptions& o, const BatchOptions& b, std::ostream& out) {
  if (!(o.tolerance >= 0.0f))
    throw Error(ErrorKind::BadArgument, "--tolerance: must be at least 0");
  if (o.limit && !(*o.limit >= 0.0f))
    throw Error(ErrorKind::BadArgument, "--limit: must be at least 0");
  const PlacementTable t = ReadPairBatch(b, o.a, o.b, o.placeA, o.placeB);
  const Trees trees(o.a, o.b);
  const Rows rows{t, o.placeA ? o.placeA->data() : nullptr};
  std::vector<KORVizDistanceResult> results(t.rows);
  KORVizDistanceRequest request;
  request.tolerance = o.tolerance;
  if (o.limit)
    request.limit = *o.limit; // finite: ParseFloat refuses the others
  RunRows(t.rows, ThreadsFor(b.threads, t.rows), b.quiet, "korviz distance", [&](std::size_t r) {
    results[r] = trees.a.Distance(rows.A(r), trees.b, rows.B(r), request);
  });
  // CSV and .npy hold the distance: inf where it exceeds --limit, nan where
  // a tree has no cells. JSON lines hold the whole result, as --json does.
  const AnswerFormat format = AnswerFormatOf(b);
  std::vector<double> distances(t.rows);
  std::string text;
  std::size_t exceeded = 0;
  double least = std::numeric_limits<double>::infinity();
  for (std::size_t r = 0; r < t.rows; ++r) {
    const KORVizDistanceResult& d = results[r];
    distances[r] = d.exceeded ? std::numeric_limits<double>::infinity()
                   : d.found  ? d.distance
                              : std::numeric_limits<double>::quiet_NaN();
    exceeded += d.exceeded != 0;
    if (d.found && !d.exceeded && d.distance < least)
      least = d.distance;
    if (format == AnswerFormat::JsonLines) {
      nlohmann::ordered_json j;
      j["exceeded"] = d.exceeded == 1;
      j["distance"] = d.found ? nlohmann::ordered_json(d.distance) : nullptr;
      j["lower_bound"] =
          std::isfinite(d.lowerBound) ? nlohmann::ordered_json(d.lowerBound) : nullptr;
      if (d.found) {
        const double* c[2] = {d.first.placedCenter, d.second.placedCenter};
        j["nearest_a"] = {{"center", {c[0][0], c[0][1], c[0][2]}}, {"half_size", d.first.halfSize}};
        j["nearest_b"] = {{"center", {c[1][0], c[1][1], c[1][2]}},
                          {"half_size", d.second.halfSize}};
      }
      text += j.dump() + "\n";
    } else if (format == AnswerFormat::Csv) {
      text += d.exceeded ? "inf\n" : d.found ? Number(d.distance) + "\n" : "nan\n";
    }
  }
  const Bytes npy = format == AnswerFormat::Npy
                        ? NpyBytes("<f8", 8, distances.size(), distances.data())
                        : Bytes();
  std::string summary = Counted(t.rows, "distance", "distances");
  if (std::isfinite(least))
    summary += ", the least " + Number(least);
  if (o.limit)
    summary += ", " + std::to_string(exceeded) + " above the limit " + FloatText(*o.limit);
  WriteAnswers(b, text, npy, summary, out);
}

} // namespace korviz::tool
