// Placement files (.npy and text), the one reader of paths and of batches of
// poses: the layouts NumPy writes (both byte orders, both widths, C and
// Fortran order, 12- and 24-float rows and 4 x 4 matrices) read to the same
// floats, and every malformed header, shape, size or value refused as bad
// input with a message saying where.
#include "PlacementFiles.h"
#include "StreamFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using korviz::io::Error;
using korviz::io::PlacementsFromNpy;
using korviz::io::PlacementsFromText;
using korviz::io::PlacementTableFromNpy;
using korviz::io::PlacementTableFromText;
using korviz::io::RowWidths;
using Bytes = std::vector<unsigned char>;

// A .npy file as NumPy's format 1.0 lays it out: magic, version, header
// length, the dictionary padded with spaces to a multiple of 64 bytes and
// ended by a newline, then the data.
Bytes Npy(const std::string& dict, const Bytes& data, int version = 1) {
  // Six bytes of magic and two of version, then a header length of two bytes in version 1 or four
  // in version 2.
  const std::size_t prefix = version == 1 ? 10 : 12;
  std::string header = dict;
  // The 1 stands for the newline added below. A dictionary of 60 characters in version 1 gives 10
  // + 60 + 1 = 71, so 57 spaces bring the data to offset 128.
  while ((prefix + header.size() + 1) % 64)
    header += ' ';
  header += '\n';
  Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<unsigned char>(version), 0};
  const std::size_t n = header.size();
  // The length goes low byte first and counts the padding and the newline. Two bytes are written,
  // so a header must stay below 65536 bytes.
  out.push_back(static_cast<unsigned char>(n & 0xFF));
  out.push_back(static_cast<unsigned char>(n >> 8));
  // The upper half of version 2's four-byte length, zero for headers this short.
  if (version != 1) {
    out.push_back(0);
    out.push_back(0);
  }
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

template <class T> Bytes Values(const std::vector<double>& v, bool bigEndian) {
  Bytes out;
  for (double x : v) {
    // The value is narrowed before its bytes are taken, so a value for T = float must fit one;
    // tests of values beyond a float write doubles.
    const T t = static_cast<T>(x);
    unsigned char b[sizeof(T)];
    std::memcpy(b, &t, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
      out.push_back(b[bigEndian ? sizeof(T) - 1 - i : i]); // the test machine is little-endian
  }
  return out;
}

// Two placements: a quarter turn about z moved to (1, 2, 3), and a
// mirrored frame at (-4.5, 0, 0.25).
const std::vector<double> kRows = {0,  1, 0, -1, 0, 0, 0, 0, 1, 1,    2, 3,
                                   -1, 0, 0, 0,  1, 0, 0, 0, 1, -4.5, 0, 0.25};

// The same as 4 x 4 matrices, row by row: column c holds p[3c..3c+2].
std::vector<double> Matrices(const std::vector<double>& rows) {
  std::vector<double> out;
  // Twelve numbers make one placement: three columns of a rotation, then the translation. The
  // first of kRows gives the matrix rows (0, -1, 0, 1), (1, 0, 0, 2), (0, 0, 1, 3) and (0, 0, 0,
  // 1).
  for (std::size_t k = 0; k < rows.size() / 12; ++k) {
    const double* p = &rows[12 * k];
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        out.push_back(r == 3 ? (c == 3 ? 1.0 : 0.0) : p[3 * c + r]);
  }
  return out;
}

std::vector<float> Floats(const std::vector<double>& v) {
  // Each value in kRows is a small multiple of a quarter, exact in both widths, so files of floats
  // and of doubles can be held to the same result without a tolerance.
  return std::vector<float>(v.begin(), v.end());
}

std::vector<float> FromNpy(const Bytes& b) {
  return PlacementsFromNpy(b.data(), b.size(), "p.npy");
}

TEST(PlacementFiles, NpyLayoutsReadToTheSameFloats) {
  const std::vector<double> m = Matrices(kRows);
  const std::vector<double> t = [&] { // each matrix transposed: Fortran order
    std::vector<double> out(m.size());
    // Swapping r and c within each block of 16 stores a matrix column by column, which is how
    // Fortran order lays out a single 4 x 4 array.
    for (std::size_t k = 0; k < 2; ++k)
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          out[16 * k + 4 * c + r] = m[16 * k + 4 * r + c];
    return out;
  }();
  const std::vector<double> first(kRows.begin(), kRows.begin() + 12);
  // Each file holds the same placements in another layout, and the expected rows are always in the
  // order of kRows, whatever the file's. A shape of (12,) or (4, 4) has no leading count and is
  // one placement; a count of 0 is valid and gives an empty list.
  const struct {
    const char* name;
    Bytes file;
    std::vector<double> expected;
  } cases[] = {
      {"(2, 12) <f4",
       Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 12), }",
           Values<float>(kRows, false)),
       kRows},
      {"(2, 12) <f8",
       Npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 12), }",
           Values<double>(kRows, false)),
       kRows},
      {"(2, 12) >f8",
       Npy("{'descr': '>f8', 'fortran_order': False, 'shape': (2, 12), }",
           Values<double>(kRows, true)),
       kRows},
      {"(2, 4, 4) >f4",
       Npy("{'descr': '>f4', 'fortran_order': False, 'shape': (2, 4, 4), }",
           Values<float>(m, true)),
       kRows},
      {"(2, 4, 4) <f8, version 2",
       Npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 4, 4), }",
           Values<double>(m, false), 2),
       kRows},
      {"(12,)",
       Npy("{'descr': '<f8', 'fortran_order': False, 'shape': (12,), }",
           Values<double>(first, false)),
       first},
      {"(4, 4) in Fortran order",
       Npy("{'descr': '<f8', 'fortran_order': True, 'shape': (4, 4), }",
           Values<double>(std::vector<double>(t.begin(), t.begin() + 16), false)),
       first},
      {"keys in another order",
       Npy("{'shape': (2, 12), 'fortran_order': False, 'descr': '<f4'}",
           Values<float>(kRows, false)),
       kRows},
      {"(2, 12) in Fortran order",
       Npy("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 12), }",
           Values<float>(
               [] {
                 std::vector<double> out(24);
                 // In Fortran order the first index runs fastest, so the two rows interleave: the
                 // data starts 0, -1, 1, 0, which is column 0 of both rows and then column 1.
                 for (std::size_t i = 0; i < 2; ++i)
                   for (std::size_t j = 0; j < 12; ++j)
                     out[i + 2 * j] = kRows[12 * i + j];
                 return out;
               }(),
               false)),
       kRows},
      {"no placement", Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (0, 12), }", {}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromNpy(c.file), Floats(c.expected));
  }
}

