/*
 * Checks an OctoMap file at two depths: a quick look at its first bytes, and a full pass over
 * header and node data. The full pass reads the header word by word, then follows the nodes with a
 * small explicit stack, moving one byte position forward until the tree closes. The values it
 * gathers form a layout, from which a fresh header can be written. Calls share no state, and the
 * first inconsistency ends a check with an exception.
 */
#include "OctoMapCheck.h"
#include "Numbers.h"

#include "StreamFiles.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace korviz::io {
namespace {

constexpr const char* kBinaryFirstLine = "# Octomap OcTree binary file";
constexpr const char* kFullFirstLine = "# Octomap OcTree file";
// OctoMap's keys have 16 bits: the root at depth 0, leaves at depth 16 at
// the most.
constexpr unsigned int kMaxDepth = 16;

[[noreturn]] void Refuse(const std::string& name, const std::string& what) {
  throw Error(ErrorKind::BadInput, name + ": " + what);
}

std::string At(std::size_t offset) {
  return " (byte " + std::to_string(offset) + ")";
}

} // namespace

// Tries 15, 16 and 17 significant digits and stops at the first text that strtod turns back into
// the same double. A resolution of 0.1 stops at 15 as "0.1"; 17 digits are enough for any finite
// double, so the last try needs no test afterwards.
std::string OctoMapLayout::CanonicalHeader() const {
  char res[64];
  // Shortest text that reads back as the same double.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(res, sizeof res, "%.*g", digits, resolution);
    if (std::strtod(res, nullptr) == resolution)
      break;
  }
  return std::string(binary ? kBinaryFirstLine : kFullFirstLine) + "\nid OcTree\nsize " +
         std::to_string(nodes) + "\nres " + res + "\ndata\n";
}

// Compares only as many bytes as both sides have. Given 5 bytes, "# Oct" passes because more may
// follow; with `whole` set the same 5 bytes are refused, as a full first line has to be there.
void CheckOctoMapStart(const unsigned char* data, std::size_t size, bool whole,
                       const std::string& name) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto begins = [&](std::string_view line) {
    const std::size_t n = std::min(text.size(), line.size());
    return text.substr(0, n) == line.substr(0, n) && (!whole || text.size() >= line.size());
  };
  if (!begins(kBinaryFirstLine) && !begins(kFullFirstLine))
    Refuse(name, "not an OctoMap file (.bt or .ot): it begins with neither \"" +
                     std::string(kBinaryFirstLine) + "\" nor \"" + kFullFirstLine + "\"");
}

