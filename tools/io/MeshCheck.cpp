/*
 * Checks a mesh file's bytes for counts, lengths and indices that contradict the file, and refuses
 * with a message saying where, usually a line or byte. CheckMeshBytes asks KindOf for the format
 * and hands the whole file to that format's check; CheckMeshStart judges by the first bytes alone.
 * The text checks walk the file through Lines, while binary PLY goes through BinaryReader and glTF
 * and STL through Word. Nothing is kept from a check: it either returns or throws BadInput through
 * Refuse. Sizes are compared before they bound a loop or a read, and that order has to stay.
 */
#include "MeshCheck.h"
#include "Numbers.h"

#include "StreamFiles.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace korviz::io {
namespace {

// Marked noreturn because callers go on as if the tested condition held, with no return of their
// own after the call.
[[noreturn]] void Refuse(const std::string& name, const std::string& what) {
  throw Error(ErrorKind::BadInput, name + ": " + what);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Only the text is lowered, so the prefix must be given in lower case. The cast matters because
// tolower is undefined for negative char values.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
      return false;
  return true;
}

// A newline is missing here because Lines cuts at it first; the carriage return is included so
// that lines ending in CR LF give the same words as others.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Lines of a text, numbered from 1, each split into words at white space.
class Lines {
public:
  // The words handed out are views into the text, so the text must outlive them.
  Lines(std::string_view text, std::size_t at = 0, std::size_t number = 0)
      : text(text),
        at(at),
        number(number) {}

  // The next line's words; false at the end of the text.
  bool Next(std::vector<std::string_view>& words) {
    // A blank line still returns true, with no words, so that callers can count it or skip it.
    if (at >= text.size())
      return false;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // Steps over the newline. When the last line has none, this ends one past the text's size:
    // after "ab" it is 3. Users of Offset must allow for that.
    at = end + 1;
    ++number;
    words.clear();
    for (std::size_t p = 0; p < line.size();) {
      while (p < line.size() && IsSpace(line[p]))
        ++p;
      const std::size_t start = p;
      while (p < line.size() && !IsSpace(line[p]))
        ++p;
      if (p > start)
        words.push_back(line.substr(start, p - start));
    }
    return true;
  }
  // The next line with words that is not a comment ('#'); false at the end.
  bool NextContent(std::vector<std::string_view>& words) {
    while (Next(words))
      if (!words.empty() && words[0][0] != '#')
        return true;
    return false;
  }
  std::size_t Number() const { return number; }
  std::size_t Offset() const { return at; }

private:
  std::string_view text;
  std::size_t at;
  std::size_t number;
};

// Accepts a word only if all of it is a number that fits 64 bits, so "12x" fails. The leading plus
// is dropped by hand because from_chars does not take one.
bool ParseInteger(std::string_view word, std::int64_t& value) {
  if (!word.empty() && word[0] == '+')
    word.remove_prefix(1);
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && ptr == word.data() + word.size();
}

// The same for floating point. It does not depend on the locale, and from_chars also reads "inf"
// and "nan", so finiteness is not decided here.
bool ParseNumber(std::string_view word, double& value) {
  if (!word.empty() && word[0] == '+')
    word.remove_prefix(1);
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && ptr == word.data() + word.size();
}

// Assimp's text readers stop at a NUL byte, where these checks would read
// on: a text file holding one is refused, so that both see the same lines.
void RefuseNul(const unsigned char* data, std::size_t size, const std::string& name) {
  const void* nul = std::memchr(data, 0, size);
  if (nul)
    Refuse(name, "a NUL byte in a text file (byte " +
                     std::to_string(static_cast<const unsigned char*>(nul) - data) + ")");
}

std::string Text(std::string_view word) {
  // At most a few dozen characters of a word in a message.
  return std::string(word.substr(0, 40));
}

// ---- PLY ----

enum class PlyType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64, None };

