// Numbers given on the command line (or by a Python caller): one finite
// float, or a comma-separated list of exactly N of them. Every fault throws
// Error(BadArgument) with a message that starts with the option's name,
// such as "--clearance: 'nan' is not a finite number". Nothing else is
// accepted than what std::from_chars reads in full, with an optional leading
// '+': no spaces, no empty fields, no hexadecimal, no NaN or infinity, no
// value outside the range of a float (1e39, 1e400) or too small for one
// (1e-50, which would silently become 0).
//
// Pure functions: no state, safe on any number of threads.
#ifndef KORVIZ_IO_NUMBERS_H
#define KORVIZ_IO_NUMBERS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korviz::io {

// "1 triangle", "2 triangles": a count and its noun, singular for one.
inline std::string Counted(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// `text` as one finite float; `option` names it in the messages.
float ParseFloat(std::string_view option, std::string_view text);

// `text` as exactly `count` finite floats separated by single commas.
std::vector<float> ParseFloats(std::string_view option, std::string_view text, std::size_t count);

// The same from what a command line gave: one argument holding the whole
// comma-separated list, or `count` arguments holding one number each.
std::vector<float> ParseFloats(std::string_view option, const std::vector<std::string>& arguments,
                               std::size_t count);

template <std::size_t N>
std::array<float, N> ParseFloatArray(std::string_view option,
                                     const std::vector<std::string>& arguments) {
  const std::vector<float> values = ParseFloats(option, arguments, N);
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = values[i];
  return out;
}

// The shortest text (6 to 9 significant digits) that reads back as `value`.
std::string FloatText(float value);

} // namespace korviz::io

#endif
