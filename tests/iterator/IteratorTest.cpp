// The octree iterator: octant numbering, cursors, lazy expansion, the subtree
// skip and destruction.
#include "AllocationCounter.h"
#include "OctreeTestSupport.h"

#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <functional>
#include <map>
#include <vector>

namespace {

using korviz::test::MakeOctree;
using korviz::test::MaskLevels;
using korviz::test::RootCube;
using korviz::test::SameFloat;
using Iterator = KORVizOctreeIterator;
using List = KORVizPtrList<KORVizOctreeIterator>;

// Reads the protected fields of any iterator, the library's children
// included, through pointers to members named via a derived class.
class Fields : public KORVizOctreeIterator {
public:
  // The type of `&Fields::children` is a pointer to a member of the class that declares the field,
  // so it applies to a plain iterator without a cast. Naming it as
  // `&KORVizOctreeIterator::children` here would fail the access check for protected members.
  static List* Children(Iterator& it) { return it.*(&Fields::children); }
  static const float* Center(Iterator& it) { return it.*(&Fields::center); }
  static float HalfSize(Iterator& it) { return it.*(&Fields::halfSize); }
  static unsigned int* Cursors(Iterator& it) { return it.*(&Fields::cursors); }
  static unsigned int NbLevels(Iterator& it) { return it.*(&Fields::nbLevels); }
  static unsigned int Depth(Iterator& it) { return it.*(&Fields::depth); }
  static const float* Matrix(Iterator& it) { return it.*(&Fields::matrix); }
  // Returns a copy, so a test can compare or advance the values while the node's own array stays
  // as it was. With no levels the range is empty and so is the vector.
  static std::vector<unsigned int> CursorList(Iterator& it) {
    return std::vector<unsigned int>(Cursors(it), Cursors(it) + NbLevels(it));
  }
  static void Advance(Iterator& it, int level, unsigned int* cursors) {
    // The name is overloaded, and the declared pointer type selects the form that takes an
    // explicit level.
    void (Iterator::*advance)(int, unsigned int*) = &Fields::ComputeNextCursors;
    (it.*advance)(level, cursors);
  }
  static void AdvanceAtDepth(Iterator& it, unsigned int* cursors) {
    // Selects the form without a level argument; the random-tree test expects it to start at the
    // iterator's own depth.
    void (Iterator::*advance)(unsigned int*) = &Fields::ComputeNextCursors;
    (it.*advance)(cursors);
  }
};

// Expands every node below `it`, depth first.
void ExpandAll(Iterator& it) {
  // Asking for the list is what builds it. The recursion ends at a leaf, which answers null, and
  // at a node with an empty list, where the loop runs zero times.
  if (List* list = it.GetChildIterators())
    for (int i = 0; i < list->Size(); ++i)
      ExpandAll(*list->Get(i));
}

// Visits a parent before its children. It reads the stored list instead of requesting one, so
// walking the nodes expands nothing and allocates no iterators; parts not expanded yet are left
// out.
void ForEachNode(Iterator& it, const std::function<void(Iterator&)>& visit) {
  visit(it);
  if (List* list = Fields::Children(it))
    for (int i = 0; i < list->Size(); ++i)
      ForEachNode(*list->Get(i), visit);
}

// The octant of `child` within `parent`, from the signs of its offset.
int OctantOf(Iterator& parent, Iterator& child) {
  const float* p = Fields::Center(parent);
  const float* c = Fields::Center(child);
  const bool px = c[0] > p[0], py = c[1] > p[1], pz = c[2] > p[2];
  // Indexed by the signs of x, y and z. The numbering goes round the square in x and y, so it is
  // not a plain bit pattern: a child at (+, +, -) reads `[1][1][0]`, octant 2, while (-, +, -)
  // reads `[0][1][0]`, octant 3. Adding 4 gives the upper half in z.
  static const int kOctant[2][2][2] = {{{0, 4}, {3, 7}}, {{1, 5}, {2, 6}}};
  return kOctant[px][py][pz];
}

// The mask a node was expanded from, rebuilt from its children's octants.
unsigned int MaskFromChildren(Iterator& it) {
  unsigned int mask = 0;
  // Expands the node as a side effect. The list is used without a null check, so callers may pass
  // only nodes that are not leaves. Children in octants 0 and 7 give 0x01 | 0x80 = 0x81; an empty
  // list gives 0.
  List* list = it.GetChildIterators();
  for (int i = 0; i < list->Size(); ++i)
    mask |= 1u << OctantOf(it, *list->Get(i));
  return mask;
}

TEST(GetChildPosition, EveryOctantAndOutOfRange) {
  struct Case {
    const char* name;
    int octant;
    float x, y, z;
  };
  // With a parent of half size 2 at the origin, each child center lies 1 away along every axis. A
  // number outside 0..7 yields the parent's own center, yet the half size is still halved to 1.
  const Case cases[] = {
      {"octant 0", 0, -1, -1, -1},   {"octant 1", 1, 1, -1, -1},   {"octant 2", 2, 1, 1, -1},
      {"octant 3", 3, -1, 1, -1},    {"octant 4", 4, -1, -1, 1},   {"octant 5", 5, 1, -1, 1},
      {"octant 6", 6, 1, 1, 1},      {"octant 7", 7, -1, 1, 1},    {"octant 8", 8, 0, 0, 0},
      {"octant -1", -1, 0, 0, 0},    {"octant 100", 100, 0, 0, 0}, {"INT_MIN", INT_MIN, 0, 0, 0},
      {"INT_MAX", INT_MAX, 0, 0, 0},
  };
  const float center[3] = {0, 0, 0};
  for (const Case& c : cases) {
    // The outputs start at 7, a value no case expects, so a call that leaves one of them unwritten
    // fails the comparison.
    float child[3] = {7, 7, 7};
    float half = 7;
    GetChildPosition(center, 2.0f, c.octant, child, half);
    EXPECT_PRED_FORMAT2(SameFloat, half, 1.0f) << c.name;
    EXPECT_PRED_FORMAT2(SameFloat, child[0], c.x) << c.name;
    EXPECT_PRED_FORMAT2(SameFloat, child[1], c.y) << c.name;
    EXPECT_PRED_FORMAT2(SameFloat, child[2], c.z) << c.name;
  }
}

// Three levels: level 0 holds 0x03, level 1 holds 0x81 and 0x02, level 2
// holds P, Q and R.
TEST(Iterator, CursorTableOfThreeLevels) {
  const unsigned char P = 0x11, Q = 0x80, R = 0x0E;
  // Each set bit on one level calls for one mask on the next: 0x03 has two bits for the two masks
  // of level 1, and 0x81 and 0x02 have three between them for P, Q and R. The first child owns P
  // and Q, so the second child's part of level 2 starts at index 2.
  auto octree = MakeOctree({0, 0, 0, 8}, 3, {{0x03}, {0x81, 0x02}, {P, Q, R}});
  Iterator root(*octree, nullptr);
  struct Case {
    const char* name;
    std::vector<int> path; // child list indices from the root
    unsigned int depth;
    // Entry j is an index into the masks of level j. From the node's depth down it marks where the
    // node's subtree starts on that level; in these rows the entries above the depth hold the
    // ancestors' indices.
    std::vector<unsigned int> cursors;
    unsigned int mask;
  };
  const Case cases[] = {
      {"root", {}, 0, {0, 0, 0}, 0x03},
      {"octant 0 of the root", {0}, 1, {0, 0, 0}, 0x81},
      {"octant 1 of the root", {1}, 1, {0, 1, 2}, 0x02},
      {"octant 0 of octant 0", {0, 0}, 2, {0, 0, 0}, P},
      {"octant 7 of octant 0", {0, 1}, 2, {0, 0, 1}, Q},
      {"octant 1 of octant 1", {1, 0}, 2, {0, 1, 2}, R},
  };
  for (const Case& c : cases) {
    Iterator* it = &root;
    // The path counts positions in the child list, not octants: under mask 0x81, index 1 is octant
    // 7.
    for (int index : c.path)
      it = it->GetChildIterators()->Get(index);
    ASSERT_NE(it, nullptr) << c.name;
    EXPECT_EQ(Fields::Depth(*it), c.depth) << c.name;
    EXPECT_EQ(Fields::NbLevels(*it), 3u) << c.name;
    EXPECT_EQ(Fields::CursorList(*it), c.cursors) << c.name;
    EXPECT_EQ(MaskFromChildren(*it), c.mask) << c.name;
    EXPECT_EQ(it->IsLeaf(), 0) << c.name;
  }
  // Below P, Q and R lie the leaves at depth 3.
  Iterator* q = root.GetChildIterators()->Get(0)->GetChildIterators()->Get(1);
  // Q has a single bit set, so exactly one leaf hangs below it. Its depth, 3, equals the number of
  // levels, which is what makes it a leaf; the nodes at depth 2 still have masks to read.
  ASSERT_EQ(q->GetChildIterators()->Size(), 1);
  Iterator* leaf = q->GetChildIterators()->Get(0);
  EXPECT_EQ(Fields::Depth(*leaf), 3u);
  EXPECT_EQ(leaf->IsLeaf(), 1);
  EXPECT_EQ(leaf->GetChildIterators(), nullptr);
}

TEST(Iterator, OneLevelRootMask05) {
  auto octree = MakeOctree({0, 0, 0, 2}, 1, {{0x05}});
  Iterator root(*octree, nullptr);
  EXPECT_EQ(root.IsLeaf(), 0);
  List* list = root.GetChildIterators();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Size(), 2);
  struct Case {
    const char* name;
    float x, y, z;
  };
  // Mask 0x05 has bits 0 and 2 set. The list is packed, so octant 2 sits at index 1 with no gap
  // for octant 1.
  const Case cases[] = {{"octant 0", -1, -1, -1}, {"octant 2", 1, 1, -1}};
  for (int i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    Iterator& child = *list->Get(i);
    EXPECT_PRED_FORMAT2(SameFloat, Fields::Center(child)[0], c.x) << c.name;
    EXPECT_PRED_FORMAT2(SameFloat, Fields::Center(child)[1], c.y) << c.name;
    EXPECT_PRED_FORMAT2(SameFloat, Fields::Center(child)[2], c.z) << c.name;
    EXPECT_PRED_FORMAT2(SameFloat, Fields::HalfSize(child), 1.0f) << c.name;
    EXPECT_EQ(Fields::Depth(child), 1u) << c.name;
    EXPECT_EQ(child.IsLeaf(), 1) << c.name;
    EXPECT_EQ(child.GetChildIterators(), nullptr) << c.name;
    // The only level belongs to the root, so both leaves carry the root's index 0. Moving from one
    // sibling to the next advances only the levels below the parent.
    EXPECT_EQ(Fields::CursorList(child), std::vector<unsigned int>{0}) << c.name;
  }
}

