// KORVizValidateStream accepts exactly the well-formed voxel tree streams,
// reports the first fault with its offset, allocates nothing, and never reads
// a byte outside the buffer it is given: every buffer here is an exact-size
// heap copy, so under AddressSanitizer a read past its end fails the test.
#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>
#include <KORVizStreamCheck.h>

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// Lets GoogleTest print faults by name; at global scope, where lookup from
// the enum finds it.
static std::ostream& operator<<(std::ostream& out, KORVizStreamFault fault) {
  return out << KORVizStreamFaultName(fault);
}

namespace {

using Bytes = std::vector<unsigned char>;
using Levels = std::vector<Bytes>;

// The low byte goes first whatever the host's byte order, so 0x01000001 becomes 01 00 00 01.
// StreamOf writes its level counts and header floats through here, independently of the library's
// writer.
void PutU32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The bit pattern is copied as it stands, so the infinities, NaNs and negative zero that some
// tests put in the header reach the stream unchanged.
void PutFloat(Bytes& out, float value) {
  PutU32(out, std::bit_cast<std::uint32_t>(value));
}

// The defaults give a finite cube of half size 1 at the origin, which passes with or without the
// finite-cube option. Tests change just the fields they are about.
struct Header {
  float x = 0.0f, y = 0.0f, z = 0.0f, halfSize = 1.0f;
  unsigned char reserved = 0; // written to each of bytes 3..6
};

// The stream of `levels` under `header`, written here byte by byte; byte 23
// is the number of levels unless `levelCount` says otherwise.
Bytes StreamOf(const Levels& levels, const Header& header = {}, int levelCount = -1) {
  // Three magic bytes, four reserved bytes, four floats and the level count make 24 bytes, so the
  // first level block starts at offset 24 and the floats sit at 7, 11, 15 and 19.
  Bytes out = {0x56, 0x4F, 0x58};
  for (int i = 0; i < 4; ++i)
    out.push_back(header.reserved);
  PutFloat(out, header.x);
  PutFloat(out, header.y);
  PutFloat(out, header.z);
  PutFloat(out, header.halfSize);
  // The cast keeps only the low eight bits, so a list of more than 255 levels would announce the
  // wrong number. Any negative levelCount means "use the real number"; 0 is taken literally.
  out.push_back(static_cast<unsigned char>(levelCount < 0 ? levels.size() : levelCount));
  // The count written is the real length of the level, even if it disagrees with the bits set in
  // the level above. For kExampleLevels the blocks take 4 + 1 and 4 + 2 bytes, giving 24 + 5 + 6 +
  // 1 = 36 in all.
  for (const Bytes& level : levels) {
    PutU32(out, static_cast<std::uint32_t>(level.size()));
    out.insert(out.end(), level.begin(), level.end());
  }
  // A nonzero value is used because the content of this byte must not matter: the validator has to
  // accept these streams as well as the library's, which end in 0.
  out.push_back(0xEE); // the trailing byte
  return out;
}

// The two-level tree of the format description: root mask 0x03, then 0x80 and
// 0x01; 36 bytes.
const Levels kExampleLevels = {{0x03}, {0x80, 0x01}};

// The buffer is taken by value, so the caller's stream stays intact and one example can serve many
// cases. at() throws on an offset past the end, so a mistyped case cannot write outside the
// vector.
Bytes WithByte(Bytes bytes, std::size_t offset, unsigned char value) {
  bytes.at(offset) = value;
  return bytes;
}

// Overwrites four bytes in place, low byte first as in PutU32. The length stays the same, so a
// changed level count no longer matches the masks that follow it.
Bytes WithU32(Bytes bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
  return bytes;
}

// The length must not exceed bytes.size(); nothing here checks it.
Bytes Prefix(const Bytes& bytes, std::size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// The streams passed in already end with their trailing byte, so even extra = 1 leaves two bytes
// after the last block.
Bytes Append(Bytes bytes, std::size_t extra) {
  bytes.insert(bytes.end(), extra, 0x00);
  return bytes;
}

// A heap block of exactly bytes.size() bytes, so that an overread is caught.
struct ExactCopy {
  // For an empty vector, new[] of zero bytes still returns a non-null pointer, so the validator
  // sees an empty buffer and not a null one. The copy is then skipped because bytes.data() may be
  // null, which memcpy does not allow even for a size of 0.
  explicit ExactCopy(const Bytes& bytes)
      : data(new unsigned char[bytes.size()]),
        size(bytes.size()) {
    if (!bytes.empty())
      std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  std::unique_ptr<unsigned char[]> data;
  std::size_t size;
};

struct Verdict {
  bool valid;
  KORVizStreamReport report;
};

// Runs both entry points on the same exact-size copy and requires them to agree, so each test that
// goes through Rejects or Accepts covers both.
Verdict Check(const Bytes& bytes) {
  ExactCopy copy(bytes);
  Verdict verdict{};
  // These values fit no stream checked here, so a call that returned without filling in the report
  // would show up in Rejects or in Accepts.
  verdict.report = {KORVizStreamFault::StreamTooLong, 12345}; // overwritten by every call
  verdict.valid = KORVizValidateStream(copy.data.get(), copy.size, &verdict.report);
  // The report form answers the same, for every stream these tests check.
  const KORVizStreamReport report = KORVizCheckStream(copy.data.get(), copy.size);
  // EXPECT is needed here because the ASSERT macros return without a value and do not compile in a
  // function that returns a Verdict.
  EXPECT_EQ(report.fault, verdict.report.fault);
  EXPECT_EQ(report.offset, verdict.report.offset);
  EXPECT_EQ(report.Ok(), verdict.valid);
  return verdict;
}

::testing::AssertionResult Rejects(const Bytes& bytes, KORVizStreamFault fault,
                                   std::size_t offset) {
  // Both the fault and its offset must match. The answer comes back as an AssertionResult, so
  // callers can append the name of the case to the message.
  const Verdict v = Check(bytes);
  if (v.valid)
    return ::testing::AssertionFailure() << "accepted " << bytes.size() << " bytes";
  if (v.report.fault != fault || v.report.offset != offset)
    return ::testing::AssertionFailure()
           << "got " << v.report.fault << " at " << v.report.offset << ", expected " << fault
           << " at " << offset << " (" << bytes.size() << " bytes)";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Accepts(const Bytes& bytes) {
  const Verdict v = Check(bytes);
  if (!v.valid)
    return ::testing::AssertionFailure()
           << "rejected " << bytes.size() << " bytes: " << v.report.fault << " at "
           << v.report.offset;
  // Acceptance alone is not enough: the report must also have been reset to NoFault at offset 0,
  // replacing what Check put there.
  if (v.report.fault != KORVizStreamFault::NoFault || v.report.offset != 0)
    return ::testing::AssertionFailure()
           << "accepted, but the report says " << v.report.fault << " at " << v.report.offset;
  return ::testing::AssertionSuccess();
}

// Random levels of a tree `depth` levels deep: each octant of a node is kept
// with probability `density`.
Levels RandomLevels(std::mt19937& rng, int depth, double density) {
  std::bernoulli_distribution keep(density);
  Levels levels;
  std::size_t nodes = 1;
  for (int d = 0; d < depth; ++d) {
    // The masks start at zero and gain one bit for each octant kept. The vector has one mask per
    // node, which is what makes the levels well formed.
    Bytes level(nodes);
    std::size_t bits = 0;
    for (unsigned char& mask : level) {
      for (int octant = 0; octant < 8; ++octant)
        if (keep(rng))
          mask = static_cast<unsigned char>(mask | (1u << octant));
      bits += static_cast<std::size_t>(std::popcount(mask));
    }
    levels.push_back(level);
    // Each set bit is a node of the next level, so masks 0x03 and 0x80 would give three masks
    // below. If no bit is set, the remaining levels are empty but still present, so the result has
    // exactly `depth` levels.
    nodes = bits;
  }
  return levels;
}

// The stream that the library's own writer produces for `levels`.
Bytes LibraryStreamOf(const Levels& levels, const Header& header = {}) {
  // The level count is passed to the constructor, and the loop below then adds exactly that many
  // levels, from the root down.
  KORVizOctree octree(header.x, header.y, header.z, header.halfSize,
                      static_cast<int>(levels.size()));
  for (const Bytes& masks : levels) {
    // Neither the level nor its masks are released in this function after AddLevel; ownsData is
    // set to mark the masks as belonging to the level.
    _KORVizOctreeLevel* level = new _KORVizOctreeLevel();
    level->size = static_cast<unsigned int>(masks.size());
    level->ownsData = 1;
    // An empty level still gets a one-byte block, while its size stays 0.
    level->data = static_cast<unsigned char*>(::operator new(masks.size() == 0 ? 1 : masks.size()));
    if (!masks.empty())
      std::memcpy(level->data, masks.data(), masks.size());
    octree.AddLevel(level);
  }
  // BuildBuffer returns only a pointer, so the length has to come from ComputeStreamSize.
  const unsigned int size = octree.ComputeStreamSize();
  unsigned char* buffer = octree.BuildBuffer();
  buffer[size - 1] = 0; // the writer leaves the trailing byte unwritten
  // The bytes are copied into a vector first, because the raw buffer is released on the next line
  // with ::operator delete.
  Bytes out(buffer, buffer + size);
  ::operator delete(buffer);
  return out;
}

// Setting KORVIZ_TEST_SEED repeats an earlier run with the seed it printed. Base 0 lets strtoul
// take decimal or 0x-prefixed hexadecimal; text that is not a number gives seed 0.
std::uint32_t TestSeed() {
  if (const char* text = std::getenv("KORVIZ_TEST_SEED"))
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
  return std::random_device{}();
}

// A checker written apart from the one under test: it first cuts the bytes
// into blocks, and only then applies the rules on mask counts.
bool ModelIsStream(const Bytes& b) {
  // The size is tested first, so the reads of bytes 0 to 2 here and of byte 23 below stay inside
  // the vector.
  if (b.size() < 24 || b[0] != 'V' || b[1] != 'O' || b[2] != 'X')
    return false;
  Levels levels;
  // p is the offset of the next block and never passes b.size(): it starts at 24, which the check
  // above guarantees, and moves on only over blocks found to fit.
  std::size_t p = 24;
  for (int d = 0; d < b[23]; ++d) {
    if (b.size() < p + 4)
      return false;
    // With 64-bit arithmetic, a count of 0xFFFFFFFF cannot wrap when the offset is added to it.
    const std::uint64_t n = std::uint64_t{b[p]} | std::uint64_t{b[p + 1]} << 8 |
                            std::uint64_t{b[p + 2]} << 16 | std::uint64_t{b[p + 3]} << 24;
    // The previous check makes b.size() at least p + 4, so the subtraction cannot wrap. Testing
    // before the copy also keeps a huge count from causing a huge allocation.
    if (b.size() - (p + 4) < n)
      return false;
    levels.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(p + 4),
                        b.begin() + static_cast<std::ptrdiff_t>(p + 4 + n));
    p += 4 + n;
  }
  // Exactly one byte must remain after the last block; its value is not looked at.
  if (b.size() != p + 1)
    return false;
  // There is one root node, so level 0 must hold one mask, and each later level must hold as many
  // masks as the level above has set bits. The example runs 1, then popcount(0x03) = 2. The bits
  // of the last level are counted but constrain nothing.
  std::uint64_t nodes = 1;
  for (const Bytes& level : levels) {
    if (level.size() != nodes)
      return false;
    nodes = 0;
    for (unsigned char mask : level)
      nodes += static_cast<std::uint64_t>(std::popcount(mask));
  }
  return true;
}

struct RejectCase {
  const char* name;
  Bytes bytes;
  KORVizStreamFault fault;
  std::size_t offset;
};

TEST(StreamCheck, ReportsEachFaultAtItsOffset) {
  const Bytes example = StreamOf(kExampleLevels);
  // The offsets in the table assume this exact layout, so there is no point in going on if the
  // size is different.
  ASSERT_EQ(example.size(), 36u);
  // A wrong count is reported at the count itself, and missing masks at the first mask of the
  // level. With the level count lowered to 1, the root block ends at 29, byte 29 serves as the
  // trailing byte and byte 30 is the surplus. Raised to 3, a third block would begin at 35, where
  // only one byte is left. Counts of all ones must give a count fault and not a cut-short one, so
  // the count is compared before the remaining length.
  const RejectCase cases[] = {
      {"empty buffer", {}, KORVizStreamFault::TooShortForHeader, 0},
      {"first magic byte", WithByte(example, 0, 'W'), KORVizStreamFault::BadMagic, 0},
      {"last magic byte VOY", WithByte(example, 2, 0x59), KORVizStreamFault::BadMagic, 2},
      {"magic before length", {'V', 'X'}, KORVizStreamFault::BadMagic, 1},
      {"two bytes VO", {'V', 'O'}, KORVizStreamFault::TooShortForHeader, 2},
      {"header of 23 bytes", Prefix(example, 23), KORVizStreamFault::TooShortForHeader, 23},
      {"no levels, no trailing byte", Prefix(StreamOf({}), 24),
       KORVizStreamFault::MissingTrailingByte, 24},
      {"no levels, two bytes after the header", Append(StreamOf({}), 1),
       KORVizStreamFault::TrailingBytes, 25},
      {"one level, count cut short", Prefix(StreamOf({{0x01}}), 27),
       KORVizStreamFault::LevelBlockCutShort, 24},
      {"one level announced, none present", StreamOf({}, {}, 1),
       KORVizStreamFault::LevelBlockCutShort, 24},
      {"root mask missing", Prefix(StreamOf({{0x01}}), 28), KORVizStreamFault::LevelBlockCutShort,
       28},
      {"root count 0", WithU32(example, 24, 0), KORVizStreamFault::RootLevelNotOneMask, 24},
      {"root count 2", WithU32(example, 24, 2), KORVizStreamFault::RootLevelNotOneMask, 24},
      {"root count all ones", WithU32(example, 24, 0xFFFFFFFFu),
       KORVizStreamFault::RootLevelNotOneMask, 24},
      {"root count in the high byte", WithU32(example, 24, 0x01000001u),
       KORVizStreamFault::RootLevelNotOneMask, 24},
      {"level 1 count below the set bits", WithU32(example, 29, 1),
       KORVizStreamFault::MaskCountMismatch, 29},
      {"level 1 count above the set bits", WithU32(example, 29, 3),
       KORVizStreamFault::MaskCountMismatch, 29},
      {"level 1 count all ones", WithU32(example, 29, 0xFFFFFFFFu),
       KORVizStreamFault::MaskCountMismatch, 29},
      {"root bits changed under level 1", WithByte(example, 28, 0x07),
       KORVizStreamFault::MaskCountMismatch, 29},
      {"level 2 below empty masks", StreamOf({{0x03}, {0x00, 0x00}, {0x01}}),
       KORVizStreamFault::MaskCountMismatch, 35},
      {"level 1 masks cut short", Prefix(example, 34), KORVizStreamFault::LevelBlockCutShort, 33},
      {"trailing byte missing", Prefix(example, 35), KORVizStreamFault::MissingTrailingByte, 35},
      {"two bytes after the last block", Append(example, 1), KORVizStreamFault::TrailingBytes, 36},
      {"level count too low", WithByte(example, 23, 1), KORVizStreamFault::TrailingBytes, 30},
      {"level count too high", WithByte(example, 23, 3), KORVizStreamFault::LevelBlockCutShort, 35},
      {"level count 255", WithByte(example, 23, 255), KORVizStreamFault::LevelBlockCutShort, 35},
  };
  // EXPECT lets the remaining cases run after a failure, and the name tells which row it was.
  for (const RejectCase& c : cases)
    EXPECT_TRUE(Rejects(c.bytes, c.fault, c.offset)) << c.name;
}

TEST(StreamCheck, NullStreamIsNotAStream) {
  const Bytes example = StreamOf(kExampleLevels);
  // Null must take precedence over the length: with length 0 the answer is NullStream, not
  // TooShortForHeader. Each length is also tried without a report, which callers may leave out.
  for (std::size_t length : {std::size_t{0}, example.size()}) {
    KORVizStreamReport report{KORVizStreamFault::NoFault, 99};
    EXPECT_FALSE(KORVizValidateStream(nullptr, length, &report)) << length;
    EXPECT_EQ(report.fault, KORVizStreamFault::NullStream) << length;
    EXPECT_EQ(report.offset, 0u) << length;
    EXPECT_FALSE(KORVizValidateStream(nullptr, length, nullptr)) << length;
  }
}

TEST(StreamCheck, LengthBeyondThirtyTwoBitsIsRejectedBeforeAnyRead) {
  // With a 32-bit std::size_t the length below would wrap to 0 and test something else, so the
  // test is skipped there.
  if constexpr (sizeof(std::size_t) > 4) {
    // Only the first 36 bytes exist: the length alone must decide.
    ExactCopy copy(StreamOf(kExampleLevels));
    // This is 0x100000000, the smallest length that does not fit in 32 bits. The offset expected
    // below is 0xFFFFFFFF, one less than this length.
    const std::size_t length = static_cast<std::size_t>(0xFFFFFFFFull) + 1;
    KORVizStreamReport report{};
    EXPECT_FALSE(KORVizValidateStream(copy.data.get(), length, &report));
    EXPECT_EQ(report.fault, KORVizStreamFault::StreamTooLong);
    EXPECT_EQ(report.offset, 0xFFFFFFFFu);
  } else {
    GTEST_SKIP() << "std::size_t cannot hold more than 32 bits here";
  }
}

struct AcceptCase {
  const char* name;
  Bytes bytes;
};

// Mask 0x01 has a single bit, so each level needs exactly one mask below it and the stream grows
// by five bytes per level. Even 255 levels, the most that byte 23 can announce, take only 24 + 255
// * 5 + 1 = 1300 bytes.
Levels Chain(int depth) {
  return Levels(static_cast<std::size_t>(depth), Bytes{0x01});
}

TEST(StreamCheck, AcceptsWellFormedStreams) {
  // Without the finite-cube option the header floats are not judged, so even NaN, infinity and a
  // negative half size must pass.
  Header odd;
  odd.x = std::numeric_limits<float>::quiet_NaN();
  odd.y = std::numeric_limits<float>::infinity();
  odd.z = -0.0f;
  odd.halfSize = -3.0f;
  Header reserved;
  reserved.reserved = 0xA5;
  const AcceptCase cases[] = {
      {"bare root cube", StreamOf({})},
      {"the 36-byte example", StreamOf(kExampleLevels)},
      {"nonzero reserved bytes", StreamOf(kExampleLevels, reserved)},
      {"any header floats", StreamOf(kExampleLevels, odd)},
      {"empty root mask", StreamOf({{0x00}})},
      {"empty root mask, then an empty level", StreamOf({{0x00}, {}})},
      {"leaf masks of 0", StreamOf({{0x81}, {0x00, 0x00}})},
      {"full to depth 3", StreamOf({{0xFF}, Bytes(8, 0xFF), Bytes(64, 0xFF)})},
      {"255 levels", StreamOf(Chain(255))},
      {"the library's writer", LibraryStreamOf({{0x41}, {0xC0, 0xFF}})},
  };
  for (const AcceptCase& c : cases)
    EXPECT_TRUE(Accepts(c.bytes)) << c.name;
  // The temporary copy lives until the end of the full expression, so its pointer stays valid
  // throughout the call. This also covers acceptance with no report.
  EXPECT_TRUE(KORVizValidateStream(ExactCopy(StreamOf(kExampleLevels)).data.get(), 36, nullptr));
}

// The fault that cutting `stream` (well formed, of `levels`) to `length` bytes
// must give, worked out from the block layout.
KORVizStreamReport ExpectedForPrefix(const Levels& levels, std::size_t size, std::size_t length) {
  // A prefix keeps the magic bytes as far as it reaches, so below 24 bytes the length is the only
  // thing wrong.
  if (length < 24)
    return {KORVizStreamFault::TooShortForHeader, length};
  // Holds the offset of the current level's count. Cutting the example to 34 bytes passes level 0,
  // moves this to 29, finds the count complete at 33 but the masks ending at 35, and so expects a
  // cut at 33.
  std::size_t count = 24;
  for (const Bytes& level : levels) {
    if (length < count + 4)
      return {KORVizStreamFault::LevelBlockCutShort, count};
    if (length < count + 4 + level.size())
      return {KORVizStreamFault::LevelBlockCutShort, count + 4};
    count += 4 + level.size();
  }
  // Getting here means that every block fits, so the one byte that can be missing is the trailing
  // one and `length` equals `count`.
  EXPECT_EQ(count + 1, size);
  return {KORVizStreamFault::MissingTrailingByte, length};
}

TEST(StreamCheck, EveryTruncationAndExtensionIsRejected) {
  // The seed is fixed, so the trees do not vary from one run to the next. The two random cases
  // below draw from this generator in the order they are listed.
  std::mt19937 rng(7);
  const struct {
    const char* name;
    Levels levels;
  } cases[] = {
      {"bare root cube", {}},
      {"the 36-byte example", kExampleLevels},
      {"empty level", {{0x00}, {}}},
      {"20 levels of one mask", Chain(20)},
      {"random, 4 levels", RandomLevels(rng, 4, 0.4)},
      {"random, 6 levels", RandomLevels(rng, 6, 0.3)},
  };
  for (const auto& c : cases) {
    const Bytes stream = StreamOf(c.levels);
    ASSERT_TRUE(Accepts(stream)) << c.name;
    // Each length short of the full stream is tried, including 0, so cuts fall inside the header,
    // inside counts, between masks and just before the trailing byte.
    for (std::size_t length = 0; length < stream.size(); ++length) {
      const KORVizStreamReport expected = ExpectedForPrefix(c.levels, stream.size(), length);
      EXPECT_TRUE(Rejects(Prefix(stream, length), expected.fault, expected.offset))
          << c.name << ", cut to " << length << " bytes";
    }
    // The original trailing byte still counts as the trailing byte, so the first surplus byte is
    // at stream.size() however many are added: 36 for the example.
    for (std::size_t extra = 1; extra <= 3; ++extra)
      EXPECT_TRUE(Rejects(Append(stream, extra), KORVizStreamFault::TrailingBytes, stream.size()))
          << c.name << ", " << extra << " extra bytes";
  }
}

TEST(StreamCheck, AcceptsWhatTheLibraryWrites) {
  const std::uint32_t seed = TestSeed();
  std::cout << "KORVIZ_TEST_SEED=" << seed << "\n";
  // The trace adds the seed to each failure message, so a failing run can be repeated through the
  // environment variable.
  SCOPED_TRACE("KORVIZ_TEST_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int i = 0; i < 200; ++i) {
    // The depth cycles through 0 to 6, so bare root cubes are written too.
    const Levels levels = RandomLevels(rng, i % 7, 0.35);
    const Bytes stream = LibraryStreamOf(levels);
    const Bytes expected = StreamOf(levels);
    // StreamOf ends in 0xEE and LibraryStreamOf in 0, so the last byte is evened out before
    // comparing. All other bytes, the reserved ones included, must match.
    EXPECT_EQ(stream, WithByte(expected, expected.size() - 1, 0)) << "tree " << i;
    EXPECT_TRUE(Accepts(stream)) << "tree " << i;
  }
}

TEST(StreamCheck, AllocatesNothing) {
  const Bytes valid = StreamOf({{0xFF}, Bytes(8, 0x11)});
  // Offset 29 holds the count of level 1, which is 8 because the root mask 0xFF has eight bits.
  // Changing it to 7 makes the stream invalid, so both the accepting and the rejecting path are
  // measured.
  const Bytes invalid = WithU32(valid, 29, 7);
  ExactCopy a(valid), b(invalid);
  KORVizStreamReport report{};
  // Only the two validator calls may stand between the counter readings. The copies are made
  // before and the expectations come after, since both may allocate.
  const korviz::test::AllocationCounts before = korviz::test::CurrentAllocations();
  const bool first = KORVizValidateStream(a.data.get(), a.size, &report);
  const bool second = KORVizValidateStream(b.data.get(), b.size, &report);
  const korviz::test::AllocationCounts after = korviz::test::CurrentAllocations();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(after.total, before.total);
}

// Uses a stream the validator accepted in every way the library can: read it
// with and without copying, walk it through ComputeExtents, truncate it to a
// budget and check it against itself. Under AddressSanitizer an overread of
// the exact-size copy fails the test.
void ExerciseLibrary(const unsigned char* stream, std::size_t length, std::uint32_t budget) {
  // The constructor is given no length, so it has to rely on the counts in the stream. That is why
  // only streams the validator accepted may be passed here.
  KORVizOctree borrowed(stream, 0);
  EXPECT_EQ(borrowed.ComputeStreamSize(), length);
  {
    KORVizOctreeIterator root(borrowed, nullptr);
    // The resulting extents are not compared with anything; the walk over the nodes is what is
    // being exercised.
    float minX = std::numeric_limits<float>::infinity(), minY = minX, minZ = minX, edge = 0.0f;
    root.ComputeExtents(minX, minY, minZ, edge);
  }
  { KORVizOctree copied(stream, 1); }
  unsigned int newSize = 0;
  unsigned char* truncated = KORVizTruncateVoxelTreeBySize(stream, 0, &newSize, budget);
  // The truncated tree must itself be a well-formed stream of exactly newSize bytes, whatever the
  // budget was.
  EXPECT_TRUE(KORVizValidateStream(truncated, newSize, nullptr));
  ::operator delete(truncated);
  // The first nine values form a quarter turn about the z axis and the last three a shift, so the
  // tree is checked against a moved copy of itself.
  const float placement[12] = {0, 1, 0, -1, 0, 0, 0, 0, 1, 0.25f, 0.5f, 0};
  (void)KORVizCheckClearance(stream, 0, nullptr, stream, 0, placement, 0.1f);
}

// The result may still be well formed, or even equal to the input when two changes cancel out, so
// callers cannot assume that it is invalid.
Bytes Mutate(std::mt19937& rng, Bytes bytes) {
  std::uniform_int_distribution<int> kind(0, 6);
  std::uniform_int_distribution<int> byte(0, 255);
  const int mutations = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int m = 0; m < mutations; ++m) {
    // Drawn anew in each round because the length may have changed. An empty buffer gives 0, where
    // inserting a byte still works; the other kinds either test for emptiness or size, or do
    // nothing.
    const std::size_t at =
        bytes.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng);
    switch (kind(rng)) {
    case 0: // overwrite a byte
      if (!bytes.empty())
        bytes[at] = static_cast<unsigned char>(byte(rng));
      break;
    case 1: // flip a bit
      if (!bytes.empty())
        bytes[at] = static_cast<unsigned char>(bytes[at] ^ (1u << (byte(rng) % 8)));
      break;
    case 2: // insert a byte
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   static_cast<unsigned char>(byte(rng)));
      break;
    case 3: // erase a byte
      if (!bytes.empty())
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    case 4: // cut
      // Keeps the bytes before `at`, so a nonempty buffer loses at least one byte and may become
      // empty.
      bytes.resize(at);
      break;
    case 5: // a 32-bit count somewhere: nudged by one or made huge
      if (bytes.size() >= 4) {
        // Moved back if necessary so that four bytes fit. The position need not be that of a real
        // count; it may fall on floats or masks.
        const std::size_t p = std::min(at, bytes.size() - 4);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
          v |= std::uint32_t{bytes[p + i]} << (8 * i);
        const int choice = byte(rng) % 3;
        // Unsigned arithmetic wraps, so 0 less one becomes 0xFFFFFFFF. The huge values run from
        // 0xFFFFFFF0 to 0xFFFFFFFF, where adding an offset in 32 bits would overflow.
        v = choice == 0   ? v + 1
            : choice == 1 ? v - 1
                          : 0xFFFFFFF0u + static_cast<unsigned>(at % 16);
        bytes = WithU32(bytes, p, v);
      }
      break;
    case 6: // the level count
      if (bytes.size() > 23)
        bytes[23] = static_cast<unsigned char>(bytes[23] + (byte(rng) % 2 ? 1 : -1));
      break;
    }
  }
  return bytes;
}

