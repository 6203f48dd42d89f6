// korviz: look at, make, cut, check, export and draw voxel tree files (.voxtree).
// Every input file is checked with KORVizValidateStream before the library
// reads it; every output file is written under a temporary name in its folder
// and renamed into place, so a failure leaves no partial or clobbered file.
//
// Each subcommand is one Add... function below: it declares its options on
// its own CLI::App and returns what to run once the command line is parsed.
// A new subcommand is a new function and one line in main.
#include "Commands.h"
#include "Numbers.h"
#include "StreamFiles.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#ifndef KORVIZ_VERSION
// Used as an adjacent string literal when the version flag is set, so a value supplied by the
// build must itself be a quoted string; a bare token would not compile there.
#define KORVIZ_VERSION "unknown"
#endif

namespace {

using namespace korviz::tool;

// main gives this footer to the program and to each subcommand whose footer is still empty. A
// subcommand that sets its own footer must include this text itself, or its help loses the exit
// codes.
constexpr const char* kExitStatus =
    "Exit status: 0 when the command ran (check prints 1 or 0 and exits 0 for either answer);\n"
    "1 for bad arguments or a file that cannot be read or written; 2 for an input file that\n"
    "is not one well-formed voxel tree stream. On any failure no output file is written.";

// Starts with two newlines because it is appended directly to kExitStatus; kPosesHelp and
// kCheckHelp follow the same convention, so the pieces can be chained in any order after it.
constexpr const char* kExportHelp =
    "\n\nThe mesh is the boundary of the occupied cells: the faces between an occupied and\n"
    "an empty leaf cell, with shared vertices, wound counter-clockwise seen from outside,\n"
    "written while the cells are swept plane by plane (memory grows with a plane, not with\n"
    "the mesh). --place puts the cells where check puts them: the placement moves each\n"
    "cell's center and turns its cube, but a cell keeps its own size, as in the library's\n"
    "tests. A rotation (mirrored or not) moves the surface as a whole; a placement that\n"
    "scales or shears spreads the centers apart, and the cells are then drawn apart too.";

// What a subcommand runs once the command line is parsed.
using Run = std::function<void()>;

// One declared subcommand. The app pointer does not own anything: the parent CLI::App in main
// keeps the object, so a Subcommand must not outlive it. The run function is called after a
// successful parse, when the options it holds have been filled in.
struct Subcommand {
  CLI::App* app;
  Run run;
};

// Counts and sizes: digits only, checked before CLI11 reads them, which would
// wrap "-1" round to 2^64 - 1 in an unsigned option and say of "abc" that it
// is not in a range.
const CLI::Validator kWholeNumber(
    [](std::string& text) {
      // The emptiness test is needed because all_of is true for an empty range, so an empty text
      // would otherwise pass as a number. Comparing with '0' and '9' also avoids the locale and
      // negative char cases of isdigit.
      const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
      // For a CLI11 validator an empty string means accepted, and any other string is the error
      // message shown to the user.
      return digits ? std::string()
                    : "'" + text + "' is not a whole number (0 or more, digits only)";
    },
    "");

// Numbers are taken as text and read by korviz::io, which refuses NaN,
// infinities, overflow and malformed lists with a message naming the option.
CLI::Option* AddNumber(CLI::App* app, const std::string& name, std::string& text,
                       const std::string& what) {
  // Binds the option to a string that stays empty when the option is absent, which is how the run
  // functions tell "not given" from a value. The string is held by reference and must still exist
  // when the command line is parsed.
  return app->add_option(name, text, what)->type_name("FLOAT");
}

// A list of n floats: one argument, comma separated, or n arguments.
CLI::Option* AddNumbers(CLI::App* app, const std::string& name, std::vector<std::string>& texts,
                        int n, const std::string& what, const std::string& type) {
  // Lets through anything from 1 to n arguments, because "1,2,3" arrives as one text and "1 2 3"
  // as three. The parser therefore cannot tell a short list from a full one; the count is settled
  // later, when the texts are read as floats.
  return app->add_option(name, texts, what)->expected(1, n)->type_name(type);
}

// Begins with a colon because it is glued to the end of an option's own description.
constexpr const char* kPlacementHelp =
    ": 12 floats, the images of the x, y and z axes, then of the origin "
    "(x0,x1,x2,y0,y1,y2,z0,z1,z2,o0,o1,o2)";

// Declares a single placement. Its texts are turned into numbers by PlacementOf in the run
// function, which must be given the same option name so that an error message points at the right
// option.
CLI::Option* AddPlacement(CLI::App* app, const std::string& name, std::vector<std::string>& texts,
                          const std::string& what) {
  return AddNumbers(app, name, texts, 12, what + kPlacementHelp, "FLOATS");
}

// An absent option leaves the vector empty and gives nullopt rather than an identity placement, so
// the command that receives it can still see that no placement was asked for.
std::optional<Placement> PlacementOf(const std::string& option,
                                     const std::vector<std::string>& texts) {
  if (texts.empty())
    return std::nullopt;
  return korviz::io::ParseFloatArray<12>(option, texts);
}

// --place-b of the commands that take several trees: one list of 12 floats
// per tree after the first, rigid.
CLI::Option* AddPlacements(CLI::App* app, std::vector<std::string>& texts) {
  // The maximum of -1 means no upper limit to CLI11: the number of trees is not known while the
  // options are being declared. Whether the numbers form whole placements is checked afterwards by
  // PlacementsOf.
  return app
      ->add_option("--place-b", texts,
                   std::string("placements of the other trees, rigid, one after another in their "
                               "order (default: none)") +
                       kPlacementHelp)
      ->type_name("FLOATS")
      ->expected(1, -1);
}

// The placements of AddPlacements, given comma separated or one by one.
std::vector<Placement> PlacementsOf(const std::string& option,
                                    const std::vector<std::string>& texts) {
  // The values of all texts go into one flat list first, so where the arguments are divided does
  // not matter: one text of 12 comma-separated numbers followed by 12 single ones gives 24 values,
  // hence two placements.
  std::vector<float> values;
  for (const std::string& text : texts) {
    std::size_t start = 0;
    // Cuts one text at its commas. For "1,2,3" the pieces start at 0, 2 and 4, and the last one
    // ends the loop because no comma follows. A text without a comma makes one pass. After a
    // trailing comma, start equals the text's size, which substr allows, and the empty piece goes
    // to ParseFloat like the others.
    for (;;) {
      const std::size_t comma = text.find(',', start);
      values.push_back(korviz::io::ParseFloat(
          option, text.substr(start, comma == std::string::npos ? comma : comma - start)));
      if (comma == std::string::npos)
        break;
      start = comma + 1;
    }
  }
  // An absent option gives 0 values, which passes this test and returns an empty list. With 30
  // values the remainder is 6, and the whole option is refused rather than dropping the 6 left
  // over.
  if (values.size() % 12 != 0)
    throw Error(ErrorKind::BadArgument, option + ": " + std::to_string(values.size()) +
                                            " numbers, not a whole number of placements of "
                                            "12 floats");
  std::vector<Placement> out;
  // The test above makes the size a multiple of 12, so k + 12 never runs past the end: for 24
  // values k is 0 and then 12. Without that test the copy could read beyond the vector.
  for (std::size_t k = 0; k < values.size(); k += 12) {
    Placement p;
    std::copy(values.begin() + std::ptrdiff_t(k), values.begin() + std::ptrdiff_t(k + 12),
              p.begin());
    out.push_back(p);
  }
  return out;
}

// Declares the subcommand that describes one file. Its output goes to std::cout like that of the
// others, and main checks after the run whether it was really written.
Subcommand AddInfo(CLI::App& app) {
  struct Options {
    std::string file;
    bool extents = false, json = false;
  };
  // CLI11 keeps references to these fields and writes to them during the parse, long after this
  // function has returned. The shared pointer captured by the lambda keeps them alive, and copies
  // of the lambda share the same object. Capturing the options by value would leave the lambda
  // with the defaults from before the parse. The other subcommands with options follow the same
  // pattern.
  auto o = std::make_shared<Options>();
  CLI::App* sub = app.add_subcommand(
      "info", "Header, levels, leaf cells, extents, and the size each truncation gives");
  sub->add_option("FILE", o->file, "voxel tree file ('-': standard input)")->required();
  sub->add_flag("--extents", o->extents,
                "accepted for older scripts: the extents are always given now, from one walk "
                "over the cells");
  sub->add_flag("--json", o->json, "print the same as one JSON object");
  return {sub, [o] { Info(o->file, o->json, std::cout); }};
}

// Texts and whole numbers are written by CLI11 straight into MakeOptions, while the center and
// half size are kept as text and converted in the lambda. When either is not given, MakeOptions
// keeps its own default, which the help texts repeat and must match.
Subcommand AddMake(CLI::App& app) {
  struct Options {
    MakeOptions make;
    std::vector<std::string> center;
    std::string halfSize;
  };
  auto o = std::make_shared<Options>();
  CLI::App* sub = app.add_subcommand("make", "Build a voxel tree of a shape filling the root cube");
  sub->add_option("SHAPE", o->make.shape,
                  "sphere (solid, radius 0.8 H), shell (its surface), box (solid, half extents "
                  "0.7 H, 0.5 H, 0.3 H), torus (solid around z, radii 0.6 H and 0.25 H) or "
                  "terrain (a random height-field surface), H being the root cube's half size")
      ->required()
      ->check(CLI::IsMember({"sphere", "shell", "box", "torus", "terrain"}));
  sub->add_option("OUT", o->make.output, "output file, ending in .voxtree ('-': standard output)")
      ->required();
  // CLI11 runs the checks in the order they are added and stops at the first that fails, so
  // kWholeNumber has to come before the range: "-1" is then reported as not a whole number, and 11
  // as out of range.
  sub->add_option("--depth", o->make.depth,
                  "number of levels, 0 to 10: each level multiplies a solid's cells by 8, and "
                  "depth 10 already gives a solid sphere of 288 million cells (41 MB, 3 s); "
                  "depth 11 would take half a minute and 700 MB")
      ->required()
      ->check(kWholeNumber)
      ->check(CLI::Range(0u, 10u));
  AddNumbers(sub, "--center", o->center, 3, "center of the root cube, x,y,z (default 0,0,0)",
             "X,Y,Z");
  AddNumber(sub, "--half-size", o->halfSize, "half the root cube's edge (default 1)");
  sub->add_option("--seed", o->make.seed, "seed of the terrain (default 1)")->check(kWholeNumber);
  // The floats are read here, after the parse, so a bad one is thrown as the tool's own error and
  // reported by the second try block of main, not by CLI11's failure message. All of it happens
  // before Make is called, so bad numbers stop the command before any work.
  return {sub, [o] {
            if (!o->center.empty())
              o->make.center = korviz::io::ParseFloatArray<3>("--center", o->center);
            if (!o->halfSize.empty()) {
              o->make.halfSize = korviz::io::ParseFloat("--half-size", o->halfSize);
              // Written as a negated comparison so that NaN would be refused along with 0 and
              // negative values; "halfSize <= 0" would be false for NaN.
              if (!(o->make.halfSize > 0.0f))
                throw Error(ErrorKind::BadArgument,
                            "--half-size: " + o->halfSize + " is not positive");
            }
            Make(o->make, std::cout);
          }};
}

// All three values are required, so the 0 that maxBytes starts with never reaches Truncate: the
// parse fails first when the budget is missing.
Subcommand AddTruncate(CLI::App& app) {
  struct Options {
    std::string input, output;
    std::uint32_t maxBytes = 0;
  };
  auto o = std::make_shared<Options>();
  CLI::App* sub =
      app.add_subcommand("truncate", "Drop the finest levels until the stream fits a byte budget");
  sub->add_option("IN", o->input, "voxel tree file ('-': standard input)")->required();
  sub->add_option("OUT", o->output, "output file, ending in .voxtree ('-': standard output)")
      ->required();
  sub->add_option("--max-bytes", o->maxBytes, "byte budget, trailing byte included")->required();
  return {sub, [o] { Truncate(o->input, o->output, o->maxBytes, std::cout); }};
}

// Shared by the footers of check and distance, the two commands that call AddPoses; a change to
// the file forms has to hold for both.
constexpr const char* kPosesHelp =
    "\n\nWith --poses FILE one query a row of FILE: 12 numbers place B (A stays where --place-a\n"
    "puts it), 24 place A then B. FILE is CSV (numbers separated by commas, '#' starts a\n"
    "comment line) or, ending in .npy, a NumPy array of shape (N, 12), (N, 24) or (N, 4, 4)\n"
    "(float32 or float64; a matrix holds the images of the axes and of the origin as columns).\n"
    "One answer a row, in the rows' order, to standard output (CSV, or JSON lines with\n"
    "--json) or to --output FILE (.csv, .npy or .jsonl).";

// --poses, --output, --threads and --quiet of the batch forms of check and
// distance; --output and --threads need --poses.
CLI::Option* AddPoses(CLI::App* sub, BatchOptions& b) {
  // The option is kept and returned for two reasons: the three options below are tied to it with
  // needs(), so CLI11 refuses them when --poses is absent, and the caller can exclude options of
  // its own that make no sense with a batch.
  CLI::Option* poses =
      sub->add_option("--poses", b.poses, "answer one query per row of this file (see below)")
          ->type_name("FILE");
  sub->add_option("--output", b.output,
                  "with --poses: write the answers to this .csv, .npy or .jsonl file")
      ->type_name("FILE")
      ->needs(poses);
  // 0 is inside the range on purpose, as it stands for one thread per hardware thread; it is
  // passed on unchanged in BatchOptions.
  sub->add_option("--threads", b.threads,
                  "with --poses: threads to answer on (default 0: one per hardware thread)")
      ->check(kWholeNumber)
      ->check(CLI::Range(0u, 4096u))
      ->needs(poses);
  sub->add_flag("--quiet", b.quiet, "with --poses: no progress bar")->needs(poses);
  return poses;
}

constexpr const char* kCheckHelp =
    "\n\nBy default check answers with the sound test on the cells themselves: 1 whenever two\n"
    "occupied cells (closed cubes under rigid placements) come within the clearance, in\n"
    "floating point too, and 0 only when every pair is farther apart (answers within a\n"
    "rounding margin of 2^-40 of the scene count as contact). --entry-point prints exactly\n"
    "what KORVizCheckClearance answers instead: bounding spheres with the clearance in\n"
    "quadrature, which can say 0 for cells closer than a clearance above 0, and takes any\n"
    "placement and a negative clearance.";

// One command line leads to one of three functions: SoundCheckBatch with --poses, Check with
// --entry-point, and SoundCheck otherwise. Combinations that no route can serve are refused during
// the parse through excludes(), so the lambda does not test for them.
Subcommand AddCheck(CLI::App& app) {
  struct Options {
    std::string a, b, clearance, report;
    std::vector<std::string> placeA, placeB;
    bool json = false, entryPoint = false, sphereBound = false;
    // The help text of --max-contacts states this default in words, so the two must be changed
    // together.
    std::size_t maxContacts = 100000;
    BatchOptions batch;
  };
  auto o = std::make_shared<Options>();
  CLI::App* sub = app.add_subcommand(
      "check", "Print 1 when two placed trees come within a clearance, else 0 (by default the "
               "sound test on the cells themselves)");
  sub->add_option("A", o->a, "first voxel tree file ('-': standard input)")->required();
  sub->add_option("B", o->b, "second voxel tree file")->required();
  AddPlacement(sub, "--place-a", o->placeA, "placement of A (default: none)");
  AddPlacement(sub, "--place-b", o->placeB, "placement of B (default: none)");
  AddNumber(sub, "--clearance", o->clearance, "clearance (default 0)");
  // Kept in a variable because --sphere-bound, --report and --poses all exclude it. In CLI11 an
  // exclusion works in both directions, so declaring it on one side is enough and the order on the
  // command line does not matter.
  CLI::Option* entry =
      sub->add_flag("--entry-point", o->entryPoint,
                    "print exactly what the library's entry point KORVizCheckClearance answers");
  sub->add_flag("--sphere-bound", o->sphereBound,
                "the sound test on bounding spheres only (faster near contact, not tight)")
      ->excludes(entry);
  sub->add_option("--report", o->report,
                  "also write the cells in contact (within the clearance) as cubes to this .ply "
                  "file")
      ->type_name("FILE.ply")
      ->excludes(entry);
  sub->add_option("--max-contacts", o->maxContacts,
                  "pairs of cells the report lists at most (default 100000)")
      ->check(kWholeNumber);
  sub->add_flag("--json", o->json, "print the answer as a JSON object (with --poses: JSON lines)");
  CLI::Option* poses = AddPoses(sub, o->batch);
  poses->excludes(entry);
  // This exclusion can only be stated here, since --report is declared before --poses exists.
  // get_option looks the option up by name and throws when there is none, so renaming --report
  // above means renaming it here too.
  sub->get_option("--report")->excludes(poses);
  sub->footer(std::string(kExitStatus) + kCheckHelp + kPosesHelp);
  // Placements and clearance are read before the route is chosen, so a malformed number is refused
  // in the same way by all three forms of the command.
  return {sub, [o] {
            const std::optional<Placement> placeA = PlacementOf("--place-a", o->placeA);
            const std::optional<Placement> placeB = PlacementOf("--place-b", o->placeB);
            // An absent clearance is an empty text and becomes 0, so trees that just touch are the
            // limit case by default.
            const float clearance =
                o->clearance.empty() ? 0.0f : korviz::io::ParseFloat("--clearance", o->clearance);
            // Filled in two steps: the fields set here serve both the batch and the single sound
            // check, while the report, the contact limit and the JSON choice are set further down
            // for the single check.
            SoundCheckOptions sound;
            sound.a = o->a;
            sound.b = o->b;
            sound.placeA = placeA;
            sound.placeB = placeB;
            sound.clearance = clearance;
            sound.sphereBound = o->sphereBound;
            // An empty name means that --poses was not given. The JSON flag belongs to the
            // command, not to AddPoses, so it has to be copied into the batch options before the
            // call; without that, --json would have no effect on a batch.
            if (!o->batch.poses.empty()) {
              o->batch.json = o->json;
              SoundCheckBatch(sound, o->batch, std::cout);
              return;
            }
            if (o->entryPoint) {
              Check(o->a, o->b, placeA, placeB, clearance, o->json, std::cout);
              return;
            }
            sound.report = o->report;
            sound.maxContacts = o->maxContacts;
            sound.json = o->json;
            SoundCheck(sound, std::cout);
          }};
}

// Has a single and a batch form like check, but no exclusions, so the option returned by AddPoses
// is not needed.
Subcommand AddDistance(CLI::App& app) {
  struct Options {
    std::string a, b, tolerance, limit;
    std::vector<std::string> placeA, placeB;
    bool json = false;
    BatchOptions batch;
  };
  auto o = std::make_shared<Options>();
  CLI::App* sub = app.add_subcommand(
      "distance", "Print the least distance between the cells of two placed trees (0 when they "
                  "overlap) and the centers of the two nearest cells");
  sub->add_option("A", o->a, "first voxel tree file")->required();
  sub->add_option("B", o->b, "second voxel tree file")->required();
  AddPlacement(sub, "--place-a", o->placeA, "placement of A, rigid (default: none)");
  AddPlacement(sub, "--place-b", o->placeB, "placement of B, rigid (default: none)");
  AddNumber(sub, "--tolerance", o->tolerance,
            "absolute tolerance: the distance printed is at most this above the true one "
            "(default 0)");
  AddNumber(sub, "--limit", o->limit,
            "stop as soon as the distance is known to exceed this, and say so");
  sub->add_flag("--json", o->json, "print the result as a JSON object (with --poses: JSON lines)");
  AddPoses(sub, o->batch);
  sub->footer(
      std::string(kExitStatus) + kPosesHelp +
      "\nThe distances in CSV and .npy are inf where one exceeds --limit, nan where a tree\n"
      "has no cells; JSON lines hold each whole result, as --json does.");
  return {sub, [o] {
            // The tolerance and limit are assigned only when their texts are not empty; otherwise
            // the values DistanceOptions starts with stay in force. These settings and the two
            // placements go to the batch form as well as to the single query.
            DistanceOptions d;
            d.a = o->a;
            d.b = o->b;
            d.placeA = PlacementOf("--place-a", o->placeA);
            d.placeB = PlacementOf("--place-b", o->placeB);
            if (!o->tolerance.empty())
              d.tolerance = korviz::io::ParseFloat("--tolerance", o->tolerance);
            if (!o->limit.empty())
              d.limit = korviz::io::ParseFloat("--limit", o->limit);
            d.json = o->json;
            // Batch mode is decided by the presence of a poses file and returns early, so the
            // single query below does not run as well.
            if (!o->batch.poses.empty()) {
              o->batch.json = o->json;
              DistanceBatch(d, o->batch, std::cout);
              return;
            }
            Distance(d, std::cout);
          }};
}

// Only the fixed tree B has a placement option: where A stands is given by the keyframes of
// --path, which is why that option is required.
Subcommand AddPath(CLI::App& app) {
  struct Options {
    std::string a, b, path, clearance, tolerance, report;
    std::vector<std::string> placeB;
    // Both defaults are also written out in the help texts below. Reaching maxSteps leaves the
    // question undecided, so a lower value trades certainty for a bound on the work.
    std::size_t maxContacts = 100000, maxSteps = 10000000;
    bool json = false, quiet = false;
  };
  auto o = std::make_shared<Options>();
  CLI::App* sub = app.add_subcommand(
      "path", "Move A along a path of keyframe placements past B: clear, or the first time they "
              "come within the clearance, certified, with the cells there and the least distance");
  sub->add_option("A", o->a, "voxel tree file of the moving tree")->required();
  sub->add_option("B", o->b, "voxel tree file of the fixed tree")->required();
  sub->add_option("--path", o->path,
                  "keyframes: a .npy array (N x 12 or N x 4 x 4, float32 or float64) or a text "
                  "file of 12 comma-separated numbers a line (placements as --place-b); between "
                  "keyframes A's origin moves straight and its axes turn about one axis at a "
                  "constant rate")
      ->required();
  AddPlacement(sub, "--place-b", o->placeB, "placement of B, rigid (default: none)");
  AddNumber(sub, "--clearance", o->clearance, "clearance to keep, at least 0 (default 0)");
  AddNumber(sub, "--tolerance", o->tolerance,
            "how far above the clearance an answer may be decided, above 0 (default: a tenth "
            "of the smaller leaf cell edge)");
  sub->add_option("--report", o->report,
                  "a .ply file: the cells within clearance + tolerance at the first contact, "
                  "as cubes");
  sub->add_option("--max-contacts", o->maxContacts,
                  "pairs of cells listed at most (default 100000)")
      ->check(kWholeNumber);
  sub->add_option("--max-steps", o->maxSteps,
                  "distance queries at most; the answer is undecided beyond (default 10000000)")
      ->check(kWholeNumber);
  sub->add_flag("--json", o->json, "print the result as a JSON object");
  sub->add_flag("--quiet", o->quiet, "no progress bar");
  // Copies the parsed options into PathOptions. A clearance or tolerance that was not given is not
  // assigned, so the default tolerance, which depends on the trees' cell sizes, is not worked out
  // here but left to Path.
  return {sub, [o] {
            PathOptions p;
            p.a = o->a;
            p.b = o->b;
            p.path = o->path;
            p.placeB = PlacementOf("--place-b", o->placeB);
            if (!o->clearance.empty())
              p.clearance = korviz::io::ParseFloat("--clearance", o->clearance);
            if (!o->tolerance.empty())
              p.tolerance = korviz::io::ParseFloat("--tolerance", o->tolerance);
            p.report = o->report;
            p.maxContacts = o->maxContacts;
            p.maxSteps = o->maxSteps;
            p.json = o->json;
            p.quiet = o->quiet;
            Path(p, std::cout);
          }};
}

// The format stays empty unless --format is given, and the output's ending then decides. With '-'
// there is no ending to go by, so standard output needs --format.
Subcommand AddExport(CLI::App& app) {
  struct Options {
    std::string input, output, format;
    std::vector<std::string> place;
    bool allCubes = false, quads = false;
  };
  auto o = std::make_shared<Options>();
  CLI::App* sub = app.add_subcommand(
      "export", "Write the surface of the leaf cells to a mesh (.ply binary PLY, .obj OBJ, .stl "
                "binary STL)");
  sub->add_option("FILE", o->input, "voxel tree file ('-': standard input)")->required();
  sub->add_option("OUT", o->output,
                  "mesh file, ending in .ply, .obj or .stl ('-': standard output, with --format)")
      ->required();
  sub->add_option("--format", o->format, "mesh format, in place of the output's ending")
      ->check(CLI::IsMember({"ply", "obj", "stl"}));
  sub->add_flag("--quads", o->quads,
                "PLY and OBJ: write each face as one quad rather than two triangles");
  sub->add_flag("--all-cubes", o->allCubes,
                "every leaf cell as a cube of 8 vertices and 6 faces, inner faces included, in "
                "place of the boundary surface");
  AddPlacement(sub, "--place", o->place, "placement of the cells (default: none)");
  sub->footer(std::string(kExitStatus) + kExportHelp);
  return {sub, [o] {
            // The last two options are neighbouring bools, all cubes first and quads second;
            // exchanging them would still compile and would silently write a different mesh.
            Export(o->input, o->output, o->format, PlacementOf("--place", o->place), o->allCubes,
                   o->quads, std::cout);
          }};
}

// The trees and the picture share one list of positional arguments, which the lambda splits.
// Values with a direct counterpart are written into RenderOptions by the parse; the file list,
// placements and clearance are held beside it until they can be converted.
Subcommand AddRender(CLI::App& app) {
  struct Options {
    RenderOptions render;
    std::vector<std::string> files, place, placeB;
    std::string clearance;
  };
  auto o = std::make_shared<Options>();
  CLI::App* sub = app.add_subcommand(
      "render", "Draw the leaf cells of one or more trees to a PNG picture: orthographic, shaded "
                "by light and depth, each tree in its color, with --contacts the cells in contact");
  // The minimum of 2 is what makes the split in the lambda valid: at least one tree and the
  // picture are then present, so back() and end() - 1 refer to real elements.
  sub->add_option("FILES", o->files,
                  "voxel tree files ('-': standard input, once), then the picture, ending in "
                  ".png ('-': standard output)")
      ->required()
      ->expected(2, -1);
  sub->add_option("--view", o->render.view,
                  "looking along x (from +x), y (from -y), z (from +z, y up) or iso (from "
                  "+x -y +z); default iso")
      ->check(CLI::IsMember({"x", "y", "z", "iso"}));
  sub->add_option("--size", o->render.size, "width and height in pixels (16 to 8192, default 512)")
      ->check(kWholeNumber)
      ->check(CLI::Range(16, 8192));
  AddPlacement(sub, "--place", o->place,
               "placement of the (first) tree's cells, as export and check take it (default: "
               "none)");
  AddPlacements(sub, o->placeB);
  AddNumber(sub, "--clearance", o->clearance, "clearance of --contacts (default 0)");
  sub->add_flag("--contacts", o->render.contacts,
                "draw the cells of each pair (the first tree and another) within the clearance in "
                "the contact color; placements must be rigid");
  sub->add_option("--max-contacts", o->render.maxContacts,
                  "pairs of cells in contact listed at most, per pair of trees (default 100000)")
      ->check(kWholeNumber);
  sub->add_option("--threads", o->render.threads,
                  "threads casting the rays (default 0: one per core)")
      ->check(kWholeNumber)
      ->check(CLI::Range(0u, 1024u));
  sub->footer(std::string(kExitStatus));
  return {sub, [o] {
            // The last name is the picture and all before it are trees: "a.voxtree b.voxtree
            // out.png" gives the trees a and b and the output out.png. Leaving out the picture
            // would make the last tree's name the output.
            o->render.trees.assign(o->files.begin(), o->files.end() - 1);
            o->render.output = o->files.back();
            o->render.place = PlacementOf("--place", o->place);
            // These placements belong to the trees after the first, in order: with three trees, 24
            // numbers place the second and then the third. The list is empty when the option is
            // absent, and its length is not compared with the number of trees at this point.
            o->render.placeOthers = PlacementsOf("--place-b", o->placeB);
            if (!o->clearance.empty())
              o->render.clearance = korviz::io::ParseFloat("--clearance", o->clearance);
            Render(o->render, std::cout);
          }};
}

// The output is a named option here, unlike in render, so the whole positional list is trees and
// needs no splitting: "view a.voxtree b.voxtree -o page.html" puts both files in the list.
Subcommand AddView(CLI::App& app) {
  struct Options {
    ViewOptions view;
    std::vector<std::string> placeA, placeB;
    std::string clearance;
  };
  auto o = std::make_shared<Options>();
  CLI::App* sub = app.add_subcommand(
      "view", "Write a scene page (one HTML file, opened anywhere with no network): the trees' "
              "surfaces, the nearest pair and, with --contacts, the cells in contact");
  sub->add_option("TREES", o->view.trees,
                  "voxel tree files: the first, then those measured against it ('-': standard "
                  "input, once)")
      ->required();
  sub->add_option("-o,--output", o->view.output, "the page, ending in .html ('-': standard output)")
      ->required();
  AddPlacement(sub, "--place-a", o->placeA, "placement of the first tree, rigid (default: none)");
  AddPlacements(sub, o->placeB);
  AddNumber(sub, "--clearance", o->clearance, "clearance of --contacts (default 0)");
  sub->add_flag("--contacts", o->view.contacts,
                "show the cells of each pair within the clearance in the contact color");
  sub->add_option("--max-contacts", o->view.maxContacts,
                  "pairs of cells in contact listed at most, per pair of trees (default 100000)")
      ->check(kWholeNumber);
  sub->add_option("--path", o->view.path,
                  "keyframes of the first tree, as korviz path reads them: the page moves it "
                  "along them with a slider, opens at its first contact with each other tree "
                  "(within the clearance) and draws the path of its origin with those contacts "
                  "marked; its distances and contacts are those at the first keyframe")
      ->type_name("FILE");
  // Both bounds are spelled as std::uint64_t because CLI::Range deduces one type from its two
  // arguments, and bounds of different types would not compile. As elsewhere, the digit check
  // comes first.
  sub->add_option("--max-faces", o->view.maxFaces,
                  "faces drawn at most per tree: a larger surface is drawn from a coarser level, "
                  "and the page says so (default 400000)")
      ->check(kWholeNumber)
      ->check(CLI::Range(std::uint64_t{6}, std::uint64_t{10000000}));
  sub->footer(std::string(kExitStatus) +
              "\n\nThe page's script (three.js and the viewer) comes from the viewer folder "
              "that `cmake --build BUILD --target korviz_viewer` makes (KORVIZ_VIEWER_DIR names "
              "another); the page itself holds everything it draws.");
  // Completes ViewOptions with the values that were held as text. The first tree's placement is
  // optional, the others form a list, and a clearance that was not given keeps the default of
  // ViewOptions.
  return {sub, [o] {
            o->view.placeA = PlacementOf("--place-a", o->placeA);
            o->view.placeOthers = PlacementsOf("--place-b", o->placeB);
            if (!o->clearance.empty())
              o->view.clearance = korviz::io::ParseFloat("--clearance", o->clearance);
            ViewScene(o->view, std::cout);
          }};
}

// The grid can be given by depth, by cell size, or by center and half size. The lambda converts
// what was given and hands it over; how the choices combine is decided by the import, not here.
Subcommand AddImport(CLI::App& app) {
  struct Options {
    ImportCommandOptions command;
    std::string cellSize, halfSize;
    std::vector<std::string> center, place;
    // Optional rather than a number preset to the default, because the import has to see whether a
    // depth was asked for: an OctoMap tree keeps its own grid when no grid option is given, which
    // a preset depth would hide.
    std::optional<unsigned int> depth;
    std::string maxCells;
  };
  auto o = std::make_shared<Options>();
  CLI::App* sub = app.add_subcommand(
      "import", "Voxelise a mesh, a point cloud or an OctoMap tree into a voxel tree file");
  sub->add_option("IN", o->command.input,
                  "mesh (STL, OBJ, PLY, OFF, glTF, ... through Assimp), point cloud (PLY "
                  "without faces, .xyz text: x y z a line) or OctoMap tree (.bt, .ot)")
      ->required();
  sub->add_option("OUT", o->command.output, "output file, ending in .voxtree")->required();
  sub->add_option("--depth", o->depth,
                  "number of levels, 0 to " + std::to_string(korviz::io::kMaxVoxelDepth) +
                      " (default " + std::to_string(korviz::io::kDefaultImportDepth) +
                      "; OctoMap trees keep their own grid unless a grid option is given)");
  AddNumber(sub, "--cell-size", o->cellSize,
            "instead of --depth: the smallest depth whose cells' edge is at most this");
  AddNumbers(sub, "--center", o->center, 3,
             "center of the root cube, with --half-size (default: the smallest cube around "
             "the data, centered on it, with a margin)",
             "X,Y,Z");
  AddNumber(sub, "--half-size", o->halfSize, "half the root cube's edge, with --center");
  AddPlacement(sub, "--place", o->place, "placement applied to the data first (default: none)");
  sub->add_flag("--solid", o->command.import.solid,
                "fill the inside of a closed mesh as well (every edge shared by exactly two "
                "triangles after welding equal vertices, or by 2k, k each way, where closed "
                "surfaces touch); a face lying on a cell's face then occupies only the cell "
                "on the solid's side, so an exported boundary comes back as its cells on "
                "their grid");
  sub->add_flag("--force", o->command.import.force, "with --solid: fill an open mesh anyway");
  // Kept as text and checked in the lambda, where digits, overflow and zero are handled by one
  // test. The default in the help is built from the constant, so it follows when the constant
  // changes.
  sub->add_option("--max-cells", o->maxCells,
                  "refuse, before voxelising, an import that may occupy more leaf cells "
                  "(estimated from the data and the grid; default " +
                      std::to_string(korviz::io::kDefaultMaxCells) + ")");
  sub->add_flag("--quiet,-q", o->command.quiet, "no progress bar");
  sub->footer(std::string("Every cell that the surface touches (closed triangle against "
                          "closed cube, conservative under rounding) is occupied (with --solid, a "
                          "face lying on a cell's face plane occupies only the cell on the "
                          "solid's side); a point "
                          "occupies every cell whose closed cube holds it. Exit status 2 also "
                          "stands for an input whose contents "
                          "cannot be used: a format no reader knows, a non-finite coordinate, "
                          "or an open mesh with --solid.\n\n") +
              kExitStatus);
  return {sub, [o] {
            // A reference into the shared options, not a copy: what is assigned through it is what
            // Import receives at the end of the lambda.
            korviz::io::ImportOptions& options = o->command.import;
            options.depth = o->depth;
            if (!o->maxCells.empty()) {
              // Digits only: no sign (CLI11 would wrap "-3" round to 2^64 - 3).
              std::uint64_t cells = 0;
              const char* end = o->maxCells.data() + o->maxCells.size();
              const auto [ptr, ec] = std::from_chars(o->maxCells.data(), end, cells);
              // Each part catches a different input: ec an empty text, a sign or a number too
              // large, such as 2^64; ptr a number with something after it, since "5k" reads as 5
              // and stops at the k; the last part a plain 0, which would refuse every import.
              if (ec != std::errc() || ptr != end || cells == 0)
                throw Error(ErrorKind::BadArgument,
                            "--max-cells: " + o->maxCells + " is not a positive whole number");
              options.maxCells = cells;
            }
            if (!o->cellSize.empty()) {
              const float size = korviz::io::ParseFloat("--cell-size", o->cellSize);
              // The negated comparison refuses 0, negative values and NaN alike, before the size
              // can be used to work out a depth.
              if (!(size > 0.0f))
                throw Error(ErrorKind::BadArgument,
                            "--cell-size: " + o->cellSize + " is not positive");
              options.cellSize = size;
            }
            if (!o->center.empty())
              options.center = korviz::io::ParseFloatArray<3>("--center", o->center);
            if (!o->halfSize.empty())
              options.halfSize = korviz::io::ParseFloat("--half-size", o->halfSize);
            // The import's own starting placement is replaced only when the option was given, so
            // data without --place is left to that default.
            if (const std::optional<Placement> place = PlacementOf("--place", o->place))
              options.placement = *place;
            // Tested before Import is called, so a contradictory command line is refused before
            // the input is opened.
            if (options.force && !options.solid)
              throw Error(ErrorKind::BadArgument, "--force goes with --solid");
            Import(o->command, std::cout);
          }};
}

// The one subcommand without options, so its lambda captures nothing and there is no shared state
// to keep alive.
Subcommand AddDemo(CLI::App& app) {
  CLI::App* sub = app.add_subcommand(
      "demo", "Make, truncate and check two sample trees and report; needs no files");
  return {sub, [] { Demo(std::cout); }};
}

} // namespace