TEST(Iterator, LazyExpansion) {
  // The root's 0x41 gives two children, octants 0 and 6. The first has mask 0 and so an empty
  // list; the second has 0x18, bits 3 and 4, and so two leaves. One tree thus covers all three
  // outcomes of a request.
  auto octree = MakeOctree({0, 0, 0, 4}, 2, {{0x41}, {0x00, 0x18}});
  const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
  Iterator root(*octree, matrix);
  EXPECT_EQ(Fields::Children(root), nullptr); // nothing built before the first request
  List* first = root.GetChildIterators();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->Size(), 2);
  Iterator* child0 = first->Get(0);
  Iterator* child1 = first->Get(1);
  EXPECT_EQ(Fields::Children(*child0), nullptr); // children are not expanded along
  // The child holds the same pointer, not a copy of the values, so the caller's array has to
  // outlive the iterators that use it.
  EXPECT_EQ(Fields::Matrix(*child1), matrix);

  List* second = root.GetChildIterators();
  // A repeated request must return the same list and the same nodes. Rebuilding would leave
  // pointers such as `child0` dangling, and appending would double the size.
  EXPECT_EQ(second, first);
  ASSERT_EQ(second->Size(), 2);
  EXPECT_EQ(second->Get(0), child0);
  EXPECT_EQ(second->Get(1), child1);

  // A mask of 0 gives an empty list, the same one every time.
  List* empty = child0->GetChildIterators();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Size(), 0);
  EXPECT_EQ(child0->IsLeaf(), 0);
  EXPECT_EQ(child0->GetChildIterators(), empty);

  // Leaves give null, also when asked again.
  List* leaves = child1->GetChildIterators();
  ASSERT_EQ(leaves->Size(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(leaves->Get(i)->IsLeaf(), 1);
    EXPECT_EQ(leaves->Get(i)->GetChildIterators(), nullptr);
    EXPECT_EQ(leaves->Get(i)->GetChildIterators(), nullptr);
  }
  // ReleaseChildren does nothing: it releases no memory, and the kept list
  // and children still read as before. Pointer comparisons alone would miss
  // a release, as the allocator hands the same blocks out again.
  const float childCenter[3] = {Fields::Center(*child1)[0], Fields::Center(*child1)[1],
                                Fields::Center(*child1)[2]};
  const std::int64_t live = korviz::test::CurrentAllocations().live;
  // The log covers just the one call, so releases made by the test itself cannot end up in it.
  korviz::test::StartReleaseLog();
  root.ReleaseChildren(first);
  const std::vector<const void*> released = korviz::test::StopReleaseLog();
  // An empty log proves something only if the counter can see the library's allocations. The
  // checks on pointers and values further down run in either case.
  if (korviz::test::SeesLibraryAllocations()) {
    EXPECT_TRUE(released.empty()) << released.size() << " blocks released";
    EXPECT_EQ(korviz::test::CurrentAllocations().live, live);
  }
  EXPECT_EQ(Fields::Children(root), first);
  EXPECT_EQ(root.GetChildIterators(), first);
  ASSERT_EQ(first->Size(), 2);
  EXPECT_EQ(first->Get(1), child1);
  EXPECT_EQ(Fields::Depth(*child1), 1u);
  for (int axis = 0; axis < 3; ++axis)
    EXPECT_PRED_FORMAT2(SameFloat, Fields::Center(*child1)[axis], childCenter[axis]);
  EXPECT_EQ(Fields::Children(*child1), leaves);
  EXPECT_EQ(child1->GetChildIterators(), leaves);
  ASSERT_EQ(leaves->Size(), 2);
  EXPECT_EQ(leaves->Get(0)->IsLeaf(), 1);
  EXPECT_EQ(Fields::Children(*child0), empty);
}

