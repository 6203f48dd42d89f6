// Byte positions of the voxel tree stream (table in KORVizOctree.h) and its
// little-endian readers, for every reader of streams in the library.
#ifndef KORVIZ_STREAM_LAYOUT_H
#define KORVIZ_STREAM_LAYOUT_H

#include <bit>
#include <cstdint>

namespace korviz {

constexpr unsigned int kStreamHeaderSize = 24; // magic, reserved, center, half size, level count
constexpr unsigned int kStreamLevelCountOffset = 23;

inline bool HasStreamMagic(const unsigned char* stream) {
  return stream[0] == 0x56 && stream[1] == 0x4F && stream[2] == 0x58;
}

inline std::uint32_t ReadUint32LE(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline float ReadFloatLE(const unsigned char* p) {
  return std::bit_cast<float>(ReadUint32LE(p));
}

} // namespace korviz

#endif