// Each type has an older and a sized name, such as "uchar" and "uint8". The comparison is case
// sensitive, and callers must refuse None.
PlyType PlyTypeOf(std::string_view word) {
  static const struct {
    const char* name;
    PlyType type;
  } names[] = {
      {"char", PlyType::Int8},      {"int8", PlyType::Int8},       {"uchar", PlyType::UInt8},
      {"uint8", PlyType::UInt8},    {"short", PlyType::Int16},     {"int16", PlyType::Int16},
      {"ushort", PlyType::UInt16},  {"uint16", PlyType::UInt16},   {"int", PlyType::Int32},
      {"int32", PlyType::Int32},    {"uint", PlyType::UInt32},     {"uint32", PlyType::UInt32},
      {"float", PlyType::Float32},  {"float32", PlyType::Float32}, {"double", PlyType::Float64},
      {"float64", PlyType::Float64}};
  for (const auto& n : names)
    if (word == n.name)
      return n.type;
  return PlyType::None;
}

// The default covers the three 4-byte types. None would also give 4, so it has to be refused
// before a size is asked for.
std::size_t PlySize(PlyType type) {
  switch (type) {
  case PlyType::Int8:
  case PlyType::UInt8:
    return 1;
  case PlyType::Int16:
  case PlyType::UInt16:
    return 2;
  case PlyType::Float64:
    return 8;
  default:
    return 4;
  }
}

bool PlyIsFloat(PlyType type) {
  return type == PlyType::Float32 || type == PlyType::Float64;
}

// Whether an integer fits the type.
bool PlyFits(PlyType type, std::int64_t v) {
  switch (type) {
  case PlyType::Int8:
    return v >= -128 && v <= 127;
  case PlyType::UInt8:
    return v >= 0 && v <= 255;
  case PlyType::Int16:
    return v >= -32768 && v <= 32767;
  case PlyType::UInt16:
    return v >= 0 && v <= 65535;
  case PlyType::Int32:
    return v >= INT32_MIN && v <= INT32_MAX;
  case PlyType::UInt32:
    return v >= 0 && v <= std::int64_t{UINT32_MAX};
  default:
    return true;
  }
}

struct PlyProperty {
  std::string name;
  PlyType type = PlyType::None;  // of a scalar, or of a list's items
  PlyType count = PlyType::None; // of a list's length; None for a scalar
};

// Properties stay in header order, because that is the order in which each item's values follow
// one another in the body.
struct PlyElement {
  std::string name;
  std::uint64_t count = 0;
  std::vector<PlyProperty> properties;
};

// The list property that holds vertex indices, as Assimp names it.
bool IsIndexList(const PlyElement& element, const PlyProperty& property) {
  return property.count != PlyType::None &&
         (element.name == "face" || element.name == "tristrips") &&
         (property.name == "vertex_indices" || property.name == "vertex_index");
}

// A binary value read as a 64-bit integer or a double.
struct BinaryReader {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
  bool bigEndian;

  // The position must not be past the size, or the subtraction would wrap and report room that is
  // not there.
  bool Has(std::size_t n) const { return size - at >= n; }
  // Builds the value from its highest byte down and moves on; the caller must have checked that n
  // bytes are left. The bytes 01 02 give 258 in big-endian order and 513 in little-endian,
  // whatever the machine's own order.
  std::uint64_t Raw(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t byte = data[at + (bigEndian ? i : n - 1 - i)];
      v = (v << 8) | byte;
    }
    at += n;
    return v;
  }
  // Narrowing to the signed type first restores the sign: the byte FF is -1 as Int8 but 255 as
  // UInt8. Unsigned types of up to 4 bytes fit the result unchanged. Floating types must not be
  // passed, as their bits would be taken for an integer.
  std::int64_t Integer(PlyType type) {
    const std::uint64_t raw = Raw(PlySize(type));
    switch (type) {
    case PlyType::Int8:
      return static_cast<std::int8_t>(raw);
    case PlyType::Int16:
      return static_cast<std::int16_t>(raw);
    case PlyType::Int32:
      return static_cast<std::int32_t>(raw);
    default:
      return static_cast<std::int64_t>(raw);
    }
  }
};

