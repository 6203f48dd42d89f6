// Reading voxel tree files safely and writing any output file atomically.
#ifndef KORVIZ_TOOL_STREAM_FILES_H
#define KORVIZ_TOOL_STREAM_FILES_H

#include <stdexcept>
#include <string>
#include <vector>

namespace korviz::tool {

// Exit codes of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;   // bad arguments, a file that cannot be read or written
constexpr int kExitBadStream = 2; // an input that is not one well-formed voxel tree stream

// A failure that ends the command: main prints "korviz: <what>" and exits with code.
class ToolError : public std::runtime_error {
public:
  ToolError(int code, const std::string& what) : std::runtime_error(what), code(code) {}
  int code;
};

// The bytes of `path`, checked with KORVizValidateStream: a file that is not
// exactly one well-formed voxel tree stream throws ToolError with
// kExitBadStream, naming the file, the fault and its offset.
std::vector<unsigned char> ReadStreamFile(const std::string& path);

// Writes `bytes` to `path` through a new temporary file in the same folder,
// renamed into place once complete: on any failure the temporary file is
// removed, and `path` is left as it was.
void WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes);

} // namespace korviz::tool

#endif