TEST(Iterator, RootOfAnOctreeWithoutLevelsIsALeaf) {
  // With zero levels the root's depth 0 already equals the level count, so the root is a leaf and
  // answers null, with an empty cursor array.
  KORVizOctree octree(1.5f, -2.0f, 3.0f, 0.25f, 0);
  Iterator root(octree, nullptr);
  EXPECT_EQ(root.IsLeaf(), 1);
  EXPECT_EQ(root.GetChildIterators(), nullptr);
  EXPECT_EQ(Fields::NbLevels(root), 0u);
  EXPECT_EQ(Fields::Depth(root), 0u);
  EXPECT_PRED_FORMAT2(SameFloat, Fields::Center(root)[1], -2.0f);
  EXPECT_PRED_FORMAT2(SameFloat, Fields::HalfSize(root), 0.25f);
}

TEST(Iterator, RootMaskZeroGivesAnEmptyList) {
  auto octree = MakeOctree({0, 0, 0, 1}, 3, {{0x00}, {}, {}});
  Iterator root(*octree, nullptr);
  EXPECT_EQ(root.IsLeaf(), 0);
  List* list = root.GetChildIterators();
  // Null is reserved for leaves. This node lies above the last level, so it gets a real list that
  // happens to hold nothing.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Size(), 0);
}

