/* A C caller that holds voxel trees as byte buffers: loads
 * KORVisOctreeTools.dll at run time, looks up the three entry points by their
 * plain names and checks the truncation and clearance answers through the
 * function pointers. Exit status 0 when every check passes.
 *
 * The truncation result comes from the DLL's operator new, which is
 * msvcrt.dll's malloc underneath; a C caller cannot call operator delete, so it
 * releases the result with the free of that same msvcrt.dll, looked up the same
 * way as the entry points. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

typedef int (*CheckClearanceFunction)(const unsigned char*, unsigned int, const float*,
                                      const unsigned char*, unsigned int, const float*, float);
typedef unsigned char* (*TruncateFunction)(const unsigned char*, unsigned int, unsigned int*,
                                           unsigned int);
typedef int (*IdentifyFunction)(void);
typedef void (*FreeFunction)(void*);

static int failures = 0;

static void Fail(const char* what, unsigned int detail) {
  printf("FAILED: %s (%u)\n", what, detail);
  ++failures;
}

static void (*Find(HMODULE module, const char* name))(void) {
  FARPROC address = GetProcAddress(module, name);
  if (!address)
    Fail(name, (unsigned int)GetLastError());
  return (void (*)(void))address;
}

static void PutFloat(unsigned char* at, float value) {
  memcpy(at, &value, sizeof value);
}

/* "VOX", four zero bytes, the root cube, no levels, the trailing byte: 25 bytes. */
static void BuildRootStream(unsigned char* stream, float x, float y, float z, float halfSize) {
  memset(stream, 0, 25);
  memcpy(stream, "VOX", 3);
  PutFloat(stream + 7, x);
  PutFloat(stream + 11, y);
  PutFloat(stream + 15, z);
  PutFloat(stream + 19, halfSize);
}

/* Two levels: level 0 the mask 0x03, level 1 the masks 0x80 and 0x01; 36 bytes. */
static void BuildTwoLevelStream(unsigned char* stream) {
  static const unsigned char levels[] = {1, 0, 0, 0, 0x03, 2, 0, 0, 0, 0x80, 0x01};
  BuildRootStream(stream, 1.0f, 2.0f, 3.0f, 4.0f);
  stream[23] = 2;
  memcpy(stream + 24, levels, sizeof levels);
  stream[35] = 0;
}

static void CheckTruncation(TruncateFunction truncate, FreeFunction release) {
  struct Case {
    const char* name;
    unsigned int firstBudget, lastBudget; /* every budget in between gives: */
    unsigned int size;
    unsigned char levels;
  };
  static const struct Case cases[] = {
      {"largest budgets keep both levels", 0xFFFFFFF0u, 0xFFFFFFFFu, 36, 2},
      {"the stream's size keeps both levels", 36, 40, 36, 2},
      {"30 to 35 keep level 0", 30, 35, 30, 1},
      {"25 to 29 keep the root cube", 25, 29, 25, 0},
      {"0 to 24 cannot be met: the root cube", 0, 24, 25, 0},
  };
  unsigned char input[36], before[36];
  BuildTwoLevelStream(input);
  memcpy(before, input, sizeof input);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct Case* c = &cases[i];
    unsigned int budget = c->firstBudget;
    for (;;) {
      unsigned int newSize = 0xDEADBEEFu;
      unsigned char* result = truncate(input, 0, &newSize, budget);
      if (!result) {
        Fail(c->name, budget);
      } else {
        /* Header with the kept level count, the kept blocks byte for byte;
         * the trailing byte's value is not part of the answer. */
        unsigned char expected[36];
        memcpy(expected, input, c->size - 1);
        expected[23] = c->levels;
        if (newSize != c->size || memcmp(result, expected, c->size - 1) != 0)
          Fail(c->name, budget);
        release(result);
      }
      if (budget == c->lastBudget)
        break;
      ++budget;
    }
  }
  if (memcmp(input, before, sizeof input) != 0)
    Fail("the input stream is unchanged", 0);
}

static void CheckClearance(CheckClearanceFunction check) {
  struct Case {
    const char* name;
    float clearance;
    int expected;
  };
  static const struct Case cases[] = {
      {"touching cubes, clearance 0", 0.0f, 0},
      {"touching cubes, clearance 0.3", 0.3f, 1},
      {"touching cubes, clearance -0.3", -0.3f, 1},
  };
  /* Both root cubes of half size 0.5 at the origin; the second placed with
   * identity axes and origin (1, 1, 1): they touch at one corner. */
  static const float placement[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};
  unsigned char first[25], second[25];
  BuildRootStream(first, 0.0f, 0.0f, 0.0f, 0.5f);
  BuildRootStream(second, 0.0f, 0.0f, 0.0f, 0.5f);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct Case* c = &cases[i];
    const int answer = check(first, 0, NULL, second, 0, placement, c->clearance);
    if (answer != c->expected)
      Fail(c->name, (unsigned int)answer);
  }
}

int main(void) {
  HMODULE library = LoadLibraryA("KORVisOctreeTools.dll");
  if (!library) {
    Fail("LoadLibraryA(\"KORVisOctreeTools.dll\")", (unsigned int)GetLastError());
    return 1;
  }
  CheckClearanceFunction check = (CheckClearanceFunction)Find(library, "KORVizCheckClearance");
  TruncateFunction truncate = (TruncateFunction)Find(library, "KORVizTruncateVoxelTreeBySize");
  IdentifyFunction identify =
      (IdentifyFunction)Find(library, "VELDRAN_ORQ2_INTERNAL_KORVisOctreeTools");

  /* The C runtime that the DLL itself imports. */
  HMODULE runtime = GetModuleHandleA("msvcrt.dll");
  FreeFunction release = runtime ? (FreeFunction)Find(runtime, "free") : NULL;
  if (!runtime)
    Fail("msvcrt.dll is loaded", (unsigned int)GetLastError());

  if (identify) {
    const int first = identify(), second = identify();
    if (first != 1 || second != 1)
      Fail("the identification export returns 1", (unsigned int)(first * 10 + second));
  }
  if (truncate && release)
    CheckTruncation(truncate, release);
  if (check)
    CheckClearance(check);

  if (!FreeLibrary(library))
    Fail("FreeLibrary", (unsigned int)GetLastError());
  if (failures == 0)
    printf("all checks passed\n");
  return failures == 0 ? 0 : 1;
}
