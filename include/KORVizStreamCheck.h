/* KORVizStreamCheck: checks that a byte buffer holds exactly one well-formed
 * voxel tree stream (layout: KORVizOctree.h) before the library trusts it.
 *
 * The stream reader and the two C entry points take no length and trust their
 * input beyond the magic. Bytes from a file, a socket or another process go
 * through KORVizCheckStream first; a stream it accepts can be read, walked,
 * truncated and checked without any read outside its length bytes.
 *
 * Header-only and inline: nothing here is exported by the library. It
 * allocates nothing, throws nothing, keeps no state and may run on any number
 * of threads at once. It reads only bytes inside [stream, stream + length).
 *
 * What it accepts (checked in this order; the first fault found is reported):
 *   - a non-null stream of at most 0xFFFFFFFF bytes: stream sizes are unsigned
 *     32-bit numbers in the library;
 *   - the magic "VOX" at bytes 0..2 and all 24 header bytes;
 *   - L (byte 23) level blocks, each wholly inside the buffer: the 4-byte mask
 *     count n, then n masks;
 *   - level 0 holding exactly one mask (the root's); every later level holding
 *     as many masks as the set bits of all masks of the level before it;
 *   - exactly one byte after the last block (the trailing byte), no more.
 * What it does not look at, as the library does not either:
 *   - the reserved bytes 3..6: any value is accepted (the reader ignores them;
 *     the writer writes zeros);
 *   - the center and half size: any float is accepted, NaN and infinities
 *     included (a NaN only makes the queries answer 0);
 *   - the masks of the last level (the leaf cells), and masks of 0 anywhere;
 *   - the value of the trailing byte.
 * A stream with L = 0, the bare root cube of 25 bytes, is valid.
 *
 * On request (options KORVizStreamCheckFiniteCube) the root cube is checked
 * too, right after the header's length: a center with a NaN or an infinity,
 * or a half size that is not a positive finite float, is then a fault. Tools
 * that take files from users ask for it: such a cube places no cell anywhere
 * meaningful. Without it the check stays exactly what the reader needs. */
#ifndef KORVIZ_STREAM_CHECK_H
#define KORVIZ_STREAM_CHECK_H

#include <cmath>
#include <cstddef>
#include <cstring>

/* Why a buffer is not a voxel tree stream. */
enum class KORVizStreamFault {
  NoFault,             /* a well-formed stream; offset 0 (not "None", a macro of X11) */
  NullStream,          /* stream is null (whatever length says); offset 0 */
  StreamTooLong,       /* more than 0xFFFFFFFF bytes; offset 0xFFFFFFFF */
  BadMagic,            /* a byte of "VOX" differs; offset of that byte */
  TooShortForHeader,   /* fewer than 24 bytes; offset length, the first missing byte */
  LevelBlockCutShort,  /* a mask count (offset of the count) or its masks (offset of the
                          first mask) run past the end of the buffer */
  RootLevelNotOneMask, /* level 0's mask count is not 1; offset of the count */
  MaskCountMismatch,   /* a later level's mask count differs from the set bits of the
                          level before it; offset of the count */
  MissingTrailingByte, /* the buffer ends right after the last block; offset length */
  TrailingBytes,       /* more than one byte follows the last block; offset of the
                          first byte after the trailing byte */
  NonFiniteCenter,     /* with KORVizStreamCheckFiniteCube: a center coordinate is NaN or
                          infinite; offset of that coordinate (7, 11 or 15) */
  BadHalfSize          /* with KORVizStreamCheckFiniteCube: the half size is not a positive
                          finite float (0, negative, NaN, infinite); offset 19 */
};

/* Options of KORVizCheckStream, or-ed together; 0 checks the layout alone. */
const unsigned int KORVizStreamCheckFiniteCube = 1u;

/* The first fault found and where it is. */
struct KORVizStreamReport {
  KORVizStreamFault fault;
  std::size_t offset; /* byte offset from stream; 0 for NoFault and NullStream */

  bool Ok() const { return fault == KORVizStreamFault::NoFault; }
};

/* A short lower-case name of fault, such as "bad magic"; never null. */
inline const char* KORVizStreamFaultName(KORVizStreamFault fault) {
  switch (fault) {
  case KORVizStreamFault::NoFault:
    return "none";
  case KORVizStreamFault::NullStream:
    return "null stream";
  case KORVizStreamFault::StreamTooLong:
    return "stream too long";
  case KORVizStreamFault::BadMagic:
    return "bad magic";
  case KORVizStreamFault::TooShortForHeader:
    return "too short for the header";
  case KORVizStreamFault::LevelBlockCutShort:
    return "level block cut short";
  case KORVizStreamFault::RootLevelNotOneMask:
    return "root level not one mask";
  case KORVizStreamFault::MaskCountMismatch:
    return "mask count mismatch";
  case KORVizStreamFault::MissingTrailingByte:
    return "missing trailing byte";
  case KORVizStreamFault::TrailingBytes:
    return "trailing bytes";
  case KORVizStreamFault::NonFiniteCenter:
    return "center not finite";
  case KORVizStreamFault::BadHalfSize:
    return "half size not positive and finite";
  }
  return "unknown fault";
}