// Runs in three stages that build on each other: the first line fixes the record size, the header
// gives the node count and where the data starts, and the walk has to end exactly on the last byte
// before the layout is returned.
OctoMapLayout CheckOctoMapBytes(const unsigned char* data, std::size_t size,
                                const std::string& name) {
  const std::string_view text(reinterpret_cast<const char*>(size ? data : nullptr), size);
  OctoMapLayout layout;
  std::size_t at = text.find('\n');
  const std::string_view first = text.substr(0, at);
  auto trimmed = [](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.remove_suffix(1);
    return line;
  };
  if (trimmed(first) == kBinaryFirstLine)
    layout.binary = true;
  else if (trimmed(first) == kFullFirstLine)
    layout.binary = false;
  else
    Refuse(name, "not an OctoMap file (.bt or .ot): the first line is neither \"" +
                     std::string(kBinaryFirstLine) + "\" nor \"" + kFullFirstLine + "\"");
  // The header: comment lines, then "id", "res" and "size" each followed by
  // its value, up to the word "data" ending the header's last line.
  std::string id;
  bool haveRes = false, haveSize = false, ended = false;
  std::size_t lineNumber = 1;
  // `at` is the newline ending the line just read; npos means that line was the last one, which
  // stops the loop even without "data".
  while (at != std::string_view::npos && !ended) {
    const std::size_t start = at + 1;
    at = text.find('\n', start);
    const std::string_view line =
        text.substr(start, at == std::string_view::npos ? text.size() - start : at - start);
    ++lineNumber;
    const std::string where = " (header line " + std::to_string(lineNumber) + ")";
    std::vector<std::string_view> words;
    for (std::size_t p = 0; p < line.size();) {
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '\r'))
        ++p;
      const std::size_t s = p;
      while (p < line.size() && !(line[p] == ' ' || line[p] == '\t' || line[p] == '\r'))
        ++p;
      if (p > s)
        words.push_back(line.substr(s, p - s));
    }
    if (words.empty() || words[0][0] == '#')
      continue;
    // Several pairs may share a line, as in "res 0.1 size 5". A value is consumed together with
    // its key, so it is not taken for a keyword itself; a repeated key overwrites the earlier
    // value.
    for (std::size_t w = 0; w < words.size(); ++w) {
      const std::string_view key = words[w];
      if (key == "data") {
        ended = true;
        break;
      }
      if (key != "id" && key != "res" && key != "size")
        Refuse(name, "unknown word \"" + std::string(key.substr(0, 40)) +
                         "\" in the OctoMap header" + where);
      if (w + 1 == words.size())
        Refuse(name, "\"" + std::string(key) + "\" without a value in the OctoMap header" + where);
      const std::string_view value = words[++w];
      if (key == "id") {
        id = std::string(value.substr(0, 40));
      } else if (key == "res") {
        double r = 0.0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), r);
        // from_chars also reads "inf" and "nan": `!(r > 0.0)` refuses NaN, zero and negatives,
        // isfinite refuses infinity, and the pointer test refuses leftovers, as in "0.1m".
        if (ec != std::errc() || ptr != value.data() + value.size() || !(r > 0.0) ||
            !std::isfinite(r))
          Refuse(name, "the OctoMap resolution \"" + std::string(value.substr(0, 40)) +
                           "\" is not a positive finite number" + where);
        layout.resolution = r;
        haveRes = true;
      } else {
        std::uint64_t n = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || ptr != value.data() + value.size() || n > 0xFFFFFFFFu)
          Refuse(name, "the OctoMap size \"" + std::string(value.substr(0, 40)) +
                           "\" is not a node count" + where);
        layout.nodes = n;
        haveSize = true;
      }
    }
  }
  if (!ended)
    Refuse(name, "the OctoMap header has no \"data\" line: the file is cut short");
  if (id != "OcTree")
    Refuse(name, id.empty() ? "the OctoMap header names no tree type (id)"
                            : "an OctoMap tree of type " + id + ", not OcTree");
  if (!haveRes || !haveSize)
    Refuse(name, std::string("the OctoMap header lacks the ") + (haveRes ? "size" : "resolution"));
  layout.dataStart = at == std::string_view::npos ? size : at + 1;

  // The node data, depth first: each node's record, then its children's in
  // order. A stack entry holds a node's children still to read (a bit each).
  std::size_t p = layout.dataStart;
  // In .bt a node is counted from the code in its parent's record, since leaves have no record; in
  // .ot it is counted when its own record is read. The .bt data 07 00 01 00 gives the root, its
  // two children (codes 11 and 01) and a leaf below the first: 4 nodes.
  std::uint64_t counted = 0, inner = 0;
  if (layout.nodes > 0) {
    struct Pending {
      unsigned int depth;
      unsigned int children; // bits of the children with records still to read
    };
    // Holds one entry for each level of the current path, depths 0 to 16. The depth test in `read`
    // refuses deeper children before they could be pushed, which keeps `top` within the array.
    Pending stack[kMaxDepth + 1];
    unsigned int top = 0;
    const std::size_t record = layout.binary ? 2 : 5;
    auto read = [&](unsigned int depth) {
      // p never passes size, so the subtraction cannot wrap.
      if (size - p < record)
        Refuse(name, "the OctoMap data ends before the last of its " +
                         std::to_string(layout.nodes) + " nodes: the file is cut short" + At(p));
      unsigned int withChildren = 0;
      if (layout.binary) {
        // Two bits a child: 01 an occupied leaf, 10 a free one, 11 a node
        // with children, 00 none.
        const unsigned int bits = unsigned{data[p]} | unsigned{data[p + 1]} << 8;
        for (unsigned int i = 0; i < 8; ++i) {
          const unsigned int code = (bits >> (2 * i)) & 3u;
          if (code != 0)
            ++counted;
          if (code == 3)
            withChildren |= 1u << i;
        }
      } else {
        float value;
        std::memcpy(&value, data + p, 4);
        if (!std::isfinite(value))
          Refuse(name, "an OctoMap node's value is not finite" + At(p));
        withChildren = data[p + 4];
      }
      // Children are one level down: in .bt a child with a record of its
      // own has children of its own, in .ot any child has a record.
      const unsigned int deepest = layout.binary ? kMaxDepth - 1 : kMaxDepth;
      // A .bt record at depth 15 may have leaves at 16 but no child with a record; in .ot the
      // leaves at 16 have records themselves.
      if (withChildren != 0 && depth + 1 > deepest)
        Refuse(name,
               "OctoMap nodes nested deeper than " + std::to_string(kMaxDepth) + " levels" + At(p));
      if (withChildren != 0)
        ++inner;
      p += record;
      stack[top++] = {depth, withChildren};
    };
    // The root's record; in .ot every record is a node of its own.
    if (!layout.binary)
      ++counted;
    else
      counted = 1;
    read(0);
    while (top > 0) {
      Pending& entry = stack[top - 1];
      if (entry.children == 0) {
        --top;
        continue;
      }
      // The lowest child first, as the writers store them.
      const unsigned int depth = entry.depth + 1;
      // Clears the lowest set bit, 0110 becoming 0100, before the descent, so that the walk goes
      // on with the next sibling afterwards. The check needs the child's depth, not which child it
      // was.
      entry.children &= entry.children - 1;
      if (!layout.binary)
        ++counted;
      read(depth);
    }
  }
  layout.dataEnd = p;
  layout.innerNodes = inner;
  // The walk follows the data alone, and the declared count is compared only now. With a declared
  // size of 0 nothing is walked, so data bytes are refused below as left over.
  if (counted != layout.nodes)
    Refuse(name, "the OctoMap header declares " + std::to_string(layout.nodes) +
                     " nodes, and the data holds " + std::to_string(counted));
  if (p != size)
    Refuse(name,
           Counted(size - p, "byte", "bytes") + " after the OctoMap tree's last node" + At(p));
  return layout;
}

} // namespace korviz::io
