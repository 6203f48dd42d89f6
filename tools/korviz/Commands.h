// The subcommands of korviz. Each prints its report to `out` and throws
// ToolError (StreamFiles.h) to fail; none writes a file unless it succeeds.
#ifndef KORVIZ_TOOL_COMMANDS_H
#define KORVIZ_TOOL_COMMANDS_H

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "Import.h"
#include "StreamFiles.h"

namespace korviz::tool {

// ToolError, the exit codes and the file helpers.
using namespace ::korviz::io;

using Placement = std::array<float, 12>;

// Above this many leaf cells info leaves the extents out unless asked: the
// iterators that ComputeExtents builds take about 150 bytes per node.
constexpr std::uint64_t kExtentsCellLimit = 1000000;

void Info(const std::string& file, bool alwaysExtents, std::ostream& out);

struct MakeOptions {
  std::string shape; // sphere, shell, box, torus, terrain
  std::string output;
  unsigned int depth = 5;
  std::array<float, 3> center{0.0f, 0.0f, 0.0f};
  float halfSize = 1.0f;
  std::uint64_t seed = 1;
};
void Make(const MakeOptions& options, std::ostream& out);

void Truncate(const std::string& input, const std::string& output, std::uint32_t maxBytes,
              std::ostream& out);

void Check(const std::string& a, const std::string& b, const std::optional<Placement>& placeA,
           const std::optional<Placement>& placeB, float clearance, std::ostream& out);

void Export(const std::string& input, const std::string& output,
            const std::optional<Placement>& place, std::ostream& out);

void Demo(std::ostream& out);

// Import (ImportCommand.cpp).
struct ImportCommandOptions {
  std::string input, output;
  io::ImportOptions import;
  bool quiet = false; // no progress bar
};
void Import(const ImportCommandOptions& options, std::ostream& out);
// Export to an OctoMap file (.bt, .ot); the cells cannot be placed.
void ExportOctoMap(const std::string& input, const std::string& output, bool placed,
                   std::ostream& out);
bool EndsWithVoxtree(const std::string& path);

} // namespace korviz::tool

#endif