// Parses the header into elements, then walks the body with them, by lines for ASCII or by bytes
// for binary. Both walks check that the declared items are present and that the vertex indices in
// face and strip lists exist.
void CheckPly(const unsigned char* data, std::size_t size, const std::string& name) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Lines lines(text);
  std::vector<std::string_view> words;
  if (!lines.Next(words) || words.size() != 1 || words[0] != "ply")
    Refuse(name, "not a PLY file: the first line is not \"ply\"");
  enum { Ascii, Little, Big, Unknown } format = Unknown;
  std::vector<PlyElement> elements;
  bool ended = false;
  // Stops right after end_header, which leaves the position of Lines at the first byte of the
  // body.
  while (!ended && lines.Next(words)) {
    const std::string where = " (header line " + std::to_string(lines.Number()) + ")";
    if (words.empty())
      continue;
    const std::string_view key = words[0];
    if (key == "comment" || key == "obj_info") {
      continue;
    } else if (key == "format") {
      if (words.size() != 3 || words[2] != "1.0")
        Refuse(name, "PLY format line not understood" + where);
      if (words[1] == "ascii")
        format = Ascii;
      else if (words[1] == "binary_little_endian")
        format = Little;
      else if (words[1] == "binary_big_endian")
        format = Big;
      else
        Refuse(name, "unknown PLY format \"" + Text(words[1]) + "\"" + where);
    } else if (key == "element") {
      std::int64_t count = 0;
      if (words.size() != 3 || !ParseInteger(words[2], count) || count < 0)
        Refuse(name, "PLY element line not understood" + where);
      // Every record takes at least a byte: a count beyond the file's size
      // cannot be honest, and refusing it here bounds every loop below.
      if (static_cast<std::uint64_t>(count) > size)
        Refuse(name, "element " + Text(words[1]) + " declares " + std::to_string(count) +
                         " items, more than the file's " + std::to_string(size) + " bytes" + where);
      elements.push_back({std::string(words[1]), static_cast<std::uint64_t>(count), {}});
    } else if (key == "property") {
      // A property belongs to the element line last read, so one must already exist.
      if (elements.empty())
        Refuse(name, "PLY property before any element" + where);
      PlyProperty property;
      // Five words make a list, as in "property list uchar int vertex_indices", and three a
      // scalar, as in "property float x". A list's length sets a loop bound, so its type cannot be
      // a floating one.
      if (words.size() == 5 && words[1] == "list") {
        property.count = PlyTypeOf(words[2]);
        property.type = PlyTypeOf(words[3]);
        property.name = std::string(words[4]);
        if (property.count == PlyType::None || PlyIsFloat(property.count) ||
            property.type == PlyType::None)
          Refuse(name, "PLY list property types not understood" + where);
      } else if (words.size() == 3) {
        property.type = PlyTypeOf(words[1]);
        property.name = std::string(words[2]);
        if (property.type == PlyType::None)
          Refuse(name, "unknown PLY property type \"" + Text(words[1]) + "\"" + where);
      } else {
        Refuse(name, "PLY property line not understood" + where);
      }
      elements.back().properties.push_back(property);
    } else if (key == "end_header") {
      ended = true;
    } else {
      Refuse(name, "unknown PLY header line \"" + Text(key) + "\"" + where);
    }
  }
  if (!ended)
    Refuse(name, "the PLY header has no end_header line");
  if (format == Unknown)
    Refuse(name, "the PLY header has no format line");
  // Zero bytes are normal in a binary body, so only the header is searched there. The minimum is
  // needed because the offset may be one past the size.
  RefuseNul(data, format == Ascii ? size : std::min(size, lines.Offset()), name);
  // Items without properties would take no bytes in a binary body, which would break the rule that
  // the file's size bounds the loops.
  for (const PlyElement& e : elements)
    if (e.properties.empty() && e.count > 0)
      Refuse(name, "element " + e.name + " has items but no properties");

  // The first element named "vertex" sets the range of indices. If there is none it stays 0, and
  // any index is refused except a strip's restart mark.
  std::uint64_t vertices = 0;
  for (const PlyElement& e : elements)
    if (e.name == "vertex") {
      vertices = e.count;
      break;
    }

  auto badIndex = [&](const PlyElement& e, std::uint64_t item, std::int64_t index,
                      const std::string& where) {
    Refuse(name, e.name + " " + std::to_string(item) + " uses vertex " + std::to_string(index) +
                     ", but the file has " + Counted(vertices, "vertex", "vertices") + where);
  };
  auto checkIndex = [&](const PlyElement& e, std::uint64_t item, std::int64_t index,
                        const std::string& where) {
    // A triangle strip restarts at -1.
    if (index == -1 && e.name == "tristrips")
      return;
    if (index < 0 || static_cast<std::uint64_t>(index) >= vertices)
      badIndex(e, item, index, where);
  };

  if (format == Ascii) {
    for (const PlyElement& e : elements) {
      for (std::uint64_t item = 0; item < e.count; ++item) {
        // Each item is expected on a line of its own, and blank lines between items are passed
        // over. Lines starting with '#' get no special treatment here, unlike in OFF.
        bool more = lines.Next(words);
        while (more && words.empty())
          more = lines.Next(words);
        if (!more)
          Refuse(name, "element " + e.name + " declares " + std::to_string(e.count) +
                           " items, but the file ends after " + Counted(item, "item", "items"));
        const std::string where = " (line " + std::to_string(lines.Number()) + ")";
        std::size_t w = 0;
        // Hands out the line's words in turn and refuses when they run out, so even a huge
        // declared list length cannot read past the line.
        auto next = [&]() -> std::string_view {
          if (w == words.size())
            Refuse(name, e.name + " " + std::to_string(item) + ": too few values" + where);
          return words[w++];
        };
        for (const PlyProperty& p : e.properties) {
          // A scalar is handled as a list of one, so that both go through the loop below.
          std::uint64_t n = 1;
          if (p.count != PlyType::None) {
            std::int64_t length = 0;
            if (!ParseInteger(next(), length) || !PlyFits(p.count, length) || length < 0)
              Refuse(name, e.name + " " + std::to_string(item) + ": list " + p.name +
                               " has no valid length" + where);
            // Only a list of vertex indices must not be empty; other lists may have length 0.
            if (length == 0 && IsIndexList(e, p))
              Refuse(name, e.name + " " + std::to_string(item) + " has no vertices" + where);
            n = static_cast<std::uint64_t>(length);
          }
          for (std::uint64_t k = 0; k < n; ++k) {
            const std::string_view word = next();
            if (PlyIsFloat(p.type)) {
              double value = 0.0;
              if (!ParseNumber(word, value))
                Refuse(name, e.name + " " + std::to_string(item) + ": \"" + Text(word) +
                                 "\" is not a number" + where);
            } else {
              // A negative value is refused for an unsigned type before any index check, so the
              // restart mark -1 can appear only in strips with a signed type.
              std::int64_t value = 0;
              if (!ParseInteger(word, value) || !PlyFits(p.type, value))
                Refuse(name, e.name + " " + std::to_string(item) + ": \"" + Text(word) +
                                 "\" is not an integer of the property's type" + where);
              if (IsIndexList(e, p))
                checkIndex(e, item, value, where);
            }
          }
        }
      }
    }
    return;
  }

  // Starts just after the newline that ends the header. The clamp below brings back an offset one
  // past the end, which BinaryReader.Has could not deal with.
  BinaryReader in{data, size, lines.Offset(), format == Big};
  if (in.at > size)
    in.at = size;
  for (const PlyElement& e : elements) {
    for (std::uint64_t item = 0; item < e.count; ++item) {
      auto cut = [&]() {
        Refuse(name, "element " + e.name + " declares " + std::to_string(e.count) +
                         " items, but the file ends in item " + std::to_string(item) + " (byte " +
                         std::to_string(in.at) + ")");
      };
      for (const PlyProperty& p : e.properties) {
        std::uint64_t n = 1;
        if (p.count != PlyType::None) {
          if (!in.Has(PlySize(p.count)))
            cut();
          // Kept because reading the length moves the position, and the messages should name where
          // the length itself stands.
          const std::size_t at = in.at;
          const std::int64_t length = in.Integer(p.count);
          if (length < 0)
            Refuse(name, e.name + " " + std::to_string(item) + ": list " + p.name +
                             " has a negative length (byte " + std::to_string(at) + ")");
          if (length == 0 && IsIndexList(e, p))
            Refuse(name, e.name + " " + std::to_string(item) + " has no vertices (byte " +
                             std::to_string(at) + ")");
          n = static_cast<std::uint64_t>(length);
        }
        const std::size_t itemSize = PlySize(p.type);
        // Dividing the bytes left, rather than multiplying the count, cannot overflow. With 10
        // bytes left and 4-byte items 2 fit, so a length of 3 is refused. This also covers the
        // unchecked reads and the skip below.
        if (n > (size - in.at) / itemSize)
          cut();
        // Values other than vertex indices are stepped over without being decoded.
        if (!IsIndexList(e, p)) {
          in.at += static_cast<std::size_t>(n) * itemSize;
          continue;
        }
        for (std::uint64_t k = 0; k < n; ++k) {
          const std::size_t at = in.at;
          std::int64_t index = 0;
          // BinaryReader.Integer handles integer types only, so this has to be ruled out before
          // the read.
          if (PlyIsFloat(p.type)) {
            Refuse(name, "element " + e.name + ": vertex indices stored as floating point");
          } else {
            index = in.Integer(p.type);
          }
          checkIndex(e, item, index, " (byte " + std::to_string(at) + ")");
        }
      }
    }
  }
}