TEST(StreamCheck, RandomMutationsAgreeWithAModelAndStayInBounds) {
  const std::uint32_t seed = TestSeed();
  std::cout << "KORVIZ_TEST_SEED=" << seed << "\n";
  SCOPED_TRACE("KORVIZ_TEST_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const Bytes original = StreamOf(RandomLevels(rng, i % 6, 0.3));
    const Bytes bytes = Mutate(rng, original);
    ExactCopy copy(bytes);
    KORVizStreamReport report{};
    const bool valid = KORVizValidateStream(copy.data.get(), copy.size, &report);
    // The model answers only yes or no, so the fault and offset are merely checked for
    // plausibility below; their exact values are covered by the table and truncation tests. ASSERT
    // stops at the first disagreement.
    ASSERT_EQ(valid, ModelIsStream(bytes))
        << "mutation " << i << ": " << report.fault << " at " << report.offset;
    if (!valid) {
      ASSERT_NE(report.fault, KORVizStreamFault::NoFault) << "mutation " << i;
      // The offset may equal the size, as it does when the missing byte would have come right
      // after the end.
      ASSERT_LE(report.offset, bytes.size()) << "mutation " << i;
      continue;
    }
    ++accepted;
    // The budget comes from the same generator as the trees, so the seed reproduces it too. Each
    // accepted stream therefore makes one extra draw, which shifts all the trees after it.
    ExerciseLibrary(copy.data.get(), copy.size,
                    std::uniform_int_distribution<std::uint32_t>(0, 200)(rng));
  }
  // Mutations that keep a stream well formed (a mask changed within a leaf
  // level, a reserved byte, a float) must occur, or the library is never fed.
  EXPECT_GT(accepted, 100);
}

} // namespace

