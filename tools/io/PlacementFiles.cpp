/*
 * Turns placement and pose files into one table of floats, 12 or 24 to a row, from comma-separated
 * text or a NumPy array. A size limit comes first, then the path's suffix picks the parser; both
 * parsers take plain bytes and fill the same table, so callers need not know the format. Whether
 * 24 numbers are allowed travels along as a parameter. Faults in the content are thrown with the
 * file's name, and with the line or row where one applies. The last function goes the other way
 * and builds a one-dimensional NumPy file in memory.
 */
#include "PlacementFiles.h"

#include "Errors.h"
#include "Numbers.h"
#include "StreamFiles.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

namespace korviz::io {

namespace {

[[noreturn]] void Fail(const std::string& name, const std::string& why) {
  throw Error(ErrorKind::BadInput, name + ": " + why);
}

std::size_t MaxWidth(RowWidths widths) {
  return widths == RowWidths::One ? 12 : 24;
}

bool Allowed(RowWidths widths, std::uint64_t width) {
  return width == 12 || (width == 24 && widths == RowWidths::OneOrTwo);
}

const char* WidthsText(RowWidths widths) {
  return widths == RowWidths::One
             ? "a row holds the 12 numbers of a placement"
             : "a row holds 12 numbers (the placement of B) or 24 (of A, then of B)";
}

// Removing '\r' lets lines that end in "\r\n" parse like the others.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The header of an .npy file: a Python dict literal with exactly the keys
// 'descr' (a string), 'fortran_order' (True or False) and 'shape' (a tuple of
// integers), in any order. Nothing else is accepted.
struct NpyHeader {
  std::string descr;
  bool fortran = false;
  std::vector<std::uint64_t> shape;
};

class HeaderParser {
public:
  // Keeps a reference to the name and a view of the text, so both have to outlive the parser.
  HeaderParser(const std::string& name, std::string_view text) : name_(name), s_(text) {}

  // Reads pairs until no comma follows; a comma before the closing brace is accepted, as NumPy
  // writes one. Bad does not return, so `which` is 0, 1 or 2 by the time it is used as an index.
  NpyHeader Parse() {
    NpyHeader h;
    bool seen[3] = {false, false, false};
    Expect('{');
    while (true) {
      Space();
      if (Peek() == '}')
        break;
      const std::string key = String();
      Expect(':');
      int which = -1;
      if (key == "descr") {
        which = 0;
        h.descr = String();
      } else if (key == "fortran_order") {
        which = 1;
        h.fortran = Boolean();
      } else if (key == "shape") {
        which = 2;
        h.shape = Tuple();
      } else {
        Bad("unknown key '" + key + "'");
      }
      if (seen[which])
        Bad("key '" + key + "' given twice");
      seen[which] = true;
      Space();
      if (Peek() != ',')
        break;
      ++i_;
    }
    Expect('}');
    // The spaces and the newline that pad a NumPy header are skipped; other text after the brace
    // is refused.
    Space();
    if (i_ != s_.size())
      Bad("text after the dictionary");
    if (!seen[0] || !seen[1] || !seen[2])
      Bad("it needs the keys 'descr', 'fortran_order' and 'shape'");
    return h;
  }

private:
  [[noreturn]] void Bad(const std::string& why) {
    Fail(name_, "not a NumPy array file this reads: header: " + why);
  }
  // Gives '\0' at the end, which matches none of the characters looked for, so callers need no
  // bounds test of their own.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t'))
      ++i_;
  }
  void Expect(char c) {
    Space();
    if (Peek() != c)
      Bad(std::string("expected '") + c + "'");
    ++i_;
  }
  // Accepts either kind of quote and takes the text up to the next one of the same kind; a
  // backslash has no special meaning.
  std::string String() {
    Space();
    const char quote = Peek();
    if (quote != '\'' && quote != '"')
      Bad("expected a string");
    const std::size_t end = s_.find(quote, i_ + 1);
    if (end == std::string_view::npos)
      Bad("unterminated string");
    std::string out(s_.substr(i_ + 1, end - i_ - 1));
    i_ = end + 1;
    return out;
  }
  bool Boolean() {
    Space();
    for (const auto& [word, value] : {std::pair{"True", true}, std::pair{"False", false}})
      if (s_.substr(i_, std::strlen(word)) == word) {
        i_ += std::strlen(word);
        return value;
      }
    Bad("expected True or False");
  }
  // Empty parentheses give no dimensions, and a trailing comma is accepted, as in "(12,)".
  std::vector<std::uint64_t> Tuple() {
    Expect('(');
    std::vector<std::uint64_t> out;
    while (true) {
      Space();
      if (Peek() == ')')
        break;
      if (Peek() < '0' || Peek() > '9')
        Bad("expected a dimension");
      std::uint64_t value = 0;
      while (Peek() >= '0' && Peek() <= '9') {
        // Tested before multiplying, so that value * 10 + 9 still fits in 64 bits.
        if (value > (UINT64_MAX - 9) / 10)
          Bad("a dimension too large");
        value = value * 10 + static_cast<std::uint64_t>(Peek() - '0');
        ++i_;
      }
      if (out.size() == 8)
        Bad("more than 8 dimensions");
      out.push_back(value);
      Space();
      if (Peek() != ',')
        break;
      ++i_;
    }
    Expect(')');
    return out;
  }

