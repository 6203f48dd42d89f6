# Checks the dynamic symbol table of the shared library against what it may
# export:
#   - the three C entry points, under their plain names, all present;
#   - no other plain (undecorated) name of the library's own;
#   - decorated names only for members, vtables and typeinfo of KORVizOctree
#     and KORVizOctreeIterator, and for the free function GetChildPosition.
# Anything else (helpers in namespace korviz, BuildPlacementMatrix, members of
# the inline pointer list, ...) is a stray export and fails the check.
#
#   cmake -DNM=nm -DLIBRARY=libKORVisOctreeTools.so [-DCXXFILT=c++filt] -P CheckExports.cmake
#   cmake -DSYMBOLS_FILE=listing.txt [-DCXXFILT=c++filt] -P CheckExports.cmake
# SYMBOLS_FILE holds an `nm -D --defined-only` listing; it lets the check be
# tested on listings with known faults.
cmake_minimum_required(VERSION 3.25)

set(required KORVizCheckClearance KORVizTruncateVoxelTreeBySize
             VELDRAN_ORQ2_INTERNAL_KORVisOctreeTools)
# Defined by the linker in every shared object, not by the library's code.
set(linker_defined _init _fini _edata _end __bss_start)
# Itanium C++ ABI names. The length prefix pins the class name exactly:
# 12KORVizOctree cannot match KORVizOctreeIterator (20) or KORVizPtrList (13).
set(allowed_decorated
    "^_ZNK?12KORVizOctree"            # members of KORVizOctree
    "^_ZNK?20KORVizOctreeIterator"    # members of KORVizOctreeIterator
    "^_ZT[VIS]12KORVizOctree$"         # its vtable, typeinfo, typeinfo name
    "^_ZT[VIS]20KORVizOctreeIterator$"
    "^_Z16GetChildPosition")

if(DEFINED SYMBOLS_FILE)
  file(READ "${SYMBOLS_FILE}" listing)
else()
  if(NOT NM OR NOT LIBRARY)
    message(FATAL_ERROR "CheckExports: pass NM and LIBRARY, or SYMBOLS_FILE")
  endif()
  execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "CheckExports: ${NM} failed on ${LIBRARY}: ${errors}")
  endif()
endif()

function(readable name out)
  set(text "${name}")
  if(CXXFILT AND name MATCHES "^_Z")
    execute_process(COMMAND "${CXXFILT}" "${name}" OUTPUT_VARIABLE text
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(text "${name} (${text})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REPLACE "\n" ";" lines "${listing}")
set(names "")
set(stray "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@version]"; the address may be missing.
  if(NOT line MATCHES "^([0-9a-fA-F]+ +)?[A-Za-z] +([^ @]+)")
    continue()
  endif()
  set(name "${CMAKE_MATCH_2}")
  list(APPEND names "${name}")
  if(name IN_LIST required OR name IN_LIST linker_defined)
    continue()
  endif()
  set(ok FALSE)
  if(name MATCHES "^_Z")
    foreach(pattern IN LISTS allowed_decorated)
      if(name MATCHES "${pattern}")
        set(ok TRUE)
        break()
      endif()
    endforeach()
  endif()
  if(NOT ok)
    readable("${name}" text)
    list(APPEND stray "${text}")
  endif()
endforeach()

set(missing "")
foreach(name IN LISTS required)
  if(NOT name IN_LIST names)
    list(APPEND missing "${name}")
  endif()
endforeach()

list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "CheckExports: the listing holds no symbols")
endif()
set(report "")
foreach(text IN LISTS stray)
  string(APPEND report "\n  stray export: ${text}")
endforeach()
foreach(name IN LISTS missing)
  string(APPEND report "\n  missing export: ${name}")
endforeach()
if(report)
  message(FATAL_ERROR "CheckExports: the export table is wrong:${report}")
endif()
message(STATUS "CheckExports: ${count} exported symbols, all allowed")
