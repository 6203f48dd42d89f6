// A caller built with -fno-exceptions, as game engines and embedded firmware
// are: every public header must compile, and the inline pointer list must
// still grow, query and, when its slot array cannot grow, stop the program
// rather than store through a null pointer.
//   no_exceptions           exercises the headers and the library; exit 0
//   no_exceptions grow-fail the next growth finds no memory; must abort
#include <KORVisOctreeTools.h>
#include <KORVizExport.h>
#include <KORVizOctree.h>
#include <KORVizOctreeIterator.h>
#include <KORVizPreparedTree.h>
#include <KORVizPtrList.h>
#include <KORVizStreamCheck.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#error "this caller must be compiled with -fno-exceptions"
#endif

// glibc's own allocator under the replacements below.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);

namespace {

bool refuseMemory = false;

// Two levels: the root keeps octants 0 and 1, which keep octants 7 and 0.
const unsigned char kStream[36] = {
    0x56, 0x4F, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x02,
    0x01, 0x00, 0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00,
};

int Fail(const char* what) {
  std::fprintf(stderr, "no_exceptions: %s\n", what);
  return 1;
}

} // namespace

// The list grows with malloc and realloc; these fail on request.
extern "C" void* malloc(std::size_t size) {
  return refuseMemory ? 0 : __libc_malloc(size);
}
extern "C" void* realloc(void* block, std::size_t size) {
  return refuseMemory ? 0 : __libc_realloc(block, size);
}

int main(int argc, char** argv) {
  int values[25];
  KORVizPtrList<int> list;
  for (int i = 0; i < 25; ++i) {
    values[i] = i;
    list.Append(&values[i]);
  }
  if (list.Size() != 25 || *list.Get(0) != 0 || *list.Get(24) != 24 || list.Get(25) != 0)
    return Fail("the list does not hold what was appended");

  if (argc > 1 && std::strcmp(argv[1], "grow-fail") == 0) {
    // 25 items fill 30 slots: five more appends, then the growth that fails.
    for (int i = 0; i < 5; ++i)
      list.Append(&values[i]);
    refuseMemory = true;
    list.Append(&values[0]);
    refuseMemory = false;
    return Fail("an append without memory returned");
  }

  KORVizOctree octree(kStream, 0);
  if (octree.GetNbLevels() != 2)
    return Fail("the stream was not read");
  KORVizOctreeIterator a(octree, 0), b(octree, 0);
  if (a.Intersect(&b, 0.0f) != 1)
    return Fail("a tree does not meet itself");
  if (KORVizCheckClearance(kStream, 0, 0, kStream, 0, 0, 0.0f) != 1)
    return Fail("the clearance check does not see the tree meet itself");
  if (VELDRAN_ORQ2_INTERNAL_KORVisOctreeTools() != 1)
    return Fail("the identification does not answer 1");
  std::printf("no_exceptions: every check passed\n");
  return 0;
}
