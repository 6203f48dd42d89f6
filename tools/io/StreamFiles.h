// Reading voxel tree files safely and writing any output file atomically.
//
// Inputs are read whole and checked with KORVizValidateStream (and, on
// request, the header check for a finite root cube) before the library sees
// them. Outputs go to a new hidden file ".NAME.XXXXXXXX.tmp" in the folder of
// the target and are renamed over it once complete, so a failure, an
// exception or (with CleanUpTemporariesOnSignals) Ctrl-C leaves the target as
// it was and no temporary file behind. "-" names standard input or output.
//
// Threading: every function may run on several threads at once, on different
// files. The signal clean-up keeps a small fixed table of the temporary files
// being written, shared by all threads.
#ifndef KORVIZ_IO_STREAM_FILES_H
#define KORVIZ_IO_STREAM_FILES_H

#include "Errors.h"

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace korviz::io {

// How strictly ReadStreamFile checks.
enum class HeaderCheck {
  Layout,    // what the library's reader needs: any center and half size
  FiniteCube // also a finite center and a positive, finite half size
};

// The name of `path` in messages: "standard input" or "standard output" for "-".
std::string DisplayName(const std::string& path, bool output);

// True when `path` ends in `suffix`, letters compared without case: a file's
// kind comes from its name, and "MODEL.PLY" is a PLY file.
bool EndsWith(const std::string& path, const std::string& suffix);

// Inputs that are not regular files (pipes, devices, standard input) have
// no size to check before reading: they are read up to this many bytes and
// refused beyond.
constexpr std::size_t kMaxStreamedInputBytes = std::size_t{1} << 30;

// A look at the first bytes of a file before the rest is read: given the
// first kStartBytes bytes (all of them, `whole`, when the file is shorter),
// it throws Error(ErrorKind::BadInput) when they cannot begin a file of the expected kind, so
// that /dev/zero or a wrong file is refused at once instead of being read
// to the end.
constexpr std::size_t kStartBytes = std::size_t{1} << 16;
using StartCheck = std::function<void(const unsigned char* data, std::size_t size, bool whole)>;

// The whole contents of `path` ("-": standard input); a directory, a missing
// or unreadable file throws Error(IoFailure) naming it, a stream
// longer than kMaxStreamedInputBytes Error(BadInput).
std::vector<unsigned char> ReadWholeFile(const std::string& path,
                                         const StartCheck& checkStart = {});

// The bytes of `path`, checked with KORVizValidateStream: a file that is not
// exactly one well-formed voxel tree stream (or, with FiniteCube, whose root
// cube is not finite) throws Error(BadInput), naming the file,
// the fault and its offset.
std::vector<unsigned char> ReadStreamFile(const std::string& path,
                                          HeaderCheck check = HeaderCheck::FiniteCube);

// An output file written in pieces and put in place by Commit. Until then the
// data lives in the temporary file; the destructor of an uncommitted file
// removes it. A symbolic link as target is written through: the file it
// points to is replaced, the link kept. "-" writes to standard output
// directly (nothing to rename; write errors are still reported).
class OutputFile {
public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const void* data, std::size_t size);
  void Write(const std::string& text) { Write(text.data(), text.size()); }
  // For writers that take a FILE* (libpng); check with Commit.
  std::FILE* Handle() { return file_; }
  // Flushes, closes and renames into place; throws Error(IoFailure) on any failure
  // (the temporary file is then removed).
  void Commit();

  const std::string& Path() const { return path_; }

private:
  [[noreturn]] void Fail(const std::string& why);
  void Discard();

  std::string path_;      // as given
  std::string target_;    // the file replaced: path_, or what its links point to
  std::string temporary_; // empty for standard output
  std::FILE* file_ = nullptr;
  int slot_ = -1; // in the signal clean-up table
  bool committed_ = false;
};

// Writes `bytes` to `path` through an OutputFile.
void WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes);

// On SIGINT, SIGTERM and SIGHUP remove every temporary file an OutputFile is
// writing, then die of the signal as before. For programs (the tool), not for
// libraries that do not own the process's signals.
void CleanUpTemporariesOnSignals();

} // namespace korviz::io

#endif
