/* Loads and unloads KORVisOctreeTools.dll many times in one process: after
 * every load the three entry points must answer as after the first, and once
 * the first cycle is done the C runtime's heap, and the process heap, must
 * not grow. Prints the heap figures; exit status 0 when every check passes.
 *
 *   korviz_load_unload_check [CYCLES]      (default 50)
 *
 * The DLL takes its memory from msvcrt.dll's malloc, whose heap _heapwalk
 * walks; the loader's own bookkeeping lives on the process heap. */
#include <windows.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*CheckClearanceFunction)(const unsigned char*, unsigned int, const float*,
                                      const unsigned char*, unsigned int, const float*, float);
typedef unsigned char* (*TruncateFunction)(const unsigned char*, unsigned int, unsigned int*,
                                           unsigned int);
typedef int (*IdentifyFunction)(void);

static int failures = 0;

static void Fail(const char* what, unsigned int detail) {
  printf("FAILED: %s (%u)\n", what, detail);
  ++failures;
}

/* Bytes and blocks in use on the C runtime's heap. */
static void RuntimeHeap(size_t* bytes, size_t* blocks) {
  _HEAPINFO entry;
  int status;
  entry._pentry = NULL;
  *bytes = 0;
  *blocks = 0;
  while ((status = _heapwalk(&entry)) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) {
      *bytes += entry._size;
      ++*blocks;
    }
  }
  if (status != _HEAPEND && status != _HEAPEMPTY)
    Fail("_heapwalk", (unsigned int)status);
}

/* Bytes in use on the process heap. */
static size_t ProcessHeap(void) {
  HANDLE heap = GetProcessHeap();
  PROCESS_HEAP_ENTRY entry;
  size_t bytes = 0;
  entry.lpData = NULL;
  if (!HeapLock(heap))
    Fail("HeapLock", (unsigned int)GetLastError());
  while (HeapWalk(heap, &entry))
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
      bytes += entry.cbData;
  HeapUnlock(heap);
  return bytes;
}

static void PutFloat(unsigned char* at, float value) {
  memcpy(at, &value, sizeof value);
}

/* Two levels at the origin, half size 4: level 0 the mask 0x03, level 1 the
 * masks 0x80 and 0x01; 36 bytes. */
static void BuildStream(unsigned char* stream) {
  static const unsigned char levels[] = {1, 0, 0, 0, 0x03, 2, 0, 0, 0, 0x80, 0x01, 0};
  memset(stream, 0, 24);
  memcpy(stream, "VOX", 3);
  PutFloat(stream + 19, 4.0f);
  stream[23] = 2;
  memcpy(stream + 24, levels, sizeof levels);
}

/* What one load answers: the identification, the truncation to each budget
 * from 20 to 40 bytes (size and bytes), and the clearance check at a few
 * placements and clearances. */
struct Answers {
  int identification;
  unsigned int sizes[21];
  unsigned char bytes[21][36];
  int clearances[8];
};

