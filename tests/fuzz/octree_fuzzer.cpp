// Property: a stream that KORVizValidateStream accepts can be read, written,
// truncated, walked and queried without any read outside its bytes, without
// undefined behaviour and without a leak, and the results agree with each
// other:
//   - reading with and without copying gives the same levels, borrowed masks
//     lie inside the buffer, and writing back reproduces the stream (reserved
//     bytes as zeros);
//   - truncation at budgets taken from the input gives a valid stream made of
//     the input's first levels, as many as the budget allows, and truncating
//     that again changes nothing;
//   - every query, on the tree against itself and against a fixed tree, under
//     placements, a box, a plane and a tolerance taken from the input (NaN and
//     infinities included), answers 1 or 0, the same on a fresh tree of
//     iterators and on one that earlier queries expanded, the same through the
//     clearance check entry point and through the classes, the same for a
//     tolerance and its negation, and 0 for a tolerance that is not a number;
//   - ComputeExtents gives the same bits over the copied and the borrowed
//     octree, and a second call leaves the minima where the first put them;
//   - the query engine answers as the iterator members: prepared trees (from
//     the stream and from the octree) give the tree, box and plane answers
//     and the four extents values of the iterators bit for bit, and their
//     directory's first children are the masks' running counts;
//   - the input bytes are the same afterwards.
//
// Input: a parameter block of kParameterBytes, then the stream.
#include <KORVisOctreeTools.h>
#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>
#include <KORVizPreparedTree.h>
#include <KORVizStreamCheck.h>
#include <VoxelTreeBuilder.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

void Require(bool property) {
  if (!property)
    std::abort();
}

// The parameter block, little-endian 32-bit words in this order.
struct Parameters {
  float placement[12];      // of the fuzzed tree: x, y, z axis images, origin image
  float fixedPlacement[12]; // of the fixed tree
  float tolerance;
  float boxMin[3], boxMax[3];
  float plane[4];
  std::uint32_t budget; // truncation
};
constexpr std::size_t kParameterWords = 12 + 12 + 1 + 3 + 3 + 4 + 1;
constexpr std::size_t kParameterBytes = 4 * kParameterWords;

