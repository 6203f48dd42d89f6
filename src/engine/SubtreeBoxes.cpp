#include "SubtreeBoxes.h"

#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KORVIZ_BOXES_SSE2 1
#endif

namespace korviz {
namespace {

// While a level's boxes are built, a box is 6 bytes of a 64-bit word: per
// axis i the least unit index (byte i) and r - the greatest (byte 3 + i), r
// the greatest index the node can have (2^min(n, 8) - 1). Both halves then
// change alike from child to parent, and the union of boxes is the bytewise
// minimum. No box has all six bytes 255 (that would put its least index above
// its greatest): that is the empty box, which the minimum leaves unchanged.
// Byte 6 is 1 for a complete subtree (SubtreeBoxes.h), 0 otherwise: the
// minimum makes a union complete when all its parts are. The empty box is
// not complete; a union starts from kStart, empty and complete.
constexpr std::uint64_t kBoxBytes = 0xFFFFFFFFFFFFull;
constexpr std::uint64_t kEmpty = kBoxBytes;
constexpr std::uint64_t kComplete = 1ull << 48;
constexpr std::uint64_t kStart = kEmpty | kComplete;

// Octants on the plus side of x, y and z (numbering in ChildCube).
constexpr unsigned int kPlus[3] = {0x66, 0xCC, 0xF0};

// The box of a node at depth L - 1 from its nonzero mask: leaf indices 0
// and 1, r = 1; complete.
constexpr std::uint64_t MaskBox(unsigned int mask) {
  std::uint64_t box = kComplete;
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t low = (mask & ~kPlus[i] & 0xFFu) != 0 ? 0 : 1;
    const std::uint64_t rest = (mask & kPlus[i]) != 0 ? 0 : 1;
    box |= low << (8 * i) | rest << (8 * (3 + i));
  }
  return box;
}

struct MaskBoxTable {
  std::uint64_t box[256];
};
constexpr MaskBoxTable kMaskBoxTable = [] {
  MaskBoxTable t{};
  for (unsigned int mask = 1; mask < 256; ++mask)
    t.box[mask] = MaskBox(mask);
  t.box[0] = kEmpty;
  return t;
}();

// Per octant, what a child's box adds on the way to its parent's, in units
// of `step`: the least index grows on an axis where the octant lies on the
// plus side, r - the greatest where it lies on the minus side.
void OctantSteps(std::uint64_t step, std::uint64_t* steps) {
  for (unsigned int o = 0; o < 8; ++o) {
    std::uint64_t add = 0;
    for (int i = 0; i < 3; ++i) {
      const bool plus = (kPlus[i] >> o & 1u) != 0;
      add |= (plus ? step : 0) << (8 * i) | (plus ? 0 : step) << (8 * (3 + i));
    }
    steps[o] = add;
  }
}

inline std::uint64_t Union(std::uint64_t a, std::uint64_t b) {
#if defined(KORVIZ_BOXES_SSE2)
  const __m128i m = _mm_min_epu8(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                 _mm_cvtsi64_si128(static_cast<long long>(b)));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(m));
#else
  std::uint64_t out = 0;
  for (int k = 0; k < 6; ++k) {
    const std::uint64_t x = a >> (8 * k) & 0xFF, y = b >> (8 * k) & 0xFF;
    out |= (x < y ? x : y) << (8 * k);
  }
  return out;
#endif
}

NodeBox Stored(std::uint64_t box, unsigned int greatest) {
  NodeBox out{};
  if ((box & kBoxBytes) == kEmpty)
    return out;
  out.any = 1;
  out.complete = static_cast<std::uint8_t>(box >> 48 & 1u);
  for (int i = 0; i < 3; ++i) {
    out.low[i] = static_cast<std::uint8_t>(box >> (8 * i));
    out.high[i] = static_cast<std::uint8_t>(greatest - (box >> (8 * (3 + i)) & 0xFF));
  }
  return out;
}

// Per octant and mask of a node at depth L - 1, that node's box as its
// parent at depth L - 2 sees it (the empty box for mask 0).
struct ShiftedMaskBoxes {
  std::uint64_t box[8][256];
};
const ShiftedMaskBoxes& ShiftedMaskBoxTable() {
  static const ShiftedMaskBoxes table = [] {
    ShiftedMaskBoxes t{};
    std::uint64_t steps[8];
    OctantSteps(2, steps);
    for (unsigned int o = 0; o < 8; ++o)
      for (unsigned int mask = 0; mask < 256; ++mask)
        t.box[o][mask] = mask == 0 ? kEmpty : kMaskBoxTable.box[mask] + steps[o];
    return t;
  }();
  return table;
}

} // namespace

