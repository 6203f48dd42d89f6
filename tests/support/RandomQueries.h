// Random queries for the differential tests: a source of uniform floats and
// integers, boxes and planes near a placed tree, and a tally of the answers
// (a generator that seldom gives one of them tests little).
#ifndef KORVIZ_TEST_RANDOM_QUERIES_H
#define KORVIZ_TEST_RANDOM_QUERIES_H

#include <cstdint>
#include <random>

namespace korviz::test {

class RandomQueries {
public:
  explicit RandomQueries(std::uint32_t seed) : rng(seed) {}

  float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  // A box whose center lies within `radius` of `placed` on each axis, with
  // half extents up to `radius`.
  void Box(const float* placed, float radius, float* lo, float* hi) {
    for (int i = 0; i < 3; ++i) {
      const float mid = placed[i] + Uniform(-radius, radius);
      const float half = Uniform(0.0f, radius);
      lo[i] = mid - half;
      hi[i] = mid + half;
    }
  }

  // A plane passing within `radius` of `placed`; one in sixteen has a zero
  // normal.
  void Plane(const float* placed, float radius, float* plane) {
    const float length = Pick(0, 15) == 0 ? 0.0f : Uniform(0.5f, 2.0f);
    for (int i = 0; i < 3; ++i)
      plane[i] = Uniform(-1, 1) * length;
    const float through = Uniform(-radius, radius);
    plane[3] = -(((plane[0] * placed[0] + plane[1] * placed[1]) + plane[2] * placed[2]) + through);
  }

  std::mt19937 rng;
};

struct Tally {
  int ones = 0, zeros = 0;
  void Add(int answer) { (answer ? ones : zeros) += 1; }
};

} // namespace korviz::test

#endif
