// korviz: look at, make, cut, check and export voxel tree files (.voxtree).
// Every input file is checked with KORVizValidateStream before the library
// reads it; every output file is written under a temporary name in its folder
// and renamed into place, so a failure leaves no partial or clobbered file.
#include "Commands.h"
#include "StreamFiles.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace {

using korviz::tool::Placement;

constexpr const char* kExitStatus =
    "Exit status: 0 when the command ran (check prints 1 or 0 and exits 0 for either answer);\n"
    "1 for bad arguments or a file that cannot be read or written; 2 for an input file that\n"
    "is not one well-formed voxel tree stream. On any failure no output file is written.";

// --place-a and friends: 12 floats, comma separated or one argument each.
CLI::Option* AddPlacement(CLI::App* app, const std::string& name, std::vector<float>& values,
                          const std::string& what) {
  return app
      ->add_option(name, values,
                   what + ": 12 floats, the images of the x, y and z axes, then of the origin "
                          "(x0,x1,x2,y0,y1,y2,z0,z1,z2,o0,o1,o2)")
      ->expected(12)
      ->delimiter(',')
      ->type_name("FLOATS");
}

std::optional<Placement> PlacementOf(const std::vector<float>& values) {
  if (values.empty())
    return std::nullopt;
  Placement p{};
  std::copy(values.begin(), values.end(), p.begin());
  return p;
}

} // namespace

int main(int argc, char** argv) {
  using namespace korviz::tool;
  CLI::App app{"korviz: look at, make, cut, check and export voxel tree files (.voxtree)",
               "korviz"};
  app.footer(kExitStatus);
  app.require_subcommand(1);

  std::string file, output, second;
  std::vector<float> placeA, placeB;

  CLI::App* info = app.add_subcommand(
      "info", "Header, levels, leaf cells, extents, and the size each truncation gives");
  info->add_option("FILE", file, "voxel tree file")->required();
  bool alwaysExtents = false;
  info->add_flag("--extents", alwaysExtents,
                 "compute the extents also for more than " +
                     std::to_string(korviz::tool::kExtentsCellLimit) + " leaf cells");

  MakeOptions make;
  CLI::App* makeCommand =
      app.add_subcommand("make", "Build a voxel tree of a shape filling the root cube");
  makeCommand
      ->add_option(
          "SHAPE", make.shape,
          "sphere (solid, radius 0.8 H), shell (its surface), box (solid, half extents 0.7 H, "
          "0.5 H, 0.3 H), torus (solid around z, radii 0.6 H and 0.25 H) or terrain (a "
          "random height-field surface), H being the root cube's half size")
      ->required()
      ->check(CLI::IsMember({"sphere", "shell", "box", "torus", "terrain"}));
  makeCommand->add_option("OUT", make.output, "output file, ending in .voxtree")->required();
  makeCommand->add_option("--depth", make.depth, "number of levels (0 to 10)")
      ->required()
      ->check(CLI::Range(0u, 10u));
  std::vector<float> center;
  makeCommand->add_option("--center", center, "center of the root cube, x,y,z (default 0,0,0)")
      ->expected(3)
      ->delimiter(',')
      ->type_name("X,Y,Z");
  makeCommand->add_option("--half-size", make.halfSize, "half the root cube's edge (default 1)")
      ->check(CLI::PositiveNumber);
  makeCommand->add_option("--seed", make.seed, "seed of the terrain (default 1)");

  std::uint32_t maxBytes = 0;
  CLI::App* truncate =
      app.add_subcommand("truncate", "Drop the finest levels until the stream fits a byte budget");
  truncate->add_option("IN", file, "voxel tree file")->required();
  truncate->add_option("OUT", output, "output file, ending in .voxtree")->required();
  truncate->add_option("--max-bytes", maxBytes, "byte budget, trailing byte included")->required();

  float clearance = 0.0f;
  CLI::App* check =
      app.add_subcommand("check", "Print 1 when two placed trees come within a clearance, else 0");
  check->add_option("A", file, "first voxel tree file")->required();
  check->add_option("B", second, "second voxel tree file")->required();
  AddPlacement(check, "--place-a", placeA, "placement of A (default: none)");
  AddPlacement(check, "--place-b", placeB, "placement of B (default: none)");
  check->add_option("--clearance", clearance, "clearance (default 0)");

  CLI::App* exportCommand = app.add_subcommand(
      "export", "Write the leaf cells as cubes to a mesh (.ply binary PLY, .obj OBJ)");
  exportCommand->add_option("FILE", file, "voxel tree file")->required();
  exportCommand->add_option("OUT", output, "mesh file, ending in .ply or .obj")->required();
  AddPlacement(exportCommand, "--place", placeA, "placement of the cells (default: none)");

  CLI::App* demo = app.add_subcommand(
      "demo", "Make, truncate and check two sample trees and report; needs no files");

  for (CLI::App* sub : app.get_subcommands({}))
    sub->footer(kExitStatus);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitOk : kExitFailure;
  }

  try {
    if (info->parsed()) {
      Info(file, alwaysExtents, std::cout);
    } else if (makeCommand->parsed()) {
      if (!center.empty())
        std::copy(center.begin(), center.end(), make.center.begin());
      Make(make, std::cout);
    } else if (truncate->parsed()) {
      Truncate(file, output, maxBytes, std::cout);
    } else if (check->parsed()) {
      Check(file, second, PlacementOf(placeA), PlacementOf(placeB), clearance, std::cout);
    } else if (exportCommand->parsed()) {
      Export(file, output, PlacementOf(placeA), std::cout);
    } else if (demo->parsed()) {
      Demo(std::cout);
    }
  } catch (const ToolError& e) {
    std::cout.flush();
    std::cerr << "korviz: " << e.what() << "\n";
    return e.code;
  } catch (const std::exception& e) {
    std::cerr << "korviz: " << e.what() << "\n";
    return kExitFailure;
  }
  std::cout.flush();
  return std::cout ? kExitOk : kExitFailure;
}
