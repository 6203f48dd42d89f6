// The two-level voxel tree stream used throughout the tests, written out byte
// by byte: level 0 is the root's mask 0x03 (octants 0 and 1), level 1 holds
// 0x80 (octant 7 of octant 0) and 0x01 (octant 0 of octant 1). 36 bytes, two
// leaf cells. The center and half size are chosen so that every float byte
// differs from its neighbours, which shows byte order and offset mistakes.
#ifndef KORVIZ_TEST_TWO_LEVEL_STREAM_H
#define KORVIZ_TEST_TWO_LEVEL_STREAM_H

#include <cstddef>

namespace korviz::test {

inline constexpr float kTwoLevelCenter[3] = {0.1f, -2.5f, 1.0f / 3.0f};
inline constexpr float kTwoLevelHalfSize = 8.0f;

inline constexpr unsigned char kTwoLevelStream[36] = {
    0x56, 0x4F, 0x58,       // 0: "VOX"
    0x00, 0x00, 0x00, 0x00, // 3: reserved
    0xCD, 0xCC, 0xCC, 0x3D, // 7: center x  0.1f
    0x00, 0x00, 0x20, 0xC0, // 11: center y -2.5f
    0xAB, 0xAA, 0xAA, 0x3E, // 15: center z  1/3f
    0x00, 0x00, 0x00, 0x41, // 19: half size 8.0f
    0x02,                   // 23: two levels
    0x01, 0x00, 0x00, 0x00, // 24: level 0 holds 1 mask
    0x03,                   // 28: root mask, octants 0 and 1
    0x02, 0x00, 0x00, 0x00, // 29: level 1 holds 2 masks
    0x80, 0x01,             // 33: masks of octants 0 and 1
    0x00,                   // 35: trailing byte, written as 0
};

inline constexpr std::size_t kLevel0Offset = 28; // first mask of level 0
inline constexpr std::size_t kLevel1Offset = 33; // first mask of level 1

} // namespace korviz::test

#endif
