# What runs when the shared library is loaded and unloaded: the entries of
# its .preinit_array, .init_array, .ctors, .fini_array and .dtors. The
# library's own objects must bring none; the linked library may hold only the
# toolchain's own (crtbeginS.o registers and deregisters its frame and TM
# clones: frame_dummy, __do_global_dtors_aux).
# Inputs: OBJDUMP, NM, LIBRARY, OBJECTS (the library's object files).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/ObjdumpWords.cmake)

set(tables .preinit_array .init_array .ctors .fini_array .dtors)
set(toolchain_entries frame_dummy __do_global_dtors_aux)

set(faults "")

# Sections of the library's own objects, by name.
foreach(object IN LISTS OBJECTS)
  objdump_section_headers("${OBJDUMP}" "${object}" headers)
  get_filename_component(name "${object}" NAME)
  foreach(table IN LISTS tables)
    string(REPLACE "." "\\." pattern "${table}")
    if(headers MATCHES " ${pattern}(\\.[0-9]+)? ")
      list(APPEND faults "${name} has a ${table} section")
    endif()
  endforeach()
endforeach()

# Every address in the linked library's tables, named through its symbols.
execute_process(COMMAND "${NM}" --defined-only "${LIBRARY}" RESULT_VARIABLE status
  OUTPUT_VARIABLE symbols ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "CheckLoadTime: no symbols in ${LIBRARY} (stripped?): ${error}")
endif()
set(entries "")
foreach(table IN LISTS tables)
  execute_process(COMMAND "${OBJDUMP}" -s -j ${table} "${LIBRARY}" OUTPUT_VARIABLE dump
    ERROR_QUIET)
  objdump_words("${dump}" words)
  foreach(short IN LISTS words)
    if(short STREQUAL "0" OR short STREQUAL "ffffffffffffffff")
      continue() # list terminators of .ctors and .dtors
    endif()
    string(REGEX MATCH "\n0*${short} [tTwW] ([^\n]+)" found "\n${symbols}")
    if(found)
      set(entry "${CMAKE_MATCH_1}")
    else()
      set(entry "0x${short}")
    endif()
    list(APPEND entries "${table}: ${entry}")
    if(NOT entry IN_LIST toolchain_entries)
      list(APPEND faults "${table} runs ${entry}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "CheckLoadTime: code of the library's own runs at load or unload:\n  ${text}")
endif()
list(JOIN entries ", " text)
message(STATUS "CheckLoadTime: only the toolchain's entries (${text})")
