// OctoMap trees through liboctomap. Keys run over [0, 2^16) per axis, key
// 2^15 starting at coordinate 0, so the key grid is the cube of half size
// 2^15 * resolution at the origin, at depth 16. A tree written here carries
// one comment line naming the voxel tree it came from,
//   # korviz root CX CY CZ H depth D key KX KY KZ
// (floats as shortest round-trip text), which OctoMap's readers skip and
// ReadOctoMapFile uses to give back the same grid.
#include "GeometryFiles.h"
#include "Numbers.h"
#include "OctoMapCheck.h"
#include "StreamFiles.h"
#include "TreeWalk.h"

#include <octomap/OcTree.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

namespace korviz::io {
namespace {

constexpr unsigned int kKeyDepth = 16;
constexpr std::uint32_t kKeyOrigin = 1u << 15;
constexpr const char* kCommentStart = "# korviz root ";

// liboctomap reports progress ("Reading octree type OcTree", " done.") on
// std::cerr and with fprintf to stderr; held back here (the first shown with
// a failure), standard error pointed at /dev/null meanwhile.
class QuietOctoMap {
public:
  // `held` is declared before `saved`, so its buffer exists when std::cerr is switched to it.
  // stderr is flushed before descriptor 2 changes, so that text buffered earlier still reaches its
  // real target. If dup or open fails, descriptor 2 stays as it was. Both switches are
  // process-wide and last as long as the object.
  QuietOctoMap() : saved(std::cerr.rdbuf(held.rdbuf())) {
    std::fflush(stderr);
    savedFd = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    if (savedFd >= 0 && null >= 0)
      dup2(null, 2);
    if (null >= 0)
      close(null);
  }
  // Flushes while descriptor 2 still points at /dev/null, so that buffered library text is dropped
  // instead of appearing after the restore. std::cerr gets its own buffer back before `held` is
  // destroyed, as members go after this body.
  ~QuietOctoMap() {
    std::fflush(stderr);
    if (savedFd >= 0) {
      dup2(savedFd, 2);
      close(savedFd);
    }
    std::cerr.rdbuf(saved);
  }
  std::string Said() const {
    std::string text = held.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    return text.empty() ? "" : " (" + text + ")";
  }

private:
  std::ostringstream held;
  std::streambuf* saved;
  int savedFd = -1;
};

// The header lines before "data" (both formats end their header so).
std::optional<OctoMapContents::Origin> OriginFromHeader(const std::string& bytes,
                                                        const std::string& name) {
  // The first line that starts with the comment's words decides. Without one the result is empty
  // and nodes stay on the key grid; a line that starts so but does not parse is refused, not
  // skipped.
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos)
      end = bytes.size();
    const std::string line = bytes.substr(at, end - at);
    at = end + 1;
    if (line.rfind("data", 0) == 0)
      break;
    if (line.rfind(kCommentStart, 0) != 0)
      continue;
    std::istringstream fields(line.substr(std::strlen(kCommentStart)));
    std::string c[3], h, depthWord, keyWord;
    unsigned int depth = 0;
    std::uint32_t key[3] = {0, 0, 0};
    fields >> c[0] >> c[1] >> c[2] >> h >> depthWord >> depth >> keyWord >> key[0] >> key[1] >>
        key[2];
    // A failed extraction leaves the stream false, so one test after the chain covers both a short
    // line and a bad integer.
    if (!fields || depthWord != "depth" || keyWord != "key" || depth > kKeyDepth)
      throw Error(ErrorKind::BadInput, name + ": malformed korviz comment: " + line);
    OctoMapContents::Origin origin;
    for (int i = 0; i < 3; ++i) {
      origin.grid.center[i] = ParseFloat("korviz comment", c[i]);
      origin.key[i] = key[i];
      // Added in 64 bits, since a 32-bit key near its maximum would wrap. At depth 4 a key may be
      // at most 65520, as 65520 + 16 = 65536.
      if (key[i] + (std::uint64_t{1} << depth) > (std::uint64_t{1} << kKeyDepth))
        throw Error(ErrorKind::BadInput, name + ": korviz comment: keys outside the map");
    }
    origin.grid.halfSize = ParseFloat("korviz comment", h);
    origin.grid.depth = depth;
    return origin;
  }
  return std::nullopt;
}

} // namespace

bool HaveOctoMap() {
  return true;
}

// Makes a depth-16 cell one resolution wide: 0.1 gives a half size of about 3276.8, and 6553.6 /
// 65536 = 0.1.
Grid KeyGrid(double resolution) {
  Grid grid;
  grid.center = {0.0f, 0.0f, 0.0f};
  grid.halfSize = static_cast<float>(resolution * kKeyOrigin);
  grid.depth = kKeyDepth;
  return grid;
}

