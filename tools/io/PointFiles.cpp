// Plain XYZ point files: read whole, then parsed line by line with
// std::from_chars (no locale, no silent partial numbers).
#include "GeometryFiles.h"
#include "StreamFiles.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace korviz::io {

Geometry ReadXyzFile(const std::string& path) {
  const std::string name = DisplayName(path, false);
  // Text has no NUL bytes: a binary file or a device is refused from its start.
  const std::vector<unsigned char> bytes =
      ReadWholeFile(path, [&](const unsigned char* data, std::size_t size, bool) {
        const void* nul = std::memchr(data, 0, size);
        if (nul)
          throw Error(ErrorKind::BadInput,
                      name + ": not a text file: a NUL byte at offset " +
                          std::to_string(static_cast<const unsigned char*>(nul) - data));
      });
  return ParseXyz(bytes, name);
}

Geometry ParseXyz(const std::vector<unsigned char>& bytes, const std::string& name) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Geometry geometry;
  geometry.pointsOnly = true;
  geometry.format = "XYZ points";
  std::size_t lineNumber = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == ','; };
    std::size_t p = 0;
    while (p < line.size() && isSpace(line[p]))
      ++p;
    if (p == line.size() || line[p] == '#')
      continue;
    for (int i = 0; i < 3; ++i) {
      while (p < line.size() && isSpace(line[p]))
        ++p;
      double value = 0.0;
      const char* first = line.data() + p;
      if (p < line.size() && line[p] == '+')
        ++first;
      const auto [ptr, ec] = std::from_chars(first, line.data() + line.size(), value);
      const bool ended = ptr == line.data() + line.size() || isSpace(*ptr);
      // Beyond the range of floats is refused as the mesh readers refuse it
      // (they read floats, which make such a number infinite).
      if (ec != std::errc() || !ended || !std::isfinite(value) ||
          std::abs(value) > std::numeric_limits<float>::max())
        throw Error(ErrorKind::BadInput,
                    name + ": line " + std::to_string(lineNumber) +
                        ": expected three finite numbers x y z (within the range of floats)");
      geometry.vertices.push_back(value);
      p = static_cast<std::size_t>(ptr - line.data());
    }
  }
  if (geometry.vertices.empty())
    throw Error(ErrorKind::BadInput, name + ": no points");
  return geometry;
}

} // namespace korviz::io