  const std::string& name_;
  std::string_view s_;
  std::size_t i_ = 0;
};

// Writes a single dimension with Python's comma: one dimension of 12 gives "(12,)", while 3 and 4
// give "(3, 4)".
std::string ShapeText(const std::vector<std::uint64_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i)
    out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + (shape.size() == 1 ? ",)" : ")");
}

// Starts at the last byte, the most significant one: the bytes 76 00 (hexadecimal) give 118.
std::uint64_t ReadLittle(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// One value of `item` bytes (4 or 8) stored big-endian or not.
double ReadValue(const unsigned char* p, std::size_t item, bool big) {
  unsigned char b[8];
  // Bytes are reversed when the stored order differs from the host's; memcpy then forms the number
  // without needing alignment.
  const bool swap = big != (std::endian::native == std::endian::big);
  for (std::size_t i = 0; i < item; ++i)
    b[i] = p[swap ? item - 1 - i : i];
  if (item == 4) {
    float f;
    std::memcpy(&f, b, 4);
    return f;
  }
  double d;
  std::memcpy(&d, b, 8);
  return d;
}

} // namespace

// Text tables keep a line number for each row, counted from 1; NumPy tables keep none and are
// named by row index, counted from 0. For a text table `row` has to be below the row count.
std::string PlacementTable::RowName(std::size_t row) const {
  return lines.empty() ? "row " + std::to_string(row) : "line " + std::to_string(lines[row]);
}

// Blank lines and lines starting with '#' are skipped but still counted, so that messages give the
// line's true number in the file. The first row fixes the width for the rest. Text without rows
// gives an empty table, not an error.
PlacementTable PlacementTableFromText(const unsigned char* bytes, std::size_t size,
                                      const std::string& name, RowWidths widths) {
  PlacementTable t;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  std::uint64_t line = 0, firstLine = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view row = Trim(text.substr(start, end - start));
    start = end + 1;
    ++line;
    if (row.empty() || row.front() == '#')
      continue;
    const std::string where = name + ": line " + std::to_string(line);
    std::size_t count = 0;
    for (std::size_t from = 0;;) {
      const std::size_t comma = row.find(',', from);
      const std::string_view field =
          Trim(row.substr(from, comma == std::string_view::npos ? row.npos : comma - from));
      // Tested before the field is parsed, so that an overlong row stops at its 13th (or 25th)
      // number.
      if (++count > MaxWidth(widths))
        Fail(where,
             "more than " + std::to_string(MaxWidth(widths)) + " numbers; " + WidthsText(widths));
      try {
        t.values.push_back(ParseFloat(where + ", number " + std::to_string(count), field));
      } catch (const Error& e) {
        // A number the file holds, not one the caller gave.
        throw Error(ErrorKind::BadInput, e.what());
      }
      // A comma at the end of a row leads to one more, empty field, which is refused.
      if (comma == std::string_view::npos)
        break;
      from = comma + 1;
    }
    if (t.rows == 0) {
      if (!Allowed(widths, count))
        Fail(where, Counted(count, "number", "numbers") + "; " + WidthsText(widths));
      t.width = count;
      firstLine = line;
    } else if (count != t.width) {
      Fail(where, Counted(count, "number", "numbers") + " where line " + std::to_string(firstLine) +
                      " has " + std::to_string(t.width));
    }
    t.lines.push_back(line);
    ++t.rows;
  }
  return t;
}