namespace korviz_stream_check_detail {

inline bool Fail(KORVizStreamReport* report, KORVizStreamFault fault, std::size_t offset) {
  if (report) {
    report->fault = fault;
    report->offset = offset;
  }
  return false;
}

inline unsigned int BitsSet(unsigned char mask) {
  unsigned int bits = 0;
  for (; mask != 0; mask = static_cast<unsigned char>(mask & (mask - 1)))
    ++bits;
  return bits;
}

// The little-endian binary32 at p, as the reader takes it.
inline float FloatAt(const unsigned char* p) {
  const unsigned long bits =
      static_cast<unsigned long>(p[0]) | static_cast<unsigned long>(p[1]) << 8 |
      static_cast<unsigned long>(p[2]) << 16 | static_cast<unsigned long>(p[3]) << 24;
  const unsigned int word = static_cast<unsigned int>(bits);
  float value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

} // namespace korviz_stream_check_detail

namespace korviz_stream_check_detail {

/* KORVizCheckStream's checks; report is never null. */
inline bool Check(const unsigned char* stream, std::size_t length, KORVizStreamReport* report,
                  unsigned int options) {
  if (!stream)
    return Fail(report, KORVizStreamFault::NullStream, 0);
  // Compared in 64 bits so that the test is meaningful, and silent, where
  // std::size_t has 32.
  const unsigned long long largest = 0xFFFFFFFFull;
  if (static_cast<unsigned long long>(length) > largest)
    return Fail(report, KORVizStreamFault::StreamTooLong, static_cast<std::size_t>(largest));

  const unsigned char magic[3] = {0x56, 0x4F, 0x58};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i == length)
      return Fail(report, KORVizStreamFault::TooShortForHeader, length);
    if (stream[i] != magic[i])
      return Fail(report, KORVizStreamFault::BadMagic, i);
  }
  const std::size_t headerSize = 24;
  if (length < headerSize)
    return Fail(report, KORVizStreamFault::TooShortForHeader, length);
  if (options & KORVizStreamCheckFiniteCube) {
    for (std::size_t offset = 7; offset < 19; offset += 4)
      if (!std::isfinite(korviz_stream_check_detail::FloatAt(stream + offset)))
        return Fail(report, KORVizStreamFault::NonFiniteCenter, offset);
    const float halfSize = korviz_stream_check_detail::FloatAt(stream + 19);
    // Written so that NaN fails too.
    if (!(halfSize > 0.0f) || !std::isfinite(halfSize))
      return Fail(report, KORVizStreamFault::BadHalfSize, 19);
  }

  const unsigned int nbLevels = stream[23];
  std::size_t p = headerSize; // start of the next block; never beyond length
  // Masks the next level must hold: one, the root's, for level 0; then the set
  // bits of the level before. At most 8 * length, so 64 bits never overflow.
  unsigned long long expected = 1;
  for (unsigned int level = 0; level < nbLevels; ++level) {
    if (length - p < 4)
      return Fail(report, KORVizStreamFault::LevelBlockCutShort, p);
    const unsigned long long count = static_cast<unsigned long long>(stream[p]) |
                                     static_cast<unsigned long long>(stream[p + 1]) << 8 |
                                     static_cast<unsigned long long>(stream[p + 2]) << 16 |
                                     static_cast<unsigned long long>(stream[p + 3]) << 24;
    if (count != expected)
      return Fail(report,
                  level == 0 ? KORVizStreamFault::RootLevelNotOneMask
                             : KORVizStreamFault::MaskCountMismatch,
                  p);
    const std::size_t masks = p + 4;
    if (count > static_cast<unsigned long long>(length - masks))
      return Fail(report, KORVizStreamFault::LevelBlockCutShort, masks);
    const std::size_t end = masks + static_cast<std::size_t>(count);
    expected = 0;
    for (std::size_t i = masks; i < end; ++i)
      expected += korviz_stream_check_detail::BitsSet(stream[i]);
    p = end;
  }
  if (p == length)
    return Fail(report, KORVizStreamFault::MissingTrailingByte, length);
  if (length - p > 1)
    return Fail(report, KORVizStreamFault::TrailingBytes, p + 1);
  report->fault = KORVizStreamFault::NoFault;
  report->offset = 0;
  return true;
}

} // namespace korviz_stream_check_detail

/* Whether the length bytes at stream hold exactly one well-formed voxel tree
 * stream (see the top of this header): the first fault found and its offset,
 * or NoFault and 0 (Ok()).
 *   stream:  the bytes to check; only read, and only inside [stream, stream + length).
 *   options: 0 (the layout alone, as the library's reader needs it: any center
 *            and half size), or KORVizStreamCheckFiniteCube to refuse a root
 *            cube that is not finite. */
inline KORVizStreamReport KORVizCheckStream(const unsigned char* stream, std::size_t length,
                                            unsigned int options = 0u) {
  KORVizStreamReport report = {KORVizStreamFault::NoFault, 0};
  korviz_stream_check_detail::Check(stream, length, &report, options);
  return report;
}

/* The earlier form of KORVizCheckStream, kept for its callers: true when the
 * stream is well formed; report, when not null, receives KORVizCheckStream's
 * report. */
inline bool KORVizValidateStream(const unsigned char* stream, std::size_t length,
                                 KORVizStreamReport* report, unsigned int options) {
  const KORVizStreamReport checked = KORVizCheckStream(stream, length, options);
  if (report)
    *report = checked;
  return checked.Ok();
}

inline bool KORVizValidateStream(const unsigned char* stream, std::size_t length,
                                 KORVizStreamReport* report) {
  return KORVizValidateStream(stream, length, report, 0u);
}

#endif
