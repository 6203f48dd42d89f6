// Little-endian reads and writes of the stream's 32-bit fields, whatever the
// host's byte order.
#ifndef KORVIZ_LITTLE_ENDIAN_H
#define KORVIZ_LITTLE_ENDIAN_H

#include <bit>
#include <cstdint>

namespace korviz {

inline std::uint32_t ReadUint32LE(const unsigned char* p) {
  // Each byte is widened before its shift, as a promoted int would overflow for a top byte of 0x80
  // or more.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline float ReadFloatLE(const unsigned char* p) {
  // Keeps the bit pattern: bytes 00 00 80 3F give 0x3F800000, which is 1.0f.
  return std::bit_cast<float>(ReadUint32LE(p));
}

inline void WriteUint32LE(unsigned char* p, std::uint32_t value) {
  // Each cast keeps the low 8 bits: 0x12345678 is stored as 78 56 34 12.
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

inline void WriteFloatLE(unsigned char* p, float value) {
  WriteUint32LE(p, std::bit_cast<std::uint32_t>(value));
}

} // namespace korviz

#endif
