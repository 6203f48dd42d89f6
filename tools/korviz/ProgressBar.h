// The progress bar of the long-running subcommands (import, path).
#ifndef KORVIZ_TOOL_PROGRESS_BAR_H
#define KORVIZ_TOOL_PROGRESS_BAR_H

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace korviz::tool {

using Clock = std::chrono::steady_clock;

// A bar on standard error, drawn only on a terminal and only once the
// command has run for half a second; erased when done.
class ProgressBar {
public:
  ProgressBar(bool quiet, const char* label)
      : enabled(!quiet && isatty(2)),
        label(label),
        start(Clock::now()) {}
  ~ProgressBar() { Clear(); }

  void Update(double fraction) {
    if (!enabled)
      return;
    const auto now = Clock::now();
    if (now - start < std::chrono::milliseconds(500) ||
        (drawn && now - last < std::chrono::milliseconds(100) && fraction < 1.0))
      return;
    last = now;
    const int width = 40;
    const int filled = static_cast<int>(std::lround(fraction * width));
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '.');
    std::fprintf(stderr, "\r%s [%s] %3d%%", label, bar.c_str(),
                 static_cast<int>(std::lround(fraction * 100)));
    std::fflush(stderr);
    drawn = true;
  }

  void Clear() {
    if (drawn) {
      std::fprintf(stderr, "\r\033[K");
      std::fflush(stderr);
      drawn = false;
    }
  }

private:
  bool enabled;
  const char* label;
  bool drawn = false;
  Clock::time_point start, last;
};

} // namespace korviz::tool

#endif