// Checks each part before relying on it: magic, version, header length, dictionary, value type,
// shape and amount of data. Values are read only after that, which keeps the index arithmetic
// below within the file. Rows and 4 by 4 matrices both end as table rows.
PlacementTable PlacementTableFromNpy(const unsigned char* bytes, std::size_t size,
                                     const std::string& name, RowWidths widths) {
  static const unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  // 10 bytes cover the magic, the version and a 2-byte length; the 4-byte length of versions 2 and
  // 3 needs 12, tested below.
  if (size < 10 || std::memcmp(bytes, kMagic, 6) != 0)
    Fail(name, "not a NumPy array file (no \\x93NUMPY at its start)");
  const int major = bytes[6];
  if (major < 1 || major > 3)
    Fail(name, "NumPy array file of version " + std::to_string(major) + ", not 1, 2 or 3");
  const int lengthBytes = major == 1 ? 2 : 4;
  const std::size_t headerStart = 8 + static_cast<std::size_t>(lengthBytes);
  if (size < headerStart)
    Fail(name, "cut short in its header");
  const std::uint64_t headerLength = ReadLittle(bytes + 8, lengthBytes);
  // NumPy's own headers are a few hundred bytes; a longer one is not ours.
  if (headerLength > 65536 || headerLength > size - headerStart)
    Fail(name, "header length " + std::to_string(headerLength) + " runs past " +
                   (headerLength > 65536 ? "65536 bytes" : "the end of the file"));
  const std::string_view headerText(reinterpret_cast<const char*>(bytes) + headerStart,
                                    static_cast<std::size_t>(headerLength));
  const NpyHeader h = HeaderParser(name, headerText).Parse();

  // '=' is the writer's byte order, '|' a type of one byte; NumPy writes
  // neither for floats, but both mean the host's order here.
  const std::string& d = h.descr;
  if (d.size() != 3 || std::string_view("<>=|").find(d[0]) == std::string_view::npos ||
      d[1] != 'f' || (d[2] != '4' && d[2] != '8'))
    Fail(name, "values of type '" + d +
                   "'; this reads float32 ('<f4', '>f4') or float64 ('<f8', "
                   "'>f8')");
  const std::size_t item = d[2] == '4' ? 4 : 8;
  const bool big = d[0] == '>' || (d[0] != '<' && std::endian::native == std::endian::big);
  // One row may be given without its leading dimension: (W,) or (4, 4).
  std::vector<std::uint64_t> s = h.shape;
  // (12) becomes (1, 12) and (4, 4) becomes (1, 4, 4), so that the code below finds the row count
  // first.
  if ((s.size() == 1 && Allowed(widths, s[0])) || (s.size() == 2 && s[0] == 4 && s[1] == 4))
    s.insert(s.begin(), 1);
  const bool rows = s.size() == 2 && Allowed(widths, s[1]);
  const bool matrices = s.size() == 3 && s[1] == 4 && s[2] == 4;
  if (!rows && !matrices)
    Fail(name, "an array of shape " + ShapeText(h.shape) + "; " +
                   (widths == RowWidths::One ? "placements are (N, 12) or (N, 4, 4)"
                                             : "poses are (N, 12), (N, 24) or (N, 4, 4)"));
  const std::uint64_t perRow = rows ? s[1] : 16;
  // Has to match the shape exactly: (2, 12) of '<f4' needs 2 * 12 * 4 = 96 bytes, and more is
  // refused like less. The header length was checked above, so the subtraction cannot wrap.
  const std::uint64_t data = size - headerStart - headerLength;
  // Compared by division first, so that no product overflows.
  if (s[0] > data / (perRow * item) || s[0] * perRow * item != data)
    Fail(name, "holds " + std::to_string(data) + " bytes of values where shape " +
                   ShapeText(h.shape) + " of '" + d + "' needs " +
                   (s[0] > UINT64_MAX / (perRow * item) ? std::string("more")
                                                        : std::to_string(s[0] * perRow * item)));

  const unsigned char* values = bytes + headerStart + headerLength;
  const std::size_t n = static_cast<std::size_t>(s[0]);
  const std::size_t d1 = static_cast<std::size_t>(s[1]), d2 = rows ? 1 : 4;
  // Element (i, j, k) of the array, in C or Fortran order.
  auto at = [&](std::size_t i, std::size_t j, std::size_t k) {
    // C order varies the last index fastest, Fortran order the first. For shape (2, 4, 4), element
    // (1, 2, 3) is at (1 * 4 + 2) * 4 + 3 = 27 in C order and at 1 + 2 * (2 + 4 * 3) = 29 in
    // Fortran order.
    const std::size_t index = h.fortran ? i + n * (j + d1 * k) : (i * d1 + j) * d2 + k;
    return ReadValue(values + index * item, item, big);
  };

  PlacementTable t;
  t.rows = n;
  t.width = rows ? d1 : 12;
  t.values.resize(n * t.width);
  for (std::size_t i = 0; i < n; ++i) {
    double v[24];
    if (rows) {
      for (std::size_t j = 0; j < d1; ++j)
        v[j] = at(i, j, 0);
    } else {
      // NaN compares unequal to both numbers, so it is refused here too.
      if (at(i, 3, 0) != 0.0 || at(i, 3, 1) != 0.0 || at(i, 3, 2) != 0.0 || at(i, 3, 3) != 1.0)
        Fail(name, "row " + std::to_string(i) +
                       ": the last row of the matrix is not (0, 0, 0, 1) (the images of the axes "
                       "and of the origin are its columns)");
      // The images of the axes and of the origin are the columns.
      for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t r = 0; r < 3; ++r)
          v[3 * c + r] = at(i, r, c);
    }
    // Checked before the conversion: a double beyond a float's range has no
    // float to round to.
    for (std::size_t j = 0; j < t.width; ++j) {
      if (!std::isfinite(v[j]) || std::fabs(v[j]) > double(std::numeric_limits<float>::max()))
        Fail(name, "row " + std::to_string(i) + ": value " + std::to_string(j) +
                       " is not a finite number (or does not fit a float)");
      t.values[i * t.width + j] = static_cast<float>(v[j]);
    }
  }
  return t;
}