std::uint32_t Word(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

Parameters ReadParameters(const std::uint8_t* p) {
  Parameters out;
  std::size_t word = 0;
  auto next = [&] { return std::bit_cast<float>(Word(p + 4 * word++)); };
  for (float& v : out.placement)
    v = next();
  for (float& v : out.fixedPlacement)
    v = next();
  out.tolerance = next();
  for (float& v : out.boxMin)
    v = next();
  for (float& v : out.boxMax)
    v = next();
  for (float& v : out.plane)
    v = next();
  out.budget = Word(p + 4 * word++);
  return out;
}

// The placement matrix the clearance check builds from 12 floats.
struct Matrix {
  float m[16];
  explicit Matrix(const float* p) {
    for (int column = 0; column < 4; ++column) {
      std::memcpy(m + 4 * column, p + 3 * column, 3 * sizeof(float));
      m[4 * column + 3] = column == 3 ? 1.0f : 0.0f;
    }
  }
};

const std::vector<unsigned char>& FixedStream() {
  static const std::vector<unsigned char> stream = [] {
    const double center[3] = {0.0, 0.0, 0.0};
    return korviz::build::BuildFromOccupancy(
        {{0.0f, 0.0f, 0.0f}, 1.0f}, 3,
        korviz::build::Sphere(center, 0.6, korviz::build::Fill::Surface));
  }();
  return stream;
}

// Byte count of level `level`'s block in a valid stream, and its offset.
std::size_t BlockOffset(const unsigned char* stream, unsigned int level) {
  std::size_t p = 24;
  for (unsigned int i = 0; i < level; ++i)
    p += 4 + Word(stream + p);
  return p;
}

void CheckReading(const unsigned char* stream, std::size_t size, KORVizOctree& borrowed,
                  KORVizOctree& copied) {
  const unsigned int levels = stream[23];
  for (KORVizOctree* octree : {&borrowed, &copied}) {
    Require(octree->GetNbLevels() == levels && octree->GetCurrentNbLevels() == levels);
    Require(octree->ComputeStreamSize() == size);
    unsigned char* written = octree->BuildBuffer();
    Require(std::memcmp(written, stream, 3) == 0);
    Require(written[3] == 0 && written[4] == 0 && written[5] == 0 && written[6] == 0);
    Require(std::memcmp(written + 7, stream + 7, size - 8) == 0);
    ::operator delete(written);
  }
  const KORVizPtrList<_KORVizOctreeLevel>& b = borrowed.GetLevels();
  const KORVizPtrList<_KORVizOctreeLevel>& c = copied.GetLevels();
  for (int i = 0; i < b.Size(); ++i) {
    const std::size_t block = BlockOffset(stream, static_cast<unsigned int>(i));
    Require(b.Get(i)->data == stream + block + 4 && b.Get(i)->ownsData == 0);
    Require(b.Get(i)->size == c.Get(i)->size && c.Get(i)->ownsData == 1);
    Require(block + 4 + b.Get(i)->size < size); // the trailing byte stays unread
    Require(b.Get(i)->size == 0 ||
            std::memcmp(b.Get(i)->data, c.Get(i)->data, b.Get(i)->size) == 0);
  }
}

void CheckTruncation(const unsigned char* stream, std::size_t size, unsigned int budget) {
  unsigned int newSize = 0;
  unsigned char* result = KORVizTruncateVoxelTreeBySize(stream, 0, &newSize, budget);
  Require(KORVizValidateStream(result, newSize, nullptr));
  const unsigned int kept = result[23];
  Require(kept <= stream[23]);
  const std::size_t blocks = BlockOffset(stream, kept);
  Require(newSize == blocks + 1 && (newSize <= budget || kept == 0));
  if (kept < stream[23]) // one more level would not fit
    Require(blocks + 4 + Word(stream + blocks) + 1 > budget);
  Require(std::memcmp(result, stream, 3) == 0);
  Require(std::memcmp(result + 7, stream + 7, 16) == 0);
  Require(std::memcmp(result + 24, stream + 24, blocks - 24) == 0);
  (void)size;

  unsigned int againSize = 0;
  unsigned char* again = KORVizTruncateVoxelTreeBySize(result, 0, &againSize, budget);
  Require(againSize == newSize && std::memcmp(again, result, newSize - 1) == 0);
  ::operator delete(again);
  ::operator delete(result);
}

struct Extents {
  float v[4];
};

Extents ComputeExtentsOf(KORVizOctree& octree, const float* matrix) {
  KORVizOctreeIterator root(octree, matrix);
  const float high = std::numeric_limits<float>::max();
  Extents e{{high, high, high, 0.0f}};
  root.ComputeExtents(e.v[0], e.v[1], e.v[2], e.v[3]);
  Extents second = e;
  root.ComputeExtents(second.v[0], second.v[1], second.v[2], second.v[3]);
  for (int i = 0; i < 3; ++i)
    Require(std::bit_cast<std::uint32_t>(second.v[i]) == std::bit_cast<std::uint32_t>(e.v[i]));
  return e;
}

bool SameBits(const Extents& a, const Extents& b) {
  return std::memcmp(a.v, b.v, sizeof a.v) == 0;
}

int Truth(int value) {
  Require(value == 0 || value == 1);
  return value;
}

void CheckQueries(const unsigned char* stream, KORVizOctree& borrowed, KORVizOctree& copied,
                  Parameters& q) {
  const unsigned char* fixedStream = FixedStream().data();
  KORVizOctree fixed(fixedStream, 0);
  const Matrix matrix(q.placement);
  const Matrix fixedMatrix(q.fixedPlacement);
  const float t = q.tolerance;

  // The tree query through the entry point and through the classes, on a
  // fresh tree of iterators and then on the expanded one.
  const int entry =
      Truth(KORVizCheckClearance(stream, 0, q.placement, fixedStream, 0, q.fixedPlacement, t));
  Require(entry ==
          KORVizCheckClearance(stream, 0, q.placement, fixedStream, 0, q.fixedPlacement, -t));
  {
    KORVizOctreeIterator root(borrowed, matrix.m);
    KORVizOctreeIterator other(fixed, fixedMatrix.m);
    Require(root.Intersect(&other, t) == entry);
    Require(root.Intersect(&other, t) == entry);
    const int reverse = Truth(other.Intersect(&root, t));
    KORVizOctreeIterator freshRoot(copied, matrix.m);
    KORVizOctreeIterator freshOther(fixed, fixedMatrix.m);
    Require(freshOther.Intersect(&freshRoot, t) == reverse);
    Require(Truth(root.SphereIntersect(&other, t)) == other.SphereIntersect(&root, t));
    KORVizOctreeIterator* none = nullptr;
    Require(root.Intersect(none, t) == 0 && root.SphereIntersect(none, t) == 0);
    if (std::isnan(t))
      Require(entry == 0 && reverse == 0);
  }
  // The tree against itself: one tree of iterators as both sides, and two.
  {
    KORVizOctreeIterator root(borrowed, matrix.m);
    const int self = Truth(root.Intersect(&root, t));
    KORVizOctreeIterator first(copied, matrix.m);
    KORVizOctreeIterator second(borrowed, matrix.m);
    Require(first.Intersect(&second, t) == self);
    Require(first.Intersect(&second, -t) == self);
    Require(KORVizCheckClearance(stream, 0, q.placement, stream, 0, q.placement, t) == self);
    if (std::isnan(t))
      Require(self == 0);
  }
  // Box and plane, with and without the placement.
  for (const float* m : {matrix.m, static_cast<const float*>(nullptr)}) {
    KORVizOctreeIterator root(borrowed, m);
    KORVizOctreeIterator fresh(copied, m);
    const int box = Truth(root.Intersect(q.boxMin, q.boxMax, t));
    Require(root.Intersect(q.boxMin, q.boxMax, t) == box);
    Require(fresh.Intersect(q.boxMin, q.boxMax, t) == box);
    const int plane = Truth(root.Intersect(q.plane, t));
    Require(root.Intersect(q.plane, t) == plane);
    Require(fresh.Intersect(q.plane, -t) == plane);
    Require(Truth(root.PlaneIntersect(q.plane, t)) == fresh.PlaneIntersect(q.plane, -t));
    if (std::isnan(t))
      Require(plane == 0);
  }
  // The enclosing cube, over both octrees: each call expands a whole tree, so
  // only under the placement.
  const Extents extents = ComputeExtentsOf(borrowed, matrix.m);
  Require(SameBits(extents, ComputeExtentsOf(copied, matrix.m)));

  // The engine: prepared trees answer as the iterators.
  const KORVizPreparedTree fromStream(stream);
  const KORVizPreparedTree fromOctree(borrowed);
  const KORVizPreparedTree fixedPrepared(fixedStream);
  for (const KORVizPreparedTree* prepared : {&fromStream, &fromOctree}) {
    Require(prepared->CheckClearance(q.placement, fixedPrepared, q.fixedPlacement, t) == entry);
    {
      KORVizOctreeIterator root(borrowed, matrix.m);
      KORVizOctreeIterator other(fixed, fixedMatrix.m);
      Require(fixedPrepared.CheckClearance(q.fixedPlacement, *prepared, q.placement, t) ==
              other.Intersect(&root, t));
      KORVizOctreeIterator self(borrowed, matrix.m);
      Require(prepared->CheckClearance(q.placement, *prepared, q.placement, t) ==
              self.Intersect(&self, t));
    }
    for (const float* placement :
         {static_cast<const float*>(q.placement), static_cast<const float*>(nullptr)}) {
      const float* m = placement ? matrix.m : nullptr;
      KORVizOctreeIterator root(borrowed, m);
      Require(prepared->IntersectBox(placement, q.boxMin, q.boxMax, t) ==
              root.Intersect(q.boxMin, q.boxMax, t));
      Require(prepared->IntersectPlane(placement, q.plane, t) == root.Intersect(q.plane, t));
    }
    const float high = std::numeric_limits<float>::max();
    Extents e{{high, high, high, 0.0f}};
    prepared->ComputeExtents(q.placement, e.v[0], e.v[1], e.v[2], e.v[3]);
    Require(SameBits(e, extents));
  }
  // The directory: each first child is the running count of set bits.
  const unsigned int levels = stream[23];
  for (unsigned int d = 0; d + 1 < levels; ++d) {
    const KORVizPtrList<_KORVizOctreeLevel>& records = borrowed.GetLevels();
    const _KORVizOctreeLevel* level = records.Get(static_cast<int>(d));
    unsigned int count = 0;
    for (unsigned int i = 0; i <= level->size; ++i) {
      Require(fromStream.GetFirstChild(d, i) == count);
      if (i < level->size)
        count += static_cast<unsigned int>(std::popcount(level->data[i]));
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kParameterBytes)
    return 0;
  Parameters q = ReadParameters(data);
  const std::size_t length = size - kParameterBytes;
  // An exact-size heap copy: AddressSanitizer catches any read past its end.
  std::unique_ptr<unsigned char[]> stream(new unsigned char[length == 0 ? 1 : length]);
  if (length != 0)
    std::memcpy(stream.get(), data + kParameterBytes, length);
  if (!KORVizValidateStream(stream.get(), length, nullptr))
    return 0;
  const std::vector<unsigned char> pristine(stream.get(), stream.get() + length);

  {
    KORVizOctree borrowed(stream.get(), 0);
    KORVizOctree copied(stream.get(), 1);
    CheckReading(stream.get(), length, borrowed, copied);
    CheckQueries(stream.get(), borrowed, copied, q);
  }
  const unsigned int full = static_cast<unsigned int>(length);
  for (unsigned int budget : {q.budget, full, full - 1, 25u, 24u, 0xFFFFFFFFu})
    CheckTruncation(stream.get(), length, budget);

  Require(std::memcmp(pristine.data(), stream.get(), length) == 0);
  return 0;
}
