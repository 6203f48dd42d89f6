/* Compiled as C: the public entry-point header must be valid C, and its
 * functions callable from C with C types. CHeaderTest.cpp calls these
 * wrappers and compares them with direct calls from C++. */
#include <KORVisOctreeTools.h>

int CIdentification(void) {
  return VELDRAN_ORQ2_INTERNAL_KORVisOctreeTools();
}

unsigned char* CTruncate(const unsigned char* stream, unsigned int* newSize, unsigned int maxSize) {
  return KORVizTruncateVoxelTreeBySize(stream, 0u, newSize, maxSize);
}

int CCheckClearance(const unsigned char* stream1, const float* placement1,
                    const unsigned char* stream2, const float* placement2, float clearance) {
  return KORVizCheckClearance(stream1, 0u, placement1, stream2, 0u, placement2, clearance);
}
