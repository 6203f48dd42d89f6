// korviz import: thin over korviz::io, which holds the readers and the
// voxeliser shared with the Python module.
#include "Commands.h"

#include "GeometryFiles.h"
#include "Import.h"
#include "ProgressBar.h"
#include "StreamFiles.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace korviz::tool {

// The output name is tested before any conversion starts, and the summary comes after the write,
// so a failed import or write throws before a success line is printed.
void Import(const ImportCommandOptions& options, std::ostream& out) {
  // An output of "-" has no ending to judge, so it skips this test.
  if (options.output != "-" && !EndsWithVoxtree(options.output))
    throw Error(ErrorKind::BadArgument, options.output + ": voxel tree files end in .voxtree");
  const auto start = Clock::now();
  ProgressBar bar(options.quiet, "korviz import");
  // The callback holds a reference to bar, so it must not be called once this function has
  // returned.
  io::ImportResult result =
      io::ImportFile(options.input, options.import, [&bar](double f) { bar.Update(f); });
  // Erased before the warnings go out, since both use standard error and a warning would otherwise
  // start on the bar's unfinished line.
  bar.Clear();
  for (const std::string& warning : result.warnings)
    std::cerr << "korviz: warning: " << warning << "\n";
  WriteFileAtomically(options.output, result.stream);
  // With the stream on standard output, the summary goes to standard error.
  std::ostream& report = options.output == "-" ? std::cerr : out;
  // The time spans the import and the write, as start is taken before the one and this reading
  // after the other.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  report << options.output << ": " << result.kind << " (" << result.format << "), ";
  if (result.kind == "mesh")
    report << Counted(result.triangles, "triangle", "triangles");
  else if (result.kind == "point cloud")
    report << Counted(result.points, "point", "points");
  else
    report << Counted(result.octomapLeaves, "occupied leaf", "occupied leaves");
  // Without edges the summary says neither closed nor open.
  if (result.edges)
    report << (result.edges->Closed() ? ", closed" : ", open (filled by force)");
  report << " -> "
         << Counted(result.cells, options.import.solid ? "solid cell" : "cell",
                    options.import.solid ? "solid cells" : "cells")
         << ", depth " << result.grid.depth << ", root center " << Number(result.grid.center[0], 6)
         << " " << Number(result.grid.center[1], 6) << " " << Number(result.grid.center[2], 6)
         << " half size " << Number(result.grid.halfSize, 6)
         << (result.exportedGrid ? " (the grid it was exported on)" : "") << ", "
         << result.stream.size() << " bytes, " << Number(seconds, 6) << " s\n";
}

} // namespace korviz::tool
