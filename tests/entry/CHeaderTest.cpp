// The entry points called through wrappers compiled as C (c_header_test.c)
// answer as direct calls from C++ do.
#include "TwoLevelStream.h"

#include <KORVisOctreeTools.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
int CIdentification(void);
unsigned char* CTruncate(const unsigned char* stream, unsigned int* newSize, unsigned int maxSize);
int CCheckClearance(const unsigned char* stream1, const float* placement1,
                    const unsigned char* stream2, const float* placement2, float clearance);
}

namespace {

using korviz::test::kTwoLevelStream;

TEST(CHeader, IdentificationFromC) {
  EXPECT_EQ(CIdentification(), 1);
}

TEST(CHeader, TruncationFromCMatchesCpp) {
  for (unsigned int maxSize : {0u, 30u, 36u}) {
    unsigned int cSize = 0;
    unsigned int cppSize = 0;
    unsigned char* fromC = CTruncate(kTwoLevelStream, &cSize, maxSize);
    unsigned char* fromCpp = KORVizTruncateVoxelTreeBySize(kTwoLevelStream, 0, &cppSize, maxSize);
    ASSERT_EQ(cSize, cppSize) << "budget " << maxSize;
    EXPECT_EQ(std::vector<unsigned char>(fromC, fromC + cSize),
              std::vector<unsigned char>(fromCpp, fromCpp + cppSize))
        << "budget " << maxSize;
    ::operator delete(fromC);
    ::operator delete(fromCpp);
  }
}

// The same tree at the same place interferes with itself; moved 1000 units
// along x (placement: unit axes, then the origin's image) it does not.
TEST(CHeader, ClearanceFromCMatchesCpp) {
  const float moved[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1000, 0, 0};
  struct Case {
    const char* name;
    const float* placement2;
    int expected;
  };
  const Case cases[] = {{"same place", nullptr, 1}, {"far apart", moved, 0}};
  for (const Case& c : cases) {
    const int fromC =
        CCheckClearance(kTwoLevelStream, nullptr, kTwoLevelStream, c.placement2, 0.0f);
    const int fromCpp =
        KORVizCheckClearance(kTwoLevelStream, 0, nullptr, kTwoLevelStream, 0, c.placement2, 0.0f);
    EXPECT_EQ(fromC, c.expected) << c.name;
    EXPECT_EQ(fromCpp, c.expected) << c.name;
  }
}

} // namespace