// KORVizStreamCheckFiniteCube: a root cube that places cells nowhere
// meaningful is refused, at the offset of the first bad float, before any
// level is looked at; without the option the same streams pass.
TEST(StreamCheck, FiniteCubeOptionRefusesCubesThatPlaceNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The smallest positive float: the option must refuse zero but accept any half size above it,
  // however small.
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* name;
    Header header;
    bool layoutBroken; // the levels are bad too: the header fault must still come first
    KORVizStreamFault fault;
    std::size_t offset;
  };
  auto header = [](float x, float y, float z, float h) {
    Header out;
    out.x = x, out.y = y, out.z = z, out.halfSize = h;
    return out;
  };
  // The offsets are those of the four header floats: 7, 11, 15 and 19. Negative zero compares
  // equal to zero, so it is refused as a half size although it is fine as a center coordinate.
  const Case cases[] = {
      {"center x NaN", header(nan, 0, 0, 1), false, KORVizStreamFault::NonFiniteCenter, 7},
      {"center y infinite", header(0, inf, 0, 1), false, KORVizStreamFault::NonFiniteCenter, 11},
      {"center z minus infinity", header(0, 0, -inf, 1), false, KORVizStreamFault::NonFiniteCenter,
       15},
      {"first bad coordinate wins", header(0, nan, nan, nan), false,
       KORVizStreamFault::NonFiniteCenter, 11},
      {"half size 0", header(0, 0, 0, 0.0f), false, KORVizStreamFault::BadHalfSize, 19},
      {"half size -0", header(0, 0, 0, -0.0f), false, KORVizStreamFault::BadHalfSize, 19},
      {"half size negative", header(0, 0, 0, -3.0f), false, KORVizStreamFault::BadHalfSize, 19},
      {"half size NaN", header(0, 0, 0, nan), false, KORVizStreamFault::BadHalfSize, 19},
      {"half size infinite", header(0, 0, 0, inf), false, KORVizStreamFault::BadHalfSize, 19},
      {"header before a broken level", header(0, 0, 0, nan), true, KORVizStreamFault::BadHalfSize,
       19},
  };
  for (const Case& c : cases) {
    Bytes bytes = StreamOf(kExampleLevels, c.header);
    if (c.layoutBroken)
      bytes = WithU32(bytes, 29, 3);
    ExactCopy copy(bytes);
    KORVizStreamReport report{};
    EXPECT_FALSE(
        KORVizValidateStream(copy.data.get(), copy.size, &report, KORVizStreamCheckFiniteCube))
        << c.name;
    EXPECT_EQ(report.fault, c.fault) << c.name;
    EXPECT_EQ(report.offset, c.offset) << c.name;
    const KORVizStreamReport checked =
        KORVizCheckStream(copy.data.get(), copy.size, KORVizStreamCheckFiniteCube);
    EXPECT_EQ(checked.fault, c.fault) << c.name;
    EXPECT_EQ(checked.offset, c.offset) << c.name;
    // Without the option only the layout counts, so the same bytes pass unless the level count was
    // broken as well.
    EXPECT_EQ(KORVizCheckStream(copy.data.get(), copy.size).Ok(), !c.layoutBroken) << c.name;
    EXPECT_EQ(KORVizValidateStream(copy.data.get(), copy.size, nullptr), !c.layoutBroken)
        << c.name << ": the default check must stay the reader's";
  }
  // These are finite extremes that must pass: huge centers with the smallest half size, and a half
  // size close to the largest float, whose double would overflow to infinity.
  const Header fine[] = {header(-1e30f, 1e30f, -0.0f, tiny), header(1, 2, 3, 3.4e38f)};
  for (const Header& h : fine) {
    ExactCopy copy(StreamOf(kExampleLevels, h));
    EXPECT_TRUE(
        KORVizValidateStream(copy.data.get(), copy.size, nullptr, KORVizStreamCheckFiniteCube));
  }
  // A buffer too short for the header is reported as such, not read beyond.
  ExactCopy shortCopy(Prefix(StreamOf(kExampleLevels, header(nan, 0, 0, 1)), 20));
  KORVizStreamReport report{};
  EXPECT_FALSE(KORVizValidateStream(shortCopy.data.get(), shortCopy.size, &report,
                                    KORVizStreamCheckFiniteCube));
  // The 20 bytes contain the whole NaN center x but only the first byte of the half size, so the
  // length must be judged before any float is.
  EXPECT_EQ(report.fault, KORVizStreamFault::TooShortForHeader);
}
