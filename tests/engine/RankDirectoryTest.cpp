// A call's own rank directory (Ranks), filled as lookups reach into it,
// against set bits counted one mask at a time: in ascending, descending,
// random, clustered and alternating orders, counted from the start only and
// (on well-formed levels) from the nearer end, on levels whose sizes are and
// are not whole blocks. And what it fills: the first block reached away from
// the start is filled alone.
#include "RankDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Layout {
  std::vector<std::vector<unsigned char>> masks; // level j, then level j + 1
  std::vector<korviz::LevelView> views;
  korviz::TreeView tree{};
};

// Two levels: `size` random masks, and as many masks after them as they have
// set bits (well-formed) or `nextSize` of them.
Layout MakeLayout(std::mt19937& rng, std::uint32_t size, double density, bool wellFormed,
                  std::uint32_t nextSize) {
  Layout l;
  l.masks.resize(2);
  std::bernoulli_distribution bit(density);
  std::uint32_t bits = 0;
  for (std::uint32_t i = 0; i < size; ++i) {
    unsigned int m = 0;
    for (int b = 0; b < 8; ++b)
      m |= bit(rng) ? 1u << b : 0u;
    l.masks[0].push_back(static_cast<unsigned char>(m));
    bits += static_cast<std::uint32_t>(__builtin_popcount(m));
  }
  l.masks[1].assign(wellFormed ? bits : nextSize, 0xFF);
  for (const auto& level : l.masks)
    l.views.push_back({level.data(), static_cast<std::uint32_t>(level.size())});
  l.tree.nbLevels = 2;
  l.tree.nbStored = 2;
  l.tree.levels = l.views.data();
  return l;
}

// before[i]: the set bits of masks [0, i), counted one mask at a time.
std::vector<std::uint32_t> CountsBefore(const std::vector<unsigned char>& level) {
  std::vector<std::uint32_t> before(level.size() + 1, 0);
  for (std::size_t i = 0; i < level.size(); ++i)
    before[i + 1] = before[i] + static_cast<std::uint32_t>(__builtin_popcount(level[i]));
  return before;
}

std::uint32_t CountBefore(const std::vector<std::uint32_t>& before, std::uint32_t index) {
  return before[std::min<std::size_t>(index, before.size() - 1)];
}

// Lookup orders over [0, size] (size itself included: a rank at the end).
enum class Order { kAscending, kDescending, kRandom, kClustered, kAlternating };

std::vector<std::uint32_t> Indices(std::mt19937& rng, Order order, std::uint32_t size) {
  std::vector<std::uint32_t> out;
  std::uniform_int_distribution<std::uint32_t> any(0, size + 3); // a few past the end
  switch (order) {
  case Order::kAscending:
    for (std::uint32_t i = 0; i <= size; i += 7)
      out.push_back(i);
    break;
  case Order::kDescending:
    for (std::uint32_t i = size + 1; i-- > 0;)
      if (i % 5 == 0 || i == size)
        out.push_back(i);
    break;
  case Order::kRandom:
    for (int k = 0; k < 400; ++k)
      out.push_back(any(rng));
    break;
  case Order::kClustered:
    for (int c = 0; c < 6; ++c) {
      const std::uint32_t center = any(rng);
      std::uniform_int_distribution<int> near(-300, 300);
      for (int k = 0; k < 60; ++k)
        out.push_back(static_cast<std::uint32_t>(
            std::clamp<long long>(static_cast<long long>(center) + near(rng), 0, size + 2)));
    }
    break;
  case Order::kAlternating:
    for (std::uint32_t k = 0; k < size / 2; k += 37) {
      out.push_back(size / 2 + k);
      out.push_back(size / 2 - k);
      out.push_back(size - k);
      out.push_back(k);
    }
    break;
  }
  return out;
}

TEST(RankDirectory, LazyRanksCountTheBitsBefore) {
  struct Case {
    std::uint32_t size;
    double density;
    bool wellFormed;
    bool countFromEnd;
  };
  const Case cases[] = {
      {1, 0.5, true, true},      {63, 0.5, true, true},     {64, 0.3, true, true},
      {65, 0.7, true, true},     {20000, 0.5, true, true},  {20007, 0.1, true, true},
      {40960, 0.9, true, true},  {20000, 0.5, true, false}, {20011, 0.5, false, false},
      {4100, 0.4, false, false},
  };
  const Order orders[] = {Order::kAscending, Order::kDescending, Order::kRandom, Order::kClustered,
                          Order::kAlternating};
  std::mt19937 rng(20261226u);
  for (const Case& c : cases)
    for (Order order : orders)
      for (int repeat = 0; repeat < 3; ++repeat) {
        Layout l = MakeLayout(rng, c.size, c.density, c.wellFormed, c.size / 3);
        std::vector<korviz::RankBlock> blocks(korviz::RankBlockCount(c.size));
        korviz::RankLevel level{blocks.data(), 0, 0, 0, blocks.size()};
        korviz::Ranks ranks{&l.tree, &level, c.countFromEnd};
        const std::vector<std::uint32_t> before = CountsBefore(l.masks[0]);
        for (std::uint32_t index : Indices(rng, order, c.size))
          ASSERT_EQ(ranks.FirstChild(0, index), CountBefore(before, index))
              << "size " << c.size << ", order " << static_cast<int>(order) << ", index " << index
              << (c.countFromEnd ? ", from the nearer end" : "");
      }
}

// The first rank reached in the middle of a level fills its block alone;
// the next one a few blocks on fills those between, not the rest.
TEST(RankDirectory, FillsOnlyNearTheRanksReached) {
  for (bool fromEnd : {false, true}) {
    std::mt19937 rng(7u);
    Layout l = MakeLayout(rng, 64000, 0.5, true, 0);
    const korviz::RankBlock unfilled{0xDEADBEEFu, 0xDEADBEEFu, 0xDEADBEEFDEADBEEFull};
    std::vector<korviz::RankBlock> blocks(korviz::RankBlockCount(64000), unfilled);
    korviz::RankLevel level{blocks.data(), 0, 0, 0, blocks.size()};
    korviz::Ranks ranks{&l.tree, &level, fromEnd};
    const std::vector<std::uint32_t> before = CountsBefore(l.masks[0]);
    auto written = [&] {
      return std::count_if(blocks.begin(), blocks.end(),
                           [&](const korviz::RankBlock& b) { return b.unused != unfilled.unused; });
    };
    const std::uint32_t at = fromEnd ? 40000 : 30000; // past the middle, and before it
    EXPECT_EQ(ranks.FirstChild(0, at), CountBefore(before, at));
    EXPECT_EQ(written(), 1) << (fromEnd ? "from the end" : "from the start");
    EXPECT_EQ(ranks.FirstChild(0, at + 64 * 3), CountBefore(before, at + 64 * 3));
    EXPECT_EQ(ranks.FirstChild(0, at - 64 * 2), CountBefore(before, at - 64 * 2));
    EXPECT_EQ(written(), 6) << (fromEnd ? "from the end" : "from the start");
  }
}

} // namespace