void BuildSubtreeBoxes(const TreeView& tree, SubtreeBoxes& boxes) {
  const unsigned int leaves = tree.nbLevels;
  boxes.depths = 0;
  boxes.levels.clear();
  boxes.scale.clear();
  boxes.storage.reset();
  if (leaves < 2 || tree.nbStored == 0)
    return;
  const unsigned int depths = tree.nbStored < leaves - 1 ? tree.nbStored : leaves - 1;
  std::uint64_t total = 0;
  for (unsigned int d = 0; d < depths; ++d)
    total += tree.levels[d].size;
  boxes.storage.reset(new NodeBox[total]);
  boxes.levels.resize(depths);
  std::vector<NodeBox*> writable(depths);
  std::uint64_t at = 0;
  for (unsigned int d = 0; d < depths; ++d) {
    writable[d] = boxes.storage.get() + at;
    boxes.levels[d] = writable[d];
    at += tree.levels[d].size;
  }
  boxes.scale.resize(depths);
  float half = tree.halfSize;
  for (unsigned int d = 0; d < depths; ++d, half = half * 0.5f) {
    const unsigned int below = leaves - d;
    const int m = below < 8 ? static_cast<int>(below) : 8;
    boxes.scale[d].unitHalf = std::ldexp(half, -m);
    boxes.scale[d].offset = static_cast<float>((1 << m) - 1);
  }
  // Bottom up: a box is the union of its children's (at depth L - 1, of their
  // masks'), the children indexed as the directory indexes them (the first
  // after the set bits of the masks before its parent's, counted to 2^32 as
  // the engine's indices are), a mask not there counting as 0. `below` holds
  // the working boxes of the level under the one being built.
  std::vector<std::uint64_t> under, built;
  for (unsigned int d = depths; d-- > 0;) {
    const LevelView& level = tree.levels[d];
    NodeBox* out = writable[d];
    const unsigned int n = leaves - d;
    const unsigned int greatest = n < 8 ? (1u << n) - 1 : 255u;
    built.assign(level.size, kEmpty);
    if (d + 1 < tree.nbStored) {
      const LevelView& children = tree.levels[d + 1];
      std::uint32_t child = 0;
      if (d + 1 == leaves - 1) {
        const ShiftedMaskBoxes& table = ShiftedMaskBoxTable();
        for (std::uint32_t p = 0; p < level.size; ++p) {
          const unsigned int mask = level.data[p];
          std::uint64_t box = mask != 0 ? kStart : kEmpty;
          for (unsigned int rest = mask; rest != 0; rest &= rest - 1, ++child) {
            const unsigned int o = static_cast<unsigned int>(std::countr_zero(rest));
            box = Union(box, table.box[o][child < children.size ? children.data[child] : 0u]);
          }
          built[p] = box;
        }
      } else {
        // Up to 8 levels below, a child's indices keep their unit and move by
        // 2^(n-1); above, units double: halve the child's, move by 128.
        std::uint64_t steps[8];
        const bool halve = n > 8;
        OctantSteps(halve ? 128u : 1u << (n - 1), steps);
        for (std::uint32_t p = 0; p < level.size; ++p) {
          const unsigned int mask = level.data[p];
          std::uint64_t box = mask != 0 ? kStart : kEmpty;
          for (unsigned int rest = mask; rest != 0; rest &= rest - 1, ++child) {
            const unsigned int o = static_cast<unsigned int>(std::countr_zero(rest));
            std::uint64_t c = child < under.size() ? under[child] : kEmpty;
            if ((c & kBoxBytes) == kEmpty) {
              box &= ~kComplete;
              continue;
            }
            if (halve)
              c = (c >> 1 & 0x7F7F7F7F7F7Full) | (c & kComplete);
            box = Union(box, c + steps[o]);
          }
          built[p] = box;
        }
      }
    }
    for (std::uint32_t p = 0; p < level.size; ++p)
      out[p] = Stored(built[p], greatest);
    under.swap(built);
  }
  boxes.depths = depths;
}

} // namespace korviz
