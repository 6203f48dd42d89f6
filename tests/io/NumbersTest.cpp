// Numeric options: what is one finite float is taken exactly as from_chars
// reads it; everything else is refused with a message that names the option.
#include "Numbers.h"
#include "StreamFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using korviz::io::Error;
using korviz::io::ParseFloat;
using korviz::io::ParseFloats;

::testing::AssertionResult Refuses(const std::string& text, const std::string& words,
                                   std::size_t count = 1) {
  try {
    // A count of 1 goes to the single-number parser and not to a list of one field, so callers who
    // want the list parser must pass another count, as the list test does with 3.
    if (count == 1)
      ParseFloat("--opt", text);
    else
      ParseFloats("--opt", text, count);
  } catch (const Error& e) {
    const std::string what = e.what();
    // The kind is compared before the text, so an Error of another kind fails even when its
    // message reads right.
    if (e.Kind() != korviz::io::ErrorKind::BadArgument)
      return ::testing::AssertionFailure() << "kind " << static_cast<int>(e.Kind());
    // Searching backwards from position 0 can match only at the start, so the option's name has to
    // open the message; the expected words may stand anywhere in it.
    if (what.rfind("--opt: ", 0) != 0 || what.find(words) == std::string::npos)
      return ::testing::AssertionFailure() << "message '" << what << "' lacks '" << words << "'";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "'" << text << "' was accepted";
}

TEST(Numbers, FiniteFloatsAreReadExactly) {
  // The two extremes are the largest float and the smallest denormal. The latter is about 1.4e-45,
  // so 1e-45 is nearer to it than to zero and rounds up to it.
  const struct {
    const char* text;
    float value;
  } cases[] = {
      {"0", 0.0f},
      {"-0", -0.0f},
      {"+2.5", 2.5f},
      {"1e-3", 1e-3f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e-45", std::numeric_limits<float>::denorm_min()},
      {"-1234.5678", -1234.5678f},
      {"0.1", 0.1f},
      {".5", 0.5f},
  };
  for (const auto& c : cases) {
    const float v = ParseFloat("--opt", c.text);
    EXPECT_EQ(v, c.value) << c.text;
    // Zero and minus zero compare equal, so the line above cannot tell "-0" from "0"; the sign bit
    // does.
    EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.text;
  }
}

TEST(Numbers, EverythingElseIsRefusedNamingTheOption) {
  // 3.4028236e38 lies past the halfway point, about 3.40282357e38, between the largest float and
  // the next step, so it cannot round back into range. 1e-50 would round to zero, and is refused
  // rather than read as 0.
  const struct {
    const char* name;
    const char* text;
    const char* words;
  } cases[] = {
      {"NaN", "nan", "'nan' is not a finite number"},
      {"NaN, capitals", "NaN", "not a finite number"},
      {"infinity", "inf", "not a finite number"},
      {"negative infinity spelt out", "-infinity", "not a finite number"},
      {"overflow of a float", "1e39", "outside the range of a float"},
      {"overflow of a double", "1e400", "outside the range of a float"},
      {"just above the largest float", "3.4028236e38", "outside the range of a float"},
      {"underflow to zero", "1e-50", "outside the range of a float"},
      {"empty", "", "an empty field is not a number"},
      {"leading space", " 1", "no spaces"},
      {"trailing space", "1 ", "no spaces"},
      {"text after", "2x", "'2x' is not a number"},
      {"hexadecimal", "0x10", "not a number"},
      {"two signs", "+-1", "not a number"},
      {"a comma", "1,2", "not a number"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(Refuses(c.text, c.words)) << c.name;
}

TEST(Numbers, ListsHoldExactlyTheirCountOfFiniteFields) {
  EXPECT_EQ(ParseFloats("--opt", "1,-2.5,+3", 3), (std::vector<float>{1.0f, -2.5f, 3.0f}));
  EXPECT_EQ(ParseFloats("--opt", std::vector<std::string>{"1", "2", "3"}, 3),
            (std::vector<float>{1.0f, 2.0f, 3.0f}));
  // The count is that of the fields between commas: "1,2," has the right three but the last is
  // empty, and an empty text still counts as one field.
  const struct {
    const char* name;
    const char* text;
    const char* words;
  } cases[] = {
      {"too few", "1,2", "expected 3 numbers separated by commas, got 2 fields"},
      {"too many", "1,2,3,4", "got 4 fields"},
      {"empty field", "1,,3", "field 2 of 3, an empty field"},
      {"trailing comma", "1,2,", "a trailing comma starts an empty field"},
      {"leading comma", ",1,2", "field 1 of 3, an empty field"},
      {"space after a comma", "1, 2,3", "field 2 of 3, ' 2' is not a number (no spaces"},
      {"NaN in the middle", "1,nan,3", "field 2 of 3, 'nan' is not a finite number"},
      {"overflow last", "1,2,1e39", "field 3 of 3, '1e39' is outside the range"},
      {"empty text", "", "got 1 field in"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(Refuses(c.text, c.words, 3)) << c.name;
  // As separate arguments: the count, and no commas inside one.
  EXPECT_THROW(ParseFloats("--opt", std::vector<std::string>{"1", "2"}, 3), Error);
  // Three arguments satisfy the count, so here it is the field "2,3" itself that has to be
  // refused.
  EXPECT_THROW(ParseFloats("--opt", std::vector<std::string>{"1", "2,3", "4"}, 3), Error);
  EXPECT_THROW(ParseFloats("--opt", std::vector<std::string>{"1", "inf", "4"}, 3), Error);
}

} // namespace