TEST(Iterator, RootCopiesTheOctreeCube) {
  // All four numbers differ, so a mixed-up axis or half size would show.
  auto octree = MakeOctree({0.5f, -0.25f, 9.0f, 3.0f}, 1, {{0xFF}});
  Iterator root(*octree, nullptr);
  EXPECT_EQ(Fields::CursorList(root), std::vector<unsigned int>{0});
  EXPECT_PRED_FORMAT2(SameFloat, Fields::Center(root)[0], 0.5f);
  EXPECT_PRED_FORMAT2(SameFloat, Fields::Center(root)[1], -0.25f);
  EXPECT_PRED_FORMAT2(SameFloat, Fields::Center(root)[2], 9.0f);
  EXPECT_PRED_FORMAT2(SameFloat, Fields::HalfSize(root), 3.0f);
  EXPECT_EQ(Fields::Matrix(root), nullptr);
}

// Every root mask: one child per set bit in octant order, each placed by
// GetChildPosition, each pointing at its own mask and at the start of its
// subtree one level further down.
TEST(Iterator, EveryRootMask) {
  for (unsigned int mask = 0; mask < 256; ++mask) {
    // The masks of level 1 must number exactly the set bits of the root mask, and those of level 2
    // the set bits of level 1; otherwise the tree would be malformed and the cursors below would
    // not be comparable.
    const int n = std::popcount(mask);
    MaskLevels levels = {{static_cast<unsigned char>(mask)}, {}, {}};
    for (int i = 0; i < n; ++i)
      levels[1].push_back(static_cast<unsigned char>((mask * 37u + 11u * i) | (1u << i)));
    unsigned int below = 0;
    for (unsigned char m : levels[1])
      below += static_cast<unsigned int>(std::popcount(static_cast<unsigned int>(m)));
    levels[2].assign(below, 0x01);
    auto octree = MakeOctree({1, 2, 3, 4}, 3, levels);
    Iterator root(*octree, nullptr);
    List* list = root.GetChildIterators();
    // Stops the test on a wrong count, since the loop below indexes the list by the number of set
    // bits passed so far.
    ASSERT_EQ(list->Size(), n) << "mask " << mask;
    // Counts the set bits in the masks of the earlier siblings, which is where the next child's
    // part of level 2 begins. For root mask 0x03 the level 1 masks are 0x6F and 0x7A; the first
    // has six bits, so the children's cursors are {0, 0, 0} and {0, 1, 6}.
    unsigned int run = 0;
    int index = 0;
    for (int octant = 0; octant < 8; ++octant) {
      if (!(mask & (1u << octant)))
        continue;
      Iterator& child = *list->Get(index);
      float expected[3];
      float half;
      GetChildPosition(Fields::Center(root), 4.0f, octant, expected, half);
      for (int axis = 0; axis < 3; ++axis)
        EXPECT_PRED_FORMAT2(SameFloat, Fields::Center(child)[axis], expected[axis])
            << "mask " << mask << " octant " << octant;
      EXPECT_PRED_FORMAT2(SameFloat, Fields::HalfSize(child), 2.0f) << "mask " << mask;
      EXPECT_EQ(Fields::CursorList(child), (std::vector<unsigned int>{0, unsigned(index), run}))
          << "mask " << mask << " octant " << octant;
      EXPECT_EQ(MaskFromChildren(child), levels[1][index]) << "mask " << mask;
      run += static_cast<unsigned int>(std::popcount(static_cast<unsigned int>(levels[1][index])));
      ++index;
    }
  }
}