// ---- OFF ----

void CheckOff(const unsigned char* data, std::size_t size, const std::string& name) {
  RefuseNul(data, size, name);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Lines lines(text);
  std::vector<std::string_view> words;
  if (!lines.NextContent(words))
    Refuse(name, "an empty OFF file");
  // The keyword (OFF, COFF, NOFF, 4OFF, ...) may share its line with the counts.
  std::size_t w = 0;
  // A first word that starts with a digit is taken as a count, so a file may leave out the
  // keyword; "4OFF" starts with a digit too and needs its own test.
  if (std::isalpha(static_cast<unsigned char>(words[0][0])) || StartsWithNoCase(words[0], "4off")) {
    const std::string_view keyword = words[0];
    // Only the last three letters are compared, which accepts prefixes such as the C of "COFF".
    if (keyword.size() < 3 || (!StartsWithNoCase(keyword.substr(keyword.size() - 3), "off")))
      Refuse(name, "not an OFF file: \"" + Text(keyword) + "\" is no OFF keyword (line " +
                       std::to_string(lines.Number()) + ")");
    // From here w is the index of the first count: "OFF 8 6 12" gives 1, while "OFF" alone moves
    // to the next content line and gives 0.
    w = 1;
    if (w == words.size()) {
      if (!lines.NextContent(words))
        Refuse(name, "the OFF file ends before its counts");
      w = 0;
    }
  }
  const std::string countsWhere = " (line " + std::to_string(lines.Number()) + ")";
  std::int64_t counts[2] = {0, 0};
  // Only the vertex and face counts are read; the edge count may be missing.
  for (int i = 0; i < 2; ++i)
    if (w + i >= words.size() || !ParseInteger(words[w + i], counts[i]) || counts[i] < 0)
      Refuse(name, "OFF counts not understood: expected vertices, faces and edges" + countsWhere);
  const std::uint64_t vertices = static_cast<std::uint64_t>(counts[0]);
  const std::uint64_t faces = static_cast<std::uint64_t>(counts[1]);
  // Each vertex and face needs a line of its own, so a count above the file's size cannot be met.
  // Refusing it here bounds both loops.
  if (vertices > size || faces > size)
    Refuse(name, "the OFF counts (" + std::to_string(vertices) + " vertices, " +
                     std::to_string(faces) + " faces) exceed the file's " + std::to_string(size) +
                     " bytes" + countsWhere);
  for (std::uint64_t v = 0; v < vertices; ++v) {
    if (!lines.NextContent(words))
      Refuse(name, "declares " + std::to_string(vertices) + " vertices, but the file ends after " +
                       std::to_string(v));
    double value = 0.0;
    // Words after the third, such as colors, are left alone.
    if (words.size() < 3)
      Refuse(name, "vertex " + std::to_string(v) + ": expected x y z (line " +
                       std::to_string(lines.Number()) + ")");
    for (int i = 0; i < 3; ++i)
      if (!ParseNumber(words[i], value))
        Refuse(name, "vertex " + std::to_string(v) + ": \"" + Text(words[i]) +
                         "\" is not a number (line " + std::to_string(lines.Number()) + ")");
  }
  for (std::uint64_t f = 0; f < faces; ++f) {
    if (!lines.NextContent(words))
      Refuse(name, "declares " + std::to_string(faces) + " faces, but the file ends after " +
                       std::to_string(f));
    const std::string where = " (line " + std::to_string(lines.Number()) + ")";
    std::int64_t n = 0;
    if (!ParseInteger(words[0], n) || n < 1)
      Refuse(name, "face " + std::to_string(f) + ": expected a vertex count of at least 1" + where);
    // The line "3 0 1 2" has 4 words, so 3 indices can follow the count. NextContent returns at
    // least one word, which keeps the subtraction from wrapping, and the test above has already
    // ruled out a negative n.
    if (static_cast<std::uint64_t>(n) > words.size() - 1)
      Refuse(name, "face " + std::to_string(f) + " declares " + std::to_string(n) +
                       " vertices, and its line holds fewer" + where);
    // Starts at 1 because word 0 is the count.
    for (std::int64_t k = 1; k <= n; ++k) {
      std::int64_t index = 0;
      if (!ParseInteger(words[k], index))
        Refuse(name, "face " + std::to_string(f) + ": \"" + Text(words[k]) +
                         "\" is not a vertex index" + where);
      if (index < 0 || static_cast<std::uint64_t>(index) >= vertices)
        Refuse(name, "face " + std::to_string(f) + " uses vertex " + std::to_string(index) +
                         ", but the file has " + Counted(vertices, "vertex", "vertices") + where);
    }
  }
}

