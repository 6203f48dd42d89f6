#include "StreamFiles.h"

#include <KORVizStreamCheck.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace korviz::io {

namespace fs = std::filesystem;

std::string DisplayName(const std::string& path, bool output) {
  if (path == "-")
    return output ? "standard output" : "standard input";
  return path;
}

bool EndsWith(const std::string& path, const std::string& suffix) {
  if (path.size() < suffix.size())
    return false;
  return std::equal(suffix.rbegin(), suffix.rend(), path.rbegin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

namespace {

void BinaryMode(std::FILE* file) {
#ifdef _WIN32
  _setmode(_fileno(file), _O_BINARY);
#else
  (void)file;
#endif
}

} // namespace

std::vector<unsigned char> ReadWholeFile(const std::string& path, const StartCheck& checkStart) {
  const std::string name = DisplayName(path, false);
  std::FILE* file = stdin;
  // A regular file is read up to the size it has (with some room for one
  // being appended to); anything else up to kMaxStreamedInputBytes.
  std::size_t limit = kMaxStreamedInputBytes;
  bool regular = false;
  if (path == "-") {
    BinaryMode(stdin);
  } else {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::is_directory(status))
      throw Error(ErrorKind::IoFailure, name + ": is a directory, not a file");
    file = std::fopen(path.c_str(), "rb");
    if (!file)
      throw Error(ErrorKind::IoFailure, name + ": cannot open: " + std::strerror(errno));
    if (fs::is_regular_file(status)) {
      const std::uintmax_t size = fs::file_size(path, error);
      if (!error && size < std::numeric_limits<std::size_t>::max() - kStartBytes) {
        limit = static_cast<std::size_t>(size) + kStartBytes;
        regular = true;
      }
    }
  }
  std::vector<unsigned char> bytes;
  unsigned char buffer[1 << 16];
  bool checked = !checkStart;
  bool failed = false;
  int saved = 0;
  auto close = [&] {
    if (file != stdin)
      std::fclose(file);
  };
  try {
    for (;;) {
      const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
      if (bytes.size() + n > limit)
        throw Error(ErrorKind::BadInput,
                    regular ? name + ": grew while it was read"
                            : name + ": longer than " + std::to_string(kMaxStreamedInputBytes) +
                                  " bytes, the most read from a pipe or device");
      bytes.insert(bytes.end(), buffer, buffer + n);
      const bool ended = n < sizeof buffer;
      if (!checked && (ended || bytes.size() >= kStartBytes)) {
        checked = true;
        checkStart(bytes.data(), std::min(bytes.size(), kStartBytes), ended);
      }
      if (ended)
        break;
    }
    failed = std::ferror(file) != 0;
    saved = errno;
  } catch (...) {
    close();
    throw;
  }
  close();
  if (failed)
    throw Error(ErrorKind::IoFailure, name + ": read error: " + std::strerror(saved));
  return bytes;
}

std::vector<unsigned char> ReadStreamFile(const std::string& path, HeaderCheck check) {
  const unsigned int options = check == HeaderCheck::FiniteCube ? KORVizStreamCheckFiniteCube : 0u;
  auto refuse = [&](const KORVizStreamReport& report) {
    throw Error(ErrorKind::BadInput, DisplayName(path, false) + ": not a voxel tree stream: " +
                                         KORVizStreamFaultName(report.fault) + " at offset " +
                                         std::to_string(report.offset));
  };
  // The first bytes alone show most faults (a wrong magic, a bad root cube,
  // a level of the wrong size): only a stream cut short there may still be
  // completed by the rest.
  auto start = [&](const unsigned char* data, std::size_t size, bool whole) {
    KORVizStreamReport report{};
    if (whole || KORVizValidateStream(data, size, &report, options))
      return;
    const KORVizStreamFault f = report.fault;
    const bool cutShort = f == KORVizStreamFault::TooShortForHeader ||
                          f == KORVizStreamFault::LevelBlockCutShort ||
                          f == KORVizStreamFault::MissingTrailingByte;
    if (!cutShort)
      refuse(report);
  };
  std::vector<unsigned char> bytes = ReadWholeFile(path, start);
  KORVizStreamReport report{};
  // data() of an empty vector may be null; the validator then says "null
  // stream", which is right for an empty file too, but "too short" says more.
  static const unsigned char none = 0;
  const unsigned char* first = bytes.empty() ? &none : bytes.data();
  if (!KORVizValidateStream(first, bytes.size(), &report, options))
    refuse(report);
  return bytes;
}

namespace {

// Temporary files being written, for the signal handler: a slot is taken
// (kFilling) while its name is copied in, then kLive; the handler reads live
// slots only and calls nothing but unlink, which is safe in a handler.
constexpr int kSlots = 16;
constexpr std::size_t kNameBytes = 4096;
constexpr int kFree = 0, kFilling = 1, kLive = 2;
std::atomic<int> slotState[kSlots];
char slotName[kSlots][kNameBytes];

int TakeSlot(const std::string& name) {
  if (name.size() >= kNameBytes)
    return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (slotState[i].compare_exchange_strong(expected, kFilling)) {
      std::memcpy(slotName[i], name.c_str(), name.size() + 1);
      slotState[i].store(kLive);
      return i;
    }
  }
  return -1; // more files at once than slots: still written, not cleaned on a signal
}

void FreeSlot(int slot) {
  if (slot >= 0)
    slotState[slot].store(kFree);
}

extern "C" void RemoveTemporariesAndDie(int signal) {
  for (int i = 0; i < kSlots; ++i)
    if (slotState[i].load() == kLive) {
#ifdef _WIN32
      _unlink(slotName[i]);
#else
      unlink(slotName[i]);
#endif
    }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Where writing `path` must go: a symbolic link is followed to its end, so
// that the file it names is replaced and the link stays a link.
fs::path Resolved(const fs::path& path) {
  fs::path p = path;
  std::error_code error;
  for (int hop = 0; hop < 40 && fs::is_symlink(p, error); ++hop) {
    const fs::path link = fs::read_symlink(p, error);
    if (error)
      break;
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return p;
}

} // namespace

void CleanUpTemporariesOnSignals() {
  std::signal(SIGINT, RemoveTemporariesAndDie);
  std::signal(SIGTERM, RemoveTemporariesAndDie);
#ifdef SIGHUP
  std::signal(SIGHUP, RemoveTemporariesAndDie);
#endif
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (path == "-") {
    BinaryMode(stdout);
    file_ = stdout;
    return;
  }
  const fs::path target = Resolved(fs::path(path));
  target_ = target.string();
  if (target.filename().empty())
    throw Error(ErrorKind::IoFailure, path + ": not a file name");
  std::error_code error;
  if (fs::is_directory(target, error))
    throw Error(ErrorKind::IoFailure, path + ": is a directory");
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::random_device entropy;
  std::mt19937 random(entropy());
  for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    std::string name = "."; // built by appending: see Quoted in Numbers.cpp
    name += target.filename().string();
    name += '.';
    name += suffix;
    name += ".tmp";
    temporary_ = (folder / name).string();
    // Listed before it exists, so that no signal can come between.
    slot_ = TakeSlot(temporary_);
    // "x": fail rather than reuse a file that exists.
    file_ = std::fopen(temporary_.c_str(), "wbx");
    if (!file_) {
      const int saved = errno;
      FreeSlot(slot_);
      slot_ = -1;
      if (saved != EEXIST)
        throw Error(ErrorKind::IoFailure, path + ": cannot create a file in " + folder.string() +
                                              ": " + std::strerror(saved));
    }
  }
  if (!file_)
    throw Error(ErrorKind::IoFailure,
                path + ": cannot create a temporary file in " + folder.string());
  // A replaced file keeps its permissions.
  const fs::file_status old = fs::status(target, error);
  if (!error && fs::is_regular_file(old))
    fs::permissions(temporary_, old.permissions(), error);
}

OutputFile::~OutputFile() {
  if (!committed_)
    Discard();
}

void OutputFile::Discard() {
  if (file_ && file_ != stdout)
    std::fclose(file_);
  file_ = nullptr;
  if (!temporary_.empty()) {
    std::error_code ignored;
    fs::remove(temporary_, ignored);
    FreeSlot(slot_);
    slot_ = -1;
    temporary_.clear();
  }
}

void OutputFile::Fail(const std::string& why) {
  Discard();
  throw Error(ErrorKind::IoFailure, DisplayName(path_, true) + ": " + why);
}

void OutputFile::Write(const void* data, std::size_t size) {
  if (!file_)
    Fail("write after the file was closed");
  if (size != 0 && std::fwrite(data, 1, size, file_) != size)
    Fail(std::string("write failed: ") + std::strerror(errno));
}

void OutputFile::Commit() {
  if (!file_)
    Fail("commit after the file was closed");
  if (file_ == stdout) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
      Fail(std::string("write failed: ") + std::strerror(errno));
    committed_ = true;
    file_ = nullptr;
    return;
  }
  const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
  const int flushError = errno;
  const bool closed = std::fclose(file_) == 0;
  const int closeError = errno;
  file_ = nullptr;
  if (!flushed || !closed)
    Fail(std::string("write failed: ") + std::strerror(flushed ? closeError : flushError));
  std::error_code error;
  fs::rename(temporary_, target_, error);
  if (error)
    Fail("cannot replace: " + error.message());
  FreeSlot(slot_);
  slot_ = -1;
  temporary_.clear();
  committed_ = true;
}

void WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& bytes) {
  OutputFile file(path);
  file.Write(bytes.data(), bytes.size());
  file.Commit();
}

} // namespace korviz::io