// The size is asked first, so that a file too large is refused without being read. Where it cannot
// be had, the read goes ahead and the limit is tested on the bytes. Standard input is taken as
// text, since it has no suffix to tell otherwise.
PlacementTable ReadPlacementTable(const std::string& path, RowWidths widths) {
  const std::string name = DisplayName(path, false);
  if (path != "-") {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > kMaxPlacementFileBytes)
      Fail(name, std::to_string(size) + " bytes; a placement file holds at most " +
                     std::to_string(kMaxPlacementFileBytes) + " bytes");
  }
  const std::vector<unsigned char> bytes = ReadWholeFile(path);
  // A file that grew after the size check, or a special file.
  if (bytes.size() > kMaxPlacementFileBytes)
    Fail(name, "more than " + std::to_string(kMaxPlacementFileBytes) + " bytes");
  // Gives the parsers a valid pointer for an empty file; with a size of 0 the byte is not read.
  static const unsigned char none = 0;
  const unsigned char* data = bytes.empty() ? &none : bytes.data();
  return path != "-" && EndsWith(path, ".npy")
             ? PlacementTableFromNpy(data, bytes.size(), name, widths)
             : PlacementTableFromText(data, bytes.size(), name, widths);
}

// A text file without rows gives an empty vector here, whereas ReadPoseFile refuses it.
std::vector<float> ReadPlacementFile(const std::string& path) {
  return ReadPlacementTable(path, RowWidths::One).values;
}

std::vector<float> PlacementsFromNpy(const unsigned char* bytes, std::size_t size,
                                     const std::string& name) {
  return PlacementTableFromNpy(bytes, size, name, RowWidths::One).values;
}

std::vector<float> PlacementsFromText(const unsigned char* bytes, std::size_t size,
                                      const std::string& name) {
  return PlacementTableFromText(bytes, size, name, RowWidths::One).values;
}

// Rows may hold 12 or 24 numbers, but the same count throughout one file; the caller gets at least
// one row.
PlacementTable ReadPoseFile(const std::string& path) {
  if (path == "-")
    throw Error(ErrorKind::BadArgument, "poses are read from a file, not from standard input");
  PlacementTable t = ReadPlacementTable(path, RowWidths::OneOrTwo);
  if (t.rows == 0)
    Fail(path, "no poses (a row holds 12 or 24 numbers)");
  return t;
}

// Values are copied as they lie in memory, so `descr` has to name their type and byte order there,
// and `data` has to hold itemSize * count bytes. With '<f4' and 3 values the dictionary has 57
// characters: 10 + 57 + 1 = 68, and 60 spaces bring the start of the values to 128.
std::vector<unsigned char> NpyBytes(const char* descr, std::size_t itemSize, std::size_t count,
                                    const void* data) {
  std::string header = "{'descr': '" + std::string(descr) +
                       "', 'fortran_order': False, 'shape': (" + std::to_string(count) + ",), }";
  // Magic, version 1.0, length, header padded with spaces to a multiple of
  // 64 bytes, ending in a newline.
  const std::size_t unpadded = 10 + header.size() + 1;
  // The outer remainder adds no spaces when the length is already a multiple of 64.
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  static const unsigned char kStart[8] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  std::vector<unsigned char> out(10 + header.size() + itemSize * count);
  std::memcpy(out.data(), kStart, 8);
  // Stored low byte first and without the 10 bytes before the header: 118 in the example above.
  out[8] = static_cast<unsigned char>(header.size() & 0xff);
  out[9] = static_cast<unsigned char>(header.size() >> 8);
  std::memcpy(out.data() + 10, header.data(), header.size());
  // Skipped without values, when `data` may be null.
  if (count)
    std::memcpy(out.data() + 10 + header.size(), data, itemSize * count);
  return out;
}

} // namespace korviz::io
