// The stream both consumers read: two levels, the root keeps octants 0 and 1,
// which keep octants 7 and 0; center 0, half size 1. Plain C++11, as a user
// of the installed headers writes it (a const array: one copy per file).
#ifndef KORVIZ_CONSUMER_TWO_LEVEL_STREAM_H
#define KORVIZ_CONSUMER_TWO_LEVEL_STREAM_H

const unsigned char kStream[36] = {
    0x56, 0x4F, 0x58, 0x00, 0x00, 0x00, 0x00, // "VOX", reserved
    0x00, 0x00, 0x00, 0x00,                   // center x 0
    0x00, 0x00, 0x00, 0x00,                   // center y 0
    0x00, 0x00, 0x00, 0x00,                   // center z 0
    0x00, 0x00, 0x80, 0x3F,                   // half size 1
    0x02,                                     // two levels
    0x01, 0x00, 0x00, 0x00, 0x03,             // level 0
    0x02, 0x00, 0x00, 0x00, 0x80, 0x01,       // level 1
    0x00,                                     // trailing byte
};

#endif
