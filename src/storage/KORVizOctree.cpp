// The octree and its voxel tree stream: reading, writing, sizing, dropping levels.
// Byte layout: see the table in KORVizOctree.h.
#include <KORVizOctree.h>

#include "StreamLayout.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr unsigned int kHeaderSize = korviz::kStreamHeaderSize;
constexpr unsigned int kLevelCountOffset = korviz::kStreamLevelCountOffset;
using korviz::ReadFloatLE;
using korviz::ReadUint32LE;

// Frees the masks only when this level holds its own copy; borrowed masks stay with whoever owns
// the stream. The level record itself must come from ::operator new.
void ReleaseLevel(_KORVizOctreeLevel* level) {
  if (level->data && level->ownsData == 1)
    ::operator delete(level->data);
  ::operator delete(level);
}

struct LevelDeleter {
  void operator()(_KORVizOctreeLevel* level) const { ReleaseLevel(level); }
};

} // namespace

KORVizOctree::KORVizOctree(float x, float y, float z, float halfSize, int nbLevels)
    : center{x, y, z},
      halfSize(halfSize),
      nbLevels(static_cast<unsigned int>(nbLevels)) {}

// Delegating to the plain constructor makes the object complete before any
// level is read, so a failed allocation below runs the destructor and
// releases the levels read so far.
KORVizOctree::KORVizOctree(const unsigned char* stream, int copyData)
    : KORVizOctree(0.0f, 0.0f, 0.0f, 0.0f, 0) {
  // Without the magic bytes the octree stays as delegated: zero center and half size, no levels.
  if (!korviz::HasStreamMagic(stream))
    return;
  for (int i = 0; i < 3; ++i)
    center[i] = ReadFloatLE(stream + korviz::kStreamCenterOffset + 4 * i);
  halfSize = ReadFloatLE(stream + korviz::kStreamHalfSizeOffset);
  // The count is a single byte, so a stream declares at most 255 levels.
  nbLevels = stream[kLevelCountOffset];
  const unsigned int declared = nbLevels;
  const unsigned char* p = stream + kHeaderSize;
  for (unsigned int i = 0; i < declared; ++i) {
    std::unique_ptr<_KORVizOctreeLevel, LevelDeleter> level(
        static_cast<_KORVizOctreeLevel*>(::operator new(sizeof(_KORVizOctreeLevel))));
    level->size = ReadUint32LE(p);
    level->reserved = 0;
    level->ownsData = copyData != 0 ? 1 : 0;
    // Null until the copy is allocated: if that allocation throws, LevelDeleter sees ownsData at 1
    // and must not free an unset pointer.
    level->data = nullptr;
    p += 4;
    if (copyData != 0) {
      level->data = static_cast<unsigned char*>(::operator new(level->size));
      std::memcpy(level->data, p, level->size);
    } else {
      // The stream must then outlive the octree.
      level->data = const_cast<unsigned char*>(p); // borrowed; the library never writes masks
    }
    // Steps to the next level's size field. With a first level of 1 byte, its size is at 24, its
    // mask at 28 and the next size at 29.
    p += level->size;
    AddLevel(level.get());
    // Let go only once the list holds the level, so a throw inside AddLevel still frees it.
    level.release();
  }
}

KORVizOctree::~KORVizOctree() {
  while (levels.Size() > 0)
    ReleaseLevel(levels.RemoveLast());
  levels.Reset();
}

void KORVizOctree::AddLevel(_KORVizOctreeLevel* level) {
  levels.Append(level);
  const unsigned int present = static_cast<unsigned int>(levels.Size());
  // The count only rises here: an octree built for 5 levels reports 5 until a sixth is added.
  if (nbLevels < present)
    nbLevels = present;
}

void KORVizOctree::ClearLastLevel() {
  if (levels.Size() == 0)
    return;
  ReleaseLevel(levels.RemoveLast());
  // Lowers the declared count, not the stored one: 5 declared with 2 stored becomes 4 and 1.
  --nbLevels;
}

unsigned int KORVizOctree::ComputeStreamSize() {
  unsigned int size = kHeaderSize + 1; // header and trailing byte
  // Each level adds a 4-byte size and its masks: levels of 1 and 2 bytes give 25 + 5 + 6 = 36.
  for (int i = 0; i < levels.Size(); ++i)
    size += 4 + levels.Get(i)->size;
  return size;
}

// The caller owns the buffer and releases it with ::operator delete. The level count written is
// that of the stored levels, which may be below nbLevels.
unsigned char* KORVizOctree::BuildBuffer() {
  const unsigned int size = ComputeStreamSize();
  unsigned char* buffer = static_cast<unsigned char*>(::operator new(size));
  korviz::WriteStream(buffer, center, halfSize, static_cast<unsigned int>(levels.Size()),
                      [this](unsigned int i) {
                        const _KORVizOctreeLevel* level = levels.Get(static_cast<int>(i));
                        return korviz::LevelBytes{level->data, level->size};
                      });
  return buffer;
}

const float* KORVizOctree::GetCenter() {
  return center;
}

float KORVizOctree::GetHalfSize() {
  return halfSize;
}

unsigned int KORVizOctree::GetNbLevels() {
  return nbLevels;
}

unsigned int KORVizOctree::GetCurrentNbLevels() {
  return static_cast<unsigned int>(levels.Size());
}

// The list is live: a level pointer taken from it dangles once ClearLastLevel or the destructor
// releases that level.
const KORVizPtrList<_KORVizOctreeLevel>& KORVizOctree::GetLevels() {
  return levels;
}
