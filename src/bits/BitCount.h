// Counting the set bits of child masks, for the library, the tools and the
// Python module alike. This is the one place that decides whether the
// popcount instruction is used: x86-64's baseline has none (std::popcount
// there is a library call), so WithPopcount asks the processor once and runs
// the counting loop compiled for the instruction where it is there.
#ifndef KORVIZ_BIT_COUNT_H
#define KORVIZ_BIT_COUNT_H

#include "CpuFeatures.h"

#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define KORVIZ_ALWAYS_INLINE __attribute__((always_inline)) inline
// For a lambda body that must be inlined into the function that runs it, so
// that that function's target decides what __builtin_popcountll becomes.
#define KORVIZ_INLINE_BODY __attribute__((always_inline))
#else
#define KORVIZ_ALWAYS_INLINE inline
#define KORVIZ_INLINE_BODY
#endif

namespace korviz {

// The set bits of each byte value: ranks within one child mask.
constexpr struct BitsInByte {
  unsigned char count[256];
  constexpr BitsInByte() : count() {
    for (int value = 0; value < 256; ++value)
      count[value] = static_cast<unsigned char>(
          (value & 1) + ((value >> 1) & 1) + ((value >> 2) & 1) + ((value >> 3) & 1) +
          ((value >> 4) & 1) + ((value >> 5) & 1) + ((value >> 6) & 1) + ((value >> 7) & 1));
  }
  constexpr unsigned char operator[](unsigned int value) const { return count[value & 0xFFu]; }
} kBitsInByte;

// Set bits of a word by bit slicing: inline, and no instruction beyond the
// baseline.
inline unsigned int CountBitsPortable(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned int>((x * 0x0101010101010101u) >> 56);
}

// Set bits of a word; kInstruction only inside WithPopcount's body, where the
// caller is compiled for the instruction.
template <bool kInstruction> KORVIZ_ALWAYS_INLINE unsigned int CountBitsOfWord(std::uint64_t word) {
#if defined(__GNUC__)
  if constexpr (kInstruction)
    return static_cast<unsigned int>(__builtin_popcountll(word));
#endif
  return CountBitsPortable(word);
}

#if defined(__GNUC__) && defined(__x86_64__)
template <class Body>
__attribute__((target("popcnt"), noinline)) decltype(auto) RunWithPopcntInstruction(Body& body) {
  return body.template operator()<true>();
}
#endif

// Runs body.template operator()<kInstruction>(), where kInstruction says
// whether CountBitsOfWord may use the popcount instruction: true in a copy of
// the body compiled for it, taken where the processor has it. The body is a
// lambda marked KORVIZ_INLINE_BODY.
template <class Body> decltype(auto) WithPopcount(Body&& body) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (HasPopcnt())
    return RunWithPopcntInstruction(body);
#endif
  return body.template operator()<false>();
}

// Set bits in `length` bytes. Runs deep in a tree are a few masks long, and
// every run ends in up to seven bytes that make no whole word: those go byte
// by byte.
inline std::uint64_t CountBitsInBytes(const unsigned char* bytes, std::uint64_t length) {
  const std::uint64_t words = length / 8;
  std::uint64_t bits = 0;
  if (words != 0)
    bits = WithPopcount([bytes, words]<bool kInstruction>() KORVIZ_INLINE_BODY {
      // Four sums, so that the counts of a long run do not wait on one
      // another.
      auto at = [bytes](std::uint64_t i) {
        std::uint64_t word;
        std::memcpy(&word, bytes + 8 * i, sizeof word);
        return CountBitsOfWord<kInstruction>(word);
      };
      std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      std::uint64_t i = 0;
      for (; i + 4 <= words; i += 4) {
        s0 += at(i);
        s1 += at(i + 1);
        s2 += at(i + 2);
        s3 += at(i + 3);
      }
      for (; i < words; ++i)
        s0 += at(i);
      return (s0 + s1) + (s2 + s3);
    });
  for (std::uint64_t i = 8 * words; i < length; ++i)
    bits += kBitsInByte[bytes[i]];
  return bits;
}

} // namespace korviz

#endif
