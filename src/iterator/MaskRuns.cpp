// Counting set bits over runs of child masks.
#include "MaskRuns.h"

#include <cstring>

#include "CpuFeatures.h"

namespace korviz {
namespace {

std::uint64_t LoadWord(const unsigned char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Bit-slicing count: no instruction beyond the baseline.
std::uint64_t CountWordsPortable(const unsigned char* bytes, std::uint64_t words) {
  std::uint64_t bits = 0;
  for (std::uint64_t i = 0; i < words; ++i) {
    std::uint64_t x = LoadWord(bytes + 8 * i);
    x = x - ((x >> 1) & 0x5555555555555555u);
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    bits += (x * 0x0101010101010101u) >> 56;
  }
  return bits;
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("popcnt"))) std::uint64_t CountWordsPopcnt(const unsigned char* bytes,
                                                                 std::uint64_t words) {
  std::uint64_t bits = 0;
  for (std::uint64_t i = 0; i < words; ++i)
    bits += static_cast<std::uint64_t>(__builtin_popcountll(LoadWord(bytes + 8 * i)));
  return bits;
}

std::uint64_t CountWords(const unsigned char* bytes, std::uint64_t words) {
  const bool hasPopcnt = HasPopcnt();
  return hasPopcnt ? CountWordsPopcnt(bytes, words) : CountWordsPortable(bytes, words);
}
#else
std::uint64_t CountWords(const unsigned char* bytes, std::uint64_t words) {
  return CountWordsPortable(bytes, words);
}
#endif

// Set bits of each byte value.
constexpr struct BitsInByte {
  unsigned char count[256];
  constexpr BitsInByte() : count() {
    for (int value = 0; value < 256; ++value)
      count[value] = static_cast<unsigned char>(
          (value & 1) + ((value >> 1) & 1) + ((value >> 2) & 1) + ((value >> 3) & 1) +
          ((value >> 4) & 1) + ((value >> 5) & 1) + ((value >> 6) & 1) + ((value >> 7) & 1));
  }
  unsigned char operator[](unsigned char value) const { return count[value]; }
} kBitsInByte;

} // namespace

std::uint64_t CountBitsInBytes(const unsigned char* bytes, std::uint64_t length) {
  // Runs deep in the tree are a few masks long, and every run ends in up to
  // seven bytes that make no whole word: those go byte by byte.
  const std::uint64_t words = length / 8;
  std::uint64_t bits = words != 0 ? CountWords(bytes, words) : 0;
  for (std::uint64_t i = 8 * words; i < length; ++i)
    bits += kBitsInByte[bytes[i]];
  return bits;
}

} // namespace korviz
