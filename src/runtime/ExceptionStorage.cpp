// Storage for thrown exceptions in the Windows DLL, in place of the C++
// runtime's own.
//
// The DLL links libstdc++ statically. The runtime's exception allocator comes
// with an emergency pool of about 73 KB that a load-time constructor takes
// from malloc on every load of the DLL and that nothing gives back on unload.
// Defining the allocator's four functions here keeps that object, and its
// constructor, out of the link: an exception is taken from malloc when it is
// thrown and returned when its handler ends. When malloc cannot serve a throw
// the program ends in std::terminate, as the runtime does once its pool is
// used up.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <unwind.h>

namespace {

// What the runtime puts in front of a thrown object, and a dependent
// exception (std::rethrow_exception), as GCC's libsupc++ lays them out: the
// Itanium C++ ABI's __cxa_refcounted_exception and __cxa_dependent_exception.
// The runtime finds these headers by subtracting their size from the object,
// so the sizes must be its own exactly.
struct ExceptionHeader {
  int referenceCount;
  std::type_info* exceptionType;
  void (*exceptionDestructor)(void*);
  std::terminate_handler unexpectedHandler;
  std::terminate_handler terminateHandler;
  void* nextException;
  int handlerCount;
  int handlerSwitchValue;
  const unsigned char* actionRecord;
  const unsigned char* languageSpecificData;
  _Unwind_Ptr catchTemp;
  void* adjustedPtr;
  _Unwind_Exception unwindHeader;
};

struct DependentException {
  void* primaryException;
  void (*padding)(void*);
  std::terminate_handler unexpectedHandler;
  std::terminate_handler terminateHandler;
  void* nextException;
  int handlerCount;
  int handlerSwitchValue;
  const unsigned char* actionRecord;
  const unsigned char* languageSpecificData;
  _Unwind_Ptr catchTemp;
  void* adjustedPtr;
  _Unwind_Exception unwindHeader;
};

#if defined(__x86_64__) && defined(_WIN32)
// The sizes that libstdc++'s own __cxa_allocate_exception and
// __cxa_allocate_dependent_exception use on x86-64 Windows (SEH unwinding).
static_assert(sizeof(ExceptionHeader) == 160, "exception header of libsupc++");
static_assert(sizeof(DependentException) == 144, "dependent exception of libsupc++");
#endif

void* ZeroedBlock(std::size_t size, std::size_t zeroed) {
  void* block = std::malloc(size);
  if (!block)
    std::terminate();
  std::memset(block, 0, zeroed);
  return block;
}

} // namespace

extern "C" {

void* __cxa_allocate_exception(std::size_t thrownSize) noexcept {
  char* block = static_cast<char*>(
      ZeroedBlock(thrownSize + sizeof(ExceptionHeader), sizeof(ExceptionHeader)));
  return block + sizeof(ExceptionHeader);
}

void __cxa_free_exception(void* thrown) noexcept {
  std::free(static_cast<char*>(thrown) - sizeof(ExceptionHeader));
}

void* __cxa_allocate_dependent_exception() noexcept {
  return ZeroedBlock(sizeof(DependentException), sizeof(DependentException));
}

void __cxa_free_dependent_exception(void* dependent) noexcept {
  std::free(dependent);
}

} // extern "C"
