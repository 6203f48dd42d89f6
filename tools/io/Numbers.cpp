/*
 * Turns the text of command options into floats and floats back into short text. Both list forms,
 * one comma-separated argument or one argument per number, end in the same parser for a single
 * number, so a number is accepted or refused alike in each. A refusal is thrown as a BadArgument
 * error that starts with the option's name and, in a list, gives the field's position. Nothing is
 * returned for a partly valid list.
 */
#include "Numbers.h"

#include "StreamFiles.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace korviz::io {

namespace {

[[noreturn]] void Refuse(std::string_view option, const std::string& why) {
  throw Error(ErrorKind::BadArgument, std::string(option) + ": " + why);
}

std::string Quoted(std::string_view text) {
  // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) on "'" + string.
  std::string quoted(1, '\'');
  quoted += text;
  quoted += '\'';
  return quoted;
}

// `where` is empty for a single number, else "field 3 of 12, " and the like.
float ParseOne(std::string_view option, std::string_view text, const std::string& where) {
  if (text.empty())
    Refuse(option, where + "an empty field is not a number");
  std::string_view digits = text;
  // from_chars takes no '+'; one, before a digit or a point, is harmless.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+')
    digits.remove_prefix(1);
  float value = 0.0f;
  const char* end = digits.data() + digits.size();
  const std::from_chars_result r = std::from_chars(digits.data(), end, value);
  if (r.ec == std::errc::result_out_of_range)
    Refuse(option, where + Quoted(text) + " is outside the range of a float (" +
                       "largest about 3.4e38, smallest about 1.4e-45)");
  // from_chars stops at the first character it cannot use, so the end must be checked too: "1.5x"
  // parses as 1.5 with r.ptr left on the x.
  if (r.ec != std::errc() || r.ptr != end) {
    const bool space = text.find_first_of(" \t\n\r") != std::string_view::npos;
    Refuse(option, where + Quoted(text) + " is not a number" +
                       (space ? " (no spaces: separate the numbers by commas alone)" : ""));
  }
  // from_chars accepts "inf" and "nan" without an error, so they are turned away here.
  if (!std::isfinite(value))
    Refuse(option, where + Quoted(text) + " is not a finite number");
  return value;
}

std::string Field(std::size_t i, std::size_t count) {
  return "field " + std::to_string(i + 1) + " of " + std::to_string(count) + ", ";
}

} // namespace

float ParseFloat(std::string_view option, std::string_view text) {
  return ParseOne(option, text, "");
}

std::vector<float> ParseFloats(std::string_view option, std::string_view text, std::size_t count) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // The last field runs to the end of the text. Empty fields are kept, so "1,,3" counts as three
    // and the middle one is refused by ParseOne; an empty text gives one empty field.
    fields.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  if (fields.size() != count) {
    std::string why = "expected " + std::to_string(count) + " numbers separated by commas, got " +
                      Counted(fields.size(), "field", "fields") + " in " + Quoted(text);
    if (!text.empty() && text.back() == ',')
      why += " (a trailing comma starts an empty field)";
    Refuse(option, why);
  }
  // Reached when the trailing comma makes the count come out right: "1,2," with count 3. The text
  // holds a comma here, so back() has a character to read.
  if (count > 1 && text.back() == ',')
    Refuse(option, Field(count - 1, count) + "empty: a trailing comma starts an empty field");
  std::vector<float> values;
  for (std::size_t i = 0; i < count; ++i)
    values.push_back(ParseOne(option, fields[i], count > 1 ? Field(i, count) : ""));
  return values;
}

std::vector<float> ParseFloats(std::string_view option, const std::vector<std::string>& arguments,
                               std::size_t count) {
  // A lone argument is taken as a list even when count is 1.
  if (arguments.size() == 1)
    return ParseFloats(option, arguments[0], count);
  if (arguments.size() != count)
    Refuse(option, "expected " + std::to_string(count) +
                       " numbers, as one argument separated by commas or as " +
                       std::to_string(count) + " arguments; got " +
                       std::to_string(arguments.size()) + " arguments");
  std::vector<float> values;
  for (std::size_t i = 0; i < count; ++i) {
    if (arguments[i].find(',') != std::string::npos)
      Refuse(option, Field(i, count) + Quoted(arguments[i]) +
                         " holds a comma: give one list, or one number per argument");
    values.push_back(ParseOne(option, arguments[i], Field(i, count)));
  }
  return values;
}

std::string FloatText(float value) {
  char text[32];
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value)
      break;
  }
  return text;
}

} // namespace korviz::io