// For every level j of a well-formed tree, the index of each mask's parent
// in level j - 1.
std::vector<std::vector<unsigned int>> ParentIndices(const MaskLevels& levels) {
  // Relies on each level being stored in breadth-first order, so walking the set bits of one level
  // yields the masks of the next in sequence. For {0x03}, {0x81, 0x02} and three masks below, the
  // result is {}, {0, 0}, {0, 0, 1}.
  std::vector<std::vector<unsigned int>> parents(levels.size());
  for (std::size_t j = 1; j < levels.size(); ++j)
    for (unsigned int i = 0; i < levels[j - 1].size(); ++i)
      for (int bit = 0; bit < std::popcount(static_cast<unsigned int>(levels[j - 1][i])); ++bit)
        parents[j].push_back(i);
  return parents;
}

// The cursor invariant stated independently of any advancing: for a node
// whose mask is entry `index` of level k, cursors[j] (j >= k) is the number of
// masks of level j whose ancestor in level k comes before the node.
std::vector<unsigned int> ExpectedCursors(const MaskLevels& levels,
                                          const std::vector<std::vector<unsigned int>>& parents,
                                          unsigned int k, unsigned int index) {
  // Entries above level k stay 0 and carry no meaning, so the caller compares from the node's
  // depth on.
  std::vector<unsigned int> cursors(levels.size(), 0);
  for (std::size_t j = k; j < levels.size(); ++j) {
    unsigned int count = 0;
    for (unsigned int m = 0; m < levels[j].size(); ++m) {
      unsigned int ancestor = m;
      // Climbs from level j to level k, one parent at a time. In the three-level tree above, with
      // k = 1 and index = 1, the level 2 masks have ancestors 0, 0 and 1, so two come before the
      // node and the cursors are {0, 1, 2}. For j = k nothing is climbed and the count is the
      // index itself.
      for (std::size_t up = j; up > k; --up)
        ancestor = parents[up][ancestor];
      if (ancestor < index)
        ++count;
    }
    cursors[j] = count;
  }
  return cursors;
}

