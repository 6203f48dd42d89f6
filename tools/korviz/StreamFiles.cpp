/*
 * Loads voxel tree files whole and hands them on only after validation, and writes output through
 * a temporary file that is renamed over the target. Callers of the reader therefore never hold
 * bytes that failed the check. The writer goes through a fixed order: test the target name, create
 * the temporary file beside it, write, close, rename. Failures leave as ToolError, whose code
 * separates bad stream contents from file trouble.
 */
#include "StreamFiles.h"

#include <KORVizStreamCheck.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace korviz::tool {

namespace fs = std::filesystem;

std::vector<unsigned char> ReadStreamFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw ToolError(kExitFailure, path + ": cannot open: " + std::strerror(errno));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad())
    throw ToolError(kExitFailure, path + ": read error");
  KORVizStreamReport report{};
  // data() of an empty vector may be null; the validator then says "null
  // stream", which is right for an empty file too, but "too short" says more.
  static const unsigned char none = 0;
  const unsigned char* start = bytes.empty() ? &none : bytes.data();
  if (!KORVizValidateStream(start, bytes.size(), &report))
    throw ToolError(kExitBadStream,
                    path + ": not a voxel tree stream: " + KORVizStreamFaultName(report.fault) +
                        " at offset " + std::to_string(report.offset));
  return bytes;
}

namespace {

// A name in `folder` that nothing uses yet, opened for writing; null on failure.
std::FILE* OpenTemporary(const fs::path& folder, const std::string& base, fs::path& name) {
  std::random_device entropy;
  std::mt19937 random(entropy());
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Eight hex digits and the terminator take 9 characters. A target a.voxtree gets a name such
    // as .a.voxtree.0012ab34.tmp.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    name = folder / ("." + base + "." + suffix + ".tmp");
    // "x": fail rather than reuse a file that exists.
    if (std::FILE* file = std::fopen(name.string().c_str(), "wbx"))
      return file;
    // Only a name collision is worth another try; for other errors, such as a missing folder, a
    // new name would not help. errno is left for the caller's message.
    if (errno != EEXIST)
      return nullptr;
  }
  return nullptr;
}

} // namespace

void WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes) {
  const fs::path target(path);
  if (target.filename().empty())
    throw ToolError(kExitFailure, path + ": not a file name");
  std::error_code error;
  // The overload with an error code does not throw, and a target that does not exist yet simply
  // counts as no directory.
  if (fs::is_directory(target, error))
    throw ToolError(kExitFailure, path + ": is a directory");
  // The temporary file shares the target's folder so that the rename stays within one file system.
  // A bare name has no parent path and uses the current folder.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path temporary;
  std::FILE* file = OpenTemporary(folder, target.filename().string(), temporary);
  if (!file)
    throw ToolError(kExitFailure, path + ": cannot create a file in " + folder.string() + ": " +
                                      std::strerror(errno));
  const bool written =
      bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closing flushes the buffered bytes, so a full disk may show up only here; the file is closed
  // even after a failed write.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    // Saved first, as removing the temporary file may change errno.
    const int saved = errno;
    fs::remove(temporary, error);
    throw ToolError(kExitFailure, path + ": write failed: " + std::strerror(saved));
  }
  fs::rename(temporary, target, error);
  if (error) {
    // A second error code keeps the rename's own error for the message.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw ToolError(kExitFailure, path + ": cannot replace: " + error.message());
  }
}

} // namespace korviz::tool