// ---- binary glTF ----

std::uint32_t Word(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void CheckGlb(const unsigned char* data, std::size_t size, const std::string& name) {
  if (size < 12)
    Refuse(name,
           "a binary glTF file of " + std::to_string(size) + " bytes, shorter than its header");
  const std::uint32_t version = Word(data + 4), length = Word(data + 8);
  // From here on the declared length, not the size, is the end of the data. Bytes after it are
  // ignored, and since it is at most the size, offsets below it can be read.
  if (length < 12 || length > size)
    Refuse(name, "the binary glTF header declares " + std::to_string(length) +
                     " bytes, and the file holds " + std::to_string(size) + " (byte 8)");
  if (version == 1) {
    if (length < 20)
      Refuse(name, "a binary glTF 1 file shorter than its header");
    const std::uint32_t content = Word(data + 12);
    // The subtraction cannot wrap, because lengths below 20 were refused just above.
    if (content > length - 20)
      Refuse(name, "the binary glTF content declares " + std::to_string(content) +
                       " bytes, beyond the file's " + std::to_string(length) + " (byte 12)");
    return;
  }
  if (version != 2)
    Refuse(name, "binary glTF version " + std::to_string(version) + " is not 1 or 2 (byte 4)");
  std::size_t at = 12;
  bool first = true;
  // Goes from chunk to chunk by their declared lengths. A chunk of 100 bytes at offset 12 puts the
  // next header at 120. Each step is at least 8 bytes, so even empty chunks bring the loop to its
  // end.
  while (at < length) {
    if (length - at < 8)
      Refuse(name, "a binary glTF chunk header cut short (byte " + std::to_string(at) + ")");
    const std::uint32_t chunk = Word(data + at), type = Word(data + at + 4);
    // The 8 bytes of the chunk's header were confirmed above, so this difference cannot go below
    // zero.
    if (chunk > length - at - 8)
      Refuse(name, "a binary glTF chunk declares " + std::to_string(chunk) +
                       " bytes, beyond the file's end (byte " + std::to_string(at) + ")");
    // Only the first chunk has a required type; later ones are checked for length alone.
    if (first && type != 0x4E4F534Au)
      Refuse(name, "the first binary glTF chunk is not JSON (byte " + std::to_string(at + 4) + ")");
    first = false;
    at += 8 + std::size_t{chunk};
  }
  // Reached with no chunk seen when the declared length is exactly the 12-byte header.
  if (first)
    Refuse(name, "a binary glTF file without chunks");
}

// ---- binary STL ----

bool AsciiStl(const unsigned char* data, std::size_t size) {
  std::size_t p = 0;
  while (p < size && std::isspace(data[p]))
    ++p;
  return size - p >= 5 && std::memcmp(data + p, "solid", 5) == 0;
}

void CheckStl(const unsigned char* data, std::size_t size, const std::string& name) {
  // A binary file is an 80-byte header, a 4-byte count and 50 bytes a triangle, so 12 triangles
  // need 684 bytes. The 64-bit arithmetic holds the result for any 32-bit count.
  if (size >= 84) {
    const std::uint64_t triangles = Word(data + 80);
    const std::uint64_t needed = 84 + 50 * triangles;
    // Some writers begin binary files with "solid" too; the size tells.
    if (needed == size)
      return;
    // For a text file the four bytes at 80 are just characters, so the count read from them must
    // not be judged.
    if (AsciiStl(data, size))
      return RefuseNul(data, size, name);
    if (needed > size)
      Refuse(name, "the binary STL header declares " + std::to_string(triangles) + " triangles, " +
                       std::to_string(needed) + " bytes, and the file holds " +
                       std::to_string(size) + " (byte 80)");
    // More bytes than the triangles need are accepted here.
    return;
  }
  // Too short for a binary header, so only a text file can still be valid.
  if (!AsciiStl(data, size))
    Refuse(name, "a binary STL file of " + std::to_string(size) +
                     " bytes, shorter than its 84-byte header");
  RefuseNul(data, size, name);
}

enum class Kind { Ply, Off, Glb, Stl, Other };

// Contents go before the extension, so a file named .stl that begins with "ply" is checked as PLY.
// STL has no signature that can be relied on and is found by extension only, as are OFF variants
// whose keyword does not begin with "OFF".
Kind KindOf(const unsigned char* data, std::size_t size, const std::string& extension) {
  const std::string_view start(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 8));
  if (StartsWith(start, "ply"))
    return Kind::Ply;
  if (StartsWith(start, "glTF"))
    return Kind::Glb;
  if (StartsWithNoCase(start, "off"))
    return Kind::Off;
  if (EndsWith(extension, ".ply"))
    return Kind::Ply;
  if (EndsWith(extension, ".off"))
    return Kind::Off;
  if (EndsWith(extension, ".glb"))
    return Kind::Glb;
  if (EndsWith(extension, ".stl"))
    return Kind::Stl;
  return Kind::Other;
}

} // namespace