OctoMapContents ReadOctoMapFile(const std::string& path) {
  const std::string name = DisplayName(path, false);
  const std::vector<unsigned char> raw =
      ReadWholeFile(path, [&](const unsigned char* data, std::size_t size, bool whole) {
        CheckOctoMapStart(data, size, whole, name);
      });
  return ReadOctoMapBytes(raw, name);
}

// The structure check comes first because dataStart and dataEnd, which cut header and data out of
// `raw`, come from it. The origin is taken from the raw header, as the rebuilt one carries no
// comments. Only occupied leaves are returned, each as a cell of its own level.
OctoMapContents ReadOctoMapBytes(const std::vector<unsigned char>& raw, const std::string& name) {
  const OctoMapLayout layout = CheckOctoMapBytes(raw.data(), raw.size(), name);
  OctoMapContents contents;
  contents.origin =
      OriginFromHeader(std::string(raw.begin(), raw.begin() + layout.dataStart), name);
  // liboctomap reads what was checked, behind a header of the values read.
  std::string bytes = layout.CanonicalHeader();
  bytes.append(raw.begin() + layout.dataStart, raw.begin() + layout.dataEnd);

  std::unique_ptr<octomap::OcTree> tree;
  std::istringstream in(bytes, std::ios::binary);
  QuietOctoMap quiet;
  if (layout.binary) {
    // The 0.1 is only a starting value: readBinary takes the resolution from the header.
    tree = std::make_unique<octomap::OcTree>(0.1);
    if (!tree->readBinary(in))
      throw Error(ErrorKind::BadInput,
                  name + ": liboctomap could not read the binary tree" + quiet.Said());
  } else {
    std::unique_ptr<octomap::AbstractOcTree> any(octomap::AbstractOcTree::read(in));
    // Ownership moves only after the cast has succeeded; on failure `any` still frees a tree of
    // another type. A null result of read stays null through the cast.
    auto* ocTree = dynamic_cast<octomap::OcTree*>(any.get());
    if (!ocTree)
      throw Error(ErrorKind::BadInput,
                  name + ": liboctomap could not read the tree" + quiet.Said());
    any.release();
    tree.reset(ocTree);
  }
  contents.resolution = tree->getResolution();
  if (!(contents.resolution > 0.0) || !std::isfinite(contents.resolution) ||
      tree->getTreeDepth() != kKeyDepth)
    throw Error(ErrorKind::BadInput, name + ": resolution or depth out of range");
  for (auto it = tree->begin_leafs(), end = tree->end_leafs(); it != end; ++it) {
    if (!tree->isNodeOccupied(*it))
      continue;
    const octomap::OcTreeKey key = it.getIndexKey();
    const unsigned int level = it.getDepth();
    // Index keys are in depth-16 units; dropping the low bits gives the index at the leaf's own
    // level. A leaf at level 14 with key 32772 becomes 32772 >> 2 = 8193.
    const unsigned int shift = kKeyDepth - level;
    contents.nodes.push_back({level, static_cast<std::uint32_t>(key[0]) >> shift,
                              static_cast<std::uint32_t>(key[1]) >> shift,
                              static_cast<std::uint32_t>(key[2]) >> shift});
    ++contents.leaves;
  }
  return contents;
}

// Moves nodes from OctoMap keys to the grid named in the file's comment; without an origin they
// are returned unchanged. A block that straddles the edge of that grid is split and its outer
// parts are dropped.
std::vector<GridNode> NodesOnOrigin(const OctoMapContents& contents) {
  if (!contents.origin)
    return contents.nodes;
  const auto& origin = *contents.origin;
  const unsigned int depth = origin.grid.depth;
  std::vector<GridNode> out;
  // A key block [k, k + s) per axis becomes cells [k - key, ...) of the
  // origin's grid, split until each piece is aligned to its size there.
  auto add = [&](auto&& self, std::int64_t x, std::int64_t y, std::int64_t z,
                 std::int64_t size) -> void {
    const std::int64_t side = std::int64_t{1} << depth;
    if (x + size <= 0 || y + size <= 0 || z + size <= 0 || x >= side || y >= side || z >= side)
      return; // outside the tree: left out
    // A piece is emitted once it lies inside and starts at a multiple of its size. Along one axis,
    // a block of 4 at 2 is split into blocks of 2 at 2 and 4, both aligned. A piece of size 1 that
    // gets here is inside and aligned, so the recursion ends.
    if (size <= side && x >= 0 && y >= 0 && z >= 0 && x % size == 0 && y % size == 0 &&
        z % size == 0) {
      unsigned int level = depth;
      for (std::int64_t s = size; s > 1; s /= 2)
        --level;
      out.push_back({level, static_cast<std::uint32_t>(x / size),
                     static_cast<std::uint32_t>(y / size), static_cast<std::uint32_t>(z / size)});
      return;
    }
    const std::int64_t half = size / 2;
    for (int octant = 0; octant < 8; ++octant)
      self(self, x + ((octant & 1) ? half : 0), y + ((octant & 2) ? half : 0),
           z + ((octant & 4) ? half : 0), half);
  };
  for (const GridNode& n : contents.nodes) {
    // Block size in key cells: level 14 spans 4 keys, so index 8193 starts at key 32772. Signed,
    // because subtracting the origin's key may go below 0.
    const std::int64_t size = std::int64_t{1} << (kKeyDepth - n.level);
    add(add, std::int64_t{n.x} * size - origin.key[0], std::int64_t{n.y} * size - origin.key[1],
        std::int64_t{n.z} * size - origin.key[2], size);
  }
  return out;
}