::testing::AssertionResult Refused(const Bytes& file, const std::string& words, bool text) {
  try {
    // The flag picks the reader, and both are called through their placement-list functions, which
    // take rows of 12 but not of 24.
    if (text)
      PlacementsFromText(file.data(), file.size(), "p.csv");
    else
      FromNpy(file);
  } catch (const Error& e) {
    const std::string what = e.what();
    // Faults in a file must come as bad input, unlike the bad argument that the numeric options
    // give.
    if (e.Kind() != korviz::io::ErrorKind::BadInput)
      return ::testing::AssertionFailure() << "not bad input: " << what;
    if (what.find(words) == std::string::npos)
      return ::testing::AssertionFailure() << "message '" << what << "' lacks '" << words << "'";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "accepted";
}

TEST(PlacementFiles, MalformedNpyIsRefused) {
  // A well-formed file of 24 floats, 96 bytes of data. Each copy below gets a single defect, so a
  // refusal can be put down to that defect.
  const Bytes good = Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 12), }",
                         Values<float>(kRows, false));
  Bytes shortData = good, longData = good, longHeader = good, badMagic = good, version = good;
  shortData.pop_back();
  longData.push_back(0);
  // Byte 9 is the high byte of the length: 118, or 0x76, becomes 0x7F76 = 32630 in a file of 224
  // bytes.
  longHeader[9] = 0x7F; // header length beyond the file
  badMagic[1] = 'n';
  // Byte 6 is the major version, right after the six bytes of magic.
  version[6] = 4;
  std::vector<double> nan = kRows;
  // Index 13 is 12 + 1, hence "row 1: value 1" in the message: rows and values of .npy files are
  // counted from 0.
  nan[13] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> huge = kRows;
  // Finite as a double but too large for a float, so the check has to hold for the narrowed value.
  // Index 20 is row 1, value 8.
  huge[20] = 1e300;
  std::vector<double> lastRow = Matrices(kRows);
  // The second matrix starts at 16 and its bottom row 12 further on, so that row becomes (0.5, 0,
  // 0, 1).
  lastRow[16 + 12] = 0.5;
  // Shapes (8, 3), (1, 2, 3, 4) and (1, 24) all hold 24 values, as the data does, so the size
  // cannot be what refuses them. The large dimensions fail at different steps: the first does not
  // fit 64 bits; 1234567890123456789 fits, but times 12 values of 4 bytes it does not;
  // 999999999999999 rows of 96 bytes fit, but the file has no data.
  const struct {
    const char* name;
    Bytes file;
    const char* words;
  } cases[] = {
      {"empty", {}, "no \\x93NUMPY"},
      {"bad magic", badMagic, "no \\x93NUMPY"},
      {"unknown version", version, "version 4"},
      {"header longer than the file", longHeader, "runs past the end of the file"},
      {"one byte of data short", shortData,
       "95 bytes of values where shape (2, 12) of '<f4' needs 96"},
      {"one byte of data over", longData,
       "97 bytes of values where shape (2, 12) of '<f4' needs 96"},
      {"integers",
       Npy("{'descr': '<i4', 'fortran_order': False, 'shape': (2, 12), }",
           Values<float>(kRows, false)),
       "values of type '<i4'"},
      {"rows of 3",
       Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (8, 3), }",
           Values<float>(kRows, false)),
       "an array of shape (8, 3); placements are"},
      {"four dimensions",
       Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (1, 2, 3, 4), }",
           Values<float>(kRows, false)),
       "an array of shape (1, 2, 3, 4)"},
      {"a dimension too large",
       Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (123456789012345678901, 12), }", {}),
       "a dimension too large"},
      {"a product beyond 64 bits",
       Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (1234567890123456789, 12), }", {}),
       "needs more"},
      {"a dimension beyond the data",
       Npy("{'descr': '<f8', 'fortran_order': False, 'shape': (999999999999999, 12), }", {}),
       "0 bytes of values where shape (999999999999999, 12) of '<f8' needs"},
      {"rows of 24 where a placement is 12",
       Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (1, 24), }",
           Values<float>(kRows, false)),
       "an array of shape (1, 24)"},
      {"no shape", Npy("{'descr': '<f4', 'fortran_order': False, }", Values<float>(kRows, false)),
       "it needs the keys"},
      {"a repeated key",
       Npy("{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': (2, 12), }",
           Values<float>(kRows, false)),
       "key 'descr' given twice"},
      {"not a dictionary", Npy("['descr', '<f4']", Values<float>(kRows, false)), "expected '{'"},
      {"an unterminated string", Npy("{'descr: <f4}", {}), "unterminated"},
      {"NaN",
       Npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 12), }",
           Values<double>(nan, false)),
       "row 1: value 1 is not a finite number"},
      {"beyond a float",
       Npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 12), }",
           Values<double>(huge, false)),
       "row 1: value 8 is not a finite number"},
      {"matrix with a last row not (0, 0, 0, 1)",
       Npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 4, 4), }",
           Values<double>(lastRow, false)),
       "row 1: the last row of the matrix is not (0, 0, 0, 1)"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(Refused(c.file, c.words, false)) << c.name;
}