static int Ask(HMODULE library, const unsigned char* stream, struct Answers* out) {
  CheckClearanceFunction check =
      (CheckClearanceFunction)(void (*)(void))GetProcAddress(library, "KORVizCheckClearance");
  TruncateFunction truncate =
      (TruncateFunction)(void (*)(void))GetProcAddress(library, "KORVizTruncateVoxelTreeBySize");
  IdentifyFunction identify = (IdentifyFunction)(void (*)(void))GetProcAddress(
      library, "VELDRAN_ORQ2_INTERNAL_KORVisOctreeTools");
  static const float clearances[4] = {0.0f, 0.5f, 2.0f, -2.0f};
  float placement[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  unsigned int i;
  if (!check || !truncate || !identify) {
    Fail("GetProcAddress", (unsigned int)GetLastError());
    return 0;
  }
  memset(out, 0, sizeof *out);
  out->identification = identify();
  for (i = 0; i < 21; ++i) {
    unsigned int size = 0;
    unsigned char* result = truncate(stream, 0, &size, 20 + i);
    if (!result) {
      Fail("truncation returned null", 20 + i);
      continue;
    }
    out->sizes[i] = size;
    /* The trailing byte's value is not part of the answer. */
    if (size >= 1 && size <= 36)
      memcpy(out->bytes[i], result, size - 1);
    free(result);
  }
  for (i = 0; i < 8; ++i) {
    /* Second tree 9.5 or 12 along x. */
    placement[9] = i < 4 ? 9.5f : 12.0f;
    out->clearances[i] = check(stream, 0, NULL, stream, 0, placement, clearances[i % 4]);
  }
  return 1;
}

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? atoi(argv[1]) : 50;
  unsigned char stream[36];
  struct Answers first, again;
  size_t bytes0, blocks0, bytesLoaded, blocksLoaded, bytes1, blocks1, bytesN, blocksN;
  size_t process1 = 0, processN;
  int cycle;
  BuildStream(stream);

  /* stdio takes its buffer on first use: before the first figure. */
  printf("load/unload cycles: %d\n", cycles);
  fflush(stdout);

  RuntimeHeap(&bytes0, &blocks0);
  for (cycle = 0; cycle < cycles; ++cycle) {
    HMODULE library = LoadLibraryA("KORVisOctreeTools.dll");
    if (!library) {
      Fail("LoadLibraryA", (unsigned int)GetLastError());
      return 1;
    }
    if (cycle == 0) {
      RuntimeHeap(&bytesLoaded, &blocksLoaded);
      if (!Ask(library, stream, &first))
        return 1;
      if (first.identification != 1)
        Fail("the identification returns 1", (unsigned int)first.identification);
    } else {
      if (!Ask(library, stream, &again))
        return 1;
      if (memcmp(&first, &again, sizeof first) != 0)
        Fail("the answers after this load differ from the first load's", (unsigned int)cycle);
    }
    if (!FreeLibrary(library))
      Fail("FreeLibrary", (unsigned int)GetLastError());
    if (GetModuleHandleA("KORVisOctreeTools.dll"))
      Fail("the DLL stays loaded after FreeLibrary", (unsigned int)cycle);
    if (cycle == 0) {
      RuntimeHeap(&bytes1, &blocks1);
      process1 = ProcessHeap();
    }
  }
  RuntimeHeap(&bytesN, &blocksN);
  processN = ProcessHeap();

  printf("C runtime heap in use: %lu bytes in %lu blocks before the first load\n",
         (unsigned long)bytes0, (unsigned long)blocks0);
  printf("  while loaded the first time, before any call: %lu bytes in %lu blocks\n",
         (unsigned long)bytesLoaded, (unsigned long)blocksLoaded);
  printf("  after the first unload: %lu bytes in %lu blocks\n", (unsigned long)bytes1,
         (unsigned long)blocks1);
  printf("  after %d cycles: %lu bytes in %lu blocks\n", cycles, (unsigned long)bytesN,
         (unsigned long)blocksN);
  printf("process heap in use: %lu bytes after the first cycle, %lu after %d\n",
         (unsigned long)process1, (unsigned long)processN, cycles);
  /* Loading may take one block: the DLL's atexit table (32 pointers), which
   * the MinGW runtime allocates when libgcc's frame registration enters its
   * deregistration, and frees on unload. Anything more is a load-time
   * allocation. */
  if (blocksLoaded > blocks0 + 1 || bytesLoaded > bytes0 + 32 * sizeof(void*))
    Fail("loading allocates on the C runtime's heap", (unsigned int)(bytesLoaded - bytes0));
  if (bytes1 != bytes0 || blocks1 != blocks0)
    Fail("the first unload leaves blocks on the C runtime's heap", (unsigned int)(bytes1 - bytes0));
  if (bytesN != bytes1 || blocksN != blocks1)
    Fail("the C runtime's heap grows over the cycles", (unsigned int)(bytesN - bytes1));
  if (processN > process1)
    Fail("the process heap grows over the cycles", (unsigned int)(processN - process1));
  if (failures == 0)
    printf("all checks passed\n");
  return failures == 0 ? 0 : 1;
}