// Carries the stream's cells into an octomap tree as full-depth keys, merges equal siblings,
// serializes the tree in memory and adds the origin comment. The path's suffix picks the format.
// `stream` has to hold at least the 24 bytes read directly here.
OctoMapWritten WriteOctoMapFile(const std::vector<unsigned char>& stream, const std::string& path) {
  const bool binary = EndsWith(path, ".bt");
  if (!binary && !EndsWith(path, ".ot"))
    throw Error(ErrorKind::BadArgument, path + ": OctoMap files end in .bt or .ot");
  float header[4];
  std::memcpy(header, stream.data() + 7, sizeof header);
  const unsigned int depth = stream[23];
  if (depth > kKeyDepth)
    throw Error(ErrorKind::IoFailure,
                "OctoMap keys hold 16 levels; this tree has " + std::to_string(depth));
  // Full side over 2^depth: a half size of 8 at depth 4 gives 16 / 16 = 1.
  const double edge = std::ldexp(2.0 * header[3], -static_cast<int>(depth));
  std::uint32_t key[3];
  for (int i = 0; i < 3; ++i) {
    const double low = (static_cast<double>(header[i]) - header[3]) / edge;
    // Rounds the lowest corner to the nearest whole cell: center 0, half size 8 and edge 1 give
    // -8, hence key 32760. A tree off OctoMap's lattice snaps to it, while the comment written
    // below keeps its center.
    const double first = std::floor(low + 0.5) + kKeyOrigin;
    // Tested while still a double, so that the cast below gets a value in range; the negated form
    // refuses NaN as well.
    if (!(first >= 0.0) || first + std::ldexp(1.0, int(depth)) > 65536.0)
      throw Error(ErrorKind::IoFailure,
                  "the tree lies outside OctoMap's key range for cells of edge " +
                      FloatText(static_cast<float>(edge)));
    key[i] = static_cast<std::uint32_t>(first);
  }
  QuietOctoMap quiet;
  octomap::OcTree tree(edge);
  // One value for all cells, so that eight full siblings are equal and can be pruned into their
  // parent.
  const float occupied = tree.getClampingThresMaxLog();
  std::uint64_t cells = 0;
  auto set = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    tree.setNodeValue(octomap::OcTreeKey(static_cast<octomap::key_type>(key[0] + x),
                                         static_cast<octomap::key_type>(key[1] + y),
                                         static_cast<octomap::key_type>(key[2] + z)),
                      occupied, true);
    ++cells;
  };
  const KORVizPreparedTree prepared(stream.data());
  TreeWalk(prepared).ForEachCell(
      [&](const LeafCell& c) { set(c.index[0], c.index[1], c.index[2]); });
  // Cells were set lazily (last argument true), which leaves inner nodes out of date; they are
  // updated once here, before pruning and writing.
  tree.updateInnerOccupancy();
  tree.prune();
  // The leaves as the reader counts them: a pruned node is one leaf.
  std::uint64_t leaves = 0;
  for (auto it = tree.begin_leafs(), end = tree.end_leafs(); it != end; ++it)
    leaves += tree.isNodeOccupied(*it) ? 1 : 0;

  std::ostringstream out(std::ios::binary);
  if (binary ? !tree.writeBinaryConst(out) : !tree.write(out))
    throw Error(ErrorKind::IoFailure, "liboctomap could not write the tree");
  std::string bytes = out.str();
  const std::string comment = std::string(kCommentStart) + FloatText(header[0]) + " " +
                              FloatText(header[1]) + " " + FloatText(header[2]) + " " +
                              FloatText(header[3]) + " depth " + std::to_string(depth) + " key " +
                              std::to_string(key[0]) + " " + std::to_string(key[1]) + " " +
                              std::to_string(key[2]) + "\n";
  // Goes in after the first line, which has to stay first for a reader to recognize the format.
  bytes.insert(bytes.find('\n') + 1, comment);
  // Opened only once the bytes are complete, so that a failure above does not touch the path.
  OutputFile file(path);
  file.Write(bytes.data(), bytes.size());
  file.Commit();
  return {cells, leaves};
}

} // namespace korviz::io
