// Byte positions of the voxel tree stream (table in KORVizOctree.h), its one
// writer, and the counts read from its levels: for every reader and writer
// of streams, in the library, the tools and the Python module.
#ifndef KORVIZ_STREAM_LAYOUT_H
#define KORVIZ_STREAM_LAYOUT_H

#include "BitCount.h"
#include "LittleEndian.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korviz {

constexpr unsigned int kStreamHeaderSize = 24; // magic, reserved, center, half size, level count
constexpr unsigned int kStreamCenterOffset = 7;
constexpr unsigned int kStreamHalfSizeOffset = 19;
constexpr unsigned int kStreamLevelCountOffset = 23;

// Deepest tree the builders and the voxeliser make: a cell's path of 3-bit
// octants fits 64 bits.
constexpr unsigned int kMaxBuildDepth = 21;

inline bool HasStreamMagic(const unsigned char* stream) {
  return stream[0] == 0x56 && stream[1] == 0x4F && stream[2] == 0x58;
}

// One level's masks as a writer takes them.
struct LevelBytes {
  const unsigned char* masks;
  std::uint32_t size;
};

// Bytes of the stream of `count` levels whose sizes levelAt(i).size gives:
// header, a 4-byte size and the masks of each level, and the trailing byte.
template <class LevelAt> std::size_t StreamSize(unsigned int count, LevelAt levelAt) {
  std::size_t size = kStreamHeaderSize + 1;
  for (unsigned int i = 0; i < count; ++i)
    size += 4 + static_cast<std::size_t>(levelAt(i).size);
  return size;
}

// Writes the stream of the cube (center, halfSize) and `count` levels, given
// by levelAt(i) in order from the root, into `out` (StreamSize bytes). The
// reserved bytes and the trailing byte, which nobody reads, are written as 0
// so that no output byte is left undefined.
template <class LevelAt>
void WriteStream(unsigned char* out, const float* center, float halfSize, unsigned int count,
                 LevelAt levelAt) {
  const unsigned char magic[kStreamCenterOffset] = {0x56, 0x4F, 0x58, 0, 0, 0, 0};
  std::memcpy(out, magic, sizeof magic);
  for (int i = 0; i < 3; ++i)
    WriteFloatLE(out + kStreamCenterOffset + 4 * i, center[i]);
  WriteFloatLE(out + kStreamHalfSizeOffset, halfSize);
  out[kStreamLevelCountOffset] = static_cast<unsigned char>(count);
  unsigned char* p = out + kStreamHeaderSize;
  for (unsigned int i = 0; i < count; ++i) {
    const LevelBytes level = levelAt(i);
    WriteUint32LE(p, level.size);
    if (level.size != 0)
      std::memcpy(p + 4, level.masks, level.size);
    p += 4 + static_cast<std::size_t>(level.size);
  }
  *p = 0;
}

// The stream of a cube and its levels (each at most 2^32 - 1 masks, at most
// 255 levels: the caller checks).
inline std::vector<unsigned char>
StreamFromLevels(const float* center, float halfSize,
                 const std::vector<std::vector<unsigned char>>& levels) {
  const auto levelAt = [&levels](unsigned int i) {
    return LevelBytes{levels[i].data(), static_cast<std::uint32_t>(levels[i].size())};
  };
  const unsigned int count = static_cast<unsigned int>(levels.size());
  std::vector<unsigned char> out(StreamSize(count, levelAt));
  WriteStream(out.data(), center, halfSize, count, levelAt);
  return out;
}

// Leaf cells of a tree of `levelCount` levels whose last holds `lastMasks`:
// the set bits of those masks, or the root cube itself when there are no
// levels.
inline std::uint64_t LeafCells(unsigned int levelCount, const unsigned char* lastMasks,
                               std::uint64_t lastSize) {
  return levelCount == 0 ? 1 : CountBitsInBytes(lastMasks, lastSize);
}

} // namespace korviz

#endif