Bytes Text(const std::string& s) {
  // The bytes carry no terminating zero, so a reader has to go by the size it is given.
  return Bytes(s.begin(), s.end());
}

TEST(PlacementFiles, TextRowsOfTwelveNumbers) {
  // One text with all that is let through: a comment, a CRLF ending, a blank line, and spaces
  // around numbers. The numeric options refuse such spaces.
  const std::string rows = "# keyframes\n"
                           "0,1,0,-1,0,0,0,0,1,1,2,3\r\n"
                           "\n"
                           "  -1, 0, 0, 0, 1, 0, 0, 0, 1, -4.5, 0, 0.25  \n";
  const Bytes file = Text(rows);
  EXPECT_EQ(PlacementsFromText(file.data(), file.size(), "p.csv"), Floats(kRows));
  // A null pointer with size 0 is an empty file, which holds no placements and is no error.
  EXPECT_TRUE(PlacementsFromText(nullptr, 0, "p.csv").empty());
  const struct {
    const char* name;
    const char* text;
    const char* words;
  } cases[] = {
      {"eleven numbers", "1,0,0,0,1,0,0,0,1,0,0\n", "line 1: 11 numbers"},
      {"thirteen numbers", "# x\n1,0,0,0,1,0,0,0,1,0,0,0,7\n", "line 2: more than 12"},
      {"rows of different widths", "1,0,0,0,1,0,0,0,1,0,0,0\n\n1,0,0\n",
       "line 3: 3 numbers where line 1 has 12"},
      {"spaces between numbers", "1 0 0 0 1 0 0 0 1 0 0 0\n", "line 1, number 1"},
      {"an empty field", "1,0,0,0,1,0,,0,1,0,0,0\n", "line 1, number 7"},
      {"NaN", "1,0,0,0,1,0,0,0,1,nan,0,0\n", "not a finite number"},
      {"beyond a float", "1,0,0,0,1,0,0,0,1,1e39,0,0\n", "outside the range"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(Refused(Text(c.text), c.words, true)) << c.name;
}

// Pose batches take rows of 12 or 24 from the same reader: the width is the
// file's, every row of a text file the first one's, and each row remembers
// where it came from.
TEST(PlacementFiles, RowsOfTwelveOrTwentyFour) {
  std::vector<double> two = kRows; // one row of 24: A's placement, then B's
  // The same 24 numbers that are two placements under shape (2, 12) are one row under (1, 24); the
  // shape alone decides.
  const Bytes npy = Npy("{'descr': '>f8', 'fortran_order': False, 'shape': (1, 24), }",
                        Values<double>(two, true));
  const auto fromNpy = PlacementTableFromNpy(npy.data(), npy.size(), "p.npy", RowWidths::OneOrTwo);
  EXPECT_EQ(fromNpy.width, 24u);
  EXPECT_EQ(fromNpy.rows, 1u);
  EXPECT_EQ(fromNpy.values, Floats(kRows));
  // A row of an .npy file is named by its index from 0, a row of text by its line.
  EXPECT_EQ(fromNpy.RowName(0), "row 0");

  const Bytes text = Text("# A, B\n\n" + [] {
    std::string row;
    for (double v : kRows) {
      if (!row.empty())
        row += ',';
      // Six decimals are printed, which is enough for the values of kRows to read back exactly;
      // 0.25 becomes 0.250000. Values with more digits would break the comparison below.
      row += std::to_string(v);
    }
    return row + "\n" + row + "\n";
  }());
  const auto fromText =
      PlacementTableFromText(text.data(), text.size(), "p.csv", RowWidths::OneOrTwo);
  EXPECT_EQ(fromText.width, 24u);
  EXPECT_EQ(fromText.rows, 2u);
  // The table holds both rows end to end, 48 floats, so the first 24 are compared with the one row
  // expected.
  EXPECT_EQ(std::vector<float>(fromText.values.begin(), fromText.values.begin() + 24),
            Floats(kRows));
  EXPECT_EQ(fromText.RowName(1), "line 4");
  // Twelve-wide rows read as one placement each, whichever widths are allowed.
  const Bytes twelve = Text("1,0,0,0,1,0,0,0,1,0,0,0\n");
  EXPECT_EQ(
      PlacementTableFromText(twelve.data(), twelve.size(), "p.csv", RowWidths::OneOrTwo).width,
      12u);

  // Both widths are allowed, but not in one file: the first row fixes it. 13 numbers fit neither
  // width, while 25 exceed the wider one and get the other message.
  const struct {
    const char* name;
    std::string text;
    const char* words;
  } cases[] = {
      {"24 then 12", "0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,1,0,0,0,1,0,0,0\n1,0,0,0,1,0,0,0,1,0,0,0\n",
       "line 2: 12 numbers where line 1 has 24"},
      {"13 numbers", "1,0,0,0,1,0,0,0,1,0,0,0,0\n", "line 1: 13 numbers; a row holds 12"},
      {"25 numbers", "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n",
       "line 1: more than 24 numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = Text(c.text);
    // Refused cannot serve here, since it calls the placement-list reader and would turn away rows
    // of 24 for their width.
    try {
      PlacementTableFromText(file.data(), file.size(), "p.csv", RowWidths::OneOrTwo);
      // Reached when nothing was thrown. The failure is recorded without leaving the test, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.Kind(), korviz::io::ErrorKind::BadInput);
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    }
  }
  // A placement list takes no row of 24.
  EXPECT_TRUE(Refused(npy, "an array of shape (1, 24)", false));
}

} // namespace