// The subtree skip as the recursion defines it: read the mask, step this
// level's cursor, then skip once per set bit one level down. A mask that is
// not there counts as 0.
void SkipSubtree(const MaskLevels& levels, unsigned int nbLevels, unsigned int level,
                 std::vector<unsigned int>& cursors) {
  const unsigned int at = cursors[level];
  const unsigned int mask =
      level < levels.size() && at < levels[level].size() ? levels[level][at] : 0u;
  // The cursor moves even when no mask was there to read, so positions past a level's end keep
  // counting.
  ++cursors[level];
  // Bits on the last level stand for leaves, which have no masks to skip; going on would index
  // past the cursor array. From {0, 0, 0} at level 1 of the three-level tree, 0x81 moves cursor 1
  // by one and cursor 2 by two, giving {0, 1, 2}.
  if (level + 1 >= nbLevels)
    return;
  for (int bit = 0; bit < 8; ++bit)
    if (mask & (1u << bit))
      SkipSubtree(levels, nbLevels, level + 1, cursors);
}

TEST(Iterator, CursorsAndSkipsMatchTheRecursionOnRandomTrees) {
  const std::uint32_t seed = korviz::test::TestSeed();
  SCOPED_TRACE(::testing::Message() << "KORVIZ_TEST_SEED=" << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> depths(1, 6);
  std::uniform_real_distribution<double> densities(0.1, 0.9);
  for (int trial = 0; trial < 40; ++trial) {
    const int depth = depths(rng);
    const MaskLevels levels = korviz::test::RandomLevels(rng, depth, densities(rng), 0.15, 300);
    const auto parents = ParentIndices(levels);
    auto octree = MakeOctree({0, 0, 0, 1}, depth, levels);
    Iterator root(*octree, nullptr);
    ExpandAll(root);
    // Each node's index in its level, in breadth-first order.
    std::map<Iterator*, unsigned int> indexOf;
    // One more list than there are mask levels, because the leaves lie at depth `depth`.
    std::vector<std::vector<Iterator*>> byLevel(depth + 1);
    byLevel[0].push_back(&root);
    for (int d = 0; d < depth; ++d)
      for (Iterator* it : byLevel[d])
        for (int i = 0; i < it->GetChildIterators()->Size(); ++i)
          byLevel[d + 1].push_back(it->GetChildIterators()->Get(i));
    for (int d = 0; d <= depth; ++d) {
      if (d < depth) {
        // Node and mask counts must agree before a node's breadth-first index can be used to look
        // up its mask in `levels[d]`.
        ASSERT_EQ(byLevel[d].size(), levels[d].size()) << "trial " << trial << " depth " << d;
      }
      for (unsigned int i = 0; i < byLevel[d].size(); ++i)
        indexOf[byLevel[d][i]] = i;
    }
    std::uniform_int_distribution<unsigned int> anyCursor(0, 400);
    for (int d = 0; d < depth; ++d) {
      for (Iterator* it : byLevel[d]) {
        const unsigned int index = indexOf[it];
        const std::vector<unsigned int> actual = Fields::CursorList(*it);
        const std::vector<unsigned int> expected =
            ExpectedCursors(levels, parents, static_cast<unsigned int>(d), index);
        for (int j = d; j < depth; ++j)
          EXPECT_EQ(actual[j], expected[j])
              << "trial " << trial << " depth " << d << " index " << index << " level " << j;
        EXPECT_EQ(MaskFromChildren(*it), levels[d][index]) << "trial " << trial;

        // The skip from every level, from the node's cursors and from
        // arbitrary positions, some of them past a level's end.
        for (int level = 0; level < depth; ++level) {
          for (int variant = 0; variant < 2; ++variant) {
            std::vector<unsigned int> start = actual;
            if (variant == 1)
              for (unsigned int& c : start)
                c = anyCursor(rng);
            std::vector<unsigned int> mine = start;
            std::vector<unsigned int> model = start;
            Fields::Advance(*it, level, mine.data());
            SkipSubtree(levels, static_cast<unsigned int>(depth), static_cast<unsigned int>(level),
                        model);
            EXPECT_EQ(mine, model)
                << "trial " << trial << " level " << level << " variant " << variant;
          }
        }
        std::vector<unsigned int> mine = actual;
        std::vector<unsigned int> model = actual;
        Fields::AdvanceAtDepth(*it, mine.data());
        SkipSubtree(levels, static_cast<unsigned int>(depth), static_cast<unsigned int>(d), model);
        EXPECT_EQ(mine, model) << "trial " << trial << " at depth " << d;
        // Levels outside 0..nbLevels-1 move nothing.
        for (int level : {-1, depth, depth + 1, INT_MIN}) {
          // A level equal to the count or above it would address an entry beyond the array, and a
          // negative one an entry before it, so leaving the cursors untouched is part of the
          // contract.
          std::vector<unsigned int> same = actual;
          Fields::Advance(*it, level, same.data());
          EXPECT_EQ(same, actual) << "trial " << trial << " level " << level;
        }
      }
    }
  }
}

TEST(Iterator, DestructionGoesHighestOctantFirstAndFreesEverything) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;

  // A fixed seed, unlike the test before, so the size check below does not depend on the run.
  std::mt19937 rng(7);
  const MaskLevels levels = korviz::test::RandomLevels(rng, 4, 0.6, 0.1, 400);
  auto octree = MakeOctree({0, 0, 0, 1}, 4, levels);
  // Created on the heap so that the root's own block shows up in the log like that of every other
  // node.
  auto* root = new Iterator(*octree, nullptr);
  ExpandAll(*root);
  std::vector<Iterator*> nodes;
  ForEachNode(*root, [&](Iterator& it) { nodes.push_back(&it); });
  // With only a few nodes the order checks below would have little or nothing to compare.
  ASSERT_GT(nodes.size(), 20u);
  // What each node's destruction must release, captured before it starts.
  std::map<Iterator*, std::vector<Iterator*>> childrenOf;
  // After the delete these pointers serve only as map keys and as addresses to find in the log;
  // none of them is dereferenced again.
  std::map<Iterator*, const void*> cursorsOf, listOf;
  for (Iterator* it : nodes) {
    cursorsOf[it] = Fields::Cursors(*it);
    listOf[it] = Fields::Children(*it);
    if (List* list = Fields::Children(*it))
      for (int i = 0; i < list->Size(); ++i)
        childrenOf[it].push_back(list->Get(i));
  }

  // Logging starts once the maps are filled and stops right after the delete, so the window holds
  // nothing but the destruction.
  korviz::test::StartReleaseLog();
  delete root;
  const std::vector<const void*> log = korviz::test::StopReleaseLog();
  // Each node, its cursor array and its list, if any, and nothing else.
  std::size_t owned = 2 * nodes.size();
  // A leaf has no list and an empty list still counts as one block. A root with two leaves owns 2
  // * 3 + 1 = 7 blocks.
  for (Iterator* it : nodes)
    owned += listOf[it] ? 1 : 0;
  EXPECT_EQ(log.size(), owned);

  std::map<const void*, std::size_t> position;
  for (std::size_t i = 0; i < log.size(); ++i)
    position.emplace(log[i], i);
  auto at = [&](const void* p) {
    auto found = position.find(p);
    // An address missing from the log ranks after every real position, so a check that it was
    // released before something else fails.
    return found == position.end() ? SIZE_MAX : found->second;
  };
  for (Iterator* it : nodes) {
    ASSERT_NE(at(it), SIZE_MAX);
    EXPECT_LT(at(cursorsOf[it]), at(it)) << "cursors go first";
    if (listOf[it]) { // the list goes with the node
      EXPECT_LT(at(listOf[it]), at(it));
    }
    // For a root with two leaves, one order that passes is: the root's cursors, child 1's cursors,
    // child 1, child 0's cursors, child 0, the list, the root.
    const std::vector<Iterator*>& kids = childrenOf[it];
    for (std::size_t i = 0; i < kids.size(); ++i) {
      EXPECT_LT(at(cursorsOf[it]), at(cursorsOf[kids[i]])) << "own cursors before any child";
      EXPECT_LT(at(kids[i]), at(listOf[it])) << "every child before the list";
      if (i + 1 < kids.size()) {
        EXPECT_GT(at(kids[i]), at(kids[i + 1])) << "child " << i << " after child " << i + 1;
      }
    }
  }
}

