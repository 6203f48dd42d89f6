#include "PlacementFiles.h"

#include "Numbers.h"
#include "StreamFiles.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>

namespace korviz::io {

namespace {

[[noreturn]] void Refuse(const std::string& name, const std::string& why) {
  throw Error(ErrorKind::BadArgument, name + ": " + why);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The .npy header dictionary: {'descr': '<f8', 'fortran_order': False,
// 'shape': (3, 12), } with its keys in any order. Only what a placement list
// can be is understood; anything else is refused.
struct NpyHeader {
  char order = 0; // '<' or '>'
  int width = 0;  // 4 or 8
  bool fortran = true;
  std::vector<std::uint64_t> shape;
};

class DictReader {
public:
  DictReader(std::string_view text, const std::string& name) : s(text), name(name) {}

  NpyHeader Read() {
    NpyHeader h;
    bool descr = false, fortran = false, shape = false;
    Skip();
    Expect('{');
    for (;;) {
      Skip();
      if (Peek() == '}')
        break;
      const std::string key = String();
      Skip();
      Expect(':');
      Skip();
      if (key == "descr" && !descr) {
        const std::string d = String();
        if (d.size() != 3 || (d[0] != '<' && d[0] != '>' && d[0] != '|' && d[0] != '=') ||
            d[1] != 'f' || (d[2] != '4' && d[2] != '8'))
          Fail("dtype '" + d + "' is not float32 or float64");
        h.order = d[0] == '>' ? '>' : '<';
        if (d[0] == '=' || d[0] == '|')
          h.order = std::endian::native == std::endian::big ? '>' : '<';
        h.width = d[2] - '0';
        descr = true;
      } else if (key == "fortran_order" && !fortran) {
        if (s.substr(pos, 4) == "True") {
          h.fortran = true;
          pos += 4;
        } else if (s.substr(pos, 5) == "False") {
          h.fortran = false;
          pos += 5;
        } else {
          Fail("fortran_order is neither True nor False");
        }
        fortran = true;
      } else if (key == "shape" && !shape) {
        Expect('(');
        for (;;) {
          Skip();
          if (Peek() == ')')
            break;
          std::uint64_t v = 0;
          int digits = 0;
          while (Peek() >= '0' && Peek() <= '9') {
            if (++digits > 15)
              Fail("a dimension of the shape is too large");
            v = v * 10 + std::uint64_t(s[pos++] - '0');
          }
          if (!digits)
            Fail("the shape is not a tuple of integers");
          h.shape.push_back(v);
          if (h.shape.size() > 3)
            Fail("the shape has more than 3 dimensions");
          Skip();
          if (Peek() == ',') {
            ++pos;
            continue;
          }
          if (Peek() != ')')
            Fail("the shape is not a tuple of integers");
        }
        ++pos;
        shape = true;
      } else {
        Fail("unexpected or repeated key '" + key + "' in the header");
      }
      Skip();
      if (Peek() == ',') {
        ++pos;
        continue;
      }
      if (Peek() != '}')
        Fail("the header dictionary is malformed");
    }
    if (!descr || !fortran || !shape)
      Fail("the header lacks descr, fortran_order or shape");
    return h;
  }

private:
  char Peek() const { return pos < s.size() ? s[pos] : '\0'; }
  void Skip() {
    while (Peek() == ' ')
      ++pos;
  }
  void Expect(char c) {
    if (Peek() != c)
      Fail(std::string("the header dictionary is malformed (expected '") + c + "')");
    ++pos;
  }
  std::string String() {
    const char quote = Peek();
    if (quote != '\'' && quote != '"')
      Fail("the header dictionary is malformed (expected a quoted key or value)");
    const std::size_t end = s.find(quote, pos + 1);
    if (end == std::string_view::npos || end - pos > 64)
      Fail("the header dictionary is malformed (an unterminated string)");
    std::string out(s.substr(pos + 1, end - pos - 1));
    pos = end + 1;
    return out;
  }
  [[noreturn]] void Fail(const std::string& why) const { Refuse(name, ".npy header: " + why); }

  std::string_view s;
  std::size_t pos = 0;
  const std::string& name;
};

double ReadValue(const unsigned char* p, int width, char order) {
  unsigned char b[8];
  for (int i = 0; i < width; ++i) {
    const bool swap = (order == '>') != (std::endian::native == std::endian::big);
    b[i] = p[swap ? width - 1 - i : i];
  }
  if (width == 4) {
    float f;
    std::memcpy(&f, b, 4);
    return f;
  }
  double d;
  std::memcpy(&d, b, 8);
  return d;
}

// A value of row `row` (counted from 1) as a finite float.
float ToPlacementFloat(double v, const std::string& name, std::size_t row, int field) {
  if (!std::isfinite(v) || std::fabs(v) > double(std::numeric_limits<float>::max()))
    Refuse(name, "placement " + std::to_string(row) + ", value " + std::to_string(field + 1) +
                     ": not a finite float");
  return static_cast<float>(v);
}

} // namespace

std::vector<float> PlacementsFromNpy(const unsigned char* bytes, std::size_t size,
                                     const std::string& name) {
  static const unsigned char magic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  if (size < 10 || std::memcmp(bytes, magic, 6) != 0)
    Refuse(name, "not a .npy file (no NumPy magic)");
  const unsigned major = bytes[6];
  std::size_t headerLength = 0, start = 0;
  if (major == 1) {
    headerLength = std::size_t(bytes[8]) | std::size_t(bytes[9]) << 8;
    start = 10;
  } else if (major == 2 || major == 3) {
    if (size < 12)
      Refuse(name, ".npy header: truncated");
    headerLength = std::size_t(bytes[8]) | std::size_t(bytes[9]) << 8 |
                   std::size_t(bytes[10]) << 16 | std::size_t(bytes[11]) << 24;
    start = 12;
  } else {
    Refuse(name, ".npy version " + std::to_string(major) + " is not known");
  }
  if (headerLength > size - start)
    Refuse(name, ".npy header: longer than the file");
  std::string_view text(reinterpret_cast<const char*>(bytes + start), headerLength);
  const NpyHeader h = DictReader(text, name).Read();
  const std::size_t rows = h.shape.empty() ? 0 : h.shape[0];
  const bool matrices = (h.shape.size() == 3 && h.shape[1] == 4 && h.shape[2] == 4) ||
                        (h.shape.size() == 2 && h.shape[0] == 4 && h.shape[1] == 4);
  const bool flat =
      (h.shape.size() == 2 && h.shape[1] == 12) || (h.shape.size() == 1 && h.shape[0] == 12);
  if (!matrices && !flat)
    Refuse(name, ".npy shape is not (N, 12), (N, 4, 4), (12,) or (4, 4)");
  const std::size_t count = h.shape.size() == 3 || (h.shape.size() == 2 && flat) ? rows : 1;
  if (h.fortran && count > 1)
    Refuse(name, ".npy array in Fortran order: save a C-ordered array "
                 "(numpy.ascontiguousarray)");
  const std::size_t per = matrices ? 16 : 12;
  const std::size_t data = size - start - headerLength;
  // count <= 10^15 and per * width <= 128: no overflow in 64 bits.
  if (std::uint64_t(count) * per * std::uint64_t(h.width) != data)
    Refuse(name, ".npy data: " + std::to_string(data) + " bytes where the shape needs " +
                     std::to_string(std::uint64_t(count) * per * std::uint64_t(h.width)));
  const unsigned char* p = bytes + start + headerLength;
  std::vector<float> out;
  out.reserve(12 * count);
  for (std::size_t i = 0; i < count; ++i) {
    double v[16];
    for (std::size_t j = 0; j < per; ++j)
      v[j] = ReadValue(p + (i * per + j) * std::size_t(h.width), h.width, h.order);
    if (!matrices) {
      for (int j = 0; j < 12; ++j)
        out.push_back(ToPlacementFloat(v[j], name, i + 1, j));
      continue;
    }
    // Fortran order of one matrix: element (r, c) at c * 4 + r.
    auto at = [&](int r, int c) { return h.fortran ? v[c * 4 + r] : v[r * 4 + c]; };
    if (at(3, 0) != 0.0 || at(3, 1) != 0.0 || at(3, 2) != 0.0 || at(3, 3) != 1.0)
      Refuse(name, "placement " + std::to_string(i + 1) +
                       ": the last row of a 4 x 4 matrix must be (0, 0, 0, 1)");
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 3; ++r)
        out.push_back(ToPlacementFloat(at(r, c), name, i + 1, 4 * r + c));
  }
  return out;
}

std::vector<float> PlacementsFromText(const unsigned char* bytes, std::size_t size,
                                      const std::string& name) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  std::vector<float> out;
  std::size_t line = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    ++line;
    const std::string_view row = Trim(text.substr(start, end - start));
    start = end + 1;
    if (row.empty() || row[0] == '#')
      continue;
    const std::string where = name + ", line " + std::to_string(line);
    std::size_t fields = 0;
    for (std::size_t from = 0;;) {
      const std::size_t comma = row.find(',', from);
      const std::string_view field =
          Trim(row.substr(from, comma == std::string_view::npos ? comma : comma - from));
      if (++fields > 12)
        Refuse(where, "more than 12 numbers (a placement is 12 numbers separated by commas)");
      out.push_back(ParseFloat(where + ", number " + std::to_string(fields), field));
      if (comma == std::string_view::npos)
        break;
      from = comma + 1;
    }
    if (fields != 12)
      Refuse(where,
             std::to_string(fields) + " numbers (a placement is 12 numbers separated by commas)");
  }
  return out;
}

std::vector<float> ReadPlacementFile(const std::string& path) {
  const std::string name = DisplayName(path, false);
  if (path != "-") {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > kMaxPlacementFileBytes)
      Refuse(name, "larger than 1 GiB, more placements than a path should need");
  }
  const std::vector<unsigned char> bytes = ReadWholeFile(path);
  if (bytes.size() > kMaxPlacementFileBytes)
    Refuse(name, "larger than 1 GiB, more placements than a path should need");
  static const unsigned char none = 0;
  const unsigned char* data = bytes.empty() ? &none : bytes.data();
  if (path != "-" && EndsWith(path, ".npy"))
    return PlacementsFromNpy(data, bytes.size(), name);
  return PlacementsFromText(data, bytes.size(), name);
}

} // namespace korviz::io