// The order of the stages matters: subcommands are declared first, missing footers filled in, an
// unknown first word refused, then the line is parsed, and only then does the chosen command run.
// Standard output is checked last, because a command can succeed and its output still be lost.
int main(int argc, char** argv) {
  CLI::App app{"korviz: look at, make, cut, check, export and draw voxel tree files (.voxtree)",
               "korviz"};
  app.footer(kExitStatus);
  app.set_version_flag("--version", "korviz " KORVIZ_VERSION);
  // With a positive number CLI11 demands exactly that many, so one subcommand is parsed and the
  // loop that runs them calls one function.
  app.require_subcommand(1);

  // One line per subcommand, in the order --help lists them.
  // clang-format off
  const std::vector<Subcommand> subcommands = {
      AddInfo(app),
      AddMake(app),
      AddTruncate(app),
      AddCheck(app),
      AddDistance(app),
      AddPath(app),
      AddExport(app),
      AddImport(app),
      AddRender(app),
      AddView(app),
      AddDemo(app),
  };
  // clang-format on
  for (const Subcommand& sub : subcommands)
    if (sub.app->get_footer().empty())
      sub.app->footer(kExitStatus);

  // CLI11 would only say that a subcommand is required.
  if (argc > 1 && argv[1][0] != '-') {
    // Only a first argument that does not start with '-' is looked at; options such as --help are
    // left to CLI11. An empty argument also comes here, as its first character is the terminating
    // zero, and is reported as unknown.
    const std::string word = argv[1];
    std::string names;
    bool known = false;
    for (const Subcommand& sub : subcommands) {
      known = known || sub.app->get_name() == word;
      // The separator is left out before the first name, giving "info, make, truncate" and so on.
      // The list follows the vector above, so a new subcommand appears in the message by itself.
      names += (names.empty() ? "" : ", ") + sub.app->get_name();
    }
    if (!known) {
      std::cerr << "korviz: unknown subcommand '" << word << "' (the subcommands are " << names
                << "; korviz --help tells more)\n";
      return kExitFailure;
    }
  }

  // CLI11's own texts ("--depth: Value 11 not in range 0 to 10") in the
  // tool's voice: every line prefixed, then where to read more.
  app.failure_message([&subcommands](const CLI::App*, const CLI::Error& e) {
    // Builds the command to point to from the subcommands parsed so far: an error in the options
    // of check ends with "korviz check --help", one before any subcommand with "korviz --help".
    // CLI11 does not use this message for --help or --version, which are not failures.
    std::string out, command = "korviz";
    for (const Subcommand& sub : subcommands)
      if (sub.app->parsed())
        command += " " + sub.app->get_name();
    std::string_view text = e.what();
    while (!text.empty()) {
      // When no newline is left, find returns npos and min turns it into the length, so a last
      // line without a newline is still printed. For "a\n\nb" the ends are 1, 0 and 1: the empty
      // middle line is skipped, not printed as a bare prefix.
      const std::size_t end = std::min(text.find('\n'), text.size());
      if (end > 0)
        out += "korviz: " + std::string(text.substr(0, end)) + "\n";
      // Steps over the newline as well, but at the last line end + 1 is one more than what
      // remains, and remove_prefix is undefined beyond the size, hence the min.
      text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out + "korviz: " + command + " --help tells more\n";
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version also arrive here as exceptions; exit prints their text and returns 0.
    // CLI11's distinct codes for other errors are folded into the one failure status that the help
    // promises.
    return app.exit(e) == 0 ? kExitOk : kExitFailure;
  }

  // Called after the parse and before any command runs, so it is in place by the time a command
  // can create a temporary file.
  korviz::io::CleanUpTemporariesOnSignals();
  try {
    for (const Subcommand& sub : subcommands)
      if (sub.app->parsed())
        sub.run();
  } catch (const korviz::io::Error& e) {
    // What was printed before the failure still goes out; the error says why.
    std::cout.flush();
    std::cerr << "korviz: " << e.Text(FlagOf) << "\n";
    // The status depends on the kind of error, which is how a malformed input file can be told
    // from a bad argument in a script.
    return ExitCodeOf(e.Kind());
  } catch (const std::exception& e) {
    // Takes what is not the tool's own error, such as std::bad_alloc for a tree too large for
    // memory, and ends with the general failure status instead of std::terminate.
    std::cerr << "korviz: " << e.what() << "\n";
    return kExitFailure;
  }
  // Cleared so that the message below cannot show a stale reason from an earlier, unrelated call;
  // if the flush sets nothing, the message simply gives no reason.
  errno = 0;
  std::cout.flush();
  // Output may sit in a buffer until now, so a full disk can first show here. The state of
  // std::cout also keeps a failure from any earlier write, and fflush empties the C library's
  // buffer beneath it. Without this test the program would report success for output that never
  // arrived.
  if (!std::cout || std::fflush(stdout) != 0) {
    std::cerr << "korviz: standard output: write failed"
              << (errno ? std::string(": ") + std::strerror(errno) : std::string()) << "\n";
    return kExitFailure;
  }
  return kExitOk;
}