TEST(Iterator, TreesOfIteratorsReleaseEverything) {
  if (!korviz::test::SeesLibraryAllocations())
    GTEST_SKIP() << korviz::test::kLibraryAllocationsHidden;
  std::mt19937 rng(11);
  const MaskLevels levels = korviz::test::RandomLevels(rng, 5, 0.5, 0.1, 2000);
  auto octree = MakeOctree({0, 0, 0, 1}, 5, levels);
  // Taken after the octree and its levels are built, so any difference later comes from the
  // iterators. Each block below closes before the count is read again, which runs the destructors
  // first.
  const std::int64_t before = korviz::test::CurrentAllocations().live;
  {
    Iterator root(*octree, nullptr); // fully expanded
    ExpandAll(root);
  }
  EXPECT_EQ(korviz::test::CurrentAllocations().live, before);
  {
    Iterator root(*octree, nullptr); // expanded along one path only
    Iterator* it = &root;
    while (List* list = it->GetChildIterators()) {
      // An empty list has no last element, and `Size() - 1` would be -1. The walk therefore ends
      // either here or at a leaf's null, leaving siblings along the way unexpanded for the
      // destructor to handle.
      if (list->Size() == 0)
        break;
      it = list->Get(list->Size() - 1);
    }
  }
  EXPECT_EQ(korviz::test::CurrentAllocations().live, before);
}

} // namespace