// Runs the check for the format found. Formats without one pass through, except that an .obj file
// is searched for NUL bytes, being text.
void CheckMeshBytes(const unsigned char* data, std::size_t size, const std::string& name,
                    const std::string& extension) {
  static const unsigned char none = 0;
  // An empty buffer may come with a null pointer. Pointing at a real byte keeps the views and
  // memchr valid while the size stays 0.
  if (size == 0)
    data = &none;
  switch (KindOf(data, size, extension)) {
  case Kind::Ply:
    return CheckPly(data, size, name);
  case Kind::Off:
    return CheckOff(data, size, name);
  case Kind::Glb:
    return CheckGlb(data, size, name);
  case Kind::Stl:
    return CheckStl(data, size, name);
  case Kind::Other:
    if (EndsWith(extension, ".obj"))
      RefuseNul(data, size, name);
    return;
  }
}

// Judges a file by its first bytes, where whole says whether they are all of it. It refuses only
// what those bytes already prove wrong; other files pass, and passing does not replace
// CheckMeshBytes.
void CheckMeshStart(const unsigned char* data, std::size_t size, bool whole,
                    const std::string& name, const std::string& extension) {
  // The size test is needed because all_of is true for an empty range, which would report an empty
  // file as all zero.
  if (size > 0 && std::all_of(data, data + size, [](unsigned char c) { return c == 0; }))
    Refuse(name, "not a mesh: its first " + std::to_string(size) + " bytes are all zero");
  if (!whole && KindOf(data, size, extension) == Kind::Stl && size >= 84 && !AsciiStl(data, size)) {
    // If the declared triangles end before the bytes in hand do, the count cannot describe the
    // file: 2 triangles need 184 bytes, so a start of 4096 bytes is refused. A larger need proves
    // nothing yet, as the rest has not been seen.
    const std::uint64_t needed = 84 + 50 * std::uint64_t{Word(data + 80)};
    if (needed < size)
      Refuse(name, "the binary STL header declares " + std::to_string(Word(data + 80)) +
                       " triangles, and the file goes on beyond them");
  }
}

} // namespace korviz::io
