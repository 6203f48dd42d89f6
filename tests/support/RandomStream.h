// Random voxel tree streams for tests: every octant of every node kept with
// one probability, level after level.
#ifndef KORVIZ_TESTS_RANDOM_STREAM_H
#define KORVIZ_TESTS_RANDOM_STREAM_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace korviz::testing {

inline void PutU32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A stream of `depth` levels under the root cube (center x, y, z, half size).
inline std::vector<unsigned char> RandomStream(std::mt19937& rng, const float root[4], int depth,
                                               double density) {
  std::vector<unsigned char> out = {'V', 'O', 'X', 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i)
    PutU32(out, std::bit_cast<std::uint32_t>(root[i]));
  out.push_back(static_cast<unsigned char>(depth));
  std::bernoulli_distribution keep(density);
  std::size_t nodes = 1;
  for (int d = 0; d < depth; ++d) {
    PutU32(out, static_cast<std::uint32_t>(nodes));
    std::size_t bits = 0;
    for (std::size_t i = 0; i < nodes; ++i) {
      unsigned char mask = 0;
      for (int o = 0; o < 8; ++o)
        if (keep(rng))
          mask = static_cast<unsigned char>(mask | (1u << o));
      out.push_back(mask);
      bits += static_cast<std::size_t>(std::popcount(mask));
    }
    nodes = bits;
  }
  out.push_back(0);
  return out;
}

} // namespace korviz::testing

#endif
